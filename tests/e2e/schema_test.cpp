// What the server and ledger-audit do with the version of the ledger's
// schema: an older ledger is upgraded at the start, with one line; a newer
// one stops the start (status 1) and the audit (status 2) with one line.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "server/database/accounts.hpp"

using namespace e2e;
namespace db = quorsa::server::database;

namespace {

// A ledger in `dir`/server.db at the newest version, then set to `version`
// (0: no version, as before the versions).
void ledger_at(const fs::path& dir, int version) {
    auto conn = db::Connection::open((dir / "server.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::init_db(*conn));
    ASSERT_TRUE(conn->exec("PRAGMA user_version = " + std::to_string(version)));
}

TEST(SchemaVersion, AnUnversionedLedgerIsUpgradedAtTheStartWithOneLine) {
    ServerConfig config;
    // The tables of version 1 only: what later versions added is dropped.
    config.prepare = [](const fs::path& dir) {
        ledger_at(dir, 0);
        auto conn = db::Connection::open((dir / "server.db").string());
        ASSERT_TRUE(conn);
        for (const char* sql : {"DROP TABLE adjustments", "DROP INDEX users_suspended",
                                "ALTER TABLE users DROP COLUMN suspended_reason", "DROP INDEX fairness_next",
                                "DROP INDEX fairness_seeds_username"}) {
            ASSERT_TRUE(conn->exec(sql)) << sql;
        }
    };
    ServerProcess server(config);
    ASSERT_TRUE(server.started()) << server.err();
    const std::string line =
        "Upgraded the ledger's schema from version 1 to " + std::to_string(db::newest_schema_version()) + "\n";
    EXPECT_NE(server.out().find(line), std::string::npos) << server.out();
    LedgerCheck ledger(server.dir() / "server.db");
    EXPECT_EQ(ledger.integer("PRAGMA user_version"), db::newest_schema_version());
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM adjustments"), 0);
}

TEST(SchemaVersion, ANewerLedgerStopsTheStartAndTheAudit) {
    const int newer = db::newest_schema_version() + 1;
    const std::string refusal = "The ledger's schema is version " + std::to_string(newer) +
                                "; this program knows up to " + std::to_string(db::newest_schema_version()) +
                                ": stopping\n";
    ServerConfig config;
    config.prepare = [newer](const fs::path& dir) { ledger_at(dir, newer); };
    ServerProcess server(config);
    EXPECT_FALSE(server.started());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), refusal);

    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, server.dir(), {"server.db"}, std::nullopt);
    EXPECT_EQ(audit.status, 2);
    EXPECT_EQ(audit.err, refusal);
    EXPECT_EQ(audit.out, "");
}

}  // namespace
