/*
 * Holds the PostgreSQL text of the ledger's statements, in two forms. The strings built at
 * start-up pack most operations into one statement each: every WITH step takes its rows from the
 * step before, so a guard that finds no row leaves the later writes nothing to act on, and the
 * closing SELECT shows how far it came. sql_text gives the same kind of work as single steps,
 * which need a transaction around them where several must hold together.
 */
#include "server/database/pg_statements.hpp"

namespace quorsa::server::database::pg {

namespace {

// A booking at once (pg_statements.hpp) whose `kept` keeps the play or the
// reservation from the row that `booked` returns.
std::string booking_at_once(const std::string& kept) {
    // The seed row is locked first, so two plays on one nonce queue up and the second finds it
    // used. All steps share one snapshot and don't see each other's writes: the new balance must
    // come from RETURNING, not from users. PostgreSQL runs `inputs` and `kept` though the last
    // SELECT never reads them. With balance 100, stake 30 and winnings 50 the row is 1, 120, 1;
    // with stake 130 it is 1, NULL, 0 and nothing is written; with a stale nonce it is 0, NULL, 0.
    return "WITH seed AS (SELECT username FROM fairness_seeds WHERE server_seed_hash = $2 AND username = $1 "
           "AND nonce = $3::BIGINT AND revealed = 0 FOR UPDATE), "
           "booked AS (UPDATE users SET balance = balance - $4::BIGINT + $5::BIGINT FROM seed "
           "WHERE users.username = seed.username AND users.balance >= $4::BIGINT RETURNING users.balance), "
           "used AS (UPDATE fairness_seeds SET nonce = nonce + 1 FROM booked "
           "WHERE server_seed_hash = $2 AND username = $1 AND nonce = $3::BIGINT AND revealed = 0 RETURNING 1), "
           "inputs AS (INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, "
           "nonce, version) SELECT $6::TEXT, $1, $7::TEXT, $2, $9::TEXT, $3::BIGINT, $10::BIGINT FROM booked), "
           "kept AS (" + kept + ") "
           "SELECT (SELECT COUNT(*) FROM seed), (SELECT balance FROM booked), (SELECT COUNT(*) FROM used)";
}

}  // namespace

const std::string fair_play_at_once = booking_at_once(
    "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
    "SELECT $6::TEXT, $1, $7::TEXT, $4::BIGINT, $5::BIGINT, balance, $8::TEXT FROM booked");
// Takes one parameter more than fair_play_at_once, the owner in $11. The balance after the debit
// is not stored here, since only a settlement writes the row in plays.
const std::string fair_reservation_at_once = booking_at_once(
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) "
    "SELECT $6::TEXT, $1, $7::TEXT, $4::BIGINT, $8::TEXT, $11::TEXT FROM booked");

// Locks the account, then the reservation. `cleared` stops everything when the reservation is
// another server's or its stake is not $4; a reservation that does not exist stops nothing, and
// the primary key of plays then fails a second settlement of one session. The details may quote
// the balance, known only after the credit: with balance 80 and $5 = 50 it is 130, so $10 is
// stored if $9 is 130, else $6 alone if $8 is 0, else $6, "130" and $7 joined. A NULL balance in
// the result means nothing was booked.
const std::string settlement_at_once =
    "WITH account AS (SELECT username FROM users WHERE username = $2 FOR UPDATE), "
    "parked AS (SELECT p.bet_amount, p.owner IS NOT DISTINCT FROM $11::TEXT AS held FROM pending_plays AS p, account "
    "WHERE p.session_id = $1 FOR UPDATE OF p), "
    "cleared AS (SELECT username FROM account "
    "WHERE NOT EXISTS (SELECT 1 FROM parked WHERE NOT held OR bet_amount <> $4::BIGINT)), "
    "credited AS (UPDATE users SET balance = balance + $5::BIGINT FROM cleared "
    "WHERE users.username = cleared.username RETURNING users.balance), "
    "played AS (INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
    "SELECT $1, $2, $3::TEXT, $4::BIGINT, $5::BIGINT, balance, CASE WHEN balance = $9::BIGINT THEN $10::TEXT "
    "WHEN $8::BIGINT = 0 THEN $6::TEXT ELSE $6::TEXT || balance::TEXT || $7::TEXT END FROM credited), "
    "released AS (DELETE FROM pending_plays USING credited WHERE session_id = $1) "
    "SELECT (SELECT COUNT(*) FROM account), (SELECT bet_amount FROM parked), (SELECT held FROM parked), "
    "(SELECT balance FROM credited)";
// Locks the account before the reservation, the order settlement_at_once uses too. The first count
// tells the two refusals apart: 0 means $3 holds no such reservation, while 1 with a NULL balance
// means the account can't pay. Raising a stake of 20 by 10 on a balance of 25 leaves 30 and 15.
const std::string raise_at_once =
    "WITH account AS (SELECT username FROM users WHERE username = "
    "(SELECT username FROM pending_plays WHERE session_id = $2 AND owner = $3) FOR UPDATE), "
    "parked AS (SELECT p.session_id FROM pending_plays AS p, account "
    "WHERE p.session_id = $2 AND p.owner = $3 AND p.username = account.username FOR UPDATE OF p), "
    "debited AS (UPDATE users SET balance = balance - $1::BIGINT FROM account, parked "
    "WHERE users.username = account.username AND users.balance >= $1::BIGINT RETURNING users.balance), "
    "raised AS (UPDATE pending_plays SET bet_amount = bet_amount + $1::BIGINT FROM debited "
    "WHERE session_id = $2 RETURNING 1) "
    "SELECT (SELECT COUNT(*) FROM parked), (SELECT balance FROM debited), (SELECT COUNT(*) FROM raised)";
// The EXISTS matters: without it, a reservation whose account is gone would be lowered with nobody
// credited. Refunding 5 of a stake of 20 leaves 15 reserved; asking for 25 changes nothing and
// returns 0 and NULL.
const std::string refund_at_once =
    "WITH lowered AS (UPDATE pending_plays SET bet_amount = bet_amount - $1::BIGINT "
    "WHERE session_id = $2 AND bet_amount >= $1::BIGINT AND owner = $3 "
    "AND EXISTS (SELECT 1 FROM users WHERE users.username = pending_plays.username) RETURNING username), "
    "credited AS (UPDATE users SET balance = balance + $1::BIGINT FROM lowered "
    "WHERE users.username = lowered.username RETURNING users.balance) "
    "SELECT (SELECT COUNT(*) FROM lowered), (SELECT balance FROM credited)";
const std::string decision_at_once = sql_text(Sql::set_pending_details);

// True for the statements that take the owner, which is the last parameter in each of them. A new
// statement with an owner must be listed here, as the default is false.
bool names_holder(Sql sql) {
    switch (sql) {
        case Sql::insert_pending:
        case Sql::debit_owner:
        case Sql::raise_pending:
        case Sql::select_pending_amount:
        case Sql::select_owner_balance:
        case Sql::credit_owner:
        case Sql::lower_pending:
        case Sql::set_pending_details:
            return true;
        default:
            return false;
    }
}

const char* sql_text(Sql sql) {
    switch (sql) {
        case Sql::select_balance:
            return "SELECT balance FROM users WHERE username = $1";
        case Sql::book_user:
            // The stake must be covered before the winnings count: a balance of 100 refuses a
            // stake of 130 whatever $2 is.
            return "UPDATE users SET balance = balance - $1 + $2 WHERE username = $3 AND balance >= $1 "
                   "RETURNING balance";
        case Sql::credit_user:
            return "UPDATE users SET balance = balance + $1 WHERE username = $2";
        case Sql::insert_play:
            return "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7)";
        case Sql::insert_pending:
            return "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) "
                   "VALUES ($1, $2, $3, $4, $5, $6)";
        case Sql::debit_owner:
            // When $3 does not hold the reservation the subquery is NULL, which equals no
            // username, so no row changes.
            return "UPDATE users SET balance = balance - $1 WHERE balance >= $1 AND username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $2 AND owner = $3)";
        case Sql::raise_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount + $1 WHERE session_id = $2 AND owner = $3";
        // Locked until the end of the transaction: the stake read is the one
        // released. The second column tells whether this server holds it
        // (PgSteps::read_integer fails the operation when it does not).
        case Sql::select_pending_amount:
            return "SELECT bet_amount, owner IS NOT DISTINCT FROM $2 FROM pending_plays WHERE session_id = $1 "
                   "FOR UPDATE";
        case Sql::select_owner_balance:
            return "SELECT balance FROM users WHERE username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $1 AND owner = $2)";
        case Sql::credit_owner:
            return "UPDATE users SET balance = balance + $1 WHERE username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $2 AND owner = $3)";
        case Sql::lower_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount - $1 WHERE session_id = $2 AND bet_amount >= $1 "
                   "AND owner = $3";
        case Sql::set_pending_details:
            return "UPDATE pending_plays SET details = $1 WHERE session_id = $2 AND owner = $3";
        case Sql::count_plays_of_session:
            return "SELECT COUNT(*) FROM plays WHERE session_id = $1";
        case Sql::select_session_record:
            // Gives one row in any case, NULL where a record is missing. Both tables are read in
            // one snapshot, so a settlement moving the session from one to the other is seen
            // wholly before or wholly after.
            return "SELECT (SELECT balance_after FROM plays WHERE session_id = $1), "
                   "(SELECT bet_amount FROM pending_plays WHERE session_id = $1)";
        case Sql::delete_pending:
            return "DELETE FROM pending_plays WHERE session_id = $1";
        case Sql::insert_abandoned_play:
            // A session that already has its play keeps it, so repeating this adds nothing and
            // raises no error.
            return "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                   "VALUES ($1, $2, $3, $4, 0, $5, $6) ON CONFLICT (session_id) DO NOTHING";
        case Sql::select_fairness:
            return "SELECT server_seed, server_seed_hash, client_seed, nonce FROM fairness_seeds "
                   "WHERE username = $1 AND revealed = 0";
        case Sql::select_fairness_state:
            return "SELECT c.server_seed, c.server_seed_hash, c.client_seed, c.nonce, n.server_seed_hash "
                   "FROM fairness_seeds AS c LEFT JOIN fairness_seeds AS n ON n.username = c.username "
                   "AND n.revealed = 2 WHERE c.username = $1 AND c.revealed = 0";
        // The row's lock, held until the end of the transaction: a play of
        // the account waits at its use_nonce, then finds the seed revealed;
        // another change of seed waits too, then finds no current seed to
        // lock (the seed it would promote was not current when its statement
        // began) and is tried again.
        case Sql::lock_fairness:
            return "UPDATE fairness_seeds SET nonce = nonce WHERE username = $1 AND revealed = 0";
        case Sql::insert_fairness:
            // Without a named target, ON CONFLICT also covers the index fairness_current: an
            // account that has a current seed gets no second one, and the transaction goes on.
            return "INSERT INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed) "
                   "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING";
        case Sql::insert_next_fairness:
            return "INSERT INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed, revealed) "
                   "VALUES ($1, $2, $3, '', 2) ON CONFLICT DO NOTHING";
        case Sql::promote_fairness:
            // The current seed must be revealed first (reveal_fairness), or two rows with revealed
            // = 0 would break the unique index fairness_current.
            return "UPDATE fairness_seeds SET revealed = 0, client_seed = $2, nonce = 0 "
                   "WHERE username = $1 AND revealed = 2";
        case Sql::use_nonce:
            // Of two plays that both read nonce 7, the first makes it 8 and the second then
            // matches no row.
            return "UPDATE fairness_seeds SET nonce = nonce + 1 "
                   "WHERE server_seed_hash = $2 AND username = $1 AND nonce = $3 AND revealed = 0";
        case Sql::insert_fair_play:
        case Sql::insert_fair_pending:
            return "INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, nonce, "
                   "version) VALUES ($1, $2, $3, $4, $5, $6, $7)";
        case Sql::count_pending_of_user:
            return "SELECT COUNT(*) FROM pending_plays WHERE username = $1";
        case Sql::reveal_fairness:
            return "UPDATE fairness_seeds SET revealed = 1 WHERE server_seed_hash = $1 AND revealed = 0";
        case Sql::select_fair_play:
            // The server seed stays NULL until it is revealed; shown sooner, it would let a player
            // work out plays still to come.
            return "SELECT f.game_type, f.server_seed_hash, f.client_seed, f.nonce, f.version, "
                   "CASE WHEN s.revealed = 1 THEN s.server_seed END "
                   "FROM fairness_plays AS f LEFT JOIN fairness_seeds AS s ON s.server_seed_hash = f.server_seed_hash "
                   "WHERE f.session_id = $1 AND f.username = $2";
        case Sql::credit_within:
            // Compares by subtraction because balance + $1 could itself overflow BIGINT and fail
            // the statement. For $1 = 10 the highest balance accepted is 9223372036854775797;
            // above it no row returns.
            return "UPDATE users SET balance = balance + $1 WHERE username = $2 "
                   "AND balance <= 9223372036854775807 - $1 RETURNING balance";
        case Sql::insert_adjustment:
            return "INSERT INTO adjustments (session_id, username, amount, reason, operator) "
                   "VALUES ($1, $2, $3, $4, $5)";
    }
    // Reached only by a value that no case names. The switch has no default, so compilers that
    // check enums can warn of a forgotten statement.
    return "";
}

}  // namespace quorsa::server::database::pg
