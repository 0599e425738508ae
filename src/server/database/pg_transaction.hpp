#pragma once
// How an operation runs on a PostgreSQL pool (pg_pool.hpp): as one
// transaction, as one booking statement, or as one statement of its own;
// each borrows a connection for its duration, and each runs again only what
// cannot have reached the database, or what the database rolled back whole
// (a serialization failure or a deadlock, pg_connection.hpp's retryable), up
// to max_transaction_attempts in all. A failure whose outcome cannot be known
// (a connection broken at COMMIT, or under a booking once it was sent) is
// outcome_unknown and never run again.
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "server/database/pg_connection.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database::pg {

// A short random pause before a transaction is run again, longer with each
// attempt, so that two that collided do not collide again at once.
void back_off(int attempt);

// Commits the transaction open on `conn`. A COMMIT whose connection broke
// may have committed or not: its error is outcome_unknown. A COMMIT that
// PostgreSQL answers with the command status ROLLBACK (the transaction had
// failed) is an error of the operation, although libpq reports it as done.
DbResult<void> commit(PgConnection& conn);

// Runs `body(conn)` in one READ COMMITTED transaction on a connection of the
// pool, again after a serialization failure or a deadlock; a transaction
// whose BEGIN met a dead connection is run again once on a new one. An
// operation whose COMMIT's connection broke fails with outcome_unknown and
// is not run again.
template <class Body>
auto pg_transaction(PgPool& pool, Body&& body) -> std::invoke_result_t<Body&, PgConnection&> {
    using Out = std::invoke_result_t<Body&, PgConnection&>;
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return Out(std::unexpect, std::move(conn.error()));
        if (auto begun = (*conn)->command("BEGIN ISOLATION LEVEL READ COMMITTED"); !begun) {
            if (begun.error().connection_lost && !reconnected) {
                reconnected = true;
                --attempt;
                continue;
            }
            return Out(std::unexpect, std::move(begun.error()));
        }
        Out result = body(**conn);
        if (result) {
            auto committed = commit(**conn);
            if (committed) return result;
            result = Out(std::unexpect, std::move(committed.error()));
        } else if (!(*conn)->lost()) {
            (void)(*conn)->command("ROLLBACK");
        }
        if (!retryable(result.error()) || attempt >= max_transaction_attempts) return result;
        back_off(attempt);
    }
}

// Books `sql`, one statement that books a money operation whole, in the
// pool's next group commit (pg_group_commit.hpp): with the bookings of other
// callers in one transaction, or on its own when it comes alone or its batch
// failed. One that cannot have been booked is run again as book_alone says;
// one whose connection broke once it (or its batch's COMMIT) was sent is
// outcome_unknown, never run again.
DbResult<Result> pg_booking(PgPool& pool, const std::string& sql, std::span<const Param> params);
inline DbResult<Result> pg_booking(PgPool& pool, const std::string& sql, std::initializer_list<Param> params) {
    return pg_booking(pool, sql, std::span<const Param>(params.begin(), params.size()));
}

enum class Repeat { OnLostConnection, Never };

// A statement of its own (autocommit) on a connection of the pool. A read
// that met a dead connection is run once more on a new one; a write is not,
// since it may have been done before the connection died.
template <class Body>
auto pg_statement(PgPool& pool, Repeat repeat, Body&& body) -> std::invoke_result_t<Body&, PgConnection&> {
    using Out = std::invoke_result_t<Body&, PgConnection&>;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return Out(std::unexpect, std::move(conn.error()));
        Out result = body(**conn);
        if (result || repeat == Repeat::Never || attempt >= 2 || !(*conn)->lost()) return result;
    }
}

}  // namespace quorsa::server::database::pg
