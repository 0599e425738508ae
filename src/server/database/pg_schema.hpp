#pragma once
// The schema of the PostgreSQL ledger: its steps (schema.hpp), the version a
// database holds, and the upgrade that brings a database to the newest
// version, which servers that start together may run at once.
#include <vector>

#include "server/database/pg_connection.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/schema.hpp"

namespace quorsa::server::database::pg {

// The steps of the schema, oldest first.
extern const std::vector<SchemaStep> schema_steps;

// The version of the schema on `conn` (schema.hpp) and whether it is
// stored: the row of schema_version (locked when `lock`, until the end of the
// transaction), else 1 when the database has the table users, else 0.
struct StoredVersion {
    int version = 0;
    bool stored = false;
};
DbResult<StoredVersion> stored_version(PgConnection& conn, bool lock);

// Brings the schema to the newest version in one transaction: creates
// schema_version when missing, locks its row, runs the steps the database
// lacks and stores the new version. Servers that start together on an empty
// database or one predating the versions race to create schema_version: the
// losers wait for the winner's transaction and then fail, instead of
// skipping, as a CREATE ... IF NOT EXISTS does in a race. The whole upgrade
// is then run again after a short pause, and finds the version the winner
// stored; on a database with the row, the others wait for the row's lock and
// read the version it was left at. So exactly one upgrades. Each attempt that
// fails so does on a statement that a concurrent creator has since committed,
// so the attempts are bounded.
// The versions found and left; a database newer than schema_steps is
// refused (newer_schema). An upgrade is reported (report_upgrade).
DbResult<SchemaUpgrade> create_schema(PgPool& pool);

}  // namespace quorsa::server::database::pg
