#include "server/database/audit.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "server/database/accounts.hpp"

namespace quorsa::server::database {

namespace {

// Wide enough for any sum of 64-bit amounts the tables can hold.
__extension__ typedef __int128 Wide;

// Sums of 64-bit amounts are taken in two halves: SUM(x >> 32) and
// SUM(x & 0xffffffff). Each half stays far inside 64 bits for up to 2^31 rows,
// so SQLite's SUM never overflows (it would fail), and the exact total is
// high * 2^32 + low, put together in 128 bits here.
//
// One row per account, with the sums of its plays and reservations, and the
// count of its rows whose amount is not an integer (a REAL or a TEXT would
// make every sum meaningless).
// The sums of each account's adjustments by the operators, when the ledger
// has the table (a ledger of schema version 1 has none, and no adjustment).
constexpr const char* adjusted_sums =
    "SELECT username, SUM(amount >> 32) AS high, SUM(amount & 4294967295) AS low,"
    "  SUM(typeof(amount) <> 'integer') AS odd"
    " FROM adjustments GROUP BY username";
constexpr const char* no_adjustments = "SELECT NULL AS username, 0 AS high, 0 AS low, 0 AS odd WHERE 0";

std::string account_query(bool with_adjustments) {
    return std::string(
               "WITH played AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low,"
               "    SUM(winnings >> 32) AS won_high, SUM(winnings & 4294967295) AS won_low,"
               "    SUM(typeof(bet_amount) <> 'integer' OR typeof(winnings) <> 'integer') AS odd"
               "  FROM plays GROUP BY username),"
               " parked AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low,"
               "    SUM(typeof(bet_amount) <> 'integer') AS odd"
               "  FROM pending_plays GROUP BY username),"
               " adjusted AS (") +
           (with_adjustments ? adjusted_sums : no_adjustments) +
           ")"
           " SELECT CAST(u.username AS TEXT) AS username, u.balance AS balance, quote(u.balance) AS balance_text,"
           "   p.bet_high AS played_bet_high, p.bet_low AS played_bet_low,"
           "   p.won_high AS played_won_high, p.won_low AS played_won_low, p.odd AS played_odd,"
           "   r.bet_high AS parked_bet_high, r.bet_low AS parked_bet_low, r.odd AS parked_odd,"
           "   a.high AS adjusted_high, a.low AS adjusted_low, a.odd AS adjusted_odd"
           " FROM users AS u"
           " LEFT JOIN played AS p ON p.username = u.username"
           " LEFT JOIN parked AS r ON r.username = u.username"
           " LEFT JOIN adjusted AS a ON a.username = u.username"
           " ORDER BY u.username";
}

constexpr const char* shared_query =
    "SELECT p.session_id AS session_id FROM plays AS p JOIN pending_plays AS r ON r.session_id = p.session_id "
    "ORDER BY p.session_id";

constexpr const char* unknown_query =
    "SELECT x.username AS username, SUM(x.is_play) AS plays, SUM(1 - x.is_play) AS reservations FROM ("
    "  SELECT username, 1 AS is_play FROM plays"
    "  UNION ALL SELECT username, 0 FROM pending_plays) AS x"
    " WHERE NOT EXISTS (SELECT 1 FROM users AS u WHERE u.username = x.username)"
    " GROUP BY x.username ORDER BY x.username";

constexpr const char* count_plays_query = "SELECT COUNT(*) AS n FROM plays";
constexpr const char* count_pending_query = "SELECT COUNT(*) AS n FROM pending_plays";

std::string to_text(Wide value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        const int digit = static_cast<int>(value % 10);
        digits += static_cast<char>('0' + (negative ? -digit : digit));
        value /= 10;
    }
    if (negative) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// A name from the tables as the report shows it: in single quotes, with
// control bytes, quotes and backslashes escaped; NULL unquoted.
std::string quoted(const std::optional<std::string>& name) {
    if (!name) return "NULL";
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : *name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

Wide joined(const AuditRow& row, std::string_view high, std::string_view low) {
    return Wide(row.integer(high).value_or(0)) * (Wide(1) << 32) + row.integer(low).value_or(0);
}

std::uint64_t count(const AuditRow& row, std::string_view name) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(name).value_or(0), 0));
}

// The problems of the current account row, in a fixed order; none when it holds.
std::vector<std::string> account_problems(const AuditRow& row) {
    const std::optional<std::int64_t> balance = row.integer("balance");
    const Wide net_played =
        joined(row, "played_bet_high", "played_bet_low") - joined(row, "played_won_high", "played_won_low");
    const Wide reserved = joined(row, "parked_bet_high", "parked_bet_low");
    const Wide adjusted = joined(row, "adjusted_high", "adjusted_low");
    const std::uint64_t odd = count(row, "played_odd") + count(row, "parked_odd");
    const Wide expected = Wide(starting_balance) + adjusted - net_played - reserved;

    std::vector<std::string> problems;
    if (!balance) {
        problems.push_back("balance " + row.text("balance_text").value_or("?") + " is not an integer");
    } else if (Wide(*balance) != expected) {
        // The adjustments are shown only for an account that has some.
        const std::string adjusted_text = adjusted != 0 ? " + " + to_text(adjusted) + " adjusted" : "";
        problems.push_back("balance " + std::to_string(*balance) + ", expected " + to_text(expected) + " (" +
                           std::to_string(starting_balance) + adjusted_text + " - " + to_text(net_played) +
                           " net played - " + to_text(reserved) + " reserved)");
    }
    if (balance && *balance < 0) problems.push_back("negative balance " + std::to_string(*balance));
    if (odd > 0) {
        problems.push_back(std::to_string(odd) + " plays or reservations with an amount that is not an integer");
    }
    if (const std::uint64_t odd_adjustments = count(row, "adjusted_odd"); odd_adjustments > 0) {
        problems.push_back(std::to_string(odd_adjustments) + " adjustments with an amount that is not an integer");
    }
    return problems;
}

// Columns are read by name, so that a column added to a query cannot shift
// the others; each_row makes sure beforehand that every name read is there.
class SqliteRow final : public AuditRow {
public:
    explicit SqliteRow(const Statement& stmt) : stmt_(stmt) {}
    std::optional<std::int64_t> integer(std::string_view name) const override {
        const auto column = stmt_.column_index(name);
        return column ? stmt_.column_int64(*column) : std::nullopt;
    }
    std::optional<std::string> text(std::string_view name) const override {
        const auto column = stmt_.column_index(name);
        return column ? stmt_.column_text(*column) : std::nullopt;
    }

private:
    const Statement& stmt_;
};

class SqliteAudit final : public AuditSource {
public:
    SqliteAudit(Connection& conn, bool with_adjustments)
        : conn_(conn), account_query_(account_query(with_adjustments)) {}

    DbResult<void> each_row(Query query, std::initializer_list<std::string_view> columns,
                            const std::function<void(const AuditRow&)>& on_row) override {
        auto stmt = conn_.prepare(query == Query::accounts ? std::string_view(account_query_) : sql(query));
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        for (const std::string_view name : columns) {
            if (!stmt->column_index(name)) {
                return std::unexpected(DbError::mismatch("the audit query has no column " + std::string(name)));
            }
        }
        for (;;) {
            auto stepped = stmt->step();
            if (!stepped) return std::unexpected(std::move(stepped.error()));
            if (*stepped == Step::Done) return {};
            on_row(SqliteRow(*stmt));
        }
    }

private:
    static const char* sql(Query query) {
        switch (query) {
            case Query::accounts:  // account_query_
            case Query::shared:
                return shared_query;
            case Query::unknown:
                return unknown_query;
            case Query::plays:
                return count_plays_query;
            case Query::pending:
                return count_pending_query;
        }
        return "";
    }

    Connection& conn_;
    std::string account_query_;
};

}  // namespace

DbResult<AuditReport> run_audit(AuditSource& source) {
    using Query = AuditSource::Query;
    AuditReport report;
    auto accounts =
        source.each_row(Query::accounts,
                        {"username", "balance", "balance_text", "played_bet_high", "played_bet_low", "played_won_high",
                         "played_won_low", "played_odd", "parked_bet_high", "parked_bet_low", "parked_odd",
                         "adjusted_high", "adjusted_low", "adjusted_odd"},
                        [&](const AuditRow& row) {
                            ++report.accounts;
                            const auto problems = account_problems(row);
                            if (problems.empty()) return;
                            ++report.failed_accounts;
                            std::string line = "account " + quoted(row.text("username")) + ": ";
                            for (std::size_t i = 0; i < problems.size(); ++i) line += (i > 0 ? "; " : "") + problems[i];
                            report.findings.push_back(std::move(line));
                        });
    if (!accounts) return std::unexpected(std::move(accounts.error()));

    auto shared = source.each_row(Query::shared, {"session_id"}, [&](const AuditRow& row) {
        ++report.shared_sessions;
        report.findings.push_back("session " + quoted(row.text("session_id")) + ": both played and pending");
    });
    if (!shared) return std::unexpected(std::move(shared.error()));

    auto unknown = source.each_row(Query::unknown, {"username", "plays", "reservations"}, [&](const AuditRow& row) {
        ++report.unknown_names;
        report.findings.push_back("no account " + quoted(row.text("username")) + ": " +
                                  std::to_string(count(row, "plays")) + " plays, " +
                                  std::to_string(count(row, "reservations")) + " reservations");
    });
    if (!unknown) return std::unexpected(std::move(unknown.error()));

    auto plays = source.each_row(Query::plays, {"n"}, [&](const AuditRow& row) { report.plays = count(row, "n"); });
    if (!plays) return std::unexpected(std::move(plays.error()));
    auto pending =
        source.each_row(Query::pending, {"n"}, [&](const AuditRow& row) { report.reservations = count(row, "n"); });
    if (!pending) return std::unexpected(std::move(pending.error()));
    return report;
}

std::string AuditReport::summary() const {
    return std::to_string(accounts) + " accounts checked, " + std::to_string(failed_accounts) + " failed; " +
           std::to_string(plays) + " plays, " + std::to_string(reservations) + " reservations; " +
           std::to_string(shared_sessions) + " session ids both played and pending; " + std::to_string(unknown_names) +
           " names without an account";
}

DbResult<AuditReport> audit_ledger(Connection& conn) {
    // A read transaction: every query sees the same snapshot. It writes
    // nothing, so it needs no COMMIT to succeed; ROLLBACK ends it either way.
    if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    // A schema newer than this program's may hold what the audit does not count.
    auto version = schema_version(conn);
    DbResult<AuditReport> report = std::unexpected(DbError::not_found());
    if (!version) {
        report = std::unexpected(std::move(version.error()));
    } else if (*version > newest_schema_version()) {
        report = std::unexpected(newer_schema(*version, newest_schema_version()));
    } else {
        // Adjustments came with version 2.
        SqliteAudit source(conn, *version >= 2);
        report = run_audit(source);
    }
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return report;
}

}  // namespace quorsa::server::database
