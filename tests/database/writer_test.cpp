#include "server/database/writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/fixture.hpp"

namespace quorsa::server::database::testing {
namespace {

// A writer on the test's database, and operations that insert into `notes`.
class WriterTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        sql("CREATE TABLE notes (text TEXT PRIMARY KEY)");
        writer_ = std::make_unique<Writer>(open_connection());
    }

    void TearDown() override {
        writer_.reset();
        DbTest::TearDown();
    }

    Writer& writer() { return *writer_; }

    static DbResult<void> insert(Connection& conn, const std::string& text) {
        auto stmt = conn.prepare("INSERT INTO notes (text) VALUES (?1)");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto bound = stmt->bind(1, text); !bound) return bound;
        return stmt->run();
    }

    // Writes `text` from a thread of its own; the result lands in `results`.
    std::thread insert_async(std::string text, Urgency urgency = Urgency::ordinary) {
        return std::thread([this, text, urgency] {
            auto done = writer().write(urgency, [&](Connection& conn) { return insert(conn, text); });
            std::lock_guard guard(results_lock_);
            results_.emplace_back(text, done.has_value() ? "ok" : done.error().text());
        });
    }

    // Holds the writer inside a batch until release() and returns once it
    // is held: the operations queued meanwhile make up the next batch.
    void hold() {
        holder_ = std::thread([this] {
            (void)writer().write(Urgency::ordinary, [&](Connection&) -> DbResult<void> {
                inside_.count_down();
                release_.wait();
                return {};
            });
        });
        inside_.wait();
    }
    void release() {
        release_.count_down();
        holder_.join();
    }
    // Waits until `count` operations are queued behind the held batch.
    void wait_queued(std::size_t count) {
        while (writer().TEST_queued() != count) std::this_thread::yield();
    }

    std::vector<std::string> notes() { return rows("SELECT text FROM notes ORDER BY rowid"); }

    std::unique_ptr<Writer> writer_;
    std::latch inside_{1};
    std::latch release_{1};
    std::thread holder_;
    std::mutex results_lock_;
    std::vector<std::pair<std::string, std::string>> results_;
};

TEST_F(WriterTest, OperationsWaitingTogetherShareOneCommitInTheOrderTheyCame) {
    hold();
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.push_back(insert_async("n" + std::to_string(i)));
        wait_queued(static_cast<std::size_t>(i) + 1);
    }
    release();
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(notes(), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
    EXPECT_EQ(results_.size(), 5u);
    for (const auto& [text, result] : results_) EXPECT_EQ(result, "ok") << text;
    const auto totals = writer().totals();
    EXPECT_EQ(totals.batches, 2u);  // the held one, then all five together
    EXPECT_EQ(totals.operations, 6u);
    EXPECT_TRUE(writer().TEST_idle());
}

TEST_F(WriterTest, UrgentOperationsGoBeforeTheOrdinaryOnesThatWait) {
    hold();
    auto ordinary = insert_async("ordinary");
    wait_queued(1);
    auto urgent = insert_async("urgent", Urgency::urgent);
    wait_queued(2);
    release();
    ordinary.join();
    urgent.join();
    EXPECT_EQ(notes(), (std::vector<std::string>{"urgent", "ordinary"}));
}

// A failing operation is rolled back to its savepoint; the others commit.
TEST_F(WriterTest, AFailedOperationIsUndoneAloneAndTheRestOfItsBatchCommits) {
    sql("INSERT INTO notes (text) VALUES ('taken')");
    hold();
    auto first = insert_async("first");
    wait_queued(1);
    std::thread failing([&] {
        auto done = writer().write(Urgency::ordinary, [&](Connection& conn) -> DbResult<void> {
            if (auto inserted = insert(conn, "half"); !inserted) return inserted;
            return insert(conn, "taken");  // a unique key error after one row was written
        });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().primary_code(), SQLITE_CONSTRAINT);
    });
    wait_queued(2);
    auto last = insert_async("last");
    wait_queued(3);
    release();
    for (auto* thread : {&first, &failing, &last}) thread->join();
    EXPECT_EQ(notes(), (std::vector<std::string>{"taken", "first", "last"}));
    EXPECT_EQ(writer().totals().batches, 2u);
}

// A foreign key checked at COMMIT fails the COMMIT: every operation of the
// batch fails with its error, and none of them stays.
TEST_F(WriterTest, AFailedCommitFailsEveryOperationOfTheBatch) {
    sql("CREATE TABLE parents (id INTEGER PRIMARY KEY)");
    sql("CREATE TABLE children (parent INTEGER REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED)");
    writer_.reset();
    auto conn = open_connection();
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON"));
    writer_ = std::make_unique<Writer>(std::move(conn));

    hold();
    auto first = insert_async("first");
    wait_queued(1);
    std::thread orphan([&] {
        auto done = writer().write(Urgency::ordinary, [](Connection& conn) {
            return conn.exec("INSERT INTO children (parent) VALUES (42)");
        });
        EXPECT_FALSE(done);
    });
    wait_queued(2);
    release();
    first.join();
    orphan.join();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_NE(results_[0].second, "ok");
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(rows("SELECT parent FROM children").empty());

    // The writer goes on with the next batch.
    EXPECT_TRUE(writer().write(Urgency::ordinary, [](Connection& conn) { return insert(conn, "after"); }));
    EXPECT_EQ(notes(), (std::vector<std::string>{"after"}));
}

// When the transaction is gone under an operation (as the engine does on an
// I/O error), the operations before it in the batch lost their work too and
// fail; the ones after it run in a new transaction.
TEST_F(WriterTest, ATransactionLostUnderAnOperationFailsTheEarlierOnesOfIt) {
    hold();
    auto before = insert_async("before");
    wait_queued(1);
    std::thread losing([&] {
        auto done = writer().write(Urgency::ordinary, [](Connection& conn) -> DbResult<void> {
            (void)conn.exec("ROLLBACK");
            return std::unexpected(DbError::engine(SQLITE_IOERR, "disk I/O error"));
        });
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "disk I/O error");
    });
    wait_queued(2);
    auto after = insert_async("after");
    wait_queued(3);
    release();
    for (auto* thread : {&before, &losing, &after}) thread->join();
    EXPECT_EQ(notes(), (std::vector<std::string>{"after"}));
    std::map<std::string, std::string> by_text(results_.begin(), results_.end());
    EXPECT_NE(by_text["before"], "ok");
    EXPECT_EQ(by_text["after"], "ok");
}

TEST_F(WriterTest, AnOperationCannotQueueAnotherWrite) {
    auto outer = writer().write(Urgency::ordinary, [&](Connection& conn) -> DbResult<void> {
        if (auto inserted = insert(conn, "outer"); !inserted) return inserted;
        return writer().write(Urgency::ordinary, [](Connection& inner) { return insert(inner, "inner"); });
    });
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().primary_code(), SQLITE_MISUSE);
    EXPECT_TRUE(notes().empty());
}

}  // namespace
}  // namespace quorsa::server::database::testing
