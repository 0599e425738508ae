#pragma once
// The versions of the ledger's schema, the same on both engines:
//   1  users, plays, pending_plays, the fairness tables and their indexes
//      (and, on PostgreSQL, server_leases and pending_plays.owner);
//   2  adjustments (the operator's credits and debits) and
//      users.suspended_reason (NULL: the account is not suspended);
//   3  the indexes of the committed next seed and of an account's seeds
//      (and, on PostgreSQL, of HISTORY's pages).
// Each engine keeps its steps as a list (schema_steps in accounts.cpp and in
// pg_schema.cpp): a version and the statements that bring the schema of the
// version before it to it. A new database is made by running every step in
// order, so that it is identical to one upgraded step by step. The version a
// database holds is SQLite's `PRAGMA user_version` or the one row of
// PostgreSQL's `schema_version`; a database that has the tables but no version
// predates the versions and is at version 1.
#include <string>
#include <string_view>
#include <vector>

#include "server/database/error.hpp"

namespace quorsa::server::database {

struct SchemaStep {
    int version = 0;
    std::vector<std::string> statements;
};

// What opening a database did to its schema: the version it found (0 for an
// empty database) and the one it left.
struct SchemaUpgrade {
    int from = 0;
    int to = 0;
};

// The newest version of `steps` (its last step's).
int newest_version(const std::vector<SchemaStep>& steps);

// The version up to which a database found at version `found` has surely run
// the steps: `found` when the database records it; none when it predates the
// versions (counted as version 1), whose tables may come from a layout older
// still, so that the first step, all of it IF NOT EXISTS, runs again and adds
// what such a database lacks.
int steps_done(int found, bool recorded);

// The refusal of a database whose schema is newer than this program's
// steps: a DbError of kind NewerSchema whose text is the one line to print,
// "The ledger's schema is version <found>; this program knows up to <known>: stopping".
DbError newer_schema(int found, int known);

// The line telling why a ledger could not be opened or read: "<what>:
// <the error's text>", or the refusal's own line for a newer schema.
std::string failure_line(std::string_view what, const DbError& error);

// Prints "Upgraded the ledger's schema from version <from> to <to>" on
// standard output when `upgrade` raised the version of a database that had
// one; nothing for a database created new or already current.
void report_upgrade(const SchemaUpgrade& upgrade);

}  // namespace quorsa::server::database
