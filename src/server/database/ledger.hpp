#pragma once
// The play ledger: the six operations that move money. Each one is a single
// deferred transaction that changes a balance together with the row that
// explains it, and either commits all of its statements or none.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

// One-shot play: takes the stake (guarded), pays `winnings`, records the play.
// Returns the balance after the play.
DbResult<std::int64_t> apply_play(Connection& conn, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details);

// Start of a multi-step game: takes the stake (guarded) and parks it in
// `pending_plays`. Returns the balance after the stake was taken.
DbResult<std::int64_t> reserve_play(Connection& conn, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details);

// Raises the parked stake of `session_id` by `amount`, taken (guarded) from its owner.
DbResult<std::int64_t> extend_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// Gives back a raise of `amount`; the parked stake never drops below 0.
DbResult<std::int64_t> refund_reservation(Connection& conn, std::string_view session_id, std::int64_t amount);

// End of a multi-step game: pays `winnings`, records the play (at most once per
// session id) and releases the reservation. Returns the balance after the payout.
DbResult<std::int64_t> settle_play(Connection& conn, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details);

// Start-up recovery: records every reservation as a lost play with its details
// marked abandoned, and empties `pending_plays`. Balances are not changed.
// Returns the number of reservations closed.
DbResult<std::uint64_t> abandon_pending(Connection& conn);

// The details text of an abandoned play: `details` parsed as JSON (an empty
// object when it is not JSON); an object gets "result" and "phase" set to
// "abandoned" and "reason" to "server_restart"; written compactly with object
// members sorted by name at every level.
std::string abandoned_details(std::string_view details);

}  // namespace quorsa::server::database
