#pragma once
// The ledger as the core sees it: the account store and the money operations
// of one client connection, whichever engine keeps them (engine.hpp). SQLite
// (a file, read through the process's pool of connections to it,
// read_pool.hpp, and written through the process's one writer of it,
// writer.hpp) is the default; a location that is a PostgreSQL connection URI
// selects PostgreSQL (postgres.hpp); open_ledger (store.hpp) opens either.
//
// Each money operation is one all-or-nothing transaction of the engine, that
// either commits all of its statements or none: a balance only ever changes
// together with the row that explains it. The statements each one runs are
// the rules of rules.hpp, written once for every engine. The account
// operations keep the contracts of their namesakes in accounts.hpp.
//
// The operations are virtual so that a test can stand a failing one in.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/database/engine.hpp"

namespace quorsa::server::database {

class Ledger {
public:
    explicit Ledger(std::unique_ptr<LedgerEngine> engine) : engine_(std::move(engine)) {}
    Ledger(Ledger&&) = default;
    Ledger& operator=(Ledger&&) = default;
    virtual ~Ledger() = default;

    // ---- Accounts (accounts.hpp) ----
    virtual std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password);
    virtual DbResult<std::optional<std::string>> get_hashed_password(std::string_view username);
    virtual std::optional<std::int64_t> get_account_id(std::string_view username);
    virtual std::optional<std::int64_t> get_balance(std::string_view username);
    virtual DbResult<void> set_hashed_password(std::string_view username, std::string_view hash);
    virtual std::int64_t count_plays(std::string_view username);
    virtual DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit,
                                                        std::int64_t offset, std::size_t detail_bytes);
    virtual DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit);

    // ---- Money ----

    // One-shot play: takes the stake (guarded), pays `winnings`, records the
    // play. Returns the balance after the play.
    virtual DbResult<std::int64_t> apply_play(std::string_view session_id, std::string_view username,
                                              std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                              std::string_view details);

    // Start of a multi-step game: takes the stake (guarded) and parks it in
    // `pending_plays`. Returns the balance after the stake was taken.
    virtual DbResult<std::int64_t> reserve_play(std::string_view session_id, std::string_view username,
                                                std::string_view game_type, std::int64_t bet, std::string_view details);

    // Raises the parked stake of `session_id` by `amount`, taken (guarded)
    // from its owner. Fails with insufficient_funds, changing nothing, when
    // the owner's balance is below `amount` or there is no such reservation.
    virtual DbResult<std::int64_t> extend_reservation(std::string_view session_id, std::int64_t amount);

    // Gives back a raise of `amount` to the owner. Fails with not_found,
    // changing nothing, unless the parked stake is at least `amount`.
    virtual DbResult<std::int64_t> refund_reservation(std::string_view session_id, std::int64_t amount);

    // Keeps the decided outcome of a game with its reservation before the
    // game is settled: `winnings` and the `details` its play will be recorded
    // with. Should the settlement then fail, start-up recovery pays the
    // decided winnings instead of abandoning the stake. Changes no balance;
    // fails with not_found when there is no reservation for `session_id`.
    virtual DbResult<void> decide_reservation(std::string_view session_id, std::int64_t winnings,
                                              std::string_view details);

    // End of a multi-step game: pays `winnings`, records the play (at most
    // once per session id) and releases the reservation. Returns the balance
    // after the payout. Details that state the play's money (a JSON object
    // with a top-level "payout", "winnings" or "balance") are recorded with
    // the row's values there: the winnings paid, the balance after (a void
    // gives the stake back to a record the game wrote before). A reservation
    // that holds another stake than `bet` (a raise that was not given back)
    // is not released: the operation fails and changes nothing.
    // `urgency`: whether a player is watching for this outcome right now (an
    // engine that queues its writes lets it go first).
    virtual DbResult<std::int64_t> settle_play(std::string_view session_id, std::string_view username,
                                               std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                               std::string_view details, Urgency urgency);

    // Start-up recovery: closes every reservation no live server holds. A
    // reservation with a decided outcome (decide_reservation) is settled with
    // its decided winnings and details; every other one is recorded as a lost
    // play with its details marked abandoned, and no balance changes for it.
    // Either way the details are made to agree with the row, as
    // settle_play's. Returns the number of reservations closed.
    virtual DbResult<std::uint64_t> abandon_pending();

    // What the ledger holds of `session_id`: how an operation that failed
    // with DbError::Kind::OutcomeUnknown came out. PostgreSQL reads it on a
    // connection of its own, trying again while the database cannot be
    // reached, for up to outcome_patience; an error when it still cannot.
    virtual DbResult<SessionRecord> session_record(std::string_view session_id);

    // ---- Fairness (rules.hpp) ----
    virtual DbResult<std::optional<FairnessSeed>> current_fairness(std::string_view username);
    virtual DbResult<std::optional<FairnessState>> fairness_state(std::string_view username);
    virtual DbResult<FairnessState> fairness_seed(std::string_view username, const FreshSeeds& fresh);
    virtual DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                                   std::string_view username, std::string_view game_type,
                                                   std::int64_t bet, std::int64_t winnings, std::string_view details);
    virtual DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::int64_t bet, std::string_view details);
    virtual DbResult<Rotation> rotate_fairness(std::string_view username, std::string_view client_seed,
                                               const FairnessSeed& next);
    virtual DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username, std::string_view session_id);

    // True once the store cannot serve this connection any more.
    virtual bool broken() const { return engine_->broken(); }

    // A trivial read that tells whether the ledger answers (a health check):
    // SQLite reads the accounts table on a connection of the read pool;
    // PostgreSQL runs SELECT 1 on a connection of the pool, waiting for one
    // as long as any operation would. Changes nothing.
    virtual DbResult<void> ping() { return engine_->ping(); }

    // False while a game started now might be closed under its player: the
    // ledger is shared (PostgreSQL) and this server's lease on it was not
    // renewed for half its length (lease_keeper.hpp). Always true for a
    // ledger no other server shares.
    virtual bool can_hold_games() const { return engine_->can_hold_games(); }

    LedgerEngine& engine() { return *engine_; }

private:
    std::unique_ptr<LedgerEngine> engine_;
};

}  // namespace quorsa::server::database
