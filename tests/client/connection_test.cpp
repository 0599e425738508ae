// The client's connection against a hostile server: a fake TLS server in the
// test sends what such a server would (a line that never ends, a flood of
// lines, a certificate for another name).
#include "client/connection.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <future>
#include <string>
#include <vector>

#include "kit/identity.hpp"
#include "kit/process_kit.hpp"
#include "kit/temp_dir.hpp"
#include "kit/tls_server.hpp"

using namespace std::chrono_literals;
using quorsa::client::Connection;
using quorsa::client::Endpoint;
using quorsa::kit::FakePeer;
using quorsa::kit::FakeTlsServer;

namespace {

namespace fs = std::filesystem;

fs::path identity_file(const char* name) { return quorsa::kit::shared_identity_dir() / name; }

std::expected<Connection, std::string> connect_to(const FakeTlsServer& server, const std::string& host = "127.0.0.1",
                                                  const std::optional<fs::path>& ca = std::nullopt) {
    return Connection::open(Endpoint{host, server.port()}, ca);
}

}  // namespace

// The cap is met while the server still has bytes to send: eight MiB without
// a line end wait in the kernel's buffers before the client reads any, and
// the client stops at its 1 MiB cap instead of taking them all in.
TEST(ClientConnection, ALineThatNeverEndsIsRefusedAtTheCap) {
    constexpr std::size_t flood = 8 << 20;
    std::promise<std::size_t> sent;
    std::promise<void> refused;
    std::promise<std::size_t> left_at_server;
    FakeTlsServer server(
        identity_file("cert.pem"), identity_file("key.pem"),
        [&](FakePeer& peer) {
            sent.set_value(peer.send(std::string(flood, 'x')));
            refused.get_future().wait_for(10s);
            left_at_server.set_value(peer.unsent());
        },
        10s, 32 << 20);
    ASSERT_NE(server.port(), 0) << server.error();
    auto connection = connect_to(server);
    ASSERT_TRUE(connection) << connection.error();
    auto sent_future = sent.get_future();
    ASSERT_EQ(sent_future.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sent_future.get(), flood) << "the fake server could not buffer its flood";

    std::vector<std::string> lines;
    auto received = connection->receive(lines, 5s);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "the server sent a line that never ends");
    EXPECT_TRUE(lines.empty());
    int unread = 0;
    ASSERT_EQ(::ioctl(connection->fd(), FIONREAD, &unread), 0);
    refused.set_value();
    auto left = left_at_server.get_future();
    ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
    // What the client never read: still in its receive queue or the server's
    // send queue. It read the cap, a chunk and the records' framing at most.
    const std::size_t never_read = static_cast<std::size_t>(unread) + left.get();
    EXPECT_GT(never_read, flood - (2u << 20)) << "the client read " << flood - never_read << " bytes";
}

// A flood of lines, many more bytes in all than the cap and many of them
// empty, arrives whole and in order: the cap is about one line, not about
// what one read brings.
TEST(ClientConnection, AFloodOfLinesLongerThanTheCapInAllArrivesWhole) {
    constexpr std::size_t long_lines = 40'000;  // 2.5 MiB
    constexpr std::size_t empty_lines = 50'000;
    const std::string long_line = std::string(63, 'y') + "\n";
    FakeTlsServer server(identity_file("cert.pem"), identity_file("key.pem"), [&](FakePeer& peer) {
        std::string flood;
        for (std::size_t i = 0; i < long_lines; ++i) flood += long_line;
        flood += std::string(empty_lines, '\n');
        flood += "end\n";
        peer.send(flood);
        (void)peer.read_line();  // until the client goes
    });
    ASSERT_NE(server.port(), 0) << server.error();
    auto connection = connect_to(server);
    ASSERT_TRUE(connection) << connection.error();
    std::vector<std::string> lines;
    while (lines.empty() || lines.back() != "end") {
        auto open = connection->receive(lines, 5s);
        ASSERT_TRUE(open) << open.error();
        ASSERT_TRUE(*open) << "ended after " << lines.size() << " lines";
    }
    ASSERT_EQ(lines.size(), long_lines + empty_lines + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), long_line.substr(0, 63)), static_cast<long>(long_lines));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), static_cast<long>(empty_lines));
}

// With --ca the certificate must verify against the file and be for the
// address connected to. A CA made here signs one certificate for
// evil.example and one for this machine.
TEST(ClientConnection, TheCertificateFileAlsoChecksTheName) {
    quorsa::kit::TempDir dir("quorsa-ca");
    const std::string make =
        "set -e\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=test-ca\n"
        "for name in evil:DNS:evil.example local:DNS:localhost,IP:127.0.0.1; do\n"
        "  file=${name%%:*}\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $file.key -out $file.csr "
        "-subj /CN=${name##*:} -addext subjectAltName=${name#*:}\n"
        "  openssl x509 -req -in $file.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-copy_extensions copy -out $file.pem\n"
        "done\n";
    const pid_t pid = quorsa::kit::spawn_logged("/bin/sh", {"-c", make}, dir.path(), std::nullopt,
                                                dir.path() / "make.out", dir.path() / "make.err");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(quorsa::kit::wait_exit_status(pid), 0) << quorsa::kit::read_file(dir.path() / "make.err");

    struct Case {
        const char* what;
        fs::path certificate, key, ca;
        std::string host;
        const char* refusal;  // nothing: accepted
    };
    const fs::path& d = dir.path();
    const Case cases[] = {
        {"evil.example for an address", d / "evil.pem", d / "evil.key", d / "ca.pem", "127.0.0.1",
         "is not for 127.0.0.1 (IP address mismatch)"},
        {"evil.example for localhost", d / "evil.pem", d / "evil.key", d / "ca.pem", "localhost",
         "is not for localhost (hostname mismatch)"},
        {"this machine by address", d / "local.pem", d / "local.key", d / "ca.pem", "127.0.0.1", nullptr},
        {"this machine by name", d / "local.pem", d / "local.key", d / "ca.pem", "localhost", nullptr},
        {"another CA", d / "local.pem", d / "local.key", identity_file("cert.pem"), "127.0.0.1", "does not verify"},
        // The server's own certificate, as server --init makes it, is for
        // the host name of its subject alone (localhost).
        {"--init's certificate by address", identity_file("cert.pem"), identity_file("key.pem"),
         identity_file("cert.pem"), "127.0.0.1", "is not for 127.0.0.1 (IP address mismatch)"},
        {"--init's certificate by name", identity_file("cert.pem"), identity_file("key.pem"), identity_file("cert.pem"),
         "localhost", nullptr},
    };
    for (const auto& c : cases) {
        FakeTlsServer server(c.certificate, c.key, [](FakePeer& peer) {
            if (peer.read_line() == "PING") peer.send("PONG\n");
        });
        ASSERT_NE(server.port(), 0) << server.error();
        auto connection = connect_to(server, c.host, c.ca);
        if (c.refusal != nullptr) {
            ASSERT_FALSE(connection) << c.what;
            EXPECT_NE(connection.error().find(c.refusal), std::string::npos) << c.what << ": " << connection.error();
            continue;
        }
        ASSERT_TRUE(connection) << c.what << ": " << connection.error();
        ASSERT_TRUE(connection->send_line("PING"));
        auto reply = connection->read_line(5s);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        EXPECT_EQ(*reply, std::optional<std::string>("PONG")) << c.what;
    }
}
