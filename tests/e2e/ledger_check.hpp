/*
 * Runs SQL against a ledger on either engine and reports problems as test failures. The
 * constructor picks the engine from the location, and from then on a non-null pg_ sends each
 * statement to libpq, otherwise to the SQLite connection. The integer and text queries share one
 * path that turns the first column of the first row into text, so callers see the same values from
 * both engines.
 */
#pragma once
// Looks into a running server's database from the test: a SQLite file, or a
// PostgreSQL database given by its URI.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server/database/sqlite.hpp"
#include "server/database/store.hpp"

namespace e2e {

class LedgerCheck {
public:
    explicit LedgerCheck(const std::filesystem::path& db) : LedgerCheck(db.string()) {}
    explicit LedgerCheck(const std::string& location) {
        if (quorsa::server::database::is_postgres_uri(location)) {
            pg_ = PQconnectdb(location.c_str());
            EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
            return;
        }
        auto conn = quorsa::server::database::Connection::open(location);
        EXPECT_TRUE(conn) << location;
        if (conn) conn_.emplace(std::move(*conn));
    }
    // The object owns pg_, and a copy would finish the same connection twice.
    LedgerCheck(const LedgerCheck&) = delete;
    LedgerCheck& operator=(const LedgerCheck&) = delete;
    // PQfinish does nothing on null, which is what pg_ holds for a SQLite ledger.
    ~LedgerCheck() { PQfinish(pg_); }

    std::int64_t integer(const std::string& sql) {
        const auto value = first(sql);
        // The failure is already recorded by then; -999 only lets the caller carry on.
        if (!value) return -999;
        try {
            return std::stoll(*value);
        } catch (...) {
            ADD_FAILURE() << sql << ": not an integer: " << *value;
            return -999;
        }
    }

    std::string text(const std::string& sql) { return first(sql).value_or(""); }

    void exec(const std::string& sql) {
        if (pg_ != nullptr) {
            PGresult* result = PQexec(pg_, sql.c_str());
            // The status is read before PQclear frees the result. Rows are accepted too, so a
            // SELECT that takes locks can be run here.
            const auto status = PQresultStatus(result);
            PQclear(result);
            ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql;
            return;
        }
        ASSERT_TRUE(conn_);
        ASSERT_TRUE(conn_->exec(sql)) << sql;
    }

    // balance = 1000 - sum(bet - winnings) over plays - sum(bet) over pending.
    void expect_conserved(const std::string& user) {
        const auto q = "'" + user + "'";
        const auto balance = integer("SELECT balance FROM users WHERE username = " + q);
        // SUM over no rows is NULL, which would count as a failure in first(); COALESCE makes it 0
        // for a user without plays. Bets of 30 and 10 with winnings of 0 and 20 give 20, so the
        // balance must be 980.
        const auto played = integer("SELECT COALESCE(SUM(bet_amount - winnings), 0) FROM plays WHERE username = " + q);
        const auto parked = integer("SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = " + q);
        EXPECT_EQ(balance, 1000 - played - parked) << user;
    }

private:
    // Column 0 of the first row as text; nothing (and a failure) when there is none.
    std::optional<std::string> first(const std::string& sql) {
        if (pg_ != nullptr) {
            PGresult* result = PQexec(pg_, sql.c_str());
            std::optional<std::string> value;
            if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0)) {
                // Copied into the string here, because the pointer belongs to the result cleared
                // below.
                value = PQgetvalue(result, 0, 0);
            } else {
                ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
            }
            PQclear(result);
            return value;
        }
        if (!conn_) return std::nullopt;
        auto stmt = conn_->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt) return std::nullopt;
        auto step = stmt->step();
        EXPECT_TRUE(step && *step == quorsa::server::database::Step::Row) << sql;
        if (auto number = stmt->column_int64(0)) return std::to_string(*number);
        return stmt->column_text(0);
    }

    std::optional<quorsa::server::database::Connection> conn_;
    PGconn* pg_ = nullptr;
};

}  // namespace e2e
