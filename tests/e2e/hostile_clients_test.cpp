// Clients that do not play by the rules: bytes that are not TLS, handshakes
// that stop half way, a line that never ends, text that is not UTF-8, a storm
// of connects and drops, a client that never reads its replies, and one
// address that hoards connections. During each one the server goes on
// answering a well-behaved client, and afterwards it holds as many file
// descriptors and threads as before. Then the caps on connections and the
// time a guest has to log in, each set through the environment.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/harness.hpp"
#include "server/database/accounts.hpp"

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

using Problems = std::vector<std::string>;

// Open file descriptors and threads of a process, from /proc.
struct Usage {
    std::size_t fds = 0;
    std::size_t threads = 0;
    bool operator==(const Usage&) const = default;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (auto it = fs::directory_iterator(proc / "fd", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++usage.fds;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) usage.threads = std::stoul(line.substr(8));
    }
    return usage;
}

std::string describe(const Usage& usage) {
    return std::to_string(usage.fds) + " fds, " + std::to_string(usage.threads) + " threads";
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads and drops whatever arrives until the server closes its end; false
// when it has not done so within `limit`.
bool await_close(int fd, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// The first flight of a real TLS client: its ClientHello record.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants the server's answer; the hello is in `out`
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Sends `bytes` on a plain connection and waits for the server to give up on it.
void send_and_await_close(std::uint16_t port, const std::string& bytes, Problems& problems) {
    const int fd = tcp_connect(port);
    if (fd < 0) return problems.push_back("could not connect");
    if (!send_all(fd, bytes)) problems.push_back("could not send");
    if (!await_close(fd, 60s)) problems.push_back("the server kept the connection");
    ::close(fd);
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// ---- the attacks; each runs on a thread of its own ----

void not_tls_http(const ServerProcess& server, Problems& problems) {
    send_and_await_close(server.port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", problems);
}

void not_tls_binary(const ServerProcess& server, Problems& problems) {
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) & 0xff);
    send_and_await_close(server.port(), noise, problems);
}

// Half a ClientHello: the server waits for the rest until its handshake time-out.
void half_client_hello(const ServerProcess& server, Problems& problems) {
    const std::string hello = client_hello();
    send_and_await_close(server.port(), hello.substr(0, hello.size() / 2), problems);
}

// A whole ClientHello, then silence while the server waits for our Finished.
void silent_after_hello(const ServerProcess& server, Problems& problems) {
    send_and_await_close(server.port(), client_hello(), problems);
}

void endless_line(const ServerProcess& server, Problems& problems) {
    TlsClient client;
    if (!client.connect(server.port())) return problems.push_back("could not connect");
    (void)client.send_raw(std::string(1 << 20, 'A'));  // fails once the server has closed
    if (auto reply = client.read_line(30s)) {
        problems.push_back("a reply to an unfinished line: " + reply->substr(0, 80));
    }
}

void invalid_utf8(const ServerProcess& server, Problems& problems) {
    struct Line {
        std::string sent;
        std::string reply;  // empty: any valid UTF-8 line
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Line> lines = {
        {"\xff\xfe\xfd", replacement + replacement + replacement},
        {"PING\xff", "PING" + replacement},
        {"PLAY_START slots \xff", "ERROR Not logged in"},
        {"\xc0\xaf overlong", ""},
        {"\xed\xa0\x80 surrogate", ""},
        {"\xf4\x90\x80\x80 beyond", ""},
        {"cut \xe2\x82", ""},
        {"AUTH \xff \xfe", ""},
        {"GAME_INFO \xf0\x9f\x8e", ""},
    };
    TlsClient client;
    if (!client.connect(server.port())) return problems.push_back("could not connect");
    std::string batch;
    for (const auto& line : lines) batch += line.sent + "\n";
    if (!client.send_raw(batch)) return problems.push_back("could not send");
    for (const auto& line : lines) {
        auto reply = client.read_line();
        if (!reply) return problems.push_back("no reply to " + line.sent);
        if (!is_utf8(*reply)) problems.push_back("a reply that is not UTF-8: " + *reply);
        if (!line.reply.empty() && *reply != line.reply) problems.push_back("reply " + *reply + " to " + line.sent);
        if (line.reply.empty() && reply->empty()) problems.push_back("an empty reply to " + line.sent);
    }
    if (client.request("PING") != "PONG") problems.push_back("no PONG after the bad lines");
}

void connect_storm(const ServerProcess& server, Problems& problems) {
    constexpr int rounds = 2000;
    int refused = 0;
    for (int i = 0; i < rounds; ++i) {
        if (i % 50 == 0) {  // a whole handshake, then gone without a word
            TlsClient client;
            if (!client.connect(server.port())) ++refused;
            client.drop();
            continue;
        }
        const int fd = tcp_connect(server.port());
        if (fd < 0) {
            ++refused;
            continue;
        }
        if (i % 3 == 1) (void)send_all(fd, std::string("\x16\x03\x01", 3));  // a record header, no more
        if (i % 3 == 2) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    }
    if (refused > 0) problems.push_back(std::to_string(refused) + " connects refused");
}

// Long lines come back unchanged (their first word is no command); a client
// that takes none of them fills every buffer between it and the server, whose
// write then times out. This waits out the server's own write limit of ten
// seconds, which nothing sets shorter; tests/program/tls_test.cpp runs it
// short.
void never_reads(const ServerProcess& server, Problems& problems) {
    const int fd = tcp_connect(server.port(), "", 4096);
    if (fd < 0) return problems.push_back("could not connect");
    const timeval two_seconds{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        problems.push_back("no handshake");
    } else {
        const std::string line = std::string(32 * 1024, 'X') + "\n";
        std::size_t written = 0;
        int lines = 0;
        // Until a write stalls for two seconds: the server no longer reads.
        while (lines < 100'000 && SSL_write_ex(ssl, line.data(), line.size(), &written) == 1) ++lines;
        if (lines >= 100'000) problems.push_back("the server read everything");
        if (!server.wait_for_err("Write error: ", 60s)) problems.push_back("the server never gave up writing");
    }
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

// Bare TCP connections from one address (127.0.0.2) that never begin their
// handshake, more than the default cap of 32 per address: the ones past the
// cap are refused, and a player from another address still gets in.
void hoards_slots(const ServerProcess& server, Problems& problems) {
    std::vector<int> hoard;
    for (int i = 0; i < 40; ++i) {
        const int fd = tcp_connect(server.port(), "127.0.0.2");
        if (fd < 0) {
            problems.push_back("could not connect");
            break;
        }
        hoard.push_back(fd);
    }
    if (!server.wait_for_err("Refused a connection from 127.0.0.2: 32 connections from that address already open\n")) {
        problems.push_back("no connection was refused");
    }
    TlsClient other;
    if (!other.connect(server.port(), 10s, "127.0.0.3") || other.request("PING") != "PONG") {
        problems.push_back("a player from another address was turned away");
    }
    for (const int fd : hoard) ::close(fd);
}

struct Case {
    const char* name;
    std::function<void(const ServerProcess&, Problems&)> attack;
    std::string logged;  // expected in the server's standard error; empty: nothing at all
    std::vector<std::pair<std::string, std::string>> env = {};  // for the server
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HostileClients : public ::testing::TestWithParam<Case> {};

// Polls the process's usage until `done` holds of it, for up to a minute.
template <class Done>
Usage settle(pid_t pid, Done done) {
    Usage now;
    const auto deadline = Clock::now() + 60s;
    while (!done(now = usage_of(pid)) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return now;
}

TEST_P(HostileClients, TheServerServesOthersMeanwhileAndFreesEverythingAfterwards) {
    const Case& c = GetParam();
    ServerProcess server(ServerConfig{.env = c.env});
    ASSERT_TRUE(server.started()) << server.err();
    // A first visit, so that whatever the libraries (and a sanitizer's
    // runtime) set up once for good counts as the idle state: the usage once
    // the visit is over and nothing has changed for a second.
    {
        TlsClient first;
        ASSERT_TRUE(first.connect(server.port()));
        ASSERT_EQ(first.request("PING"), "PONG");
        const std::string gone = "[TLS Client disconnected] " + first.local_address() + "\n";
        first.close();
        ASSERT_TRUE(server.wait_for_out(gone, 30s));
    }
    Usage idle = usage_of(server.pid());
    auto since = Clock::now();
    settle(server.pid(), [&](const Usage& now) {
        if (now != idle) {
            idle = now;
            since = Clock::now();
        }
        return Clock::now() - since >= 1s;
    });
    TlsClient good;
    ASSERT_TRUE(good.connect(server.port()));
    ASSERT_EQ(good.request("PING"), "PONG");
    const Usage serving = usage_of(server.pid());
    ASSERT_GT(serving.threads, idle.threads);

    Problems problems;
    std::atomic<bool> over{false};
    std::thread attacker([&] {
        c.attack(server, problems);
        over = true;
    });
    int pings = 0;
    bool answered = true;
    const auto deadline = Clock::now() + 120s;
    while (answered && Clock::now() < deadline) {
        answered = good.request("PING") == "PONG";
        ++pings;
        if (over) break;
        std::this_thread::sleep_for(20ms);  // pacing only
    }
    const bool in_time = over;
    attacker.join();
    EXPECT_TRUE(answered) << "ping " << pings << " went unanswered";
    EXPECT_TRUE(in_time || !answered) << "the attack still ran after two minutes";
    for (const auto& problem : problems) ADD_FAILURE() << problem;
    if (c.logged.empty()) {
        EXPECT_EQ(server.err(), "");
    } else {
        EXPECT_TRUE(server.wait_for_err(c.logged)) << server.err().substr(0, 2000);
    }

    // Every thread of the attack has ended while the good client still plays.
    const auto same_threads = [&](const Usage& now) { return now.threads == serving.threads; };
    EXPECT_EQ(settle(server.pid(), same_threads).threads, serving.threads);
    EXPECT_EQ(good.request("PING"), "PONG");
    // Once it leaves too, the process holds what it held before anyone came.
    // (Not earlier: while one connection holds its lock on the database, the
    // engine keeps the file descriptors of connections closed meanwhile,
    // since closing them would drop that lock; it reuses them on later opens.)
    good.close();
    const Usage after = settle(server.pid(), [&](const Usage& now) { return now == idle; });
    EXPECT_EQ(after, idle) << "before: " << describe(idle) << ", after: " << describe(after);
    EXPECT_FALSE(server.wait_exit(0ms).has_value());
    EXPECT_EQ(server.err().find("Sanitizer"), std::string::npos) << server.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileClients,
    ::testing::Values(
        Case{"NotTlsHttp", not_tls_http, "TLS handshake failed: "},
        Case{"NotTlsBinary", not_tls_binary, "TLS handshake failed: "},
        // The handshake limit at its shortest, one second.
        Case{"HalfClientHello",
             half_client_hello,
             "TLS handshake failed: Connection timed out",
             {{"SERVER_HANDSHAKE_SECONDS", "1"}}},
        Case{"SilentAfterHello",
             silent_after_hello,
             "TLS handshake failed: Connection timed out",
             {{"SERVER_HANDSHAKE_SECONDS", "1"}}},
        Case{"EndlessLine", endless_line, "Read error: line longer than 65536 bytes"},
        Case{"InvalidUtf8", invalid_utf8, ""},
        // From one address, as through a proxy: its cap raised
        // to the total, so that no connect of the storm is
        // refused while the server still ends the earlier ones.
        Case{"ConnectStorm", connect_storm, "TLS handshake failed: ", {{"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "1024"}}},
        Case{"NeverReads", never_reads, "Write error: "},
        Case{"HoardsSlots", hoards_slots, "Refused a connection from 127.0.0.2: "}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A connection the server refused or ended is closed once the server has
// noticed; retries until a TLS client from `source` is served again.
bool served_again(const ServerProcess& server, const std::string& source) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        TlsClient client;
        if (client.connect(server.port(), 10s, source) && client.request("PING") == "PONG") return true;
        std::this_thread::sleep_for(100ms);  // pacing only
    }
    return false;
}

TEST(ConnectionLimits, PerAddressAndTotalCapsRefuseAtOnceAndFreeWhenAConnectionEnds) {
    ServerProcess server(
        ServerConfig{.env = {{"SERVER_MAX_CONNECTIONS", "5"}, {"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "3"}}});
    ASSERT_TRUE(server.started()) << server.err();
    // Three handshakes that never begin hold the cap of 127.0.0.2.
    std::vector<int> hoard;
    for (int i = 0; i < 3; ++i) {
        hoard.push_back(tcp_connect(server.port(), "127.0.0.2"));
        ASSERT_GE(hoard.back(), 0);
    }
    const int fourth = tcp_connect(server.port(), "127.0.0.2");
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(await_close(fourth, 30s));
    ::close(fourth);
    EXPECT_TRUE(
        server.wait_for_err("Refused a connection from 127.0.0.2: 3 connections from that address already open\n"))
        << server.err();

    // Other addresses get in until five connections are open in all.
    TlsClient first;
    TlsClient second;
    ASSERT_TRUE(first.connect(server.port(), 10s, "127.0.0.3"));
    ASSERT_TRUE(second.connect(server.port(), 10s, "127.0.0.4"));
    EXPECT_EQ(first.request("PING"), "PONG");
    EXPECT_EQ(second.request("PING"), "PONG");
    const int sixth = tcp_connect(server.port(), "127.0.0.5");
    ASSERT_GE(sixth, 0);
    EXPECT_TRUE(await_close(sixth, 30s));
    ::close(sixth);
    EXPECT_TRUE(server.wait_for_err("Refused a connection: 5 connections already open\n")) << server.err();

    // Once one of the hoard is gone, its address is served again.
    ::close(hoard[0]);
    EXPECT_TRUE(served_again(server, "127.0.0.2")) << server.err();
    for (std::size_t i = 1; i < hoard.size(); ++i) ::close(hoard[i]);
    EXPECT_EQ(first.request("PING"), "PONG");
}

// A cost-4 bcrypt hash of "pw-player", so that logging in takes no time.
constexpr const char* player_hash = "$2b$04$qyqV97VaqStXmbIIAsg/euFr9Yf8L8Hmd0GTUjRsZesXha859.Vz.";

TEST(ConnectionLimits, AGuestThatDoesNotLogInInTimeIsClosedWithCloseNotify) {
    ServerConfig config;
    config.env = {{"SERVER_LOGIN_SECONDS", "2"}};
    config.prepare = [](const fs::path& dir) {
        auto conn = quorsa::server::database::Connection::open((dir / "server.db").string());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(quorsa::server::database::init_db(*conn));
        ASSERT_TRUE(conn->exec(std::string("INSERT INTO users (username, hashed_password, account_id, balance) "
                                           "VALUES ('player', '") +
                               player_hash + "', 1, 1000)"));
    };
    ServerProcess server(config);
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient player;
    ASSERT_TRUE(player.connect(server.port()));
    ASSERT_EQ(player.request("AUTH player pw-player"), "OK player");

    TlsClient guest;
    ASSERT_TRUE(guest.connect(server.port()));
    EXPECT_EQ(guest.request("PING"), "PONG");  // busy, but not logged in
    const std::string address = guest.local_address();
    EXPECT_EQ(guest.read_line(60s), std::nullopt);
    EXPECT_TRUE(guest.saw_close_notify());
    EXPECT_TRUE(server.wait_for_err("Login timeout: closing the connection of guest @ " + address +
                                    " after 2 s without a login\n"))
        << server.err();
    EXPECT_TRUE(server.wait_for_out("[TLS Client disconnected] " + address + "\n"));
    // The player came first, so its own two seconds are over too.
    EXPECT_EQ(player.request("PING"), "PONG");
    EXPECT_EQ(server.err().find("Login timeout: closing the connection of guest @ " + player.local_address()),
              std::string::npos);
}

}  // namespace
