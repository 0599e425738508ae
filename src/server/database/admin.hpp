#pragma once
// The operator's access to a ledger (the admin tool, quorsa-admin): credits
// and debits booked with their row of `adjustments`, password resets,
// suspensions, the export of plays and adjustments, and the online backup of
// a SQLite ledger.
//
// It runs beside the servers of the ledger, on a connection of its own
// (never a server's writer or pool, and no lease): on SQLite, a connection
// with the busy timeout of sqlite.hpp whose transactions are each a few
// statements, writing first, so that it waits for the server's writer at
// most that long and holds the write lock only for its own statements; on
// PostgreSQL, one READ COMMITTED transaction per change, run again after a
// serialization failure or a deadlock as the servers' are (postgres.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/database/audit.hpp"
#include "server/database/rules.hpp"

namespace quorsa::server::database {

// What the export reads: plays (oldest first), and with `adjustments` the
// operators' adjustments among them, in the order of their times.
struct ExportFilter {
    std::optional<std::string> username;  // one account's rows only
    // Rows recorded at or after this UTC time, "YYYY-MM-DD HH:MM:SS".
    std::optional<std::string> since;
    bool adjustments = false;
};

// One row of the export. A play fills the play fields, an adjustment the
// adjustment fields; created_at is "YYYY-MM-DD HH:MM:SS" (UTC), or absent
// when the row has no time.
struct ExportRow {
    enum class Kind { play, adjustment };
    Kind kind = Kind::play;
    std::string session_id;
    std::string username;
    // plays
    std::string game_type;
    std::int64_t bet_amount = 0;
    std::int64_t winnings = 0;
    std::int64_t balance_after = 0;
    std::string details;
    // adjustments
    std::int64_t amount = 0;
    std::string reason;
    std::string operator_name;
    std::optional<std::string> created_at;
};

// A row of the export queries (kind, session_id, username, game_type,
// bet_amount, winnings, balance_after, details, amount, reason, operator,
// created_at), from an engine's readers of an integer and a text column
// (absent for NULL or a value of another type); absent when a value the row's
// kind needs is missing. Written once for both engines.
std::optional<ExportRow> export_row(const std::function<std::optional<std::int64_t>(int)>& integer,
                                    const std::function<std::optional<std::string>(int)>& text);

class AdminLedger {
public:
    virtual ~AdminLedger() = default;

    // rules::adjust_balance in one transaction of its own, with a fresh
    // session id made like a play's.
    virtual DbResult<Adjusted> adjust(std::string_view session_id, std::string_view username, std::int64_t amount,
                                      std::string_view reason, std::string_view operator_name) = 0;
    // Sets the stored password hash of `username`; false, changing nothing,
    // when there is no such account.
    virtual DbResult<bool> set_password(std::string_view username, std::string_view hash) = 0;
    // Sets (a reason) or clears (nothing) users.suspended_reason of
    // `username`; false, changing nothing, when there is no such account.
    virtual DbResult<bool> set_suspension(std::string_view username, std::optional<std::string_view> reason) = 0;
    // Reads the rows `filter` selects from one snapshot and gives each to
    // `on_row` as it is read: never the whole table in memory. A row that
    // cannot be read as its types stops the export with a mismatch error.
    virtual DbResult<void> each_export_row(const ExportFilter& filter,
                                           const std::function<void(const ExportRow&)>& on_row) = 0;
    // The audit of the ledger (audit.hpp), from one snapshot.
    virtual DbResult<AuditReport> audit() = 0;
};

// The admin's access to the ledger at `location` (a SQLite path or file: URI,
// or a PostgreSQL URI, as the server reads SERVER_DB). A SQLite file must
// exist: it is never created here. With `read_only` nothing is ever written
// (the export, the audit); otherwise the tables are brought to the server's
// schema first, as a server's start does.
DbResult<std::unique_ptr<AdminLedger>> open_admin_ledger(const std::string& location, bool read_only);

// The SQLite ledger at `source` copied with the engine's online backup into
// the new file `dest`, from one read snapshot that writers beside it do not
// wait for. `dest` is created here with mode 0600, and never replaced: an
// existing file is an error with nothing touched. A copy that fails is
// removed. The number of pages copied.
DbResult<std::int64_t> backup_sqlite(const std::string& source, const std::string& dest);

}  // namespace quorsa::server::database
