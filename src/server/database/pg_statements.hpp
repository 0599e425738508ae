#pragma once
// The texts of the statements of the PostgreSQL ledger's money operations
// and account reads: the text of each step of the rules (rules.hpp), the
// one-statement bookings, and the statements of the ledger's own. Every value
// is a parameter ($1, $2, ...); the texts are fixed for the life of the
// process, so that each is prepared once per connection.
#include <string>
#include <string_view>

#include "server/database/rules.hpp"

namespace quorsa::server::database::pg {

// The statements that act on a reservation for the server that holds it:
// each takes this server's instance id as one more parameter, after those
// of rules.hpp (PgSteps adds it), and touches only a reservation this server
// holds. A reservation of another server, one that a sweep closed or is
// closing because this server's lease ran out, is none of this server's: the
// operation finds no reservation and fails whole. The sweep's own
// statements (delete_pending, insert_abandoned_play) name no holder.
bool names_holder(Sql sql);

// The text of each step of the rules, with the parameters of rules.hpp (and
// the holder after them when names_holder).
const char* sql_text(Sql sql);

// The bookings at once (booking_at_once): a fair play booked at once
// (apply_fair_play) and a fair reservation (reserve_fair_play), each the
// whole rule of rules.cpp in one statement, so in one round trip: the
// account's current seed's row is locked first, at the expected nonce (as
// use_nonce would; no row: stale_nonce), then the account's row is changed
// under the balance guard of book_user, and every write after that is made
// from its RETURNING: a refused guard writes nothing. The locks are taken in
// the rule's order, the seed's row before the account's. Parameters:
// (username, server_seed_hash, nonce, bet, winnings, session_id, game_type,
// details, client_seed, version), and the reservation's holder after them;
// the columns of the one row: the seed's rows found (0 or 1), the balance
// after (NULL when the guard refused or there is no account), the nonces
// taken.
extern const std::string fair_play_at_once;
extern const std::string fair_reservation_at_once;

// A reservation's operations at once, each the whole rule of rules.cpp in
// one statement, for the holder in the last parameter. Every guard is read
// from rows locked before any write, in the rule's order, and every write
// is made only from the RETURNING of the one before it: a refused guard
// writes nothing.
//
// settle_play: the account's row is locked first, then the reservation's
// (FOR UPDATE: the stake read is the one released); the winnings are paid,
// the play recorded and the reservation released only when there is no
// reservation, or it is the holder's and holds `bet`. The details recorded
// are a SplitDetails (play_details.hpp) at the balance after: the kept text
// at the kept balance, else the prefix, the balance's digits when placed
// (1) and the suffix. Parameters: (session_id, username, game_type, bet,
// winnings, prefix, suffix, placed, kept_at, kept, holder); the
// columns of the one row: the accounts found (0 or 1), the reservation's
// stake and whether the holder holds it (NULL: no reservation), the balance
// after (NULL: nothing booked).
extern const std::string settlement_at_once;
// extend_reservation: the owner's row is locked first, then the
// reservation's; the owner's balance is debited under the stake's guard,
// then the stake raised. Parameters: (amount, session_id, holder); the
// columns: the reservations found (0 or 1), the balance after (NULL:
// refused), the reservations raised.
extern const std::string raise_at_once;
// refund_reservation: the reservation's stake is lowered first, under its
// guard (it covers the amount, and the owner has an account), then the owner
// credited. Parameters: (amount, session_id, holder); the columns: the
// reservations lowered (0 or 1), the balance after.
extern const std::string refund_at_once;
// decide_reservation: its one guarded statement (set_pending_details) on its
// own. Parameters: (details, session_id, holder).
extern const std::string decision_at_once;

// The unique constraint PostgreSQL names for users.account_id.
inline constexpr std::string_view account_id_constraint = "users_account_id_key";

inline constexpr const char* insert_user =
    "INSERT INTO users (username, hashed_password, account_id, balance) VALUES ($1, $2, $3, $4)";
inline constexpr const char* select_hashed_password = "SELECT hashed_password FROM users WHERE username = $1";
inline constexpr const char* update_hashed_password = "UPDATE users SET hashed_password = $1 WHERE username = $2";
inline constexpr const char* select_account_id = "SELECT account_id FROM users WHERE username = $1";
inline constexpr const char* select_play_count = "SELECT COUNT(*) FROM plays WHERE username = $1";
// created_at is read in UTC (every session is set to it) and cut to whole
// seconds, as SQLite's CURRENT_TIMESTAMP writes it; ties of created_at are
// broken by session id. The page ($2 plays after the $3 most recent) ends
// after the play whose details pass $4 bytes with those before it: their
// sizes are summed by the server, and the rest are never sent.
inline constexpr const char* select_recent_plays =
    "SELECT session_id, game_type, bet_amount, winnings, balance_after, details, created_at, nonce, "
    "server_seed_hash FROM ("
    "SELECT *, SUM(octet_length(details)) OVER (ORDER BY created_at DESC, session_id DESC "
    "ROWS UNBOUNDED PRECEDING) - octet_length(details) AS bytes_before FROM ("
    "SELECT p.session_id, p.game_type, p.bet_amount, p.winnings, p.balance_after, p.details, p.created_at, "
    "f.nonce, f.server_seed_hash FROM ("
    // The page's session ids from the index on (username, created_at,
    // session_id) alone: the rows the offset skips are never read.
    "SELECT session_id FROM plays WHERE username = $1 ORDER BY created_at DESC, session_id DESC "
    "LIMIT $2 OFFSET $3) AS ids JOIN plays AS p ON p.session_id = ids.session_id "
    "LEFT JOIN fairness_plays AS f ON f.session_id = p.session_id) AS page) AS sized "
    "WHERE bytes_before <= $4 ORDER BY created_at DESC, session_id DESC";
// As SQLite's (accounts.cpp): the current seed first, then the revealed ones
// in the order they were made; never the committed next seed.
inline constexpr const char* select_recent_seeds =
    "SELECT server_seed_hash, CASE WHEN revealed = 1 THEN server_seed END, client_seed, nonce, created_at "
    "FROM fairness_seeds WHERE username = $1 AND revealed IN (0, 1) "
    "ORDER BY revealed, created_at DESC, server_seed_hash DESC LIMIT $2";
// The reservations that recovery may close: those of servers whose lease has
// run out (or that have no owner), never those of a live server. They are
// locked: two servers that sweep at once close each one once. A row locked
// by another transaction (another sweep, or a settlement under way) is
// skipped rather than waited for: a later sweep takes it if it is still
// there.
inline constexpr const char* select_all_pending =
    "SELECT session_id, username, game_type, bet_amount, details FROM pending_plays AS p "
    "WHERE p.owner IS NULL OR NOT EXISTS (SELECT 1 FROM server_leases AS s "
    "WHERE s.instance_id = p.owner AND s.lease_until > now()) FOR UPDATE SKIP LOCKED";

}  // namespace quorsa::server::database::pg
