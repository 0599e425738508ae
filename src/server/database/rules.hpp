#pragma once
// The money rules of the ledger, written once for every engine that keeps it:
// which statements each money operation runs, in which order, and which of
// them are guarded. An engine supplies the text of each statement and runs
// it (Steps), and runs each operation as one all-or-nothing transaction of
// its own (engine.hpp); Ledger (ledger.hpp) runs each rule so. (PostgreSQL
// books a fair play or reservation, and a reservation's raise, refund,
// decision and settlement, in one statement of its own instead, to the same
// contract: pg_statements.hpp; the ledger tests run both engines through the
// same cases.) The details texts the rules write are those of
// play_details.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/database/error.hpp"

namespace quorsa::server::database {

// The statements the money operations are made of. Each engine has one text
// for each, with the parameters in the order given here (an engine may bind
// more of its own after them: PostgreSQL binds the server that holds the
// reservation to those that act on one, pg_statements.hpp).
enum class Sql {
    select_balance,          // (username) -> balance
    book_user,               // (bet, winnings, username) -> balance after: the bet taken and the winnings paid in
                             //   one change, guarded by balance >= bet
    credit_user,             // (amount, username)
    insert_play,             // (session_id, username, game_type, bet, winnings, balance_after, details)
    insert_pending,          // (session_id, username, game_type, bet, details)
    debit_owner,             // (amount, session_id): the owner of the reservation, guarded
    raise_pending,           // (amount, session_id)
    select_pending_amount,   // (session_id) -> bet_amount
    select_owner_balance,    // (session_id) -> balance of the reservation's owner
    credit_owner,            // (amount, session_id)
    lower_pending,           // (amount, session_id), guarded by bet_amount >= amount
    set_pending_details,     // (details, session_id)
    count_plays_of_session,  // (session_id) -> count
    delete_pending,          // (session_id)
    insert_abandoned_play,   // (session_id, username, game_type, bet, balance_after, details); no error when played
    // Fairness: the account's current seed, its committed next seed and the
    // inputs of each play. A seed row's `revealed` is 0 for the current seed,
    // 2 for the committed next one (its hash shown, its seed never) and 1 once
    // revealed.
    select_fairness,        // (username) -> server_seed, server_seed_hash, client_seed, nonce of the current seed
    select_fairness_state,  // (username) -> the columns of select_fairness, then the server_seed_hash of the
                            //   committed next seed (NULL when none); one snapshot
    lock_fairness,          // (username): a write that changes nothing to the current seed's row, guarded, to
                            //   hold it until the end of the transaction
    insert_fairness,        // (username, server_seed, server_seed_hash, client_seed); no error when one is current
    insert_next_fairness,   // (username, server_seed, server_seed_hash) as the committed next seed; no error when
                            //   one is committed
    promote_fairness,       // (username, client_seed): the committed next seed becomes current at nonce 0 with
                            //   the client seed
    use_nonce,              // (username, server_seed_hash, nonce): nonce + 1, guarded by the current seed at `nonce`
    insert_fair_play,       // (session_id, username, game_type, server_seed_hash, client_seed, nonce, version) of
                            //   a play booked at once, after its row in plays
    insert_fair_pending,    // the same of a reservation, with it
    count_pending_of_user,  // (username) -> count of reservations
    reveal_fairness,        // (server_seed_hash): no longer current, its server seed shown from now on
    select_fair_play,       // (session_id, username) -> game_type, server_seed_hash, client_seed, nonce, version,
                            //   server_seed when revealed (else NULL)
    select_session_record,  // (session_id) -> balance_after of its play (NULL when none), count of its
                            //   reservations; one snapshot
    // An operator's adjustment of a balance (the admin tool).
    credit_within,      // (amount, username) -> balance after: guarded by a balance that stays within 64 bits
    insert_adjustment,  // (session_id, username, amount, reason, operator)
};

using Param = std::variant<std::int64_t, std::string_view>;

// The columns of one row as text; NULL as absent.
using TextRow = std::vector<std::optional<std::string>>;

// An account's current fairness seed: the secret server seed, its
// commitment, the client seed and the nonce of the next play.
struct FairnessSeed {
    std::string server_seed;
    std::string server_seed_hash;
    std::string client_seed;
    std::int64_t nonce = 0;

    bool operator==(const FairnessSeed&) const = default;
};

// An account's seeds as FAIRNESS shows them: the current seed and the
// commitment to the next one.
struct FairnessState {
    FairnessSeed current;
    std::string next_server_seed_hash;

    bool operator==(const FairnessState&) const = default;
};

// New seeds for an account: the current one and the committed next one (its
// client seed is not used: it takes the player's when it becomes current).
struct FreshSeeds {
    FairnessSeed current;
    FairnessSeed next;
};

// What a seed change did: the seed revealed, as it stood (its nonce: the
// number of plays made with it), and the account's seeds after it.
struct Rotation {
    FairnessSeed revealed;
    FairnessState now;
};

// What a play's outcome was computed with: the account's current seed (by
// its commitment) at `nonce`.
struct FairnessUse {
    std::string_view server_seed_hash;
    std::string_view client_seed;
    std::int64_t nonce = 0;
    std::int64_t version = 0;
    // The seeds to store as the account's first, with the play, when the
    // account had none when the play was computed (its current seed at
    // nonce 0 and the committed next one).
    const FreshSeeds* first = nullptr;
};

// A play's fairness inputs as recorded, with the server seed once revealed.
struct FairnessRecord {
    std::string game_type;
    std::string server_seed_hash;
    std::string client_seed;
    std::int64_t nonce = 0;
    std::int64_t version = 0;
    std::optional<std::string> server_seed;

    bool operator==(const FairnessRecord&) const = default;
};

// What the ledger holds of one session id: its play's balance after, when it
// was booked, and whether a reservation of it is open. An operation whose
// outcome was unknown committed when: a play booked at once, its play is
// there; a reservation, it is open; a settlement, the play is there and the
// reservation gone.
struct SessionRecord {
    std::optional<std::int64_t> play_balance;
    bool reserved = false;
    // The stake the reservation holds, while there is one: whether a raise or
    // a refund of it was committed.
    std::optional<std::int64_t> reserved_bet;
};

// One reservation as start-up recovery reads it.
struct PendingRow {
    std::string session_id;
    std::string username;
    std::string game_type;
    std::int64_t bet_amount = 0;
    std::string details;
};

// Why an operator's adjustment of a balance was refused.
enum class AdjustmentRefusal { unknown_user, insufficient_balance, balance_limit };
// The balance after an adjustment, or its refusal.
using Adjusted = std::expected<std::int64_t, AdjustmentRefusal>;

// The statements of one engine, run inside the transaction the engine opened
// around the operation.
class Steps {
public:
    virtual ~Steps() = default;
    // Runs a statement that returns no rows; the count of rows it changed.
    virtual DbResult<std::int64_t> execute(Sql sql, std::span<const Param> params) = 0;
    // Column 0 of the first row of a one-key lookup as a 64-bit integer;
    // absent when there is no row. A value that is not a 64-bit integer is a
    // mismatch error naming `what`, so that it is never committed.
    virtual DbResult<std::optional<std::int64_t>> read_integer(Sql sql, std::string_view key, const char* what) = 0;
    // The reservations that recovery is to close.
    virtual DbResult<std::vector<PendingRow>> read_pending() = 0;
    // The first `columns` columns of the first row of a lookup with
    // `params`, integers written in decimal; absent when there is no row.
    virtual DbResult<std::optional<TextRow>> read_row(Sql sql, std::span<const Param> params, std::size_t columns) = 0;
};

// The bodies of the money operations of ledger.hpp, each to run inside one
// transaction of the engine; the same contracts.
namespace rules {

DbResult<std::int64_t> apply_play(Steps& steps, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details);
DbResult<std::int64_t> reserve_play(Steps& steps, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details);
DbResult<std::int64_t> extend_reservation(Steps& steps, std::string_view session_id, std::int64_t amount);
DbResult<std::int64_t> refund_reservation(Steps& steps, std::string_view session_id, std::int64_t amount);
// `decision` is the text decided_details (play_details.hpp) made.
DbResult<void> decide_reservation(Steps& steps, std::string_view session_id, std::string_view decision);
DbResult<std::int64_t> settle_play(Steps& steps, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details);
DbResult<std::uint64_t> abandon_pending(Steps& steps);
// The error of a settlement of `bet` refused because the reservation holds
// `parked`.
DbError stake_differs(std::int64_t parked, std::int64_t bet);

// ---- Fairness ----

// The account's current seed; absent while it has none.
DbResult<std::optional<FairnessSeed>> current_fairness(Steps& steps, std::string_view username);
// The account's current seed and next commitment; absent unless it has both
// (an account from before next seeds were committed may lack the next).
DbResult<std::optional<FairnessState>> fairness_state(Steps& steps, std::string_view username);
// The account's seeds, each of `fresh` stored first where the account lacks
// that one (a seed stored meanwhile by another connection stays).
DbResult<FairnessState> fairness_seed(Steps& steps, std::string_view username, const FreshSeeds& fresh);
// apply_play and reserve_play of a play whose outcome was computed with
// `use`: the account's nonce is raised by one and the play's inputs are
// recorded with the play (use.first, when set, stored first as the account's
// seeds where it lacks them). Fails with stale_nonce, changing nothing, unless
// `use` names the account's current seed at its current nonce.
DbResult<std::int64_t> apply_fair_play(Steps& steps, const FairnessUse& use, std::string_view session_id,
                                       std::string_view username, std::string_view game_type, std::int64_t bet,
                                       std::int64_t winnings, std::string_view details);
DbResult<std::int64_t> reserve_fair_play(Steps& steps, const FairnessUse& use, std::string_view session_id,
                                         std::string_view username, std::string_view game_type, std::int64_t bet,
                                         std::string_view details);
// Reveals the account's current seed, makes the committed next seed current
// with `client_seed` at nonce 0 and commits `next` (its server seed) as the
// next one. Fails with open_games, changing nothing, while the account has a
// reservation, and with not_found when it has no current seed or no
// committed next one (another change of seed may have just taken them: the
// caller may try again). The current seed's row is locked first, so that no
// play of the account books a reservation between the check and the reveal,
// and no other change of seed runs alongside.
DbResult<Rotation> rotate_fairness(Steps& steps, std::string_view username, std::string_view client_seed,
                                   const FairnessSeed& next);
// The fairness record of `username`'s play `session_id`; absent when there is
// none (no such play, or another player's).
DbResult<std::optional<FairnessRecord>> fair_play(Steps& steps, std::string_view username, std::string_view session_id);

// What the ledger holds of `session_id`, read in one statement.
DbResult<SessionRecord> session_record(Steps& steps, std::string_view session_id);

// ---- Operators' adjustments ----

// An operator's credit (`amount` > 0) or debit (`amount` < 0) of `username`,
// booked together with its row of `adjustments`. The change is one guarded
// statement that writes first: a debit is guarded like a stake (the balance
// covers it), a credit by the balance staying within 64 bits. The balance
// after it; or, with nothing booked, why it was refused.
DbResult<Adjusted> adjust_balance(Steps& steps, std::string_view session_id, std::string_view username,
                                  std::int64_t amount, std::string_view reason, std::string_view operator_name);

}  // namespace rules

}  // namespace quorsa::server::database
