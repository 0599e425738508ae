/*
 * Books plays, reservations and settlements on PostgreSQL and reads accounts, plays and seeds
 * back. Engine operations go to the shared pool through pg_statement (one read or account change),
 * pg_booking (a whole money rule in one statement) or pg_rule (a rule run step by step); the
 * outcome read alone opens a connection of its own. The row that a balance-changing pg_booking
 * returns passes through a decoder of the unnamed namespace, which turns its columns into a
 * balance or the rule's error. An empty optional from a book_ method means that nothing was sent
 * and that the rules must book the operation step by step. The functions at the end open the
 * ledger, upgrade the schema and build the reader of suspended accounts, the last two on separate
 * pools.
 */
#include "server/database/postgres.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "random.hpp"
#include "server/database/pg_connection.hpp"
#include "server/database/pg_lease.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/pg_schema.hpp"
#include "server/database/pg_statements.hpp"
#include "server/database/pg_steps.hpp"
#include "server/database/pg_transaction.hpp"
#include "server/database/play_details.hpp"

namespace quorsa::server::database::pg {

namespace {

// The suspended accounts, by the partial index of the version-2 step.
constexpr const char* select_suspended = "SELECT username FROM users WHERE suspended_reason IS NOT NULL";
// Must stay in milliseconds: its bare count goes into SET statement_timeout, where PostgreSQL
// takes a number without a unit as milliseconds.
constexpr auto suspended_read_timeout = std::chrono::milliseconds(5000);

// The wait between two attempts of run_outcome_read. With an outcome_patience of 30 s, attempts
// that fail at once number about 120.
constexpr auto outcome_retry_pause = std::chrono::milliseconds(250);

// The one row of a statement at once (pg_statements.hpp), of `columns`
// columns.
DbResult<PGresult*> row_at_once(const DbResult<Result>& result, int columns) {
    // The pointer handed out still belongs to `result`, so it may be used only while that result
    // lives; the decoders below take the result by reference and finish with it before they
    // return.
    if (!result) return std::unexpected(result.error());
    PGresult* rows = result->get();
    // The shape is checked before a value is read, because the decoders address row 0 and fixed
    // columns without a check of their own. A statement whose column list changes needs the count
    // in its decoder changed too.
    if (PQntuples(rows) != 1 || PQnfields(rows) != columns) {
        return std::unexpected(DbError::mismatch("the booking returned no row"));
    }
    return rows;
}

// Column `column` of that row as an integer; absent when NULL.
std::optional<std::int64_t> integer_at(PGresult* rows, int column) {
    // NULL is tested first because PQgetvalue gives an empty string for it. Text that does not
    // parse is absent as well, so callers for whom NULL has a meaning of its own ask PQgetisnull
    // themselves.
    return PQgetisnull(rows, 0, column) ? std::nullopt : parse_integer(PQgetvalue(rows, 0, column));
}

// The balance of column `column`, present once the statement booked.
DbResult<std::int64_t> balance_at(PGresult* rows, int column) {
    // booked_balance and raised_balance have ruled out a NULL balance by now, as it means a
    // refusal there; what is still absent here is a mismatch, not a refusal by the rules.
    const auto balance = integer_at(rows, column);
    if (!balance) return std::unexpected(DbError::mismatch("balance is not a 64-bit integer"));
    return *balance;
}

// The balance after a booking of booking_at_once from its row: stale_nonce
// when the seed was not current at the nonce, insufficient funds when the
// balance guard refused.
DbResult<std::int64_t> booked_balance(const DbResult<Result>& result) {
    // The columns are the match of the seed, the balance after and the count of nonces taken. A
    // row of 1, 900, 1 gives 900; 0, NULL, 0 gives stale_nonce; 1, NULL, 0 gives
    // insufficient_funds.
    auto rows = row_at_once(result, 3);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The seed is tested before the balance: a row with 0 here and a NULL balance has to end as
    // stale_nonce, and the next test would call it insufficient funds.
    if (integer_at(*rows, 0).value_or(0) == 0) return std::unexpected(DbError::stale_nonce());
    if (PQgetisnull(*rows, 0, 1)) return std::unexpected(DbError::insufficient_funds());
    auto balance = balance_at(*rows, 1);
    // A balance alone is not enough: exactly one nonce must have been taken with it. An absent
    // count compares unequal to 1, so NULL is refused too.
    if (balance && integer_at(*rows, 2) != 1) return std::unexpected(DbError::mismatch("the booking took no nonce"));
    return balance;
}

// The balance after a settlement of `bet` at once (settlement_at_once), or
// the rule's error: not_found without the account or for another server's
// reservation, stake_differs for a reservation of another stake.
DbResult<std::int64_t> settled_balance(const DbResult<Result>& result, std::int64_t bet) {
    // The columns are the match of the account, the parked stake, whether this server owns the
    // reservation, and the balance after. For a bet of 50, the row 1, 50, t, 1010 gives 1010,
    // while 1, 40, t, 1010 gives stake_differs(40, 50).
    auto rows = row_at_once(result, 4);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (integer_at(*rows, 0).value_or(0) == 0) return std::unexpected(DbError::not_found());
    // A NULL owner flag means there is no reservation to compare, so the ownership and stake
    // checks are skipped and the balance is taken directly.
    if (!PQgetisnull(*rows, 0, 2)) {
        // PostgreSQL writes a boolean as t or f in text form. Ownership comes before the stake, so
        // another server's reservation is not_found whatever its stake.
        if (std::string_view(PQgetvalue(*rows, 0, 2)) != "t") return std::unexpected(DbError::not_found());
        const auto parked = integer_at(*rows, 1);
        if (!parked) return std::unexpected(DbError::mismatch("bet amount is not a 64-bit integer"));
        if (*parked != bet) return std::unexpected(rules::stake_differs(*parked, bet));
    }
    return balance_at(*rows, 3);
}

// The balance after a raise at once (raise_at_once): insufficient funds,
// as the rule's, when the owner's balance or the reservation is missing.
DbResult<std::int64_t> raised_balance(const DbResult<Result>& result) {
    auto rows = row_at_once(result, 3);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (integer_at(*rows, 0) != 1 || PQgetisnull(*rows, 0, 1)) return std::unexpected(DbError::insufficient_funds());
    auto balance = balance_at(*rows, 1);
    // As in booked_balance, the second count must confirm the other half of the operation: the
    // balance was charged, and exactly one reservation must have grown by the amount.
    if (balance && integer_at(*rows, 2) != 1) return std::unexpected(DbError::mismatch("the raise raised no stake"));
    return balance;
}

// The balance after a refund at once (refund_at_once): not_found, as the
// rule's, when the reservation does not cover the amount.
DbResult<std::int64_t> refunded_balance(const DbResult<Result>& result) {
    auto rows = row_at_once(result, 2);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Tested before the balance is read, so that a refused refund is not_found whatever the
    // balance column holds.
    if (integer_at(*rows, 0) != 1) return std::unexpected(DbError::not_found());
    return balance_at(*rows, 1);
}

// A created_at of `rows` as SQLite writes it ("YYYY-MM-DD HH:MM:SS", UTC:
// every session is set to it); absent when NULL.
std::optional<std::string> timestamp(PGresult* rows, int row, int column) {
    if (PQgetisnull(rows, row, column)) return std::nullopt;
    // 19 is the length of the form above, so a tail such as .678901+00 is cut off; a shorter text
    // is kept whole.
    return std::string(PQgetvalue(rows, row, column)).substr(0, 19);
}

// Holds no state besides the pool: balances, seeds and reservations live in the database, and what
// two calls have in common is the pool and its instance id.
class PgEngine final : public LedgerEngine {
public:
    explicit PgEngine(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

    // Gives add_account three callables: the lookup of an existing name, one insert attempt for a
    // given account id, and the source of random ids. The insert reports which unique constraint
    // refused it, so that a taken id can be told from a taken name.
    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override {
        return add_account([&] { return get_hashed_password(username); },
                           [&](std::int64_t account_id) -> DbResult<Insert> {
                               // Not repeated, because an insert whose connection broke may have
                               // taken effect; a second run would then meet its own row and report
                               // the name as taken.
                               return pg_statement(*pool_, Repeat::Never, [&](PgConnection& conn) -> DbResult<Insert> {
                                   auto inserted = conn.run(insert_user, {Param(username), Param(hashed_password),
                                                                          Param(account_id), Param(starting_balance)});
                                   if (inserted) return Insert::Done;
                                   // 23505 is PostgreSQL's unique_violation. Other failures are
                                   // passed on as errors and not as an Insert outcome.
                                   if (inserted.error().sqlstate != "23505") {
                                       return std::unexpected(std::move(inserted.error()));
                                   }
                                   // A violation of any constraint other than the one on the
                                   // account id counts as a taken name, so a further unique
                                   // constraint on the table would need a case here.
                                   return conn.last_constraint() == account_id_constraint ? Insert::IdTaken
                                                                                          : Insert::NameTaken;
                               });
                           },
                           [] { return quorsa::random::next_u32(); });
    }

    // Absence has two levels: an error when the statement failed, and an empty optional when no
    // user has the name. A read changes nothing, so it may run again after a lost connection.
    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override {
        return pg_statement(*pool_, Repeat::OnLostConnection,
                            [&](PgConnection& conn) -> DbResult<std::optional<std::string>> {
                                auto result = conn.run(select_hashed_password, {Param(username)});
                                if (!result) return std::unexpected(std::move(result.error()));
                                if (PQntuples(result->get()) == 0) return std::optional<std::string>{};
                                // The text is copied into a string here because the pointer from
                                // PQgetvalue is valid only as long as `result`.
                                return std::optional<std::string>(PQgetvalue(result->get(), 0, 0));
                            });
    }

    DbResult<void> ping() override {
        return pg_statement(*pool_, Repeat::OnLostConnection, [](PgConnection& conn) -> DbResult<void> {
            if (auto answered = conn.command("SELECT 1"); !answered) return std::unexpected(std::move(answered.error()));
            return {};
        });
    }

    // Absent for an unknown user and for a failed read alike, since lookup folds the two together.
    std::optional<std::int64_t> get_account_id(std::string_view username) override {
        return lookup(select_account_id, username);
    }

    std::optional<std::int64_t> get_balance(std::string_view username) override {
        return lookup(Sql::select_balance, username);
    }

    // Success means that the statement ran; whether a row bore the name is not part of the answer.
    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override {
        return pg_statement(*pool_, Repeat::Never, [&](PgConnection& conn) -> DbResult<void> {
            auto result = conn.run(update_hashed_password, {Param(hash), Param(username)});
            if (!result) return std::unexpected(std::move(result.error()));
            return {};
        });
    }

    // A failed read counts as 0 too, so 0 does not prove that the user has no plays.
    std::int64_t count_plays(std::string_view username) override {
        return lookup(select_play_count, username).value_or(0);
    }

    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                std::size_t detail_bytes) override {
        return pg_statement(
            *pool_, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<std::vector<PlayRow>> {
                auto result = conn.run(select_recent_plays, {Param(username), Param(limit), Param(offset),
                                                             Param(static_cast<std::int64_t>(detail_bytes))});
                if (!result) return std::unexpected(std::move(result.error()));
                PGresult* rows = result->get();
                std::vector<PlayRow> plays;
                for (int row = 0; row < PQntuples(rows); ++row) {
                    auto bet = parse_integer(PQgetvalue(rows, row, 2));
                    auto winnings = parse_integer(PQgetvalue(rows, row, 3));
                    auto balance_after = parse_integer(PQgetvalue(rows, row, 4));
                    // One unreadable number fails the whole page, so that a caller does not take a
                    // shortened list for a complete one.
                    if (!bet || !winnings || !balance_after) {
                        return std::unexpected(DbError::mismatch("unreadable play row of " + std::string(username)));
                    }
                    // Both, or neither (no inputs kept).
                    const auto nonce =
                        PQgetisnull(rows, row, 7) ? std::nullopt : parse_integer(PQgetvalue(rows, row, 7));
                    std::optional<std::string> seed_hash;
                    // The hash is taken only with a nonce, and the nonce is passed on below only
                    // with a hash: a row with nonce 7 and a NULL hash ends with neither.
                    if (nonce && !PQgetisnull(rows, row, 8)) seed_hash = PQgetvalue(rows, row, 8);
                    // Braced initialisation evaluates from left to right, so seed_hash is tested
                    // for the nonce before it is moved into the last field.
                    plays.push_back(PlayRow{PQgetvalue(rows, row, 0), PQgetvalue(rows, row, 1), *bet, *winnings,
                                            *balance_after, PQgetvalue(rows, row, 5), timestamp(rows, row, 6),
                                            seed_hash ? nonce : std::nullopt, std::move(seed_hash)});
                }
                return plays;
            });
    }

    DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) override {
        return pg_statement(*pool_, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<std::vector<SeedRow>> {
            auto result = conn.run(select_recent_seeds, {Param(username), Param(limit)});
            if (!result) return std::unexpected(std::move(result.error()));
            PGresult* rows = result->get();
            std::vector<SeedRow> seeds;
            for (int row = 0; row < PQntuples(rows); ++row) {
                const auto plays = parse_integer(PQgetvalue(rows, row, 3));
                if (!plays) return std::unexpected(DbError::mismatch("unreadable fairness seed of " + std::string(username)));
                std::optional<std::string> server_seed;
                // NULL stays apart from text: the server seed is then absent in the SeedRow, not
                // an empty string.
                if (!PQgetisnull(rows, row, 1)) server_seed = PQgetvalue(rows, row, 1);
                seeds.push_back(SeedRow{PQgetvalue(rows, row, 0), std::move(server_seed), PQgetvalue(rows, row, 2),
                                        *plays, timestamp(rows, row, 4)});
            }
            return seeds;
        });
    }

    std::optional<DbResult<std::int64_t>> book_fair_play(const FairnessUse& use, std::string_view session_id,
                                                         std::string_view username, std::string_view game_type,
                                                         std::int64_t bet, std::int64_t winnings,
                                                         std::string_view details) override {
        // Tested before anything is sent, so the caller can still book the same play by the rules
        // without booking it twice.
        if (use.first != nullptr) return std::nullopt;
        return booked_balance(pg_booking(*pool_, fair_play_at_once,
                                         booking_params(use, session_id, username, game_type, bet, winnings, details)));
    }

    std::optional<DbResult<std::int64_t>> book_fair_reservation(const FairnessUse& use, std::string_view session_id,
                                                                std::string_view username, std::string_view game_type,
                                                                std::int64_t bet, std::string_view details) override {
        if (use.first != nullptr) return std::nullopt;
        // A reservation shares the ten parameters of a play, with winnings of 0 as nothing is
        // decided yet. The holder is appended as the eleventh, and its position must match the
        // statement's numbering.
        auto params = booking_params(use, session_id, username, game_type, bet, 0, details);
        params.emplace_back(holder());
        return booked_balance(pg_booking(*pool_, fair_reservation_at_once, params));
    }

    // The optional is engaged in every case, here and in book_refund and book_decision: these
    // operations are not left to the step-by-step rules, and a refusal comes back as an error
    // inside it.
    std::optional<DbResult<std::int64_t>> book_raise(std::string_view session_id, std::int64_t amount) override {
        return raised_balance(pg_booking(*pool_, raise_at_once, {amount, session_id, holder()}));
    }

    std::optional<DbResult<std::int64_t>> book_refund(std::string_view session_id, std::int64_t amount) override {
        return refunded_balance(pg_booking(*pool_, refund_at_once, {amount, session_id, holder()}));
    }

    std::optional<DbResult<void>> book_decision(std::string_view session_id, std::string_view decision) override {
        auto decided = pg_booking(*pool_, decision_at_once, {decision, session_id, holder()});
        if (!decided) return std::unexpected(std::move(decided.error()));
        // A decision moves no money and returns no row, so the number of rows changed is the
        // answer: anything but 1 means that no reservation of this session matched this server.
        if (parse_integer(PQcmdTuples(decided->get())) != 1) return std::unexpected(DbError::not_found());
        // Spelled out because a plain empty brace pair would make an empty optional, which tells
        // the caller that the decision was not booked.
        return DbResult<void>();
    }

    // Details that do not split (split_agreeing_details) are settled by the
    // rule.
    std::optional<DbResult<std::int64_t>> book_settlement(std::string_view session_id, std::string_view username,
                                                          std::string_view game_type, std::int64_t bet,
                                                          std::int64_t winnings, std::string_view details) override {
        // The balance after is known only inside the statement, so the details travel in pieces
        // that the statement joins: for a balance of 960, the prefix, the digits 960 and the
        // suffix.
        const auto split = split_agreeing_details(details, winnings);
        if (!split) return std::nullopt;
        // Without a balance kept as stated, one whose text is the split's.
        const std::int64_t kept_at = split->kept_at.value_or(0);
        // Without a kept balance, kept_at is 0 and `kept` is the text the split itself gives for
        // 0. A settlement that leaves a balance of 0 then gets the same text either way, and the
        // statement needs no extra flag.
        const std::string kept = split->at(kept_at);
        const std::string_view suffix = split->suffix ? std::string_view(*split->suffix) : std::string_view();
        // An unset suffix and an empty one are both sent as empty text; `placed` tells them apart.
        // With 0 the prefix is already the whole text and no balance is written into it.
        const std::int64_t placed = split->suffix ? 1 : 0;
        // The bet is used twice: as a parameter of the statement, and by the decoder to compare
        // with the stake found parked. `split` and `kept` own the text behind the views and must
        // outlive the call.
        return settled_balance(pg_booking(*pool_, settlement_at_once,
                                          {session_id, username, game_type, bet, winnings,
                                           std::string_view(split->prefix), suffix, placed, kept_at,
                                           std::string_view(kept), holder()}),
                               bet);
    }

    // A connection that breaks is replaced: the ledger itself never is.
    bool broken() const override { return false; }

    bool can_hold_games() const override { return pool_->can_hold_games(); }

protected:
    // PostgreSQL takes the commits of its sessions as they come: no urgency.
    // A read runs as a transaction too, run again as one is.
    DbResult<void> run_transaction(Urgency /*urgency*/, StepsBody body) override { return pg_rule(*pool_, body); }
    DbResult<void> run_read(StepsBody body) override { return pg_rule(*pool_, body); }

    DbResult<void> run_outcome_read(StepsBody body) override {
        // On a connection of its own rather than the pool's: those may hang
        // on the same break, and the pool may have none free.
        const auto give_up = std::chrono::steady_clock::now() + outcome_patience;
        for (;;) {
            // The connection lives only inside this lambda, so it is given up before the pause and
            // the next attempt starts on a fresh one.
            auto record = [&]() -> DbResult<void> {
                auto conn = PgConnection::open(pool_->uri());
                if (!conn) return std::unexpected(std::move(conn.error()));
                // The steps carry the pool's instance id although the connection is not the
                // pool's, so they still act as this server.
                PgSteps steps(**conn, pool_->instance_id());
                // May run more than once, so the body must replace what an earlier attempt left
                // behind, not add to it.
                return body(steps);
            }();
            // Only a lost connection is tried again; another error is an answer and is returned as
            // it is. The deadline is tested after the attempt, so at least one is made, and one
            // begun just before the deadline may end after it.
            if (record || !record.error().connection_lost || std::chrono::steady_clock::now() >= give_up) {
                return record;
            }
            std::this_thread::sleep_for(outcome_retry_pause);
        }
    }

private:
    // The parameters of booking_at_once. A play whose seed is stored with it
    // (use.first) is booked by the rules step by step instead: one statement
    // cannot read back a row it inserts.
    static std::vector<Param> booking_params(const FairnessUse& use, std::string_view session_id,
                                             std::string_view username, std::string_view game_type, std::int64_t bet,
                                             std::int64_t winnings, std::string_view details) {
        // The order is the numbering of the parameters in both fair_play_at_once and
        // fair_reservation_at_once, from the username as the first to the seed's version as the
        // tenth; a change here has to be made in both statements.
        return {username, use.server_seed_hash, use.nonce,   bet,         winnings,
                session_id, game_type,          details,     use.client_seed, use.version};
    }

    // This server, as the holder of its reservations.
    std::string_view holder() const { return pool_->instance_id(); }

    // One 64-bit integer by user name; absent on any failure.
    std::optional<std::int64_t> lookup(const char* sql, std::string_view username) {
        auto value = pg_statement(*pool_, Repeat::OnLostConnection,
                                  [&](PgConnection& conn) -> DbResult<std::optional<std::int64_t>> {
                                      auto result = conn.run(sql, {Param(username)});
                                      if (!result) return std::unexpected(std::move(result.error()));
                                      // The row count is asked first, because an empty result has
                                      // no row 0 to test for NULL.
                                      if (PQntuples(result->get()) == 0 || PQgetisnull(result->get(), 0, 0))
                                          return std::nullopt;
                                      return parse_integer(PQgetvalue(result->get(), 0, 0));
                                  });
        // The error is dropped here, so a failed statement looks the same as no row, NULL or an
        // unreadable number.
        return value ? *value : std::nullopt;
    }
    std::optional<std::int64_t> lookup(Sql sql, std::string_view username) { return lookup(sql_text(sql), username); }

    // Shared with the other users of the same pool in this process; the engine's reference keeps
    // it alive as long as the engine.
    std::shared_ptr<PgPool> pool_;
};

}  // namespace

}  // namespace quorsa::server::database::pg

namespace quorsa::server::database {

DbResult<std::unique_ptr<Ledger>> open_postgres_ledger(const std::string& uri) {
    auto pool = pg::pool_for(uri);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // Each call makes a new engine and a Ledger that owns it, while the pool underneath is the one
    // that pool_for gives for the URI.
    return std::make_unique<Ledger>(std::make_unique<pg::PgEngine>(std::move(*pool)));
}

DbResult<SchemaUpgrade> upgrade_postgres_schema(const std::string& uri) {
    // A local pool of one connection under a fresh instance id, apart from the one pool_for hands
    // out; it ends with this call.
    pg::PgPool pool(uri, 1, pg::new_instance_id());
    return pg::create_schema(pool);
}

SuspendedReader postgres_suspended_reader(const std::string& uri) {
    // Becomes the text SET statement_timeout = 5000, given to the pool below as the setting for
    // its session.
    const std::string timeout = "SET statement_timeout = " + std::to_string(pg::suspended_read_timeout.count());
    auto pool = std::make_shared<pg::PgPool>(uri, 1, pg::new_instance_id(), timeout);
    // The reader captures the pool by value, so the pool outlives this function and lasts as long
    // as a copy of the reader does; repeated reads use the same pool.
    return [pool]() -> DbResult<std::vector<std::string>> {
        return pg::pg_statement(*pool, pg::Repeat::OnLostConnection,
                            [](pg::PgConnection& conn) -> DbResult<std::vector<std::string>> {
                                auto result = conn.run(pg::select_suspended, std::span<const Param>());
                                if (!result) return std::unexpected(std::move(result.error()));
                                std::vector<std::string> names;
                                for (int row = 0; row < PQntuples(result->get()); ++row) {
                                    names.emplace_back(PQgetvalue(result->get(), row, 0));
                                }
                                return names;
                            });
    };
}

DbResult<void> TEST_borrow_and_leave(const std::string& uri, const std::string& sql) {
    auto pool = pg::pool_for(uri);
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    (void)(*conn)->command(sql.c_str());
    // The outcome of `sql` is ignored because a failed statement is one of the states to be left
    // behind. Locals end in reverse order, so the connection goes back before this function drops
    // its reference to the pool.
    return {};
}

}  // namespace quorsa::server::database
