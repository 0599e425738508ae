#pragma once
// A core on a fresh temporary database, with a low bcrypt cost and a manual
// clock, and a few ways to look into the ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "json_record.hpp"
#include "kit/temp_dir.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"

namespace quorsa::testing {

namespace core = quorsa::server::core;
namespace db = quorsa::server::database;
namespace games = quorsa::server::games;

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_path_ = (dir_ / "ledger.db").string();
        clock_ = std::make_shared<games::crash::ManualClock>();
        auto conn = open_db();
        ASSERT_TRUE(db::init_db(conn));
        probe_ = std::make_unique<db::Connection>(std::move(conn));
        std::vector<db::Connection> reads;
        reads.push_back(open_db());
        sqlite_ = {std::make_shared<db::Writer>(open_db()), std::make_shared<db::ReadPool>(std::move(reads))};
    }

    void TearDown() override {
        sqlite_ = {};
        probe_.reset();
    }

    db::Connection open_db() {
        auto conn = db::Connection::open(db_path_);
        EXPECT_TRUE(conn) << conn.error().text();
        return std::move(*conn);
    }

    core::ServerCore make_core(
        games::registry::GameRegistry registry = games::registry::GameRegistry::with_defaults()) {
        return core::ServerCore::with_registry(ledger(), std::move(registry), 4).with_clock(clock_);
    }

    // A ledger of one more client connection.
    std::unique_ptr<db::Ledger> ledger() { return std::make_unique<db::Ledger>(db::sqlite_ledger(sqlite_)); }

    // Registers and logs in `name` on `core`; returns the connection's user.
    core::CurrentUser login(core::ServerCore& c, const std::string& name) {
        core::CurrentUser user;
        EXPECT_EQ(c.handle_message(user, "REGISTER " + name + " pw-" + name), "REGISTERED " + name);
        EXPECT_EQ(c.handle_message(user, "AUTH " + name + " pw-" + name), "OK " + name);
        return user;
    }

    // The first column of the first row, as an integer (or text, below).
    std::int64_t query_int(const std::string& sql) {
        auto stmt = probe_->prepare(sql);
        EXPECT_TRUE(stmt);
        auto step = stmt->step();
        EXPECT_TRUE(step && *step == db::Step::Row) << sql;
        return stmt->column_int64(0).value_or(-999);
    }

    std::string query_text(const std::string& sql) {
        auto stmt = probe_->prepare(sql);
        EXPECT_TRUE(stmt);
        auto step = stmt->step();
        EXPECT_TRUE(step && *step == db::Step::Row) << sql;
        return stmt->column_text(0).value_or("<none>");
    }

    void exec(const std::string& sql) { ASSERT_TRUE(probe_->exec(sql)) << sql; }

    // balance = 1000 - sum(bet - winnings) over plays - sum(bet) over pending.
    void expect_conserved(const std::string& user) {
        const auto q = [&](const std::string& sql) { return query_int(sql); };
        const auto balance = q("SELECT balance FROM users WHERE username = '" + user + "'");
        const auto played =
            q("SELECT COALESCE(SUM(bet_amount - winnings), 0) FROM plays WHERE username = '" + user + "'");
        const auto parked = q("SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = '" + user + "'");
        EXPECT_EQ(balance, 1000 - played - parked) << user;
    }

    kit::TempDir temp_{"quorsa-core"};
    std::filesystem::path dir_ = temp_.path();
    std::string db_path_;
    std::shared_ptr<games::crash::ManualClock> clock_;
    std::unique_ptr<db::Connection> probe_;
    db::SqliteAccess sqlite_;
};

// The state of a game session in progress with `json` under `key`, for a
// session made in a core's store behind its back.
inline games::traits::GameState session_state(std::string game_type, std::string key, std::string json,
                                              std::uint64_t bet) {
    games::traits::GameState state;
    state.game_type = std::move(game_type);
    state.data[std::move(key)] = std::move(json);
    state.bet = bet;
    state.phase = games::traits::GamePhase::InProgress;
    return state;
}

// The text of the JSON record after the tag of a reply line.
inline std::string record_of(const std::string& reply) { return reply.substr(reply.find(' ') + 1); }

// The session id in the record of a CRASH_START or BLACKJACK_STATE reply, or
// "" when there is none.
inline std::string session_of(const std::string& reply) {
    auto parsed = json_record::parse_object(record_of(reply));
    return parsed ? parsed->value("session_id", "") : "";
}

}  // namespace quorsa::testing
