// PostgreSQL's group commit of bookings: bookings that wait together commit
// as one transaction; a batch that fails books each of its bookings alone; a
// row locked for long holds a batch up only for a moment; a batch whose
// COMMIT was answered but whose answer was lost is of unknown outcome, and
// none of it is booked again.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/backends.hpp"
#include "kit/fault_proxy.hpp"
#include "server/database/pg_lease.hpp"
#include "server/database/pg_pool.hpp"

namespace quorsa::server::database::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Raised = std::future<DbResult<std::int64_t>>;

// A session of its own that holds a user's account row locked until it is
// released (or goes).
class RowLock {
public:
    RowLock(const std::string& uri, const std::string& user) : conn_(PQconnectdb(uri.c_str())) {
        EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        EXPECT_EQ(run("BEGIN"), "");
        EXPECT_EQ(run("SELECT 1 FROM users WHERE username = '" + user + "' FOR UPDATE"), "");
    }
    ~RowLock() { PQfinish(conn_); }
    void release() { EXPECT_EQ(run("COMMIT"), ""); }

private:
    std::string run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        return ok ? std::string() : message;
    }

    PGconn* conn_;
};

class GroupCommitTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000), "
            "('bob', 'h', 2, 1000), ('carol', 'h', 3, 1000), ('dave', 'h', 4, 1000)");
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            ASSERT_EQ(ledger().reserve_play(std::string("r-") + user, user, "blackjack", 100, "{}").value_or(-1), 900);
        }
    }

    // The raises `raises` (user, amount) of the users' reservations, made on
    // `ledger` (whose location is `uri`) while a raise of alice's is booked
    // and held up by a lock on her row: they all queue meanwhile, and make
    // one batch once her row is free. Alice's raise (10) comes first in the
    // results, then those of `raises` in order.
    std::vector<Raised> raise_together(Ledger& ledger, const std::string& uri,
                                       const std::vector<std::pair<std::string, std::int64_t>>& raises) {
        std::vector<Raised> raised;
        RowLock alice(location(), "alice");
        raised.push_back(
            std::async(std::launch::async, [&ledger] { return ledger.extend_reservation("r-alice", 10); }));
        EXPECT_TRUE(someone_waits_for_a_lock()) << "alice's raise never waited for her row";
        for (const auto& [user, amount] : raises) {
            raised.push_back(std::async(std::launch::async, [&ledger, session = "r-" + user, amount] {
                return ledger.extend_reservation(session, amount);
            }));
        }
        auto& bookings = (*pg::pool_for(uri))->bookings();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (bookings.queued() < raises.size() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(bookings.queued(), raises.size()) << "the raises never queued together";
        alice.release();
        return raised;
    }

    bool someone_waits_for_a_lock() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (rows("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock'") != Lines{"0"}) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The stake each reservation holds and its owner's balance, by user.
    Lines stakes() {
        return rows(
            "SELECT p.username || ':' || p.bet_amount || ':' || u.balance FROM pending_plays p "
            "JOIN users u USING (username) ORDER BY p.username");
    }

    // How many transactions wrote the reservations of `sessions`.
    std::string writers_of(const std::string& sessions) {
        return rows("SELECT COUNT(DISTINCT xmin::text) FROM pending_plays WHERE session_id IN (" + sessions + ")")
            .at(0);
    }
};

TEST_P(GroupCommitTest, BookingsThatWaitTogetherCommitAsOne) {
    auto raised = raise_together(ledger(), location(), {{"bob", 10}, {"carol", 20}, {"dave", 30}});
    const std::vector<std::int64_t> balances = {890, 890, 880, 870};
    for (std::size_t i = 0; i < raised.size(); ++i) {
        auto result = raised[i].get();
        ASSERT_TRUE(result) << i << ": " << result.error().text();
        EXPECT_EQ(*result, balances[i]) << i;
    }
    EXPECT_EQ(stakes(), (Lines{"alice:110:890", "bob:110:890", "carol:120:880", "dave:130:870"}));
    EXPECT_EQ(writers_of("'r-bob', 'r-carol', 'r-dave'"), "1");
}

TEST_P(GroupCommitTest, ABatchWithAFailingBookingBooksEveryOtherAlone) {
    sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON pending_plays FOR EACH ROW WHEN (NEW.session_id = 'r-carol') "
        "EXECUTE FUNCTION refuse()");
    auto raised = raise_together(ledger(), location(), {{"bob", 10}, {"carol", 20}, {"dave", 30}});
    auto alice = raised[0].get();
    auto bob = raised[1].get();
    auto carol = raised[2].get();
    auto dave = raised[3].get();
    EXPECT_EQ(alice.value_or(-1), 890);
    EXPECT_EQ(bob.value_or(-1), 890);
    ASSERT_FALSE(carol);
    EXPECT_NE(carol.error().text().find("refused"), std::string::npos) << carol.error().text();
    EXPECT_EQ(dave.value_or(-1), 870);
    EXPECT_EQ(stakes(), (Lines{"alice:110:890", "bob:110:890", "carol:100:900", "dave:130:870"}));
    EXPECT_EQ(writers_of("'r-bob', 'r-dave'"), "2");
}

TEST_P(GroupCommitTest, ARowLockedForLongHoldsABatchUpOnlyForAMoment) {
    RowLock carol_held(location(), "carol");
    auto raised = raise_together(ledger(), location(), {{"bob", 10}, {"carol", 20}});
    // Bob's raise does not wait for carol's row: her raise's statement gave
    // up on the lock and the batch went alone.
    const bool bob_done = raised[1].wait_for(10s) == std::future_status::ready;
    carol_held.release();
    ASSERT_TRUE(bob_done) << "bob's raise waited for carol's row";
    EXPECT_EQ(raised[0].get().value_or(-1), 890);
    EXPECT_EQ(raised[1].get().value_or(-1), 890);
    EXPECT_EQ(raised[2].get().value_or(-1), 880);
    EXPECT_EQ(stakes(), (Lines{"alice:110:890", "bob:110:890", "carol:120:880", "dave:100:900"}));
}

TEST_P(GroupCommitTest, ABatchWhoseCommitAnswerIsLostIsOfUnknownOutcomeAndBookedOnce) {
    auto server = quorsa::kit::PostgresEnvironment::server();
    ASSERT_TRUE(server) << server.error();
    auto proxy = quorsa::kit::FaultProxy::start((*server)->port());
    ASSERT_TRUE(proxy) << proxy.error();
    const auto at = location().find("@/") + 2;
    const std::string database = location().substr(at, location().find('?') - at);
    const std::string uri = "postgresql://" + std::string(quorsa::kit::PostgresServer::user) +
                            "@127.0.0.1:" + std::to_string((*proxy)->port()) + "/" + database;
    auto proxied = open_ledger(uri);
    ASSERT_TRUE(proxied) << proxied.error().text();
    // The reservations become the proxied pool's, as if it had made them.
    sql("UPDATE pending_plays SET owner = '" + (*pg::pool_for(uri))->instance_id() + "'");
    // The answer of a batch (a lock timeout set, then the COMMIT done) is cut
    // on its way back: the database committed it.
    std::atomic<bool> cut{false};
    (*proxy)->set_hook([&](quorsa::kit::FaultProxy::Toward toward, std::string_view chunk) {
        if (toward == quorsa::kit::FaultProxy::Toward::Server && !cut &&
            chunk.find("set_config") != std::string::npos &&
            chunk.find(quorsa::kit::FaultProxy::commit_done()) != std::string::npos) {
            cut = true;
            return quorsa::kit::FaultProxy::Verdict::Cut;
        }
        return quorsa::kit::FaultProxy::Verdict::Forward;
    });
    auto raised = raise_together(**proxied, uri, {{"bob", 10}, {"carol", 20}, {"dave", 30}});
    EXPECT_EQ(raised[0].get().value_or(-1), 890);
    for (std::size_t i = 1; i < raised.size(); ++i) {
        auto result = raised[i].get();
        ASSERT_FALSE(result) << i << " was told " << *result;
        EXPECT_EQ(result.error().kind, DbError::Kind::OutcomeUnknown) << result.error().text();
    }
    EXPECT_TRUE(cut);
    // Each raise in the ledger once, none run again.
    EXPECT_EQ(stakes(), (Lines{"alice:110:890", "bob:110:890", "carol:120:880", "dave:130:870"}));
    EXPECT_EQ(writers_of("'r-bob', 'r-carol', 'r-dave'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engine, GroupCommitTest, ::testing::Values(Backend::postgres), quorsa::kit::engine_name);

}  // namespace
}  // namespace quorsa::server::database::testing
