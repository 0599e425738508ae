#pragma once
// The writer of a SQLite ledger: every write of the process to one database
// file goes through one Writer, which commits the operations of many client
// connections together (group commit).
//
// How: a thread of its own owns the one connection that writes. Callers queue
// operations and wait. The thread takes every operation waiting at that
// moment as one batch, runs it inside one transaction ("BEGIN IMMEDIATE"),
// each operation inside a savepoint of its own, and ends the batch with one
// COMMIT: one sync of the write-ahead log (synchronous=FULL) for the whole
// batch. While it syncs, the next operations queue up for the next batch; no
// operation waits for company.
//
// What holds:
// - Each operation keeps its all-or-nothing effect: one that fails (its
//   result holds an error) is rolled back to its savepoint alone, and the
//   others of the batch go on.
// - A caller gets its result only once the batch holding its operation is
//   committed. When the COMMIT fails, every operation of the batch that had
//   succeeded fails with the COMMIT's error, as if each had failed alone;
//   likewise when the engine itself rolls back the transaction (an I/O
//   error, a full disk) under an operation. Nothing of such a batch stays,
//   with one exception: an I/O error of the log (below).
// - An I/O error while the batch goes to the write-ahead log (an
//   SQLITE_IOERR_* under an operation, a RELEASE or the COMMIT, save a
//   failed read: a write or a sync that failed; a full disk, SQLITE_FULL,
//   is none) leaves the log in doubt: the system may have dropped pages it
//   had accepted, and the commit frame may be in the file all the same.
//   From then on the writer is failed for good: every operation of that
//   batch fails, every later one fails with that error, nothing is written
//   again through it, and the fatal observer hears the error once. Its owner
//   is to end the process at once and let a restart recover from what the
//   disk holds (the server does, before it could write again). After that
//   restart the batch whose callers were told it failed may be in the
//   ledger: a player then finds those plays in HISTORY, and the balance
//   with them.
// - Order: first come, first served, except that urgent operations (a player
//   is watching for the outcome right now) go before the ordinary ones that
//   wait for the next batch.
// - No re-entry: an operation runs on the writer's thread and must not queue
//   another write (it fails at once with a misuse error), nor begin or end a
//   transaction of its own.
//
// Reads that change nothing do not come here: they go to connections of
// their own (read_pool.hpp), which under the write-ahead log never wait for
// the writer.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "server/database/error.hpp"
#include "server/database/account_id_retry.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

enum class Urgency { ordinary, urgent };

// The error an operation's result gets when its batch fails as a whole.
inline DbError batch_failure(std::type_identity<DbError>, const DbError& error) { return error; }
inline AddUserError batch_failure(std::type_identity<AddUserError>, const DbError& error) {
    return AddUserError{AddUserError::Kind::Failed, error.text()};
}

class Writer {
public:
    // Called after every COMMIT with the number of operations the batch held.
    using BatchObserver = std::function<void(std::size_t operations)>;
    // Called once, on the writer's thread, when an I/O error of the log has
    // failed the writer for good (see above), before the callers of its
    // batch get their results.
    using FatalObserver = std::function<void(const DbError& error)>;

    // The writer of the database at `path`, on a connection of its own
    // (Connection::open), its thread started.
    static DbResult<std::shared_ptr<Writer>> open(const std::string& path, BatchObserver observer = {},
                                                  FatalObserver fatal = {});
    // A writer on `conn`, which is the writer's alone from now on.
    explicit Writer(Connection conn, BatchObserver observer = {}, FatalObserver fatal = {});
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Runs what is queued, then stops the thread.
    ~Writer();

    // Runs `operation(conn)` on the writer's connection inside the batch and
    // returns its result once the batch is committed. `operation` returns a
    // std::expected whose error type has a batch_failure overload above.
    template <class Operation>
    auto write(Urgency urgency, Operation&& operation) -> std::invoke_result_t<Operation&, Connection&>;

    // The batches committed so far and the operations they held.
    struct Totals {
        std::uint64_t batches = 0;
        std::uint64_t operations = 0;
    };
    Totals totals() const;
    // The I/O error that failed the writer for good; nothing while it serves.
    std::optional<DbError> failure() const;

    // For tests: true while no batch runs and none waits; the number of
    // operations waiting for the next batch.
    bool TEST_idle() const;
    std::size_t TEST_queued() const;

private:
    // One queued operation, living on the stack of its caller.
    struct Job {
        // Runs the operation; false when its result holds an error.
        bool (*run)(void* operation, Connection& conn) = nullptr;
        // Replaces the operation's result with `error`.
        void (*fail)(void* operation, const DbError& error) = nullptr;
        void* operation = nullptr;
        bool succeeded = false;
        // Set, under the writer's lock, once the batch is over. (A condition
        // variable rather than a semaphore: the caller sleeps at once instead
        // of spinning first, which cost more CPU than it saved.)
        bool done = false;
        std::condition_variable finished;
    };

    bool on_writer_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    static DbError reentry_error();
    // Queues `job` and waits until its batch is over.
    void submit(Job& job, Urgency urgency);
    // The thread: takes batches until stopped and nothing is left.
    void serve();
    // Runs the batch; the I/O error of the log that failed it, if one did.
    std::optional<DbError> run_batch(std::span<Job* const> batch);

    Connection conn_;
    BatchObserver observer_;
    FatalObserver fatal_;

    mutable std::mutex lock_;
    std::condition_variable work_;
    std::deque<Job*> urgent_;
    std::deque<Job*> ordinary_;
    bool stopping_ = false;
    bool in_batch_ = false;
    std::optional<DbError> failure_;  // set once, never cleared

    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> operations_{0};
    std::thread thread_;
};

template <class Operation>
auto Writer::write(Urgency urgency, Operation&& operation) -> std::invoke_result_t<Operation&, Connection&> {
    using Result = std::invoke_result_t<Operation&, Connection&>;
    using Error = typename Result::error_type;
    struct State {
        Operation& operation;
        std::optional<Result> result;
    } state{operation, std::nullopt};

    Job job;
    job.operation = &state;
    job.run = [](void* erased, Connection& conn) {
        auto& s = *static_cast<State*>(erased);
        s.result.emplace(s.operation(conn));
        return s.result->has_value();
    };
    job.fail = [](void* erased, const DbError& error) {
        auto& s = *static_cast<State*>(erased);
        s.result.emplace(std::unexpect, batch_failure(std::type_identity<Error>{}, error));
    };
    if (on_writer_thread()) {
        job.fail(&state, reentry_error());
    } else {
        submit(job, urgency);
    }
    return std::move(*state.result);
}

}  // namespace quorsa::server::database
