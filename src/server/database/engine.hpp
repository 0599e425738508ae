#pragma once
// What an engine of the ledger supplies (SQLite: sqlite_engine.hpp;
// PostgreSQL: postgres.hpp): how it runs one transaction and one read of the
// money rules (rules.hpp), and what it does its own way. The money
// operations themselves are written once, above every engine, by Ledger
// (ledger.hpp).
//
// A body (a function of Steps&, such as a call of a rule) is run through the
// typed transact and read below, which erase its type for the engine: the
// engine sees a DbResult<void> that holds the body's error, so that it rolls
// back, runs again or reports exactly as it would for the body's own result.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/database/account_id_retry.hpp"
#include "server/database/accounts.hpp"
#include "server/database/error.hpp"
#include "server/database/rules.hpp"
#include "server/database/writer.hpp"

namespace quorsa::server::database {

// A call of a body of Steps& that its caller owns for as long as the call
// runs: no copy of the body, no allocation.
class StepsBody {
public:
    template <class Body>
    explicit StepsBody(Body& body)
        : body_(&body), call_([](void* erased, Steps& steps) { return (*static_cast<Body*>(erased))(steps); }) {}

    DbResult<void> operator()(Steps& steps) const { return call_(body_, steps); }

private:
    void* body_;
    DbResult<void> (*call_)(void*, Steps&);
};

class LedgerEngine {
public:
    virtual ~LedgerEngine() = default;

    // Runs `body(steps)` as one all-or-nothing transaction: committed when
    // its result holds a value, rolled back when it holds an error.
    // `urgency`: whether a player is watching for this outcome right now (an
    // engine that queues its writes lets it go first).
    template <class Body>
    auto transact(Urgency urgency, Body&& body) -> std::invoke_result_t<Body&, Steps&> {
        return typed(body, [&](StepsBody erased) { return run_transaction(urgency, erased); });
    }

    // Runs `body(steps)`, which changes nothing, on a connection for reads.
    template <class Body>
    auto read(Body&& body) -> std::invoke_result_t<Body&, Steps&> {
        return typed(body, [&](StepsBody erased) { return run_read(erased); });
    }

    // The same for a read of how an operation that failed with
    // DbError::Kind::OutcomeUnknown came out: PostgreSQL reads it on a
    // connection of its own, trying again while the database cannot be
    // reached, for up to outcome_patience.
    template <class Body>
    auto read_outcome(Body&& body) -> std::invoke_result_t<Body&, Steps&> {
        return typed(body, [&](StepsBody erased) { return run_outcome_read(erased); });
    }

    // ---- Accounts: each engine's own statements, to the contracts of
    // accounts.hpp ----
    virtual std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) = 0;
    virtual DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) = 0;
    virtual std::optional<std::int64_t> get_account_id(std::string_view username) = 0;
    virtual std::optional<std::int64_t> get_balance(std::string_view username) = 0;
    virtual DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) = 0;
    virtual std::int64_t count_plays(std::string_view username) = 0;
    virtual DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit,
                                                        std::int64_t offset, std::size_t detail_bytes) = 0;
    virtual DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) = 0;

    // ---- Bookings in one statement ----
    // An engine may book these operations of Ledger in one statement of its
    // own instead of the rule's steps, to the same contract; absent when it
    // does not (the default), and the rule runs in a transaction. PostgreSQL
    // books each of them at once (pg_statements.hpp), save a fair play whose
    // seed is stored with it and a settlement whose details it cannot split.
    virtual std::optional<DbResult<std::int64_t>> book_fair_play(
        const FairnessUse& /*use*/, std::string_view /*session_id*/, std::string_view /*username*/,
        std::string_view /*game_type*/, std::int64_t /*bet*/, std::int64_t /*winnings*/, std::string_view /*details*/) {
        return std::nullopt;
    }
    virtual std::optional<DbResult<std::int64_t>> book_fair_reservation(
        const FairnessUse& /*use*/, std::string_view /*session_id*/, std::string_view /*username*/,
        std::string_view /*game_type*/, std::int64_t /*bet*/, std::string_view /*details*/) {
        return std::nullopt;
    }
    virtual std::optional<DbResult<std::int64_t>> book_raise(std::string_view /*session_id*/, std::int64_t /*amount*/) {
        return std::nullopt;
    }
    virtual std::optional<DbResult<std::int64_t>> book_refund(std::string_view /*session_id*/,
                                                              std::int64_t /*amount*/) {
        return std::nullopt;
    }
    // `decision`: the text decided_details (play_details.hpp) made.
    virtual std::optional<DbResult<void>> book_decision(std::string_view /*session_id*/,
                                                        std::string_view /*decision*/) {
        return std::nullopt;
    }
    virtual std::optional<DbResult<std::int64_t>> book_settlement(std::string_view /*session_id*/,
                                                                  std::string_view /*username*/,
                                                                  std::string_view /*game_type*/, std::int64_t /*bet*/,
                                                                  std::int64_t /*winnings*/,
                                                                  std::string_view /*details*/) {
        return std::nullopt;
    }

    // ---- The engine's state (the contracts of Ledger's namesakes) ----
    virtual bool broken() const = 0;
    virtual DbResult<void> ping() = 0;
    virtual bool can_hold_games() const { return true; }

protected:
    // The erased runs of transact, read and read_outcome; each returns the
    // body's result, or the engine's error about it.
    virtual DbResult<void> run_transaction(Urgency urgency, StepsBody body) = 0;
    virtual DbResult<void> run_read(StepsBody body) = 0;
    virtual DbResult<void> run_outcome_read(StepsBody body) { return run_read(body); }

private:
    // `body`'s typed result through `run`, an erased run of it. The body's
    // error is moved out to the engine and comes back as the run's error,
    // as does an error of the engine's own (a COMMIT that failed).
    template <class Body, class Run>
    static auto typed(Body& body, Run&& run) -> std::invoke_result_t<Body&, Steps&> {
        using Out = std::invoke_result_t<Body&, Steps&>;
        std::optional<Out> out;
        auto erased = [&](Steps& steps) -> DbResult<void> {
            out.emplace(body(steps));
            if (*out) return {};
            return std::unexpected(std::move(out->error()));
        };
        auto ran = run(StepsBody(erased));
        if (!ran) return Out(std::unexpect, std::move(ran.error()));
        return std::move(*out);
    }
};

}  // namespace quorsa::server::database
