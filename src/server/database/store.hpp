#pragma once
// The ledger at a location (ledger.hpp): a SQLite file (sqlite_engine.hpp),
// or a PostgreSQL database named by a connection URI (postgres.hpp).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/error.hpp"
#include "server/database/ledger.hpp"
#include "server/database/sqlite_engine.hpp"

namespace quorsa::server::database {

// True for a location that names a PostgreSQL database: it begins with
// "postgresql://" or "postgres://".
bool is_postgres_uri(std::string_view location);

// `location` as it may be shown: a PostgreSQL URI without its password.
std::string display_location(const std::string& location);

// The names of the suspended accounts of the ledger at `location`
// (suspended_accounts), read on a database connection of the reader's own,
// opened at its first call and opened again after a call that could not
// open it (a PostgreSQL connection that broke is replaced by the next call).
// One call at a time.
using SuspendedReader = std::function<DbResult<std::vector<std::string>>()>;
SuspendedReader suspended_reader(const std::string& location);

// The ledger at `location`, its tables created when missing: a PostgreSQL
// URI shares its process's pool of connections to that database (opened by
// the first call), and `access` is not used; anything else is a SQLite file,
// reached through `access` (the process's, open_sqlite), or through an access
// of this ledger's own (one read connection) when `access` holds none.
DbResult<std::unique_ptr<Ledger>> open_ledger(const std::string& location, SqliteAccess access = {});

}  // namespace quorsa::server::database
