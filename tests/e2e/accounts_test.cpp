// Accounts at the real bcrypt cost, start-up recovery and database failures,
// against the real server.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "server/database/accounts.hpp"

using namespace e2e;

namespace {

// A database with its schema, prepared before the server starts.
void with_schema(const fs::path& db, const std::vector<std::string>& statements) {
    // The ASSERT macros need a function that returns void, and a failure here returns from this
    // helper alone: the test is marked failed, but its caller goes on.
    auto conn = quorsa::server::database::Connection::open(db.string());
    ASSERT_TRUE(conn);
    // The schema comes first because the statements insert into its tables and hang triggers on
    // them. They run in the order given.
    ASSERT_TRUE(quorsa::server::database::init_db(*conn));
    for (const auto& sql : statements) ASSERT_TRUE(conn->exec(sql)) << sql;
}

// A server whose database holds the schema and `statements` before it starts.
ServerConfig with_database(std::vector<std::string> statements) {
    ServerConfig config;
    // The lambda takes the statements over by move because it runs after this function has
    // returned, once the server's directory is known.
    config.prepare = [statements = std::move(statements)](const fs::path& dir) {
        with_schema(dir / "server.db", statements);
    };
    return config;
}

}  // namespace

// The row stores its password as plain text. A login has to match it in that form and then replace
// it with a bcrypt hash, without changing what the player types.
TEST(AccountsOverTls, PlainTextPasswordIsUpgradedToACostTwelveHash) {
    ServerProcess server(with_database(
        {"INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old', 'hunter2', 42, 1000)"}));
    ASSERT_TRUE(server.started());
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("INFO"), "ERROR Not logged in");
    // The wrong password comes first, so the right one is also shown to work on a connection that
    // has just been refused.
    EXPECT_EQ(client.request("AUTH old wrong"), "ERROR Invalid credentials");
    EXPECT_EQ(client.request("AUTH old hunter2"), "OK old");
    EXPECT_EQ(client.request("INFO"), "INFO old 42 1000");
    LedgerCheck ledger(server.dir() / "server.db");
    // In a bcrypt hash "2b" is the variant and "12" the cost, which means 2^12 rounds.
    EXPECT_TRUE(ledger.text("SELECT hashed_password FROM users WHERE username = 'old'").starts_with("$2b$12$"));

    // This login is checked against the new hash, where the first one was checked against the
    // plain text.
    TlsClient again;
    ASSERT_TRUE(again.connect(server.port()));
    EXPECT_EQ(again.request("AUTH old hunter2"), "OK old");
    EXPECT_EQ(again.request("REGISTER old other"), "ERROR User already exists");
    EXPECT_EQ(server.out().find("hunter2"), std::string::npos);
}

TEST(AccountsOverTls, StartUpSettlesReservationsLeftByAnEarlierRun) {
    TempDir shared;
    const auto db = shared.path() / "ledger.db";
    // The three bets of 100 are already out of the balance: 1000 - 3 * 100 = 700. Settling them as
    // abandoned pays nothing back, so each play must show winnings 0 and balance_after 700.
    with_schema(db, {"INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'x', 1, 700)",
                     "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) VALUES "
                     "('a', 'alice', 'crash', 100, '{}'), ('b', 'alice', 'blackjack', 100, '{}'), "
                     "('c', 'alice', 'crash', 100, '{}')"});
    ServerConfig config;
    config.server_db = db.string();
    {
        ServerProcess first(config);
        ASSERT_TRUE(first.started());
        const auto out = first.out();
        const auto settled = out.find("Settled 3 orphaned reservation(s) as abandoned after a restart\n");
        ASSERT_NE(settled, std::string::npos) << out;
        // Settling has to be over before the server listens, so that no client plays while old
        // reservations are still open.
        EXPECT_LT(settled, out.find("Server listening on"));
    }
    LedgerCheck ledger(db);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays"), 0);
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays WHERE winnings = 0 AND balance_after = 700"), 3);
    ledger.expect_conserved("alice");

    // The first run left pending_plays empty, so a second start on the same ledger has nothing to
    // settle and prints no such line.
    ServerProcess second(config);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.out().find("Settled"), std::string::npos);
}

TEST(AccountsOverTls, ADatabaseThatCannotBeOpenedStopsStartUp) {
    ServerConfig config;
    config.server_db = "dbdir";
    // SQLite cannot open a directory as a database file, so the open fails whatever the user's
    // permissions are.
    config.prepare = [](const fs::path& dir) { fs::create_directory(dir / "dbdir"); };
    ServerProcess server(config);
    EXPECT_FALSE(server.started());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.err().find("Failed to settle orphaned reservations in dbdir: "), std::string::npos)
        << server.err();
    EXPECT_EQ(server.out().find("Server listening"), std::string::npos);
}

TEST(AccountsOverTls, NewAccountsNeedAPlainNameAndAPasswordBcryptReadsWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // bcrypt reads at most 72 bytes of a password, so this one is exactly at the limit and one
    // more byte is over it.
    const std::string password(72, 'p');
    EXPECT_EQ(client.request("REGISTER " + std::string(60000, 'n') + " pw"),
              "ERROR Invalid username: 1-32 characters of A-Z a-z 0-9 _ . -");
    // The three bytes are U+200B, a zero-width space: on a screen this name would look just like
    // "bob".
    EXPECT_EQ(client.request("REGISTER b\xE2\x80\x8Bob pw"),
              "ERROR Invalid username: 1-32 characters of A-Z a-z 0-9 _ . -");
    EXPECT_EQ(client.request("REGISTER Guest pw"), "ERROR Username is reserved");
    EXPECT_EQ(client.request("REGISTER bob " + password + "q"), "ERROR Password too long: at most 72 bytes");
    EXPECT_EQ(client.request("REGISTER bob " + password), "REGISTERED bob");
    // The first 72 bytes are right, and bcrypt alone would ignore the 73rd and accept them. The
    // login has to refuse the longer password itself.
    EXPECT_EQ(client.request("AUTH bob " + password + "q"), "ERROR Invalid credentials");
    EXPECT_EQ(client.request("AUTH bob " + password), "OK bob");
    LedgerCheck ledger(server.dir() / "server.db");
    // Only bob's row exists: none of the refused registrations left one behind.
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM users"), 1);
}

// The name holds an ESC byte followed by "[2J", which clears a terminal. Registration would refuse
// it, so the row is inserted directly. The trigger makes every update of users fail, so the
// password upgrade fails too.
TEST(AccountsOverTls, OlderNamesLogInAndReachTheLogEscaped) {
    ServerProcess server(with_database(
        {"INSERT INTO users (username, hashed_password, account_id, balance) "
         "VALUES ('ev' || char(27) || '[2Jil', 'hunter2', 42, 1000)",
         "CREATE TRIGGER keep BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'upgrade refused'); END"}));
    ASSERT_TRUE(server.started());
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("AUTH ev\x1b[2Jil hunter2"), "OK ev\\u001b[2Jil");
    EXPECT_EQ(client.request("INFO"), "INFO ev\\u001b[2Jil 42 1000");
    const std::string label = "[ev\\u001b[2Jil @ " + client.local_address() + "] ";
    EXPECT_TRUE(server.wait_for_out(label + "Sent: INFO ev\\u001b[2Jil 42 1000\n")) << server.out();
    EXPECT_TRUE(server.wait_for_out(label + "Sent: OK ev\\u001b[2Jil\n")) << server.out();
    EXPECT_TRUE(server.wait_for_err("failed to upgrade password for ev\\u001b[2Jil: upgrade refused\n"))
        << server.err();
    // The raw byte must reach neither stream, whichever line the name appears in.
    EXPECT_EQ(server.out().find('\x1b'), std::string::npos);
    EXPECT_EQ(server.err().find('\x1b'), std::string::npos);
}

// A name that is taken keeps its reply; an insert the store refused says the
// service is unavailable, not that the name is taken.
TEST(AccountsOverTls, AStoreThatFailsSaysSoAndShowsTheCause) {
    // The order matters: alice is inserted before the trigger exists, and from then on every
    // insert into users is aborted.
    ServerProcess server(with_database(
        {"INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'x', 1, 1000)",
         "CREATE TRIGGER closed BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'registration closed'); END"}));
    ASSERT_TRUE(server.started());
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request("REGISTER alice pw"), "ERROR User already exists");
    EXPECT_EQ(client.request("REGISTER bob pw"), "ERROR Service temporarily unavailable");
    EXPECT_TRUE(server.wait_for_err("Failed to add user bob: registration closed\n")) << server.err();
    // A taken name is an ordinary refusal, so it leaves no line among the errors; only bob's
    // failed insert does.
    EXPECT_EQ(server.err().find("alice"), std::string::npos) << server.err();
}
