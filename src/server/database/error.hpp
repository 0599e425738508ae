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
    // Conflict: another transaction came first and the operation changed
    // nothing, so it may be tried again: an SQLite database busy or locked
    // by another connection, a PostgreSQL serialization failure or deadlock
    // (40001, 40P01) still failing after the transaction's own retries.
    // Unavailable: the engine could not be reached, or gave up before it ran
    // the operation, which changed nothing: SQLite could not open the file;
    // a PostgreSQL connection could not be opened or broke before the
    // COMMIT was sent, or the pool's wait for a connection ran out.
    // Engine: any other failure of the engine (an SQLite code, an SQLSTATE),
    // a full disk and the I/O errors among them.
    // StaleNonce and OpenGames are refusals of the fairness operations
    // (rules.hpp), each rolling back the whole operation. StaleNonce is the
    // one conflict the core answers itself, by computing the outcome again
    // with the current nonce; it stays a kind of its own so that no other
    // conflict is taken for it. OutcomeUnknown: the
    // connection broke while the operation's COMMIT (or the one statement
    // that books it whole) was under way, so the operation may or may not
    // have committed (PostgreSQL only); the ledger's session_record tells
    // which. NewerSchema: the database's schema is of a version newer than
    // this program knows (schema.hpp); nothing was changed.
    enum class Kind {
        InsufficientFunds,
        NotFound,
        Conflict,
        Unavailable,
        Engine,
        StaleNonce,
        OpenGames,
        OutcomeUnknown,
        NewerSchema,
    };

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
    // The engine could not be reached (see Kind::Unavailable); for
    // PostgreSQL, with no connection to run on.
    static DbError unavailable(std::string message) {
        return DbError{Kind::Unavailable, 0, std::move(message), {}, false};
    }
    // The guard errors: a stake's or a debit's balance guard refused, or a
    // guarded statement or a lookup inside a transaction found no row.
    static DbError insufficient_funds() { return guard(Kind::InsufficientFunds); }
    static DbError not_found() { return guard(Kind::NotFound); }
    bool is_guard() const { return kind == Kind::InsufficientFunds || kind == Kind::NotFound; }
    // The engine's error `rc`, with the connection's message (or the generic
    // text of the code when there is no connection): a Conflict for BUSY and
    // LOCKED, Unavailable for CANTOPEN, Engine for the rest.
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
