#pragma once
// A fresh database file in a fresh temporary directory for every test, with
// helpers to seed accounts and to take a plain-text snapshot of all tables.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/table_views.hpp"
#include "kit/temp_dir.hpp"
#include "server/database/accounts.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database::testing {

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir() / "ledger.db").string();
        conn_.emplace(open_connection());
        ASSERT_TRUE(init_db(conn()).has_value());
    }

    void TearDown() override { conn_.reset(); }

    Connection& conn() { return *conn_; }
    const std::string& path() const { return path_; }
    const std::filesystem::path& dir() const { return temp_.path(); }

    Connection open_connection() {
        auto opened = Connection::open(path_);
        if (!opened) {
            ADD_FAILURE() << "open failed: " << opened.error().text();
            std::abort();
        }
        // The tests check what is committed, not that it survives a power cut:
        // skipping the syncs keeps them fast on a busy disk.
        if (!opened->exec("PRAGMA synchronous = OFF")) {
            ADD_FAILURE() << "could not turn off syncs";
        }
        return std::move(*opened);
    }

    // Runs raw SQL on the test's connection (seeding and corrupting rows).
    void sql(const std::string& text) {
        char* message = nullptr;
        int rc = sqlite3_exec(conn().handle(), text.c_str(), nullptr, nullptr, &message);
        ASSERT_EQ(rc, SQLITE_OK) << text << ": " << (message ? message : "");
        sqlite3_free(message);
    }

    // An account with the given balance.
    void add_account(const std::string& username, std::int64_t balance) {
        ASSERT_TRUE(add_user(conn(), username, "hash-" + username).has_value());
        sql("UPDATE users SET balance = " + std::to_string(balance) + " WHERE username = '" + username + "'");
    }

    // Every row of a query, columns joined by '|', NULL shown as "NULL",
    // REAL values prefixed with "real:" so that a type change shows.
    std::vector<std::string> rows(const std::string& query) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn().handle(), query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "bad query: " << query;
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) {
                    line += '|';
                }
                int type = sqlite3_column_type(stmt, i);
                if (type == SQLITE_NULL) {
                    line += "NULL";
                    continue;
                }
                if (type == SQLITE_FLOAT) {
                    line += "real:";
                }
                line += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            }
            out.push_back(std::move(line));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::vector<std::string> snapshot() { return table_snapshot(rows_of()); }
    std::optional<std::string> play(const std::string& session_id) { return play_row(rows_of(), session_id); }
    std::optional<std::string> pending(const std::string& session_id) { return pending_row(rows_of(), session_id); }
    RowsOf rows_of() {
        return [this](const std::string& query) { return rows(query); };
    }

private:
    kit::TempDir temp_{"quorsa-db"};
    std::string path_;
    std::optional<Connection> conn_;
};

}  // namespace quorsa::server::database::testing
