#pragma once
// Looks into a running server's database from the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/database/sqlite.hpp"

namespace e2e {

class LedgerCheck {
public:
    explicit LedgerCheck(const std::filesystem::path& db) {
        auto conn = quorsa::server::database::Connection::open(db.string());
        EXPECT_TRUE(conn) << db;
        if (conn) conn_.emplace(std::move(*conn));
    }

    std::int64_t integer(const std::string& sql) {
        if (!conn_) return -999;
        auto stmt = conn_->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt) return -999;
        auto step = stmt->step();
        EXPECT_TRUE(step && *step == quorsa::server::database::Step::Row) << sql;
        return stmt->column_int64(0).value_or(-999);
    }

    std::string text(const std::string& sql) {
        if (!conn_) return {};
        auto stmt = conn_->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt) return {};
        auto step = stmt->step();
        EXPECT_TRUE(step && *step == quorsa::server::database::Step::Row) << sql;
        return stmt->column_text(0).value_or("");
    }

    void exec(const std::string& sql) {
        ASSERT_TRUE(conn_);
        ASSERT_TRUE(conn_->exec(sql)) << sql;
    }

    // balance = 1000 - sum(bet - winnings) over plays - sum(bet) over pending.
    void expect_conserved(const std::string& user) {
        const auto q = "'" + user + "'";
        const auto balance = integer("SELECT balance FROM users WHERE username = " + q);
        const auto played = integer("SELECT COALESCE(SUM(bet_amount - winnings), 0) FROM plays WHERE username = " + q);
        const auto parked = integer("SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = " + q);
        EXPECT_EQ(balance, 1000 - played - parked) << user;
    }

private:
    std::optional<quorsa::server::database::Connection> conn_;
};

}  // namespace e2e
