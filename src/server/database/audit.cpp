#include "server/database/audit.hpp"

#include <algorithm>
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
constexpr const char* account_query =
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
    "  FROM pending_plays GROUP BY username)"
    " SELECT CAST(u.username AS TEXT), u.balance, quote(u.balance),"
    "   p.n, p.bet_high, p.bet_low, p.won_high, p.won_low, p.odd,"
    "   r.n, r.bet_high, r.bet_low, r.odd"
    " FROM users AS u"
    " LEFT JOIN played AS p ON p.username = u.username"
    " LEFT JOIN parked AS r ON r.username = u.username"
    " ORDER BY u.username";

constexpr const char* shared_query =
    "SELECT p.session_id FROM plays AS p JOIN pending_plays AS r ON r.session_id = p.session_id "
    "ORDER BY p.session_id";

constexpr const char* unknown_query =
    "SELECT x.username, SUM(x.is_play), SUM(1 - x.is_play) FROM ("
    "  SELECT username, 1 AS is_play FROM plays"
    "  UNION ALL SELECT username, 0 FROM pending_plays) AS x"
    " WHERE NOT EXISTS (SELECT 1 FROM users AS u WHERE u.username = x.username)"
    " GROUP BY x.username ORDER BY x.username";

constexpr const char* count_plays_query = "SELECT COUNT(*) FROM plays";
constexpr const char* count_pending_query = "SELECT COUNT(*) FROM pending_plays";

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

Wide joined(const Statement& stmt, int high_column) {
    const Wide high = stmt.column_int64(high_column).value_or(0);
    const Wide low = stmt.column_int64(high_column + 1).value_or(0);
    return high * (Wide(1) << 32) + low;
}

std::uint64_t count(const Statement& stmt, int column) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt.column_int64(column).value_or(0), 0));
}

// The problems of the current account row, in a fixed order; none when it holds.
std::vector<std::string> account_problems(const Statement& row) {
    const std::optional<std::int64_t> balance = row.column_int64(1);
    const Wide net_played = joined(row, 4) - joined(row, 6);
    const Wide reserved = joined(row, 10);
    const std::uint64_t odd = count(row, 8) + count(row, 12);
    const Wide expected = Wide(starting_balance) - net_played - reserved;

    std::vector<std::string> problems;
    if (!balance) {
        problems.push_back("balance " + row.column_text(2).value_or("?") + " is not an integer");
    } else if (Wide(*balance) != expected) {
        problems.push_back("balance " + std::to_string(*balance) + ", expected " + to_text(expected) + " (" +
                           std::to_string(starting_balance) + " - " + to_text(net_played) + " net played - " +
                           to_text(reserved) + " reserved)");
    }
    if (balance && *balance < 0) problems.push_back("negative balance " + std::to_string(*balance));
    if (odd > 0) {
        problems.push_back(std::to_string(odd) + " plays or reservations with an amount that is not an integer");
    }
    return problems;
}

template <class OnRow>
DbResult<void> each_row(Connection& conn, const char* sql, OnRow on_row) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (*stepped == Step::Done) return {};
        on_row(*stmt);
    }
}

DbResult<AuditReport> run_checks(Connection& conn) {
    AuditReport report;
    auto accounts = each_row(conn, account_query, [&](const Statement& row) {
        ++report.accounts;
        const auto problems = account_problems(row);
        if (problems.empty()) return;
        ++report.failed_accounts;
        std::string line = "account " + quoted(row.column_text(0)) + ": ";
        for (std::size_t i = 0; i < problems.size(); ++i) line += (i > 0 ? "; " : "") + problems[i];
        report.findings.push_back(std::move(line));
    });
    if (!accounts) return std::unexpected(std::move(accounts.error()));

    auto shared = each_row(conn, shared_query, [&](const Statement& row) {
        ++report.shared_sessions;
        report.findings.push_back("session " + quoted(row.column_text(0)) + ": both played and pending");
    });
    if (!shared) return std::unexpected(std::move(shared.error()));

    auto unknown = each_row(conn, unknown_query, [&](const Statement& row) {
        ++report.unknown_names;
        report.findings.push_back("no account " + quoted(row.column_text(0)) + ": " + std::to_string(count(row, 1)) +
                                  " plays, " + std::to_string(count(row, 2)) + " reservations");
    });
    if (!unknown) return std::unexpected(std::move(unknown.error()));

    auto plays = each_row(conn, count_plays_query, [&](const Statement& row) { report.plays = count(row, 0); });
    if (!plays) return std::unexpected(std::move(plays.error()));
    auto pending =
        each_row(conn, count_pending_query, [&](const Statement& row) { report.reservations = count(row, 0); });
    if (!pending) return std::unexpected(std::move(pending.error()));
    return report;
}

}  // namespace

std::string AuditReport::summary() const {
    return std::to_string(accounts) + " accounts checked, " + std::to_string(failed_accounts) + " failed; " +
           std::to_string(plays) + " plays, " + std::to_string(reservations) + " reservations; " +
           std::to_string(shared_sessions) + " session ids both played and pending; " +
           std::to_string(unknown_names) + " names without an account";
}

DbResult<AuditReport> audit_ledger(Connection& conn) {
    // A read transaction: every query sees the same snapshot. It writes
    // nothing, so it neither takes the process's write turn nor needs COMMIT
    // to succeed; ROLLBACK ends it either way.
    if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    auto report = run_checks(conn);
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return report;
}

}  // namespace quorsa::server::database
