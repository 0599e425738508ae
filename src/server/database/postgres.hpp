#pragma once
// The ledger on PostgreSQL (libpq): the same three tables, the same money
// rules (rules.hpp) and the same account store as the SQLite ledger, for
// several server processes sharing one database.
//
// - Connections: one bounded pool per process and database URI, shared by all
//   client connections; an operation borrows a connection for its own
//   duration. SERVER_DB_POOL sets the size (default_pool_size when unset).
//   A connection that breaks is dropped and a new one opened for the next
//   operation; the operation that met the break fails, with nothing
//   committed, except that one whose very BEGIN met a dead connection is run
//   again once on a fresh one (nothing of it had reached the database), and
//   one whose COMMIT met the break, which fails with OutcomeUnknown (it may
//   have committed; session_record tells, within outcome_patience); so does
//   a booking of one statement (below) whose connection broke once it was
//   sent, while one whose connection is found closed before is sent again
//   once on a fresh one. A COMMIT
//   answered with the status ROLLBACK is a failure of the operation. A
//   connection given back inside a transaction is rolled back first (or
//   dropped). The database's notices are not logged; its warnings are, one
//   line each, and every error text is one line.
// - Schema: created when missing, and upgraded when older, by the steps of
//   schema.hpp, in one transaction that also stores the version in
//   schema_version, by servers that may start together: a creation that
//   loses a race to a concurrent one is run again whole, and finds the
//   version the winner stored.
// - Transactions: each money operation is one READ COMMITTED transaction, run
//   again (up to max_transaction_attempts in all) when the database reports a
//   serialization failure (40001) or a deadlock (40P01). That level is enough
//   for the rules: each of them writes, and so locks, the account row its
//   guard reads before it reads it back; a reservation's stake is read
//   FOR UPDATE before it is released; and a session id is played at most once
//   by the primary key. Contention on one account then waits for the row
//   lock instead of failing. (A database that runs every transaction
//   serializable, as distributed ones do, reports the collisions as 40001,
//   which the retries absorb.) A fair play booked at once, a fair
//   reservation, and a reservation's raise, refund, decision and
//   settlement, the operations of every game, are instead each one
//   statement of their own, the whole rule in one round trip, retried in the
//   same way (pg_statements.hpp); the process commits those of its players
//   that wait together in one transaction, and one alone in autocommit
//   (pg_group_commit.hpp); a play that stores the
//   account's first seed, and a settlement whose details no split of
//   play_details.hpp holds, are booked step by step.
// - Several servers: each process names itself with a random instance id and
//   holds a lease in server_leases, renewed every quarter of its length
//   (SERVER_DB_LEASE_SECONDS, default_lease_seconds when unset) from the
//   database's clock by its keeper (lease_keeper.hpp), on connections of the
//   keeper's own. Every reservation records its owner, and a server settles,
//   decides, raises or refunds only the reservations it owns. Recovery, at
//   start-up and in the sweep that follows every renewal, closes only the
//   reservations whose owner's lease has run out, skipping those another
//   transaction holds locked: a server that died has its games closed within
//   the lease and a quarter (25 s by default) of its last renewal, and the
//   games of a live server are never touched. A server whose lease is at
//   risk starts no new game that it would have to hold (Ledger::can_hold_games).
// - Values: every value is a bound parameter of a prepared statement.
// - SQL: only what PostgreSQL-compatible distributed databases also accept
//   (no advisory locks, LISTEN/NOTIFY or stored procedures).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/database/admin.hpp"
#include "server/database/audit.hpp"
#include "server/database/store.hpp"

namespace quorsa::server::database {

inline constexpr std::size_t default_pool_size = 8;
inline constexpr std::size_t max_pool_size = 512;
inline constexpr int max_transaction_attempts = 8;
inline constexpr int default_lease_seconds = 20;
inline constexpr int min_lease_seconds = 2;
inline constexpr int max_lease_seconds = 3600;
// How long session_record keeps trying while the database cannot be reached.
inline constexpr auto outcome_patience = std::chrono::seconds(30);

// The lease length from the value of SERVER_DB_LEASE_SECONDS (absent: the
// default); the error line for a value out of range.
std::expected<int, std::string> lease_seconds_from(const char* value);

// The pool size from the value of SERVER_DB_POOL (absent: the default); the
// error line for a value that is not a whole number from 1 to max_pool_size.
std::expected<std::size_t, std::string> pool_size_from(const char* value);

// The PostgreSQL ledger at `uri`, on the process's pool for that URI: the
// first call opens the pool (one connection, checked at once, so that an
// unreachable database fails here) and creates or upgrades the schema
// (upgrade_postgres_schema).
DbResult<std::unique_ptr<Ledger>> open_postgres_ledger(const std::string& uri);

// `observer` hears, from here on, how many bookings of plays each COMMIT of
// this process on the ledger at `uri` booked together (pg_group_commit.hpp).
// Nothing to do when this process opened no pool for `uri`.
void observe_bookings(const std::string& uri, std::function<void(std::size_t bookings)> observer);

// The end of a clean stop of this process: stops the keeper of its lease on
// the ledger at `uri` and removes its row from server_leases, so that a row
// does not stay behind for every start (a crash leaves it, and the prune of
// the other servers' sweeps removes it an hour after it ran out). Nothing to
// do when this process opened no pool for `uri`. To be called once no
// connection is served any more.
DbResult<void> end_lease(const std::string& uri);

// Brings the schema of the database at `uri` to the newest version, on a
// connection of its own, as the first open_postgres_ledger of a process does
// (one line on standard output for an upgrade, report_upgrade); a database
// newer than this program is refused (DbError::Kind::NewerSchema). The
// versions found and left.
DbResult<SchemaUpgrade> upgrade_postgres_schema(const std::string& uri);

// suspended_reader (store.hpp) of the ledger at `uri`: a connection of its
// own, whose statements end after statement_timeout.
SuspendedReader postgres_suspended_reader(const std::string& uri);

// The audit of the ledger at `uri`, from one REPEATABLE READ snapshot on a
// connection of its own that writes nothing; a schema newer than this
// program's is refused (DbError::Kind::NewerSchema).
DbResult<AuditReport> audit_postgres(const std::string& uri);

// The operator's access to the ledger at `uri` (admin.hpp), on a connection
// of its own that holds no lease; opened at once, so that an unreachable
// database fails here. Unless `read_only`, the schema is created or
// upgraded first, as upgrade_postgres_schema does.
DbResult<std::unique_ptr<AdminLedger>> open_postgres_admin(const std::string& uri, bool read_only);

// For the tests: borrows a connection of the process's pool for `uri`, runs
// `sql` on it and gives it back as `sql` left it (inside a transaction, or
// failed), as a borrower that stopped midway would.
DbResult<void> TEST_borrow_and_leave(const std::string& uri, const std::string& sql);

}  // namespace quorsa::server::database
