// Storage faults under the real writer, log layer and money rules, on a
// simulated disk (sim_disk.hpp): players play while the power is cut at a
// random moment, a random part of what was not synced is lost, and the ledger
// opens again. Every time the database is sound, every play a player was
// told succeeded is there, and the audit holds. A write or a sync of the log
// that fails fails the writer for good and reports it once; a full disk only
// refuses.
//
// The suite runs a short form (a few dozen cuts); QUORSA_POWER_CUTS sets how
// many (make soak SOAK_POWER_CUTS=...), QUORSA_POWER_CUT_SEED the seed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/sim_disk.hpp"
#include "kit/temp_dir.hpp"
#include "server/database/audit.hpp"
#include "server/database/store.hpp"

namespace quorsa::server::database::testing {
namespace {

constexpr int player_count = 4;
constexpr int short_form_cuts = 30;
// At most this many operations tried before the power goes.
constexpr int most_operations_per_cut = 40;

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string player(int index) { return "player" + std::to_string(index); }

class PowerCutTest : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = from_environment("QUORSA_POWER_CUT_SEED", std::random_device{}());
        random_.seed(seed_);
        uri_ = disk_.uri((dir_.path() / "ledger.db").string()) + uri_options();
        open();
        for (int i = 0; i < player_count; ++i) {
            ASSERT_TRUE(ledger().add_user(player(i), "hash").has_value());
        }
    }

    void TearDown() override {
        access_.reset();
        disk_.clear_faults();
    }

    // More parameters of the database's URI ("&name=value").
    virtual std::string uri_options() const { return ""; }

    // The process's access to the ledger, as the server opens it, with the
    // start-up recovery done.
    void open() {
        auto opened = open_sqlite(uri_, {}, 2, [this](const DbError& error) {
            fatal_reports_.fetch_add(1);
            fatal_code_.store(error.code);
        });
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        access_ = std::move(*opened);
        ASSERT_TRUE(ledger().abandon_pending().has_value());
    }

    Ledger ledger() { return sqlite_ledger(*access_); }

    // One operation of `index`, a one-shot play or a reservation settled
    // later; the session ids the ledger confirmed go to `confirmed_`.
    bool play(Ledger& ledger, int index, std::mt19937_64& random) {
        const std::string session = player(index) + "-" + std::to_string(next_session_.fetch_add(1));
        const std::int64_t bet = std::uniform_int_distribution<std::int64_t>(1, 10)(random);
        const std::int64_t winnings = std::uniform_int_distribution<std::int64_t>(0, 2 * bet + 1)(random);
        bool done = false;
        if (random() % 2 == 0) {
            done = ledger.apply_play(session, player(index), "slots", bet, winnings, "{}").has_value();
        } else if (ledger.reserve_play(session, player(index), "blackjack", bet, "{}")) {
            confirm(session);
            done = ledger.settle_play(session, player(index), "blackjack", bet, winnings, "{}", Urgency::urgent)
                       .has_value();
        }
        if (done) confirm(session);
        return done;
    }

    void confirm(const std::string& session) {
        std::lock_guard guard(confirmed_lock_);
        confirmed_.push_back(session);
    }

    // Every player plays until `stop`; `tried` counts their operations.
    std::vector<std::thread> start_players(std::atomic<bool>& stop, std::atomic<int>& tried) {
        std::vector<std::thread> players;
        for (int i = 0; i < player_count; ++i) {
            players.emplace_back([this, i, &stop, &tried, seed = random_()] {
                std::mt19937_64 random(seed);
                Ledger mine = ledger();
                while (!stop.load()) {
                    if (!play(mine, i, random)) std::this_thread::yield();
                    tried.fetch_add(1);
                }
            });
        }
        return players;
    }

    // The power goes, every connection of the process ends, the power comes
    // back and the ledger is opened again.
    void cut_and_restart() {
        disk_.cut();
        access_.reset();
        disk_.restore(random_);
        open();
    }

    // The database is sound, the confirmed sessions [from, end) are played
    // once each (a reservation confirmed, settled or not, was closed by the
    // start-up recovery), and the audit holds.
    void expect_sound(std::size_t from) {
        auto conn = Connection::open(uri_);
        ASSERT_TRUE(conn.has_value());
        auto check = conn->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && check->step());
        EXPECT_EQ(check->column_text(0), "ok");
        std::lock_guard guard(confirmed_lock_);
        for (std::size_t i = from; i < confirmed_.size(); ++i) {
            auto found = conn->prepare("SELECT count(*) FROM plays WHERE session_id = ?1");
            ASSERT_TRUE(found && found->bind(1, confirmed_[i]) && found->step());
            EXPECT_EQ(found->column_int64(0), 1) << "confirmed play lost: " << confirmed_[i];
        }
        auto report = audit_ledger(*conn);
        ASSERT_TRUE(report.has_value()) << report.error().text();
        EXPECT_TRUE(report->holds()) << report->summary();
    }

    // Players play while the power is cut, again and again; after each cut
    // the ledger must be sound.
    void play_through_cuts() {
        const std::uint64_t cuts = from_environment("QUORSA_POWER_CUTS", short_form_cuts);
        SCOPED_TRACE("QUORSA_POWER_CUT_SEED=" + std::to_string(seed_));
        std::size_t checked = 0;
        for (std::uint64_t cut = 0; cut < cuts && !HasFailure(); ++cut) {
            const int operations = std::uniform_int_distribution<int>(0, most_operations_per_cut)(random_);
            std::atomic<bool> stop{false};
            std::atomic<int> tried{0};
            auto players = start_players(stop, tried);
            while (tried.load() < operations) std::this_thread::yield();
            disk_.cut();
            stop.store(true);
            for (auto& thread : players) thread.join();
            access_.reset();
            disk_.restore(random_);
            open();
            expect_sound(checked);
            std::lock_guard guard(confirmed_lock_);
            checked = confirmed_.size();
        }
        // Nothing confirmed earlier was lost by a later cut either.
        expect_sound(0);
        if (cuts > short_form_cuts) {
            std::cout << cuts << " power cuts survived, " << confirmed_.size() << " confirmed operations checked\n";
        }
    }

    SimDisk& disk_ = SimDisk::get();
    kit::TempDir dir_;
    std::string uri_;
    std::uint64_t seed_ = 0;
    std::mt19937_64 random_;
    std::optional<SqliteAccess> access_;
    std::atomic<int> fatal_reports_{0};
    std::atomic<int> fatal_code_{0};
    std::atomic<std::uint64_t> next_session_{0};
    std::mutex confirmed_lock_;
    std::vector<std::string> confirmed_;
};

TEST_F(PowerCutTest, ConfirmedPlaysSurviveEveryCut) { play_through_cuts(); }

// Without power-safe overwrite the engine pads every commit to a sector, the
// last of it after the sync, and the log layer passes that through.
class PowerCutWithoutPowerSafeOverwriteTest : public PowerCutTest {
protected:
    std::string uri_options() const override { return "&psow=0"; }
};

TEST_F(PowerCutWithoutPowerSafeOverwriteTest, ConfirmedPlaysSurviveEveryCut) { play_through_cuts(); }

struct FaultCase {
    const char* name;
    SimDisk::Op op;
    int error;
    // The writer fails for good with this code; 0: the operation is refused
    // and the writer serves on.
    int fatal_code;
};

class StorageFaultTest : public PowerCutTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StorageFaultTest, AFailedWriteOrSyncOfTheLogStopsTheWriterAFullDiskOnlyRefuses) {
    const FaultCase& c = GetParam();
    SCOPED_TRACE("QUORSA_POWER_CUT_SEED=" + std::to_string(seed_));
    Ledger mine = ledger();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(play(mine, 0, random_));

    disk_.fail(c.op, "-wal", c.error);
    EXPECT_FALSE(mine.apply_play("faulted", player(0), "slots", 1, 0, "{}").has_value());
    EXPECT_EQ(disk_.faults_hit(), 1u);
    // The disk answers again.
    bool later_succeeded = false;
    for (int i = 0; i < 5; ++i) later_succeeded = play(mine, 1, random_) || later_succeeded;
    if (c.fatal_code != 0) {
        EXPECT_FALSE(later_succeeded);
        EXPECT_EQ(fatal_reports_.load(), 1);
        EXPECT_EQ(fatal_code_.load(), c.fatal_code);
        ASSERT_TRUE(access_->writer->failure().has_value());
        EXPECT_EQ(access_->writer->failure()->code, c.fatal_code);
    } else {
        EXPECT_TRUE(later_succeeded);
        EXPECT_EQ(fatal_reports_.load(), 0);
        EXPECT_FALSE(access_->writer->failure().has_value());
    }

    // What the disk kept of the failed batch may come back; nothing confirmed is lost.
    cut_and_restart();
    expect_sound(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageFaultTest,
                         ::testing::Values(FaultCase{"FailedSync", SimDisk::Op::sync, EIO, SQLITE_IOERR_FSYNC},
                                           FaultCase{"FailedWrite", SimDisk::Op::write, EIO, SQLITE_IOERR_WRITE},
                                           FaultCase{"FullDisk", SimDisk::Op::write, ENOSPC, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorsa::server::database::testing
