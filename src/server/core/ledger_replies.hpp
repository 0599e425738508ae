#pragma once
// The reply lines of the ledger's failures, each written once. What the
// player asked for decides the line, not what failed underneath: a stake that
// could not be taken (a reservation, a double's raise) is "Insufficient
// balance" whatever the cause, a booking or settlement that failed is "Failed
// to update balance". A conflict with another transaction, an engine that
// could not be reached and any other engine failure are answered alike. The
// cause, when it is not the player's balance, goes to standard error with the
// player's name.
#include <string_view>

#include "server/database/error.hpp"

namespace quorsa::server::core::ledger_replies {

inline constexpr std::string_view stake_refused = "ERROR Insufficient balance";
inline constexpr std::string_view not_booked = "ERROR Failed to update balance";
inline constexpr std::string_view balance_unreadable = "ERROR Could not retrieve balance";
inline constexpr std::string_view history_unreadable = "ERROR Could not retrieve history";
inline constexpr std::string_view fairness_unreadable = "ERROR Could not read the fairness state";
inline constexpr std::string_view open_games = "ERROR Finish open games first";

// A change of seed that failed with `kind`.
constexpr std::string_view seed_change_failed(database::DbError::Kind kind) {
    return kind == database::DbError::Kind::OpenGames ? open_games : fairness_unreadable;
}

}  // namespace quorsa::server::core::ledger_replies
