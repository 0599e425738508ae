/*
 * Carries out the operator's work on an SQLite ledger: adjustments, passwords, suspensions,
 * export, audit and a copy of the database. open_admin_ledger picks the engine by location and,
 * for SQLite, returns an object that owns its connection; backup_sqlite works apart from it, on
 * two connections of its own. The export queries and export_row share one fixed order of columns,
 * so a change to it must be made in both. Failures come back as DbError values.
 */
#include "server/database/admin.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/database/accounts.hpp"
#include "server/database/sqlite_steps.hpp"
#include "server/database/postgres.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

namespace {

constexpr const char* update_suspension = "UPDATE users SET suspended_reason = ?1 WHERE username = ?2";

// The export's columns, the same for plays and adjustments: kind (0 a play,
// 1 an adjustment), session_id, username, game_type, bet_amount, winnings,
// balance_after, details, amount, reason, operator, created_at. ?1 the user
// name or NULL, ?2 the earliest time or NULL. Plays alone come in the order
// they were recorded (rowid) without a sort.
constexpr const char* export_plays =
    "SELECT 0, session_id, username, game_type, bet_amount, winnings, balance_after, details, NULL, NULL, NULL, "
    "created_at FROM plays WHERE (?1 IS NULL OR username = ?1) AND (?2 IS NULL OR created_at >= ?2) ORDER BY rowid";
// CURRENT_TIMESTAMP counts whole seconds, so equal times are common: kind then puts plays before
// adjustments, and the rowid keeps each table's own order. The rowid is column 12, after the
// twelve that export_row reads (0 to 11), and serves the sort alone.
constexpr const char* export_plays_and_adjustments =
    "SELECT * FROM ("
    "SELECT 0 AS kind, session_id, username, game_type, bet_amount, winnings, balance_after, details, NULL, NULL, "
    "NULL, created_at, rowid AS recorded FROM plays WHERE (?1 IS NULL OR username = ?1) "
    "AND (?2 IS NULL OR created_at >= ?2) "
    "UNION ALL SELECT 1, session_id, username, NULL, NULL, NULL, NULL, NULL, amount, reason, operator, created_at, "
    "rowid FROM adjustments WHERE (?1 IS NULL OR username = ?1) AND (?2 IS NULL OR created_at >= ?2)) "
    "ORDER BY created_at, kind, recorded";

// An absent value is bound as NULL, which makes the query's "?n IS NULL" test true for every row
// and so turns that filter off.
DbResult<void> bind_optional(Statement& stmt, int index, const std::optional<std::string>& value) {
    return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}

// The row the statement stands on, in the columns of the export queries.
std::optional<ExportRow> read_export_row(const Statement& stmt) {
    return export_row([&](int column) { return stmt.column_int64(column); },
                      [&](int column) { return stmt.column_text(column); });
}

class SqliteAdmin final : public AdminLedger {
public:
    explicit SqliteAdmin(Connection conn) : conn_(std::move(conn)) {}

    DbResult<Adjusted> adjust(std::string_view session_id, std::string_view username, std::int64_t amount,
                              std::string_view reason, std::string_view operator_name) override {
        return in_transaction(conn_, [&](Steps& steps) {
            return rules::adjust_balance(steps, session_id, username, amount, reason, operator_name);
        });
    }

    DbResult<bool> set_password(std::string_view username, std::string_view hash) override {
        if (auto set = set_hashed_password(conn_, username, hash); !set) return std::unexpected(std::move(set.error()));
        // The update succeeds even when no account has the name, so the count of changed rows
        // tells the two apart. It must be read before another write on this connection; username
        // is the primary key, so it is 0 or 1.
        return conn_.changes() == 1;
    }

    DbResult<bool> set_suspension(std::string_view username, std::optional<std::string_view> reason) override {
        auto stmt = conn_.prepare(update_suspension);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        // No reason binds NULL, which ends the suspension. Each later step runs only if the one
        // before it succeeded, so `bound` ends up holding the first error.
        auto bound = reason ? stmt->bind(1, *reason) : stmt->bind_null(1);
        if (bound) bound = stmt->bind(2, username);
        if (bound) bound = stmt->run();
        if (!bound) return std::unexpected(std::move(bound.error()));
        return conn_.changes() == 1;
    }

    DbResult<void> each_export_row(const ExportFilter& filter,
                                   const std::function<void(const ExportRow&)>& on_row) override {
        // One statement: one read snapshot, stepped row by row.
        auto stmt = conn_.prepare(filter.adjustments ? export_plays_and_adjustments : export_plays);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto bound = bind_optional(*stmt, 1, filter.username);
        if (bound) bound = bind_optional(*stmt, 2, filter.since);
        if (!bound) return bound;
        for (;;) {
            auto stepped = stmt->step();
            if (!stepped) return std::unexpected(std::move(stepped.error()));
            if (*stepped == Step::Done) return {};
            const auto row = read_export_row(*stmt);
            if (!row) return std::unexpected(DbError::mismatch("a row of the export cannot be read"));
            // Rows are handed over as they are read: an error at the fifth row comes after on_row
            // has had four. The row lives only for the call, so a callback must copy what it
            // keeps.
            on_row(*row);
        }
    }

    DbResult<AuditReport> audit() override { return audit_ledger(conn_); }

private:
    Connection conn_;
};

DbError system_error(const std::string& what, int code) {
    return DbError::engine(SQLITE_CANTOPEN, what + ": " + std::strerror(code));
}

// Copies every page of `from` into `to` in one step: one read snapshot of
// `from`, which under the write-ahead log writers do not wait for.
DbResult<std::int64_t> copy_pages(Connection& from, Connection& to) {
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (backup == nullptr) return std::unexpected(DbError::from(to.handle(), sqlite3_errcode(to.handle())));
    const int stepped = sqlite3_backup_step(backup, -1);
    const std::int64_t pages = sqlite3_backup_pagecount(backup);
    // Finish releases the backup object, so it runs before either result is checked, and the page
    // count is read before it. It can return SQLITE_OK after a step that stopped on a busy or
    // locked database, hence the separate test of `stepped`: without it an incomplete copy would
    // pass as a backup.
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return std::unexpected(DbError::from(nullptr, stepped));
    if (finished != SQLITE_OK) return std::unexpected(DbError::from(to.handle(), finished));
    return pages;
}

}  // namespace

DbResult<std::unique_ptr<AdminLedger>> open_admin_ledger(const std::string& location, bool read_only) {
    if (is_postgres_uri(location)) return open_postgres_admin(location, read_only);
    auto conn = read_only ? Connection::open_read_only(location) : Connection::open_existing(location);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Bringing the schema up to date writes to the database, so a read-only ledger is opened with
    // the schema it has.
    if (!read_only) {
        if (auto schema = init_db(*conn); !schema) return std::unexpected(std::move(schema.error()));
    }
    return std::make_unique<SqliteAdmin>(std::move(*conn));
}

DbResult<std::int64_t> backup_sqlite(const std::string& source, const std::string& dest) {
    // Opened first, so that a source that cannot be opened leaves no new file behind.
    auto from = Connection::open_read_only(source);
    if (!from) return std::unexpected(std::move(from.error()));
    // The copy's file is made here, before the engine opens it: readable by
    // its owner alone from its first byte, and never one that was there.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Returns before the clean-up below, so a file already standing at `dest` is refused and not
    // deleted.
    if (fd < 0) return std::unexpected(system_error("cannot create " + dest, errno));
    // The umask can take bits away from the mode given to open; this sets exactly 0600 whatever
    // the umask.
    const bool private_mode = ::fchmod(fd, 0600) == 0;
    // Kept now because close may overwrite errno; it is used only when fchmod failed.
    const int chmod_error = errno;
    ::close(fd);
    // Gathers every failure after the file's creation into one result, so that a single clean-up
    // serves them all. `to` goes out of scope here, before its files are removed.
    auto copied = [&]() -> DbResult<std::int64_t> {
        if (!private_mode) return std::unexpected(system_error("cannot set the mode of " + dest, chmod_error));
        auto to = Connection::open_existing(dest);
        if (!to) return std::unexpected(std::move(to.error()));
        return copy_pages(*from, *to);
    }();
    if (!copied) {
        // Ours alone (made above): a partial copy is no backup.
        std::error_code ignored;
        // Errors of the removal are dropped so that the caller gets the one that ended the copy.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(dest + suffix, ignored);
    }
    return copied;
}

std::optional<ExportRow> export_row(const std::function<std::optional<std::int64_t>(int)>& integer,
                                    const std::function<std::optional<std::string>(int)>& text) {
    ExportRow row;
    const auto kind = integer(0);
    auto session_id = text(1);
    auto username = text(2);
    if (!kind || !session_id || !username) return std::nullopt;
    row.session_id = std::move(*session_id);
    row.username = std::move(*username);
    // A play leaves row.kind at its default, so this relies on ExportRow starting as a play. Only
    // the columns of the row's own kind are required, since the queries fill the other kind's with
    // NULL.
    if (*kind == 0) {
        auto game_type = text(3);
        const auto bet = integer(4);
        const auto winnings = integer(5);
        const auto balance_after = integer(6);
        auto details = text(7);
        if (!game_type || !bet || !winnings || !balance_after || !details) return std::nullopt;
        row.game_type = std::move(*game_type);
        row.bet_amount = *bet;
        row.winnings = *winnings;
        row.balance_after = *balance_after;
        row.details = std::move(*details);
    } else {
        row.kind = ExportRow::Kind::adjustment;
        const auto amount = integer(8);
        auto reason = text(9);
        auto operator_name = text(10);
        if (!amount || !reason || !operator_name) return std::nullopt;
        row.amount = *amount;
        row.reason = std::move(*reason);
        row.operator_name = std::move(*operator_name);
    }
    // Unlike the columns above, an unreadable time does not reject the row: created_at is just
    // left absent.
    row.created_at = text(11);
    return row;
}

}  // namespace quorsa::server::database
