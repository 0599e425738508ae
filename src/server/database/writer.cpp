#include "server/database/writer.hpp"

#include <sqlite3.h>

#include <vector>

namespace quorsa::server::database {

namespace {

// More operations than this wait for the next batch, so that an urgent one
// never waits behind an unbounded batch.
constexpr std::size_t max_batch = 256;

// An I/O error under a write leaves the log in doubt (writer.hpp), save a
// failed read (nothing was written), our file layer running out of memory
// (nothing reached the system) and a full disk (SQLITE_FULL, not an
// SQLITE_IOERR: the engine refused the write whole).
bool leaves_log_in_doubt(const DbError& error) {
    return error.kind == DbError::Kind::Engine && error.primary_code() == SQLITE_IOERR &&
           error.code != SQLITE_IOERR_READ && error.code != SQLITE_IOERR_SHORT_READ && error.code != SQLITE_IOERR_NOMEM;
}

DbError rolled_back_error() {
    return DbError::engine(SQLITE_ABORT_ROLLBACK, "the database engine rolled back the transaction of the batch");
}

}  // namespace

DbResult<std::shared_ptr<Writer>> Writer::open(const std::string& path, BatchObserver observer, FatalObserver fatal) {
    auto conn = Connection::open(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return std::make_shared<Writer>(std::move(*conn), std::move(observer), std::move(fatal));
}

Writer::Writer(Connection conn, BatchObserver observer, FatalObserver fatal)
    : conn_(std::move(conn)),
      observer_(std::move(observer)),
      fatal_(std::move(fatal)),
      thread_([this] { serve(); }) {}

Writer::~Writer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

DbError Writer::reentry_error() {
    return DbError::engine(SQLITE_MISUSE, "a write operation may not queue another write");
}

Writer::Totals Writer::totals() const {
    return Totals{batches_.load(std::memory_order_relaxed), operations_.load(std::memory_order_relaxed)};
}

std::optional<DbError> Writer::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool Writer::TEST_idle() const {
    std::lock_guard guard(lock_);
    return !in_batch_ && urgent_.empty() && ordinary_.empty();
}

std::size_t Writer::TEST_queued() const {
    std::lock_guard guard(lock_);
    return urgent_.size() + ordinary_.size();
}

void Writer::submit(Job& job, Urgency urgency) {
    std::unique_lock guard(lock_);
    if (failure_) {
        job.fail(job.operation, *failure_);
        return;
    }
    (urgency == Urgency::urgent ? urgent_ : ordinary_).push_back(&job);
    const bool idle = !in_batch_ && urgent_.size() + ordinary_.size() == 1;
    // Busy, the writer looks at the queues again when its batch is over.
    if (idle) work_.notify_one();
    job.finished.wait(guard, [&] { return job.done; });
}

void Writer::serve() {
    std::vector<Job*> batch;
    batch.reserve(max_batch);
    for (;;) {
        std::optional<DbError> failed;
        {
            std::unique_lock guard(lock_);
            work_.wait(guard, [&] { return stopping_ || !urgent_.empty() || !ordinary_.empty(); });
            if (urgent_.empty() && ordinary_.empty()) return;  // stopping, and nothing left
            for (auto* queue : {&urgent_, &ordinary_}) {
                while (!queue->empty() && batch.size() < max_batch) {
                    batch.push_back(queue->front());
                    queue->pop_front();
                }
            }
            in_batch_ = true;
            failed = failure_;
        }
        std::optional<DbError> fatal;
        if (failed) {
            // Queued before the writer failed: nothing more is written.
            for (Job* job : batch) job->fail(job->operation, *failed);
        } else {
            fatal = run_batch(batch);
            batches_.fetch_add(1, std::memory_order_relaxed);
            operations_.fetch_add(batch.size(), std::memory_order_relaxed);
            if (observer_) observer_(batch.size());
        }
        if (fatal) {
            {
                std::lock_guard guard(lock_);
                failure_ = fatal;  // from now on, submit() fails every operation at once
            }
            if (fatal_) fatal_(*fatal);
        }
        {
            std::lock_guard guard(lock_);
            in_batch_ = false;
            // Under the lock: a caller that sees its job done returns and
            // takes the job with it.
            for (Job* job : batch) {
                job->done = true;
                job->finished.notify_one();
            }
        }
        batch.clear();
    }
}

// The jobs [first, end) share one transaction, opened before the first of
// them runs. When the transaction ends without its COMMIT, those of them that
// had succeeded fail with the reason: their work is gone with it. Once an
// I/O error has left the log in doubt, the jobs still to run fail with it.
std::optional<DbError> Writer::run_batch(std::span<Job* const> batch) {
    std::size_t first = 0;
    bool open = false;
    std::optional<DbError> fatal;
    const auto lose = [&](std::size_t end, const DbError& error, const DbError& cause) {
        if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
        for (std::size_t i = first; i < end; ++i) {
            if (batch[i]->succeeded) {
                batch[i]->succeeded = false;
                batch[i]->fail(batch[i]->operation, error);
            }
        }
        open = false;
        if (leaves_log_in_doubt(cause)) fatal = cause;
    };

    for (std::size_t i = 0; i < batch.size(); ++i) {
        Job& job = *batch[i];
        if (fatal) {
            job.fail(job.operation, *fatal);
            continue;
        }
        if (!open) {
            if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) {
                // The database cannot be written now: no later job of the
                // batch would fare better.
                for (std::size_t rest = i; rest < batch.size(); ++rest) {
                    batch[rest]->fail(batch[rest]->operation, begun.error());
                }
                return fatal;
            }
            open = true;
            first = i;
        }
        if (auto saved = conn_.exec("SAVEPOINT operation"); !saved) {
            job.fail(job.operation, saved.error());
            continue;
        }
        job.succeeded = job.run(job.operation, conn_);
        if (!conn_.in_transaction()) {
            // The engine rolled the whole transaction back under the job
            // (an I/O error, a full disk): the job failed with its own
            // error, and the earlier ones of the transaction with it. The
            // connection still holds the engine's code of that error.
            const DbError cause = DbError::from(conn_.handle(), sqlite3_extended_errcode(conn_.handle()));
            if (job.succeeded) {
                job.succeeded = false;
                job.fail(job.operation, rolled_back_error());
            }
            lose(i, rolled_back_error(), cause);
            continue;
        }
        auto ended = job.succeeded ? conn_.exec("RELEASE operation") : conn_.exec("ROLLBACK TO operation");
        if (ended && !job.succeeded) ended = conn_.exec("RELEASE operation");
        if (!ended) {
            // What of the job stays in the transaction is unknown: none of
            // the transaction may be committed.
            if (job.succeeded) {
                job.succeeded = false;
                job.fail(job.operation, ended.error());
            }
            lose(i, ended.error(), ended.error());
        }
    }
    if (open) {
        if (auto committed = conn_.exec("COMMIT"); !committed) {
            lose(batch.size(), committed.error(), committed.error());
        }
    }
    return fatal;
}

}  // namespace quorsa::server::database
