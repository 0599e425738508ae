#pragma once
// The bookings of one process on one PostgreSQL ledger, committed together
// (group commit): the commit, which waits for the write-ahead log to reach
// the disk, is most of what a booking costs the database, and one commit
// can serve many.
//
// How: a booking (one statement that books a money operation whole,
// pg_statements.hpp) queues and waits. Whichever waiting caller finds no
// batch under way leads: it takes every booking queued at that moment as one
// batch and runs it on one connection of the pool as one READ COMMITTED
// transaction sent at once (PgConnection::transaction_at_once: BEGIN, the
// statements in the order they came, COMMIT; one round trip). While that
// commit syncs, the next bookings queue for the next batch; no booking waits
// for company. A batch of one is booked on its own, as book_alone does, with
// no BEGIN or COMMIT.
//
// What holds:
// - Each booking keeps its all-or-nothing effect and its result: a guard that
//   refuses books nothing and returns no row, in a batch as alone.
// - A caller gets its result only once the batch holding its booking is
//   committed.
// - A batch of which a statement failed (its error, a lock not granted
//   within batch_lock_timeout), whose connection broke before its COMMIT was
//   handed over, or whose COMMIT the database refused, has committed
//   nothing: each of its bookings is then booked alone, by its own caller,
//   and gets exactly the result it would have got alone (a statement that
//   fails fails alone too).
// - A batch whose connection broke once its COMMIT was handed over may have
//   committed or not: every booking of it fails with outcome_unknown and is
//   never run again (session_record tells how each came out).
// - A row lock that another transaction holds for long (a hung session, a
//   server cut off mid-transaction) holds up a batch for batch_lock_timeout
//   at most; the bookings of the batch then go alone, and only the one that
//   needs the row waits for it. Two servers' batches that lock the same two
//   accounts in opposite orders deadlock: PostgreSQL fails one of them, whose
//   bookings then go alone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/database/pg_connection.hpp"

namespace quorsa::server::database::pg {

class PgPool;

// How long a statement of a batch waits for a row lock before the batch
// gives up and its bookings go alone. A batch holds its locks for a few
// milliseconds, so another batch's never come near this.
inline constexpr auto batch_lock_timeout = std::chrono::milliseconds(250);

// The most bookings one batch takes.
inline constexpr std::size_t max_batch = 128;

// `sql`, one statement that books a money operation whole, on its own
// (autocommit) on a connection of `pool`: one round trip. Run again (up to
// max_transaction_attempts in all) after a serialization failure or a
// deadlock, which rolled it back whole; and once on a new connection when
// the one lent turns out dead before the statement was sent. Once it was
// sent, a broken connection leaves it of unknown outcome, as a COMMIT's:
// outcome_unknown, never run again.
DbResult<Result> book_alone(PgPool& pool, const std::string& sql, std::span<const Param> params);

class GroupCommit {
public:
    // Books `sql` with `params` in the next batch (above); the parameters
    // are read while the call runs.
    DbResult<Result> book(PgPool& pool, const std::string& sql, std::span<const Param> params);

    // How many bookings wait for a batch now (for tests).
    std::size_t queued() const;

    // `observer` hears, from here on, the number of bookings each COMMIT
    // booked (1 for a booking booked alone).
    using BatchObserver = std::function<void(std::size_t bookings)>;
    void set_observer(BatchObserver observer);

private:
    struct Waiting {
        const std::string* sql;
        std::span<const Param> params;
        std::optional<DbResult<Result>> result;
        bool alone = false;  // to be booked alone by its caller
    };

    // Runs `batch` and gives each of its bookings a result or sends it alone.
    void run(PgPool& pool, std::span<Waiting* const> batch);
    // `batch` as one transaction: each booking's result in `outcomes`, or
    // none for each when nothing of it can have committed.
    static void run_together(PgPool& pool, std::span<Waiting* const> batch,
                             std::vector<std::optional<DbResult<Result>>>& outcomes);

    // The observer, when there is one, of a booking booked alone.
    void observe(std::size_t bookings);

    mutable std::mutex lock_;  // guards queue_, leading_, observer_ and each Waiting's result and alone
    std::condition_variable done_;
    BatchObserver observer_;
    std::vector<Waiting*> queue_;
    bool leading_ = false;
};

}  // namespace quorsa::server::database::pg
