#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bin/server/tls.hpp"
#include "server/setup/identity.hpp"

namespace fs = std::filesystem;
using quorsa::bin::tls::TlsServer;
using quorsa::bin::tls::TlsStream;

namespace {

// The client end: blocking TCP, TLS without certificate checks.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ctx_ = SSL_CTX_new(TLS_client_method());
    }
    Client(const Client&) = delete;
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    bool handshake() {
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        return connected_ && SSL_connect(ssl_) == 1;
    }
    void send_plain(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    // One call, one TLS record.
    void send(const std::string& bytes) { ASSERT_EQ(SSL_write(ssl_, bytes.data(), (int)bytes.size()), (int)bytes.size()); }
    std::string read_line() {
        std::string line;
        char c = 0;
        while (SSL_read(ssl_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    void shutdown() { SSL_shutdown(ssl_); ::shutdown(fd_, SHUT_WR); }
    void drop() { ::shutdown(fd_, SHUT_RDWR); }
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// read_line's outcome as text: the line (with its "\n"), "<end>" or the error.
std::string read_outcome(TlsStream& stream) {
    std::string target;
    auto count = stream.read_line(target);
    if (!count) return "<" + count.error().message() + ">";
    if (*count == 0) return "<end>";
    EXPECT_EQ(*count, target.size());
    return target;
}

class TlsTest : public testing::Test {
protected:
    // An identity written by the real `openssl` tool, loaded once.
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        std::string pattern = (fs::temp_directory_path() / "tls-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto report = quorsa::server::setup::init_identity(dir_, "localhost");
        ASSERT_TRUE(report) << report.error();
        auto server = TlsServer::from_pkcs12(read_file(report->bundle));
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
    }
    static void TearDownTestSuite() {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void SetUp() override {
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

    struct Connected {
        std::unique_ptr<Client> client;
        TlsStream stream;
    };
    // A client and the server's stream of it, after the handshake.
    std::optional<Connected> connect() {
        auto client = std::make_unique<Client>(port_);
        auto handshake = std::async(std::launch::async, [&] { return client->handshake(); });
        auto stream = server_->accept(::accept(listener_, nullptr, nullptr));
        const bool client_done = handshake.get();
        if (!stream || !client_done) {
            ADD_FAILURE() << (stream ? "client handshake failed" : stream.error());
            return std::nullopt;
        }
        return Connected{std::move(client), std::move(*stream)};
    }

    static inline fs::path dir_;
    static inline std::shared_ptr<const TlsServer> server_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(TlsTest, NamesThePeer) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    EXPECT_EQ(stream.peer_addr(), "127.0.0.1:" + std::to_string(client->local_port()));
    const auto peer = stream.peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ip, "127.0.0.1");
    EXPECT_EQ(peer->port, client->local_port());
}

TEST(PeerAddress, LabelsPutAnIpv6AddressInBrackets) {
    EXPECT_EQ((quorsa::bin::tls::PeerAddress{"127.0.0.1", 443}.label()), "127.0.0.1:443");
    EXPECT_EQ((quorsa::bin::tls::PeerAddress{"::1", 11525}.label()), "[::1]:11525");
}

TEST_F(TlsTest, ReadsALineSplitOverRecordsAndTimeOuts) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    ASSERT_TRUE(stream.set_read_timeout(std::chrono::milliseconds(50)));
    client->send("PI");
    // Nothing more comes until the server has timed out: the partial line stays.
    EXPECT_EQ(read_outcome(stream), "<" + std::make_error_code(std::errc::timed_out).message() + ">");
    client->send("N");
    EXPECT_EQ(read_outcome(stream), "<" + std::make_error_code(std::errc::timed_out).message() + ">");
    client->send("G\r\nINFO\nGAME_LI");  // one record, two lines and the start of a third
    EXPECT_EQ(read_outcome(stream), "PING\n");
    EXPECT_EQ(read_outcome(stream), "INFO\n");
    client->send("ST\n");
    EXPECT_EQ(read_outcome(stream), "GAME_LIST\n");
}

TEST_F(TlsTest, WritesLinesAndSeesTheCleanEndOfTheStream) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    ASSERT_TRUE(stream.write_line("PONG"));
    ASSERT_TRUE(stream.write_line(""));
    EXPECT_EQ(client->read_line(), "PONG\n");
    EXPECT_EQ(client->read_line(), "\n");

    client->send("LAST\r");
    client->shutdown();
    EXPECT_EQ(read_outcome(stream), "LAST\n");  // the unterminated final line
    EXPECT_EQ(read_outcome(stream), "<end>");
}

TEST_F(TlsTest, AConnectionDroppedWithoutCloseNotifyIsAReadError) {
    auto connected = connect();
    ASSERT_TRUE(connected);
    auto& [client, stream] = *connected;
    client->send("PING\nHALF");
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
    auto refused = stream.set_read_timeout(std::chrono::milliseconds(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
}

TEST_F(TlsTest, HandshakeWithAPlainTextClientFails) {
    Client client(port_);
    client.send_plain("GET / HTTP/1.0\r\n\r\n");
    auto stream = server_->accept(::accept(listener_, nullptr, nullptr));
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().empty());
}

TEST_F(TlsTest, AHandshakeThatDoesNotCompleteEndsAtItsDeadline) {
    Client silent(port_);  // connects and says nothing
    auto stream = server_->accept(::accept(listener_, nullptr, nullptr), std::chrono::milliseconds(100));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), std::make_error_code(std::errc::timed_out).message());
}

TEST(TlsServer, RefusesWhatIsNotAPkcs12Identity) {
    for (const std::string& bytes : {std::string(), std::string("not a bundle"), std::string("\x30\x03\x02\x01\x03", 5)}) {
        auto server = TlsServer::from_pkcs12(bytes);
        ASSERT_FALSE(server) << testing::PrintToString(bytes);
        EXPECT_FALSE(server.error().empty());
    }
}
