#pragma once
// One fixture for the tests that every engine of the ledger must pass: a
// fresh ledger per test, in a SQLite file of a fresh temporary directory or in
// a fresh database of the test program's private PostgreSQL server (a test
// fails with the reason when that server cannot be started), seen through
// the Ledger interface, with raw SQL beside it to seed rows and read tables.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/table_views.hpp"
#include "kit/engines.hpp"
#include "server/database/store.hpp"

namespace quorsa::server::database::testing {

using Backend = quorsa::kit::Engine;

class BackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::sqlite) {
            std::string pattern = (std::filesystem::temp_directory_path() / "quorsa-db-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
        }
        auto location = quorsa::kit::ledger_location(GetParam(), (dir_ / "ledger.db").string());
        ASSERT_TRUE(location) << location.error();
        location_ = *location;
        if (open_at_set_up_) open();
        if (GetParam() == Backend::sqlite) {
            ASSERT_EQ(sqlite3_open(location_.c_str(), &probe_sqlite_), SQLITE_OK);
            sqlite3_busy_timeout(probe_sqlite_, 5000);
        } else {
            probe_pg_ = PQconnectdb(location_.c_str());
            ASSERT_EQ(PQstatus(probe_pg_), CONNECTION_OK) << PQerrorMessage(probe_pg_);
        }
    }

    // Opens the ledger (its schema created or upgraded); done by SetUp
    // unless a test's constructor cleared open_at_set_up_ to seed the
    // database first.
    void open() {
        auto opened = open_ledger(location_);
        ASSERT_TRUE(opened) << opened.error().text();
        ledger_ = std::move(*opened);
    }

    void TearDown() override {
        ledger_.reset();
        sqlite3_close(probe_sqlite_);
        PQfinish(probe_pg_);
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool postgres() const { return GetParam() == Backend::postgres; }
    Ledger& ledger() { return *ledger_; }
    const std::string& location() const { return location_; }

    // Another ledger on the same database (another client connection).
    std::unique_ptr<Ledger> other_ledger() {
        auto opened = open_ledger(location_);
        EXPECT_TRUE(opened) << opened.error().text();
        return opened ? std::move(*opened) : nullptr;
    }

    // Runs raw SQL beside the ledger (seeding and changing rows).
    void sql(const std::string& text) {
        if (!postgres()) {
            char* message = nullptr;
            const int rc = sqlite3_exec(probe_sqlite_, text.c_str(), nullptr, nullptr, &message);
            ASSERT_EQ(rc, SQLITE_OK) << text << ": " << (message ? message : "");
            sqlite3_free(message);
            return;
        }
        PGresult* result = PQexec(probe_pg_, text.c_str());
        const auto status = PQresultStatus(result);
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << text << ": " << message;
    }

    // Every row of a query, columns joined by '|', NULL shown as "NULL".
    std::vector<std::string> rows(const std::string& query) {
        std::vector<std::string> out;
        if (!postgres()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(probe_sqlite_, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
                ADD_FAILURE() << "bad query: " << query;
                return out;
            }
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::string line;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    if (i > 0) line += '|';
                    const auto* text = sqlite3_column_text(stmt, i);
                    line += text ? reinterpret_cast<const char*>(text) : "NULL";
                }
                out.push_back(std::move(line));
            }
            sqlite3_finalize(stmt);
            return out;
        }
        PGresult* result = PQexec(probe_pg_, query.c_str());
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << "bad query: " << query << ": " << PQresultErrorMessage(result);
        } else {
            for (int row = 0; row < PQntuples(result); ++row) {
                std::string line;
                for (int i = 0; i < PQnfields(result); ++i) {
                    if (i > 0) line += '|';
                    line += PQgetisnull(result, row, i) ? "NULL" : PQgetvalue(result, row, i);
                }
                out.push_back(std::move(line));
            }
        }
        PQclear(result);
        return out;
    }

    std::vector<std::string> snapshot() { return table_snapshot(rows_of()); }
    std::optional<std::string> play(const std::string& session_id) { return play_row(rows_of(), session_id); }
    std::optional<std::string> pending(const std::string& session_id) { return pending_row(rows_of(), session_id); }
    RowsOf rows_of() {
        return [this](const std::string& query) { return rows(query); };
    }

    // True when no transaction of the ledger is left open: the SQLite
    // connection of the ledger is in autocommit; no PostgreSQL session of
    // the database is idle in a transaction.
    bool no_open_transaction() {
        if (!postgres()) return static_cast<SqliteEngine&>(ledger().engine()).writer().TEST_idle();
        return rows(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND state LIKE 'idle in transaction%'") == std::vector<std::string>{"0"};
    }

    // The error of a statement that broke a constraint (a unique key).
    static bool is_constraint(const DbError& error) {
        return error.kind == DbError::Kind::Engine &&
               (error.primary_code() == SQLITE_CONSTRAINT || error.sqlstate.starts_with("23"));
    }
    // The error of an amount that is no 64-bit integer: read back as such
    // (SQLite stores an overflowing sum as a REAL), or refused by
    // PostgreSQL's BIGINT as out of range.
    static bool is_not_integer(const DbError& error) {
        return error.kind == DbError::Kind::Engine && (error.code == SQLITE_MISMATCH || error.sqlstate == "22003");
    }

protected:
    bool open_at_set_up_ = true;

private:
    std::filesystem::path dir_;
    std::string location_;
    std::unique_ptr<Ledger> ledger_;
    sqlite3* probe_sqlite_ = nullptr;
    PGconn* probe_pg_ = nullptr;
};

}  // namespace quorsa::server::database::testing
