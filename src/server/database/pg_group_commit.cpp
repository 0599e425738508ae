/*
 * Books concurrent requests in shared transactions, so that many bookings cost one commit. Each
 * caller of book() queues an entry and waits; whoever finds no leader takes the front of the queue
 * as a batch and runs it with the lock released. run() then writes an outcome into each entry or
 * marks it to go alone, and wakes nobody itself: the leader does so once it has given up the lead.
 * Bookings that fail together without committing are repeated one by one through book_alone(), so
 * each gets its own answer.
 */
#include "server/database/pg_group_commit.hpp"

#include <algorithm>
#include <utility>

#include "server/database/pg_pool.hpp"
#include "server/database/pg_transaction.hpp"

namespace quorsa::server::database::pg {

DbResult<Result> book_alone(PgPool& pool, const std::string& sql, std::span<const Param> params) {
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        if (auto ready = (*conn)->ready(sql.c_str()); !ready) {
            if (ready.error().connection_lost && !reconnected) {
                reconnected = true;
                // Cancels the loop's increment, so the one reconnection allowed costs no attempt.
                --attempt;
                continue;
            }
            return std::unexpected(std::move(ready.error()));
        }
        auto result = (*conn)->run(sql.c_str(), params);
        if (result) return result;
        // The statement runs outside an explicit transaction and commits by itself, so a break
        // after sending leaves its fate unknown; trying again could book twice.
        if ((*conn)->lost()) {
            return std::unexpected(
                DbError::outcome_unknown("the connection broke under the booking: " + result.error().text()));
        }
        if (!retryable(result.error()) || attempt >= max_transaction_attempts) return result;
        back_off(attempt);
    }
}

DbResult<Result> GroupCommit::book(PgPool& pool, const std::string& sql, std::span<const Param> params) {
    // Lives on this thread's stack while the queue and a batch point to it. That holds because
    // book() returns only once result or alone is set, after the entry has left the queue.
    Waiting me{&sql, params, std::nullopt};
    std::unique_lock guard(lock_);
    queue_.push_back(&me);
    for (;;) {
        if (me.result) return std::move(*me.result);
        if (me.alone) {
            guard.unlock();
            auto booked = book_alone(pool, sql, params);
            if (booked) observe(1);
            return booked;
        }
        if (leading_) {
            done_.wait(guard);
            continue;
        }
        leading_ = true;
        const auto taken = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_batch));
        // Taken from the front, so with more than max_batch waiting the leader's own entry may be
        // left out; it then goes round the loop again.
        const std::vector<Waiting*> batch(queue_.begin(), queue_.begin() + taken);
        queue_.erase(queue_.begin(), queue_.begin() + taken);
        guard.unlock();
        run(pool, batch);
        guard.lock();
        leading_ = false;
        // Wakes all of them: those of the batch collect their outcome, and one of those still
        // queued takes the lead.
        done_.notify_all();
    }
}

std::size_t GroupCommit::queued() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

void GroupCommit::set_observer(BatchObserver observer) {
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

void GroupCommit::observe(std::size_t bookings) {
    BatchObserver observer;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock and called outside it, so a slow observer does not hold up
        // bookings.
        observer = observer_;
    }
    if (observer) observer(bookings);
}

void GroupCommit::run(PgPool& pool, std::span<Waiting* const> batch) {
    std::vector<std::optional<DbResult<Result>>> outcomes(batch.size());
    if (batch.size() == 1) {
        // Booked by the leader, which keeps the lead meanwhile: the bookings
        // that come in the while make the next batch.
        outcomes[0].emplace(book_alone(pool, *batch[0]->sql, batch[0]->params));
    } else {
        run_together(pool, batch, outcomes);
    }
    const auto committed = static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome && *outcome; }));
    if (committed > 0) observe(committed);
    // Waiting threads read result and alone under this lock, so both are written under it.
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (outcomes[i]) {
            batch[i]->result = std::move(outcomes[i]);
        } else {
            batch[i]->alone = true;
        }
    }
}

void GroupCommit::run_together(PgPool& pool, std::span<Waiting* const> batch,
                               std::vector<std::optional<DbResult<Result>>>& outcomes) {
    auto conn = pool.acquire();
    if (!conn) {
        for (auto& outcome : outcomes) outcome.emplace(std::unexpect, conn.error());
        return;
    }
    // A connection found dead before anything was sent: each booking goes
    // alone, on a new one.
    if (!(*conn)->ready(batch.front()->sql->c_str())) return;
    std::vector<PgConnection::Statement> statements;
    statements.reserve(batch.size());
    for (const Waiting* waiting : batch) statements.push_back({waiting->sql->c_str(), waiting->params});
    auto results = (*conn)->transaction_at_once(statements, batch_lock_timeout);
    if (!results) {
        // Unless it may have committed, nothing of it did: alone, each.
        if (results.error().kind != DbError::Kind::OutcomeUnknown) return;
        // A batch that may have committed must not be repeated, so every booking in it gets the
        // unknown outcome.
        for (auto& outcome : outcomes) outcome.emplace(std::unexpect, results.error());
        return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) outcomes[i].emplace(std::move((*results)[i]));
}

}  // namespace quorsa::server::database::pg
