// The audit (audit.hpp) of a PostgreSQL ledger.
#include "server/database/postgres.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/database/audit.hpp"
#include "server/database/pg_connection.hpp"
#include "server/database/pg_schema.hpp"

namespace quorsa::server::database::pg {

namespace {

// As audit.cpp's SQLite queries, in PostgreSQL's words: its types admit only
// integers, so no row is odd; names sort bytewise.
std::string audit_accounts(bool with_adjustments) {
    // Each amount is summed in two halves, the high 32 bits and the low, so that no half outgrows
    // 64 bits where a plain total might. 5000000000 splits into high 1 and low 705032704, and 1 *
    // 4294967296 + 705032704 gives it back. Plays, parked bets and adjustments are each grouped by
    // username before the join: joined raw, a user with 3 plays and 2 pending ones would make 6
    // rows and count every bet more than once. Without adjustments the last table is an empty one
    // of the same columns, so the outer query stays the same and never names adjustments.
    return std::string(
               "WITH played AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low,"
               "    SUM(winnings >> 32) AS won_high, SUM(winnings & 4294967295) AS won_low"
               "  FROM plays GROUP BY username),"
               " parked AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low"
               "  FROM pending_plays GROUP BY username),"
               " adjusted AS (") +
           (with_adjustments ? "SELECT username, SUM(amount >> 32) AS high, SUM(amount & 4294967295) AS low"
                               " FROM adjustments GROUP BY username"
                             : "SELECT NULL::TEXT AS username, 0 AS high, 0 AS low WHERE false") +
           ")"
           " SELECT u.username AS username, u.balance AS balance, COALESCE(u.balance::TEXT, 'NULL') AS balance_text,"
           "   p.bet_high AS played_bet_high, p.bet_low AS played_bet_low,"
           "   p.won_high AS played_won_high, p.won_low AS played_won_low, 0 AS played_odd,"
           "   r.bet_high AS parked_bet_high, r.bet_low AS parked_bet_low, 0 AS parked_odd,"
           "   a.high AS adjusted_high, a.low AS adjusted_low, 0 AS adjusted_odd"
           " FROM users AS u"
           " LEFT JOIN played AS p ON p.username = u.username"
           " LEFT JOIN parked AS r ON r.username = u.username"
           " LEFT JOIN adjusted AS a ON a.username = u.username"
           " ORDER BY u.username COLLATE \"C\"";
}
// Finds the sessions that stand in both tables, as a finished play and as a pending one.
constexpr const char* audit_shared =
    "SELECT p.session_id AS session_id FROM plays AS p JOIN pending_plays AS r ON r.session_id = p.session_id "
    "ORDER BY p.session_id COLLATE \"C\"";
// Plays are marked 1 and pending plays 0, so one pass counts both: a name with three plays and two
// reservations sums to 3 and, through 1 - is_play, to 2. Only names without a row in users come
// out.
constexpr const char* audit_unknown =
    "SELECT x.username AS username, SUM(x.is_play) AS plays, SUM(1 - x.is_play) AS reservations FROM ("
    "  SELECT username, 1 AS is_play FROM plays"
    "  UNION ALL SELECT username, 0 FROM pending_plays) AS x"
    " WHERE NOT EXISTS (SELECT 1 FROM users AS u WHERE u.username = x.username)"
    " GROUP BY x.username ORDER BY x.username COLLATE \"C\"";
constexpr const char* audit_plays = "SELECT COUNT(*) AS n FROM plays";
constexpr const char* audit_pending = "SELECT COUNT(*) AS n FROM pending_plays";

// A view of one row of a result it does not own: usable only while the PGresult lives, which in
// PgAudit::each_row is until that call returns.
class PgAuditRow final : public AuditRow {
public:
    PgAuditRow(PGresult* rows, int row) : rows_(rows), row_(row) {}
    // Absent for a column the result lacks, for NULL, and for text that is not a whole 64-bit
    // integer. A user without plays has NULL sums from the LEFT JOIN and so reads as absent here,
    // not as 0.
    std::optional<std::int64_t> integer(std::string_view name) const override {
        const int column = index(name);
        if (column < 0 || PQgetisnull(rows_, row_, column)) return std::nullopt;
        return parse_integer(PQgetvalue(rows_, row_, column));
    }
    std::optional<std::string> text(std::string_view name) const override {
        const int column = index(name);
        // PQgetvalue gives an empty string for NULL, so NULL must be asked for first to keep the
        // two apart.
        if (column < 0 || PQgetisnull(rows_, row_, column)) return std::nullopt;
        return std::string(PQgetvalue(rows_, row_, column));
    }

private:
    // The name is copied because libpq wants a terminated string, which a string_view need not be.
    // An unknown name gives -1.
    int index(std::string_view name) const { return PQfnumber(rows_, std::string(name).c_str()); }
    PGresult* rows_;
    int row_;
};

class PgAudit final : public AuditSource {
public:
    PgAudit(PgConnection& conn, bool with_adjustments)
        : conn_(conn), audit_accounts_(audit_accounts(with_adjustments)) {}

    DbResult<void> each_row(Query query, std::initializer_list<std::string_view> columns,
                            const std::function<void(const AuditRow&)>& on_row) override {
        // The accounts query is built at construction, since its text depends on the schema; the
        // others are constants picked by sql().
        auto result =
            conn_.run(query == Query::accounts ? audit_accounts_.c_str() : sql(query), std::span<const Param>());
        if (!result) return std::unexpected(std::move(result.error()));
        PGresult* rows = result->get();
        // Columns are checked once, before any row and even when there are none: PgAuditRow
        // answers a missing column just as it answers NULL, so a misspelt name would otherwise
        // pass for missing data.
        for (const std::string_view name : columns) {
            if (PQfnumber(rows, std::string(name).c_str()) < 0) {
                return std::unexpected(DbError::mismatch("the audit query has no column " + std::string(name)));
            }
        }
        for (int row = 0; row < PQntuples(rows); ++row) on_row(PgAuditRow(rows, row));
        return {};
    }

private:
    static const char* sql(Query query) {
        switch (query) {
            case Query::accounts:  // audit_accounts_
            case Query::shared:
                return audit_shared;
            case Query::unknown:
                return audit_unknown;
            case Query::plays:
                return audit_plays;
            case Query::pending:
                return audit_pending;
        }
        return "";
    }

    // Borrowed: the connection must outlive this source.
    PgConnection& conn_;
    std::string audit_accounts_;
};

}  // namespace

}  // namespace quorsa::server::database::pg

namespace quorsa::server::database {

DbResult<AuditReport> audit_postgres(const std::string& uri) {
    auto conn = pg::PgConnection::open(uri);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // One snapshot serves the version check and all the audit's queries, so a booking committed
    // between two of them cannot make their figures disagree. An early return below needs no
    // ROLLBACK, because destroying the connection ends the transaction.
    if (auto begun = (*conn)->command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    // A schema newer than this program's may hold what the audit does not count.
    auto found = pg::stored_version(**conn, /*lock=*/false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->version > newest_version(pg::schema_steps)) {
        return std::unexpected(newer_schema(found->version, newest_version(pg::schema_steps)));
    }
    // Adjustments came with version 2.
    pg::PgAudit source(**conn, found->version >= 2);
    auto report = run_audit(source);
    (void)(*conn)->command("ROLLBACK");
    return report;
}

}  // namespace quorsa::server::database
