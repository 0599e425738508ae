#pragma once
// The ledger audit: proof that no unit was created or destroyed. Within one
// read snapshot it checks, for every account,
//
//     balance = 1000 + sum over adjustments of amount
//                    - sum over plays of (bet_amount - winnings)
//                    - sum over pending_plays of bet_amount
//
// (the operators' credits and debits, admin.hpp; a ledger without the
// adjustments table has none)
// that no balance is negative and that every amount is an integer; then that
// no session id is both played and still pending, and that every play and
// reservation belongs to an account. All sums are exact: nothing is rounded
// and nothing can overflow.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

struct AuditReport {
    std::uint64_t accounts = 0;         // accounts checked
    std::uint64_t failed_accounts = 0;  // accounts with at least one finding
    std::uint64_t plays = 0;            // rows of `plays` read
    std::uint64_t reservations = 0;     // rows of `pending_plays` read
    std::uint64_t shared_sessions = 0;  // session ids in both tables
    std::uint64_t unknown_names = 0;    // user names of plays or reservations without an account
    // One line per failing account (by name), then per shared session id, then
    // per unknown user name, each group in ascending order.
    std::vector<std::string> findings;

    bool holds() const { return findings.empty(); }
    // "N accounts checked, M failed; P plays, R reservations; S session ids
    // both played and pending; U names without an account"
    std::string summary() const;
};

// One row of an audit query, its columns read by name: absent when the
// column holds no value of that type.
class AuditRow {
public:
    virtual ~AuditRow() = default;
    virtual std::optional<std::int64_t> integer(std::string_view name) const = 0;
    virtual std::optional<std::string> text(std::string_view name) const = 0;
};

// The audit's queries as one engine writes them, all read from one snapshot.
// Each gives the columns named where run_audit asks for them; sums of
// amounts come in two halves, SUM(x >> 32) and SUM(x & 0xffffffff), which
// the audit joins in 128 bits.
class AuditSource {
public:
    enum class Query {
        accounts,  // username, balance, balance_text, played_{bet,won}_{high,low}, played_odd,
                   // parked_bet_{high,low}, parked_odd, adjusted_{high,low}, adjusted_odd; by username
        shared,    // session_id of every session both played and pending, ascending
        unknown,   // username, plays, reservations of names without an account, ascending
        plays,     // n: the rows of plays
        pending,   // n: the rows of pending_plays
    };
    virtual ~AuditSource() = default;
    // Runs `query` and gives each row to `on_row`; fails before the first row
    // unless the query has a column of every name in `columns`.
    virtual DbResult<void> each_row(Query query, std::initializer_list<std::string_view> columns,
                                    const std::function<void(const AuditRow&)>& on_row) = 0;
};

// The checks and the arithmetic of the audit, for any engine.
DbResult<AuditReport> run_audit(AuditSource& source);

// Runs every check on `conn` inside one read transaction, so a server that is
// serving at the same time cannot show the audit half of a play. The error is
// the engine's when the tables cannot be read (no database, no schema); a
// schema newer than this program's is refused (DbError::Kind::NewerSchema).
DbResult<AuditReport> audit_ledger(Connection& conn);

}  // namespace quorsa::server::database
