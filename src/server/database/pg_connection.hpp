#pragma once
// One connection to a PostgreSQL ledger (libpq), and the reading of what the
// database answers.
//
// - A connection is opened with the session in UTC and, optionally, settings
//   of its own; a statement with parameters is prepared on it the first time
//   it runs, and every value is a bound parameter.
// - Every failure is a DbError with the database's SQLSTATE, a text of one
//   line, and connection_lost when the connection is gone with it. Its kind:
//   Unavailable when the connection is gone (or could not be made), Conflict
//   for a serialization failure or a deadlock, Engine otherwise.
// - The database's notices are dropped; its warnings, and an error that comes
//   outside any statement, are logged one line each on standard error.
//
// A connection serves one thread at a time: the pool (pg_pool.hpp) lends it
// for one operation, or its owner keeps it for good.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/database/error.hpp"
#include "server/database/rules.hpp"

namespace quorsa::server::database::pg {

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// `text` on one line: line breaks and tabs made spaces, trailing spaces cut.
std::string one_line(std::string text);

// True for a serialization failure (40001) or a deadlock (40P01): the
// transaction was rolled back whole and may be run again.
bool retryable(const DbError& error);

// The integer `text` spells whole; absent for NULL or anything else.
std::optional<std::int64_t> parse_integer(const char* text);

class PgConnection {
public:
    // The connection to `uri`, its session in UTC. `settings`, when not
    // empty, are statements run once the connection is open (session
    // settings of the connection's own). A connection that cannot be made
    // fails as Unavailable, with connection_lost.
    static DbResult<std::unique_ptr<PgConnection>> open(const std::string& uri, const std::string& settings = {});

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    bool lost() const;
    // Outside any transaction, with no command under way.
    bool idle() const;

    // A statement without parameters, outside the prepared ones.
    DbResult<Result> command(const char* sql);

    // `sql` with `params` bound, prepared on this connection the first time.
    DbResult<Result> run(const char* sql, std::span<const Param> params);
    DbResult<Result> run(const char* sql, std::initializer_list<Param> params) {
        return run(sql, std::span<const Param>(params.begin(), params.size()));
    }

    // `sql` with `params` bound, its rows given to `on_row` one at a time as
    // they arrive (single-row mode), so that the result is never held whole.
    // `on_row` answers false for a row it cannot read: the rest are then
    // read and dropped, and the error is a mismatch naming `what`.
    DbResult<void> each_row(const char* sql, std::span<const Param> params,
                            const std::function<bool(PGresult* rows, int row)>& on_row, const char* what);

    // Ready to send `sql` at once: prepared on this connection, and the
    // connection still open as far as can be told without a round trip:
    // whatever the database sent while it was idle is read (the error of a
    // connection it ended comes before the end itself), until nothing more
    // is waiting or the end is seen. The error, with connection_lost, when
    // it is not.
    DbResult<void> ready(const char* sql);

    // One statement of a pipeline: `sql` with `params` bound.
    struct Statement {
        const char* sql;
        std::span<const Param> params;
    };

    // `statements` in one READ COMMITTED transaction whose statements wait
    // at most `lock_timeout` for a row lock, sent at once in one pipeline
    // (BEGIN, the statements, COMMIT, one sync): one round trip. Returns
    // each statement's result once the COMMIT is done. Fails:
    // - with a statement's error when one failed (a lock not granted in time
    //   is 55P03), or an engine error when the database answered the COMMIT
    //   with ROLLBACK: nothing was committed, and the connection may be left
    //   inside the failed transaction (the pool rolls it back);
    // - with the error of a broken connection (connection_lost) when it broke
    //   before the COMMIT was handed over: nothing was committed;
    // - with outcome_unknown when it broke after: the COMMIT may be done.
    DbResult<std::vector<Result>> transaction_at_once(std::span<const Statement> statements,
                                                      std::chrono::milliseconds lock_timeout);

    // The constraint named by the last error that named one.
    const std::string& last_constraint() const { return constraint_; }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}

    DbResult<std::string> prepared(const char* sql);
    DbResult<Result> check(Result result);

    PGconn* conn_;
    std::map<std::string, std::string, std::less<>> names_;
    std::string constraint_;
};

}  // namespace quorsa::server::database::pg
