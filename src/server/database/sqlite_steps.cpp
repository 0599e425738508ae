/*
 * Supplies the SQLite texts for the statements of the money rules and runs them on the connection
 * the object was built with. Except in read_pending(), which has a fixed query, a call goes
 * through bound() to prepare the text and bind its parameters; execute() then runs it for its
 * count of changed rows, while the single-row reads stop at the first row. Many texts carry their
 * rule in the WHERE clause, so a refusal is not an error: it shows as a count of zero or as no
 * row, and the caller has to look.
 */
#include "server/database/sqlite_steps.hpp"

#include "server/database/accounts.hpp"

#include <optional>
#include <vector>

namespace quorsa::server::database {

namespace {

// VERIFY's look-up: the play's inputs, with the server seed once revealed. A
// play booked at once has them by its row in plays (checked against the
// session id, so that rows renumbered by a VACUUM can never show another
// play's inputs); a reserved play, and every play booked before inputs were
// kept by row, by session id.
constexpr const char* select_fair_play =
    "SELECT p.game_type, f.server_seed_hash, s.client_seed, f.nonce, f.version, "
    "CASE WHEN s.revealed = 1 THEN s.server_seed END "
    "FROM plays AS p JOIN fairness_play_rows AS f ON f.play_row = p.rowid AND f.session_id = p.session_id "
    "LEFT JOIN fairness_seeds AS s ON s.server_seed_hash = f.server_seed_hash "
    "WHERE p.session_id = ?1 AND p.username = ?2 "
    "UNION ALL "
    "SELECT f.game_type, f.server_seed_hash, f.client_seed, f.nonce, f.version, "
    "CASE WHEN s.revealed = 1 THEN s.server_seed END "
    "FROM fairness_plays AS f LEFT JOIN fairness_seeds AS s ON s.server_seed_hash = f.server_seed_hash "
    "WHERE f.session_id = ?1 AND f.username = ?2";

const char* sql_text(Sql sql) {
    switch (sql) {
        case Sql::select_balance:
            return select_balance;
        // The guard and the update are one statement, so no other write can come between them.
        // Both use the balance from before the update, winnings not counted: with 100, a bet of 30
        // and winnings of 50 give 120, while a bet of 130 matches no row, whatever it would win.
        case Sql::book_user:
            return "UPDATE users SET balance = balance - ?1 + ?2 WHERE username = ?3 AND balance >= ?1 "
                   "RETURNING balance";
        case Sql::credit_user:
            return "UPDATE users SET balance = balance + ?1 WHERE username = ?2";
        case Sql::insert_play:
            return "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
        case Sql::insert_pending:
            return "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)";
        // The owner is found through the pending row, so a count of zero may mean a missing row as
        // well as a balance below ?1.
        case Sql::debit_owner:
            return "UPDATE users SET balance = balance - ?1 WHERE balance >= ?1 AND username = "
                   "(SELECT username FROM pending_plays WHERE session_id = ?2)";
        case Sql::raise_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount + ?1 WHERE session_id = ?2";
        case Sql::select_pending_amount:
            return "SELECT bet_amount FROM pending_plays WHERE session_id = ?1";
        case Sql::select_owner_balance:
            return "SELECT balance FROM users WHERE username = (SELECT username FROM pending_plays WHERE session_id = "
                   "?1)";
        // Reaches the owner through the pending row, so it has to run before delete_pending;
        // afterwards it would match no user and credit nothing.
        case Sql::credit_owner:
            return "UPDATE users SET balance = balance + ?1 WHERE username = "
                   "(SELECT username FROM pending_plays WHERE session_id = ?2)";
        case Sql::lower_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount - ?1 WHERE session_id = ?2 AND bet_amount >= ?1";
        case Sql::set_pending_details:
            return "UPDATE pending_plays SET details = ?1 WHERE session_id = ?2";
        case Sql::count_plays_of_session:
            return "SELECT COUNT(*) FROM plays WHERE session_id = ?1";
        // Two scalar subqueries without an outer FROM give exactly one row, with NULL for a record
        // that is absent. The caller therefore looks at the columns, not at whether a row came.
        case Sql::select_session_record:
            return "SELECT (SELECT balance_after FROM plays WHERE session_id = ?1), "
                   "(SELECT bet_amount FROM pending_plays WHERE session_id = ?1)";
        case Sql::delete_pending:
            return "DELETE FROM pending_plays WHERE session_id = ?1";
        // A row that would break a uniqueness constraint is skipped without an error, so the
        // count, not the success, tells whether the play was written.
        case Sql::insert_abandoned_play:
            return "INSERT OR IGNORE INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, "
                   "details) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)";
        case Sql::select_fairness:
            return "SELECT server_seed, server_seed_hash, client_seed, nonce FROM fairness_seeds "
                   "WHERE username = ?1 AND revealed = 0";
        case Sql::select_fairness_state:
            return "SELECT c.server_seed, c.server_seed_hash, c.client_seed, c.nonce, n.server_seed_hash "
                   "FROM fairness_seeds AS c LEFT JOIN fairness_seeds AS n ON n.username = c.username "
                   "AND n.revealed = 2 WHERE c.username = ?1 AND c.revealed = 0";
        // Takes the database's write lock, which serialises the rotation
        // with every booking.
        case Sql::lock_fairness:
            return "UPDATE fairness_seeds SET nonce = nonce WHERE username = ?1 AND revealed = 0";
        case Sql::insert_fairness:
            return "INSERT OR IGNORE INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed) "
                   "VALUES (?1, ?2, ?3, ?4)";
        // The client seed stays empty until promote_fairness sets it. The revealed column goes
        // from 2, stored for later, to 0, in use, to 1, when select_fair_play gives out the server
        // seed.
        case Sql::insert_next_fairness:
            return "INSERT OR IGNORE INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed, "
                   "revealed) VALUES (?1, ?2, ?3, '', 2)";
        case Sql::promote_fairness:
            return "UPDATE fairness_seeds SET revealed = 0, client_seed = ?2, nonce = 0 "
                   "WHERE username = ?1 AND revealed = 2";
        // Takes the nonce only if it is still the one the caller names: with 7 stored and ?3 = 7
        // it becomes 8, and a second booking that also brings 7 changes no row.
        case Sql::use_nonce:
            return "UPDATE fairness_seeds SET nonce = nonce + 1 "
                   "WHERE server_seed_hash = ?2 AND username = ?1 AND nonce = ?3 AND revealed = 0";
        // Keyed by the play's row, inserted just before: appended at the end
        // of the table, where a key of the random session id would dirty a
        // page of its own per play. The username, game type and client seed
        // are read from the play's row and its seed. A row of plays deleted
        // from the ledger may be given again to a new play: the inputs the
        // deleted one left behind give way.
        case Sql::insert_fair_play:
            // The numbering passes over ?5, where insert_fair_pending has the client seed. SQLite
            // still counts parameters up to ?7, so values bound in order keep their places. When
            // no play matches, nothing is inserted and the count is zero.
            return "INSERT OR REPLACE INTO fairness_play_rows (play_row, session_id, server_seed_hash, nonce, version) "
                   "SELECT rowid, session_id, ?4, ?6, ?7 FROM plays WHERE session_id = ?1 AND username = ?2 "
                   "AND game_type = ?3";
        case Sql::insert_fair_pending:
            return "INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, nonce, "
                   "version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
        case Sql::count_pending_of_user:
            return "SELECT COUNT(*) FROM pending_plays WHERE username = ?1";
        case Sql::reveal_fairness:
            return "UPDATE fairness_seeds SET revealed = 1 WHERE server_seed_hash = ?1 AND revealed = 0";
        case Sql::select_fair_play:
            return select_fair_play;
        // The limit is tested by subtraction, as balance + ?1 could itself pass 64 bits. With a
        // balance 10 below the limit, a credit of 10 fits and one of 11 returns no row, as does an
        // unknown user.
        case Sql::credit_within:
            return "UPDATE users SET balance = balance + ?1 WHERE username = ?2 "
                   "AND balance <= 9223372036854775807 - ?1 RETURNING balance";
        case Sql::insert_adjustment:
            return "INSERT INTO adjustments (session_id, username, amount, reason, operator) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)";
    }
    return "";
}

// The column order is the one read_pending() reads by number. There is no ORDER BY, so callers
// cannot count on an order of rows.
constexpr const char* select_all_pending =
    "SELECT session_id, username, game_type, bet_amount, details FROM pending_plays";

// Binds `params` to ?1, ?2, ... in order.
DbResult<void> bind_params(Statement& stmt, std::span<const Param> params) {
    int index = 0;
    for (const Param& param : params) {
        // SQLite numbers parameters from 1, hence the increment before use. The visit binds each
        // value as the type the parameter holds.
        auto bound = std::visit([&](const auto& value) { return stmt.bind(++index, value); }, param);
        if (!bound) {
            return bound;
        }
    }
    return {};
}

// `sql` prepared on `conn`, with `params` bound.
DbResult<Statement> bound(Connection& conn, Sql sql, std::span<const Param> params) {
    auto stmt = conn.prepare(sql_text(sql));
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = bind_params(*stmt, params); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return stmt;
}

// `sql` with `params` bound, stepped to its first row; absent when it has
// none.
DbResult<std::optional<Statement>> first_row(Connection& conn, Sql sql, std::span<const Param> params) {
    auto stmt = bound(conn, sql, params);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    // One step is enough even for an UPDATE with RETURNING: SQLite makes all its changes before it
    // hands out the first row.
    auto stepped = stmt->step();
    if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped == Step::Done) {
        return std::nullopt;
    }
    return std::optional<Statement>(std::move(*stmt));
}

}  // namespace

DbResult<std::int64_t> SqliteSteps::execute(Sql sql, std::span<const Param> params) {
    auto stmt = bound(conn_, sql, params);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto ran = stmt->run(); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    // The count belongs to the latest change on this connection, so it is read before anything
    // else runs there.
    return conn_.changes();
}

DbResult<std::optional<std::int64_t>> SqliteSteps::read_integer(Sql sql, std::string_view key, const char* what) {
    const Param params[] = {key};
    auto stmt = first_row(conn_, sql, params);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (!*stmt) {
        return std::nullopt;
    }
    auto value = (*stmt)->column_int64(0);
    if (!value) {
        return std::unexpected(DbError::mismatch(std::string(what) + " is not a 64-bit integer"));
    }
    return *value;
}

DbResult<std::optional<TextRow>> SqliteSteps::read_row(Sql sql, std::span<const Param> params, std::size_t columns) {
    auto stmt = first_row(conn_, sql, params);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (!*stmt) {
        return std::nullopt;
    }
    TextRow row;
    for (int column = 0; column < static_cast<int>(columns); ++column) {
        // An integer is tried first and written in decimal, so 42 arrives as the text 42. Any
        // other value goes by column_text, and an empty result still takes its place in the row,
        // so that positions match the columns.
        if (auto number = (*stmt)->column_int64(column)) {
            row.push_back(std::to_string(*number));
        } else {
            row.push_back((*stmt)->column_text(column));
        }
    }
    return row;
}

DbResult<std::vector<PendingRow>> SqliteSteps::read_pending() {
    auto stmt = conn_.prepare(select_all_pending);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    return read_rows(
        *stmt,
        [](const Statement& row) -> std::optional<PendingRow> {
            auto session_id = row.column_text(0);
            auto username = row.column_text(1);
            auto game_type = row.column_text(2);
            auto bet_amount = row.column_int64(3);
            auto details = row.column_text(4);
            // One unreadable column gives up the row as a whole; read_rows is given the error text
            // for that case.
            if (!session_id || !username || !game_type || !bet_amount || !details) {
                return std::nullopt;
            }
            return PendingRow{std::move(*session_id), std::move(*username), std::move(*game_type), *bet_amount,
                              std::move(*details)};
        },
        "a pending play row cannot be read");
}

}  // namespace quorsa::server::database
