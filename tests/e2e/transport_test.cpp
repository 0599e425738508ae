/*
 * Runs the real server as a child process and checks what a client and an operator see of it:
 * command line and start-up failures, the framing of lines inside TLS records, the log, and how
 * bad connections end. Each test starts servers of its own, so no state passes from one test to
 * the next. The usual path is to assert that the server started, connect a client, exchange lines,
 * then compare the replies and the server's captured output. Where a log line is expected after a
 * reply, the test waits for it first, because the reply can reach the client before the captured
 * output shows the line.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "e2e/harness.hpp"
#include "json_record.hpp"

using namespace e2e;

namespace {

// Compared byte for byte as the tail of the server's error output, so a change to the help text in
// the server must be made here too. The `\\\n` pairs stand for a backslash followed by a line
// break.
const std::string manual_setup_help =
    "\n"
    "First-time setup:\n"
    "  make run ARGS=--init\n"
    "\n"
    "Or generate it manually:\n"
    "  openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem \\\n"
    "    -days 3650 -nodes -subj \"/CN=localhost\"\n"
    "  openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem \\\n"
    "    -passout pass:\n";

}  // namespace

TEST(Transport, InitWritesTheIdentityOnceAndNothingOnABadCommandLine) {
    TempDir dir;
    // The faulty port comes after --init, so the whole command line has to be checked before any
    // key is written.
    const RunResult bad = run_server_binary(dir.path(), {"--init", "-p", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Invalid port number: x\n");
    EXPECT_FALSE(fs::exists(dir.path() / "key.pem"));

    const RunResult first = run_server_binary(dir.path(), {"--init"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "TLS identity created:\n"
              "  ./identity.p12 (PKCS#12, empty password)\n"
              "  ./key.pem (private key)\n"
              "  ./cert.pem (certificate)\n"
              "\n"
              "Start the server with:\n"
              "  make run\n"
              "Clients will trust this certificate on first contact.\n");

    // Runs in the same directory as the successful run, so all three files exist and the refusal
    // names each of them.
    const RunResult second = run_server_binary(dir.path(), {"--init"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "TLS setup failed:\n"
              "Refusing to overwrite existing TLS files: ./identity.p12, ./key.pem, ./cert.pem\n"
              "Remove them first if you really want a new identity.\n");
}

TEST(Transport, StartUpFailsInOrderBindThenDatabaseThenIdentity) {
    // Without an identity the port is bound and the database created first.
    ServerProcess missing(
        ServerConfig{.args = {"-p", "0"}, .server_db = "ledger.db", .with_identity = false, .prepare = {}});
    EXPECT_EQ(missing.wait_exit(), 1);
    EXPECT_EQ(missing.err(),
              "Failed to initialize TLS: Could not read TLS identity 'identity.p12': No such file or directory\n" +
                  manual_setup_help);
    EXPECT_EQ(missing.out(), "");
    // The ledger exists although the start failed: the database was opened before the identity was
    // read.
    EXPECT_TRUE(fs::exists(missing.dir() / "ledger.db"));

    // A port already held fails before the database is touched.
    ServerProcess holder;
    ASSERT_TRUE(holder.started()) << holder.err();
    const std::string port = std::to_string(holder.port());
    ServerProcess clash(
        ServerConfig{.args = {"-p", port}, .server_db = "ledger.db", .with_identity = false, .prepare = {}});
    // This server lacks an identity as well, so two failures are waiting for it. Getting the bind
    // message, and no ledger file, shows which step comes first.
    EXPECT_EQ(clash.wait_exit(), 1);
    EXPECT_EQ(clash.err(), "Failed to bind to 127.0.0.1:" + port + ": Address already in use\n");
    EXPECT_FALSE(fs::exists(clash.dir() / "ledger.db"));
}

TEST(Transport, ListensWithTheUnsafeMarkAndTheDefaultDatabase) {
    ServerProcess server(
        ServerConfig{.args = {"-p", "0", "--unsafe"}, .server_db = std::nullopt, .with_identity = true, .prepare = {}});
    ASSERT_TRUE(server.started()) << server.err();
    // Compares the whole output, so it must come before the first client connects: a connection
    // adds log lines. Port 0 lets the system choose, hence the port is taken from the running
    // server.
    EXPECT_EQ(server.out(),
              "Server listening on 127.0.0.1:" + std::to_string(server.port()) + " (TLS enabled) [UNSAFE MODE]\n");
    EXPECT_TRUE(fs::exists(server.dir() / "server.db"));
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("PING"), "PONG");
}

TEST(Transport, FramesLinesAndAnswersEachOnce) {
    struct Case {
        std::vector<std::string> records;  // one TLS record each
        std::vector<std::string> replies;
    };
    // Records and lines are independent: one record may hold two lines, as `PING\nHELLO world\n`
    // does, and gets two replies in the order of the lines. The byte FF alone turns into the three
    // bytes EF BF BD.
    const std::vector<Case> cases = {
        {{"PING\r\n"}, {"PONG"}},
        {{"PING\n"}, {"PONG"}},
        {{"  PING \t\n"}, {"PONG"}},
        {{"\n", " \t\r\n", "PING\n"}, {"PONG"}},  // blank lines get no reply
        {{"PING\nHELLO world\n"}, {"PONG", "HELLO world"}},
        {{"PING\rPING\n"}, {"PING\rPING"}},            // a CR alone ends no line
        {{"HELLO \xFF!\n"}, {"HELLO \xEF\xBF\xBD!"}},  // invalid UTF-8 becomes U+FFFD
    };
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    for (const auto& c : cases) {
        TlsClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // All records go out before any reply is read, so the replies must also keep their order
        // when lines queue up.
        for (const auto& record : c.records) ASSERT_TRUE(client.send_raw(record));
        for (const auto& reply : c.replies) EXPECT_EQ(client.read_line(), reply) << testing::PrintToString(c.records);
        // Nothing else was sent before the answer to a final PING.
        EXPECT_EQ(client.request("PING"), "PONG") << testing::PrintToString(c.records);
    }
    EXPECT_EQ(server.err(), "");
}

TEST(Transport, ALineSplitOverRecordsWaitsForItsEnd) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    for (const std::string part : {"PI", "N", "G\r"}) {
        ASSERT_TRUE(client.send_raw(part));
        // Without the pause the parts could arrive together and the server would never have to
        // keep an unfinished line. The last part even separates the CR from its LF.
        std::this_thread::sleep_for(150ms);  // each part is read on its own, without a line end
    }
    ASSERT_TRUE(client.send_raw("\n"));
    EXPECT_EQ(client.read_line(), "PONG");
    const std::string label = "[guest @ " + client.local_address() + "] ";
    EXPECT_TRUE(server.wait_for_out(label + "Sent: PONG\n"));
    // The shorter text is a prefix of the longer one. Had the server logged the fragment `PI` as a
    // line, its first position would come earlier than that of the full `PING` and the two would
    // differ.
    EXPECT_EQ(server.out().find(label + "Received: PI"), server.out().find(label + "Received: PING\n"));
}

TEST(Transport, AFinalLineWithoutLineEndIsAnsweredBeforeTheDisconnect) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const std::string peer = client.local_address();
    ASSERT_TRUE(client.send_raw("PING"));
    // Ends only the client's sending; the reply is still read afterwards.
    client.finish();
    EXPECT_EQ(client.read_line(), "PONG");
    ASSERT_TRUE(server.wait_for_out("[TLS Client disconnected] " + peer + "\n"));
    // One contiguous text, so no other line may stand between connect, request, reply and
    // disconnect.
    EXPECT_NE(
        server.out().find("[TLS Client connected] " + peer + "\n[guest @ " + peer + "] Received: PING\n[guest @ " +
                          peer + "] Sent: PONG\n[TLS Client disconnected] " + peer + "\n"),
        std::string::npos)
        << server.out();
}

TEST(Transport, LogsTheUserAndNeverThePassword) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "s3cret-word"));
    auto info = client.request("INFO");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->starts_with("INFO alice ")) << *info;

    const std::string peer = client.local_address();
    // The INFO reply is the last line logged so far; once it is there, the copy of the output
    // taken next holds the login lines too.
    ASSERT_TRUE(server.wait_for_out("[alice @ " + peer + "] Sent: " + *info + "\n"));
    const std::string out = server.out();
    EXPECT_NE(out.find("[guest @ " + peer + "] Received: REGISTER ********\n"), std::string::npos) << out;
    // The label changes within one exchange: AUTH is received from a guest, and its reply is
    // already logged under alice.
    EXPECT_NE(out.find("[guest @ " + peer + "] Received: AUTH ********\n[alice @ " + peer + "] Sent: OK alice\n"),
              std::string::npos)
        << out;

    // Mistyped logins are no commands: they come back as sent, and the log
    // masks both the line and its echo.
    for (const std::string line : {"auth alice s3cret-word", "Register\talice\ts3cret-word"}) {
        EXPECT_EQ(client.request(line), line);
        // Cuts at the first space or tab, so `Register\talice...` gives `Register`, and the log
        // shows `Register ********` with a space in place of the tab.
        const std::string word = line.substr(0, line.find_first_of(" \t"));
        const std::string masked = word + " ********\n";
        EXPECT_TRUE(server.wait_for_out("[alice @ " + peer + "] Received: " + masked + "[alice @ " + peer +
                                        "] Sent: " + masked))
            << server.out();
    }
    // Comes after the waits, so the mistyped logins and their echoes are covered. The search uses
    // just the start of the password, to catch a part of it as well.
    EXPECT_EQ(server.out().find("s3cret"), std::string::npos);
    EXPECT_EQ(server.err().find("s3cret"), std::string::npos);
}

TEST(Transport, EveryCommandGetsOneReplyLineAndTheLogStaysPlainText) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    const std::string peer = client.local_address();

    // JSON escapes in a payload decode to line breaks; the reply quotes them
    // escaped again, and the next reply is the PING's own.
    EXPECT_EQ(client.request(R"(PLAY_START roulette 10 {"chips":[{"target":{"bet":"x\nOK\u0020bob"},"amount":10}]})"),
              "ERROR Invalid bets: unknown variant `x\\nOK bob` for `bet`, expected one of `straight`, `split`, "
              "`corner`, `dozen`, `column`, `outside`");
    // Had the decoded line break been sent raw, this request would read the rest of the previous
    // reply, beginning with `OK bob`, instead of PONG.
    EXPECT_EQ(client.request("PING"), "PONG");
    // E2 80 A8 is U+2028, the Unicode line separator, which some readers treat as a line end.
    EXPECT_EQ(client.request("GAME_INFO a\xE2\x80\xA8z"), "ERROR Unknown game type: a\\u2028z");
    // An unknown command comes back unchanged; only its log lines are escaped.
    EXPECT_EQ(client.request("HELLO \x1b[2J\x07\r world"), "HELLO \x1b[2J\x07\r world");
    EXPECT_EQ(client.request("PING"), "PONG");

    const std::string label = "[alice @ " + peer + "] ";
    ASSERT_TRUE(server.wait_for_out(label + "Received: HELLO \\u001b[2J\\u0007\\r world\n" + label +
                                    "Sent: HELLO \\u001b[2J\\u0007\\r world\n"))
        << server.out();
    ASSERT_TRUE(server.wait_for_out(label + "Sent: ERROR Unknown game type: a\\u2028z\n")) << server.out();
    // Every line of the log is one of the server's own.
    const std::string out = server.out();
    // Walks the complete lines. A raw line break let into the log would leave a piece with neither
    // of the known beginnings, and a line that escaping leaves unchanged holds no raw control
    // character.
    std::size_t start = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("[") || line.starts_with("Server listening on ")) << line;
        EXPECT_EQ(line, quorsa::json_record::escape_controls(line));
    }
    EXPECT_EQ(server.err(), "");
}

TEST(Transport, ABrokenConnectionEndsOnlyItself) {
    // One second keeps the wait for the silent connection short.
    ServerProcess server(ServerConfig{.env = {{"SERVER_HANDSHAKE_SECONDS", "1"}}});
    ASSERT_TRUE(server.started()) << server.err();

    // Silent: its handshake is abandoned after the handshake limit.
    const int silent = tcp_connect(server.port());
    ASSERT_GE(silent, 0);

    // Not TLS at all.
    const int plain = tcp_connect(server.port());
    ASSERT_GE(plain, 0);
    const std::string http = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::write(plain, http.data(), http.size()), static_cast<ssize_t>(http.size()));
    EXPECT_TRUE(server.wait_for_err("TLS handshake failed: "));
    ::close(plain);

    // A line that never ends.
    TlsClient flood;
    ASSERT_TRUE(flood.connect(server.port()));
    const std::string peer = flood.local_address();
    const std::string chunk(8192, 'x');
    // Eight chunks make exactly 65536 bytes, which is still within the limit; the ninth brings
    // 73728 and exceeds it. The loop ends early if a send fails, as the server may close the
    // connection in between.
    for (int i = 0; i < 9 && flood.send_raw(chunk); ++i) {
    }
    EXPECT_EQ(flood.read_line(), std::nullopt);  // closed without a reply
    EXPECT_TRUE(server.wait_for_err("Read error: line longer than 65536 bytes from " + peer + "\n"));
    EXPECT_TRUE(server.wait_for_out("[TLS Client disconnected] " + peer + "\n"));

    TlsClient next;
    ASSERT_TRUE(next.connect(server.port()));
    EXPECT_EQ(next.request("PING"), "PONG");

    // The silent socket's own port is not looked up, so the expected text stops at the colon
    // before it.
    EXPECT_TRUE(server.wait_for_err("TLS handshake failed: Connection timed out from 127.0.0.1:", 30s)) << server.err();
    char byte = 0;
    // Zero means end of stream: the server closed its side without sending a byte.
    EXPECT_EQ(::read(silent, &byte, 1), 0);  // the server closed it
    ::close(silent);
}
