#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "bin/server/tls.hpp"
#include "kit/identity.hpp"
#include "kit/temp_dir.hpp"
#include "kit/tls_client.hpp"

using namespace std::chrono_literals;
using quorsa::bin::tls::TlsOptions;
using quorsa::bin::tls::TlsServer;
using quorsa::bin::tls::TlsStream;
using quorsa::kit::TlsClient;

namespace {

// read_line's outcome as text: the line (with its "\n"), "<end>" or the error.
std::string read_outcome(TlsStream& stream) {
    std::string target;
    auto count = stream.read_line(target);
    if (!count) return "<" + count.error().message() + ">";
    if (*count == 0) return "<end>";
    EXPECT_EQ(*count, target.size());
    return target;
}

const std::string timed_out = "<" + std::make_error_code(std::errc::timed_out).message() + ">";

class TlsTest : public testing::Test {
protected:
    // An acceptor with the time limits of `options`, from the tests' identity.
    static std::shared_ptr<const TlsServer> make_server(TlsOptions options = {}) {
        auto server = TlsServer::from_pkcs12(quorsa::kit::read_file(quorsa::kit::shared_identity()), options);
        EXPECT_TRUE(server) << server.error();
        return server ? *server : nullptr;
    }

    void SetUp() override {
        server_ = make_server();
        ASSERT_TRUE(server_);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override { ::close(listener_); }

    int accept_socket() { return ::accept(listener_, nullptr, nullptr); }

    struct Connected {
        std::unique_ptr<TlsClient> client;
        TlsStream stream;
    };
    // A client and the stream of it that `server` accepted, after the handshake.
    std::optional<Connected> connect(const TlsServer& server) {
        auto client = std::make_unique<TlsClient>();
        auto handshake = std::async(std::launch::async, [&] { return client->connect(port_); });
        auto stream = server.accept(accept_socket());
        const bool client_done = handshake.get();
        if (!stream || !client_done) {
            ADD_FAILURE() << (stream ? "client handshake failed" : stream.error());
            return std::nullopt;
        }
        return Connected{std::move(client), std::move(*stream)};
    }
    std::optional<Connected> connect() { return connect(*server_); }

    std::shared_ptr<const TlsServer> server_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(TlsTest, NamesThePeer) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    EXPECT_EQ(stream.peer_addr(), client->local_address());
    const auto peer = stream.peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ip, "127.0.0.1");
    EXPECT_EQ(peer->label(), client->local_address());
}

TEST(PeerAddress, LabelsPutAnIpv6AddressInBrackets) {
    EXPECT_EQ((quorsa::bin::tls::PeerAddress{"127.0.0.1", 443}.label()), "127.0.0.1:443");
    EXPECT_EQ((quorsa::bin::tls::PeerAddress{"::1", 11525}.label()), "[::1]:11525");
}

TEST_F(TlsTest, ReadsALineSplitOverRecordsAndTimeOuts) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    ASSERT_TRUE(stream.set_read_timeout(50ms));
    ASSERT_TRUE(client->send_raw("PI"));
    // Nothing more comes until the server has timed out: the partial line stays.
    EXPECT_EQ(read_outcome(stream), timed_out);
    ASSERT_TRUE(client->send_raw("N"));
    EXPECT_EQ(read_outcome(stream), timed_out);
    ASSERT_TRUE(client->send_raw("G\r\nINFO\nGAME_LI"));  // one record, two lines and the start of a third
    EXPECT_EQ(read_outcome(stream), "PING\n");
    EXPECT_EQ(read_outcome(stream), "INFO\n");
    ASSERT_TRUE(client->send_raw("ST\n"));
    EXPECT_EQ(read_outcome(stream), "GAME_LIST\n");
}

TEST_F(TlsTest, WritesLinesAndSeesTheCleanEndOfTheStream) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    ASSERT_TRUE(stream.write_line("PONG"));
    ASSERT_TRUE(stream.write_line(""));
    EXPECT_EQ(client->read_line(), "PONG");
    EXPECT_EQ(client->read_line(), "");

    ASSERT_TRUE(client->send_raw("LAST\r"));
    client->finish();
    EXPECT_EQ(read_outcome(stream), "LAST\n");  // the unterminated final line
    EXPECT_EQ(read_outcome(stream), "<end>");
}

TEST_F(TlsTest, AConnectionDroppedWithoutCloseNotifyIsAReadError) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    ASSERT_TRUE(client->send_raw("PING\nHALF"));
    client->drop();
    EXPECT_EQ(read_outcome(stream), "PING\n");
    const std::string outcome = read_outcome(stream);
    EXPECT_NE(outcome, "<end>");  // a truncated stream does not run its tail
    EXPECT_NE(outcome, "HALF\n");
}

TEST_F(TlsTest, RefusesZeroReadTimeout) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    auto refused = stream.set_read_timeout(0ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
}

TEST_F(TlsTest, HandshakeWithAPlainTextClientFails) {
    const int plain = quorsa::kit::tcp_connect(port_);
    ASSERT_GE(plain, 0);
    const std::string http = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(plain, http.data(), http.size(), MSG_NOSIGNAL), static_cast<ssize_t>(http.size()));
    auto stream = server_->accept(accept_socket());
    ::close(plain);
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().empty());
    EXPECT_NE(stream.error(), std::make_error_code(std::errc::timed_out).message());
}

// The limits of TlsOptions, set short here; the end-to-end tests run the
// server's own.
TEST_F(TlsTest, AHandshakeThatDoesNotCompleteEndsAtItsDeadline) {
    const auto server = make_server({.handshake_timeout = 100ms});
    ASSERT_TRUE(server);
    const int silent = quorsa::kit::tcp_connect(port_);  // connects and says nothing
    ASSERT_GE(silent, 0);
    const auto start = quorsa::kit::Clock::now();
    auto stream = server->accept(accept_socket());
    const auto waited = quorsa::kit::Clock::now() - start;
    ::close(silent);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), std::make_error_code(std::errc::timed_out).message());
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, TlsOptions{}.handshake_timeout);
}

TEST_F(TlsTest, AWriteThePeerDoesNotTakeEndsAtItsDeadline) {
    const auto server = make_server({.write_timeout = 200ms});
    ASSERT_TRUE(server);
    auto connected = connect(*server);
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    // The client reads nothing: the lines fill the socket buffers between the
    // two ends until a write waits out its time.
    const std::string line(16 * 1024, 'X');
    int written = 0;
    std::expected<void, std::error_code> outcome;
    auto start = quorsa::kit::Clock::now();
    while (written < 100'000) {
        start = quorsa::kit::Clock::now();
        outcome = stream.write_line(line);
        if (!outcome) break;
        ++written;
    }
    const auto waited = quorsa::kit::Clock::now() - start;
    ASSERT_FALSE(outcome) << written << " lines written";
    EXPECT_GT(written, 0);
    EXPECT_EQ(outcome.error(), std::errc::timed_out);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, TlsOptions{}.write_timeout);
}

TEST(TlsServer, RefusesWhatIsNotAPkcs12Identity) {
    for (const std::string& bytes :
         {std::string(), std::string("not a bundle"), std::string("\x30\x03\x02\x01\x03", 5)}) {
        auto server = TlsServer::from_pkcs12(bytes);
        ASSERT_FALSE(server) << testing::PrintToString(bytes);
        EXPECT_FALSE(server.error().empty());
    }
}
