#pragma once
// The play ledger in SQLite: the operations that move money or park it, each
// in a single deferred transaction of its own on the connection given, that
// either commits all of its statements or none; a balance only ever changes
// together with the row that explains it. The statements each one runs are
// the rules of rules.hpp. (The server runs the same rules through the batches
// of its writer, writer.hpp, with SqliteSteps below.)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/rules.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

// The statements of the rules on one SQLite connection, run inside whatever
// transaction or savepoint the caller opened there.
class SqliteSteps final : public Steps {
public:
    explicit SqliteSteps(Connection& conn) : conn_(conn) {}

    DbResult<std::int64_t> execute(Sql sql, std::span<const Param> params) override;
    // SQLite turns an overflowing "balance + ?1" into a REAL: such a value
    // fails the read, and the operation around it is rolled back.
    DbResult<std::optional<std::int64_t>> read_integer(Sql sql, std::string_view key, const char* what) override;
    DbResult<std::vector<PendingRow>> read_pending() override;
    DbResult<std::optional<TextRow>> read_row(Sql sql, std::span<const Param> params, std::size_t columns) override;

private:
    Connection& conn_;
};

// Runs `rule` (a function of Steps&, such as a body of rules::) with the
// statements of `conn`.
template <class Rule>
auto with_steps(Connection& conn, Rule&& rule) {
    SqliteSteps steps(conn);
    return rule(steps);
}

// The same inside one transaction of its own on `conn` (transaction(), sqlite.hpp).
template <class Rule>
auto in_transaction(Connection& conn, Rule&& rule) {
    return transaction(conn, [&] { return with_steps(conn, rule); });
}

// One-shot play: takes the stake (guarded), pays `winnings`, records the play.
// Returns the balance after the play.
DbResult<std::int64_t> apply_play(Connection& conn, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details);

// Start of a multi-step game: takes the stake (guarded) and parks it in
// `pending_plays`. Returns the balance after the stake was taken.
DbResult<std::int64_t> reserve_play(Connection& conn, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details);

// Raises the parked stake of `session_id` by `amount`, taken (guarded) from its
// owner. Fails with insufficient_funds, changing nothing, when the owner's
// balance is below `amount` or there is no such reservation.
DbResult<std::int64_t> extend_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// Gives back a raise of `amount` to the owner. Fails with not_found,
// changing nothing, unless the parked stake is at least `amount`.
DbResult<std::int64_t> refund_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// Keeps the decided outcome of a game with its reservation before the game is
// settled: `winnings` and the `details` its play will be recorded with. Should
// the settlement then fail, start-up recovery pays the decided winnings instead
// of abandoning the stake. Changes no balance; fails with not_found when
// there is no reservation for `session_id`.
DbResult<void> decide_reservation(Connection& conn, std::string_view session_id, std::int64_t winnings,
                                  std::string_view details);

// End of a multi-step game: pays `winnings`, records the play (at most once per
// session id) and releases the reservation. Returns the balance after the payout.
// Details that state the play's money (a JSON object with a top-level
// "payout", "winnings" or "balance") are recorded with the row's values
// there: the winnings paid, the balance after (a void gives the stake back
// to a record the game wrote before).
// A reservation that holds another stake than `bet` (a raise that was not given
// back) is not released: the operation fails and changes nothing.
DbResult<std::int64_t> settle_play(Connection& conn, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details);

// Start-up recovery: closes every reservation and empties `pending_plays`. A
// reservation with a decided outcome (decide_reservation) is settled with its
// decided winnings and details; every other one is recorded as a lost play with
// its details marked abandoned, and no balance changes for it. Either way the
// details are made to agree with the row, as settle_play's. Returns the
// number of reservations closed.
DbResult<std::uint64_t> abandon_pending(Connection& conn);

}  // namespace quorsa::server::database
