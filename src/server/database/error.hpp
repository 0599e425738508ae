#pragma once
// The error of every ledger operation, whichever engine keeps the ledger.
#include <expected>
#include <string>

struct sqlite3;

namespace quorsa::server::database {

struct DbError {
    // What failed, in the ledger's own terms; the engine's detail, when an
    // engine failed, is in `code`, `sqlstate` and `message`.
    //
    // InsufficientFunds: the balance guard of a stake or a debit refused it
    // (the balance is below the amount, or there is no such account).
    // NotFound: a row the operation needs is not there: a reservation (of
    // this server), an account's seed, a fairness row that a guarded
    // statement had to change. Both are "the guard error": their text is
    // "Query returned no rows", and the operation changed nothing.
    // Engine: the engine failed (an SQLite code, an SQLSTATE).
    // StaleNonce and OpenGames are refusals of the fairness operations
    // (rules.hpp), each rolling back the whole operation. OutcomeUnknown: the
    // connection broke while the operation's COMMIT (or the one statement
    // that books it whole) was under way, so the operation may or may not
    // have committed (PostgreSQL only); the ledger's session_record tells
    // which. NewerSchema: the database's schema is of a version newer than
    // this program knows (schema.hpp); nothing was changed.
    enum class Kind { InsufficientFunds, NotFound, Engine, StaleNonce, OpenGames, OutcomeUnknown, NewerSchema };

    Kind kind = Kind::Engine;
    int code = 0;  // extended result code of SQLite; 0 for the ledger's own kinds and for PostgreSQL
    std::string message;
    // The five-character SQLSTATE of a PostgreSQL error; empty for SQLite.
    std::string sqlstate;
    // Set when a PostgreSQL connection broke under the operation: whatever
    // it had not committed is gone with the connection.
    bool connection_lost = false;

    const std::string& text() const { return message; }
    int primary_code() const { return code & 0xff; }

    // An engine's error with its code (see `code`) and text.
    static DbError engine(int code, std::string message) {
        return DbError{Kind::Engine, code, std::move(message), {}, false};
    }
    // The guard errors: a stake's or a debit's balance guard refused, or a
    // guarded statement or a lookup inside a transaction found no row.
    static DbError insufficient_funds() { return guard(Kind::InsufficientFunds); }
    static DbError not_found() { return guard(Kind::NotFound); }
    bool is_guard() const { return kind == Kind::InsufficientFunds || kind == Kind::NotFound; }
    // The engine's error `rc`, with the connection's message (or the generic
    // text of the code when there is no connection).
    static DbError from(sqlite3* db, int rc);
    // A value that is present but not of the type the operation needs
    // (for example a balance that is NULL or not an integer).
    static DbError mismatch(std::string message);
    // A play's outcome was computed with a fairness seed and nonce that are
    // no longer the account's current ones (another play or a new seed came
    // first): computed again with the current ones, it may be booked.
    static DbError stale_nonce() {
        return DbError{Kind::StaleNonce, 0, "the fairness nonce was used meanwhile", {}, false};
    }
    // The COMMIT of an operation, or its one statement, got no answer: the
    // connection broke under it.
    static DbError outcome_unknown(std::string message) {
        return DbError{Kind::OutcomeUnknown, 0, std::move(message), {}, true};
    }
    // The account's seed cannot be revealed while it has a reservation open.
    static DbError open_games() { return DbError{Kind::OpenGames, 0, "the account has open games", {}, false}; }

private:
    static DbError guard(Kind kind) { return DbError{kind, 0, "Query returned no rows", {}, false}; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace quorsa::server::database
