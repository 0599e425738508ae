#include "server/database/rules.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "server/database/play_details.hpp"

namespace quorsa::server::database {

namespace {

template <class... Args>
DbResult<std::int64_t> execute(Steps& steps, Sql sql, const Args&... args) {
    const std::array<Param, sizeof...(Args)> params{Param(args)...};
    return steps.execute(sql, params);
}

// A guarded statement: anything but exactly one changed row is not_found.
template <class... Args>
DbResult<void> execute_one(Steps& steps, Sql sql, const Args&... args) {
    auto changed = execute(steps, sql, args...);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (*changed != 1) {
        return std::unexpected(DbError::not_found());
    }
    return {};
}

// The same as Steps::read_integer, with no row being not_found.
DbResult<std::int64_t> read_integer(Steps& steps, Sql sql, std::string_view key, const char* what) {
    auto value = steps.read_integer(sql, key, what);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (!*value) {
        return std::unexpected(DbError::not_found());
    }
    return **value;
}

DbResult<std::int64_t> read_balance(Steps& steps, std::string_view username) {
    return read_integer(steps, Sql::select_balance, username, "balance");
}

DbResult<std::int64_t> read_owner_balance(Steps& steps, std::string_view session_id) {
    return read_integer(steps, Sql::select_owner_balance, session_id, "balance");
}

DbResult<void> record_play(Steps& steps, std::string_view session_id, std::string_view username,
                           std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                           std::int64_t balance_after, std::string_view details) {
    auto inserted =
        execute(steps, Sql::insert_play, session_id, username, game_type, bet, winnings, balance_after, details);
    if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    return {};
}

// A game's play recorded as closed by settlement or recovery, with its
// details made to agree with the row (agreeing_details).
DbResult<void> record_closed_play(Steps& steps, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::int64_t balance_after, std::string_view details) {
    return record_play(steps, session_id, username, game_type, bet, winnings, balance_after,
                       agreeing_details(details, winnings, balance_after));
}

// Records the play with `balance`, the balance after it (or the error of
// reaching it); that balance.
DbResult<std::int64_t> record_play_at(Steps& steps, DbResult<std::int64_t> balance, std::string_view session_id,
                                      std::string_view username, std::string_view game_type, std::int64_t bet,
                                      std::int64_t winnings, std::string_view details) {
    if (!balance) {
        return balance;
    }
    if (auto recorded = record_play(steps, session_id, username, game_type, bet, winnings, *balance, details);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    return balance;
}

// Pays `winnings` to `username`; the balance after it.
DbResult<std::int64_t> pay(Steps& steps, std::string_view username, std::int64_t winnings) {
    if (auto credited = execute(steps, Sql::credit_user, winnings, username); !credited) {
        return std::unexpected(std::move(credited.error()));
    }
    return read_balance(steps, username);
}

// Closes a reservation whose outcome was decided before the server stopped:
// the decided winnings are paid and the play recorded with the details the
// game would have recorded. False, with nothing changed, when that cannot be
// done soundly (already played, no account, a balance that would overflow):
// the reservation is then abandoned like any other.
DbResult<bool> pay_decision(Steps& steps, const PendingRow& row, const Decision& decision) {
    auto played = read_integer(steps, Sql::count_plays_of_session, row.session_id, "play count");
    if (!played) {
        return std::unexpected(std::move(played.error()));
    }
    if (*played != 0) {
        return false;
    }
    auto before = steps.read_integer(Sql::select_balance, row.username, "balance");
    if (!before || !*before || **before > std::numeric_limits<std::int64_t>::max() - decision.winnings) {
        return false;
    }
    if (auto credited = execute_one(steps, Sql::credit_user, decision.winnings, row.username); !credited) {
        return std::unexpected(std::move(credited.error()));
    }
    auto balance = read_balance(steps, row.username);
    if (!balance) {
        return std::unexpected(std::move(balance.error()));
    }
    if (auto recorded = record_closed_play(steps, row.session_id, row.username, row.game_type, row.bet_amount,
                                           decision.winnings, *balance, decision.details);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    if (auto released = execute(steps, Sql::delete_pending, row.session_id); !released) {
        return std::unexpected(std::move(released.error()));
    }
    return true;
}

// ---- fairness ----

std::optional<std::int64_t> integer_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

template <class... Args>
DbResult<std::optional<TextRow>> read_row(Steps& steps, Sql sql, std::size_t columns, const Args&... args) {
    const std::array<Param, sizeof...(Args)> params{Param(args)...};
    return steps.read_row(sql, params, columns);
}

// The seed in the first four columns of `columns` (select_fairness's).
DbResult<FairnessSeed> seed_of(TextRow& columns, std::string_view username) {
    const auto nonce = columns.size() >= 4 ? integer_of(columns[3]) : std::nullopt;
    if (!nonce || !columns[0] || !columns[1] || !columns[2]) {
        return std::unexpected(DbError::mismatch("the fairness seed of " + std::string(username) + " cannot be read"));
    }
    return FairnessSeed{std::move(*columns[0]), std::move(*columns[1]), std::move(*columns[2]), *nonce};
}

// A seed row of select_fairness or lock_fairness.
DbResult<std::optional<FairnessSeed>> read_seed(Steps& steps, Sql sql, std::string_view username) {
    auto row = read_row(steps, sql, 4, username);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<FairnessSeed>{};
    return seed_of(**row, username);
}

// Stores each seed of `fresh` that the account lacks: the current one and
// the committed next one. One stored meanwhile (by another connection of the
// player) stays: the one stored first is the account's.
DbResult<void> store_fresh_seeds(Steps& steps, std::string_view username, const FreshSeeds& fresh) {
    if (auto created = execute(steps, Sql::insert_fairness, username, std::string_view(fresh.current.server_seed),
                               std::string_view(fresh.current.server_seed_hash),
                               std::string_view(fresh.current.client_seed));
        !created) {
        return std::unexpected(std::move(created.error()));
    }
    if (auto committed = execute(steps, Sql::insert_next_fairness, username, std::string_view(fresh.next.server_seed),
                                 std::string_view(fresh.next.server_seed_hash));
        !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return {};
}

// The account's current seed and next commitment; absent unless it has both.
DbResult<std::optional<FairnessState>> read_state(Steps& steps, std::string_view username) {
    auto row = read_row(steps, Sql::select_fairness_state, 5, username);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<FairnessState>{};
    TextRow& columns = **row;
    auto current = seed_of(columns, username);
    if (!current) return std::unexpected(std::move(current.error()));
    if (columns.size() != 5 || !columns[4]) return std::optional<FairnessState>{};
    return FairnessState{std::move(*current), std::move(*columns[4])};
}

// The nonce of `use` taken: guarded by the account's current seed at that
// nonce, stale_nonce otherwise.
DbResult<void> take_nonce(Steps& steps, const FairnessUse& use, std::string_view username) {
    // Kept as they are when the account has seeds already (made meanwhile by
    // another connection): the guard below then misses.
    if (use.first != nullptr) {
        if (auto stored = store_fresh_seeds(steps, username, *use.first); !stored) return stored;
    }
    auto used = execute(steps, Sql::use_nonce, username, use.server_seed_hash, use.nonce);
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used != 1) return std::unexpected(DbError::stale_nonce());
    return {};
}

// The inputs of `use` recorded for the play `session_id` with `sql`.
DbResult<void> record_inputs(Steps& steps, Sql sql, const FairnessUse& use, std::string_view session_id,
                             std::string_view username, std::string_view game_type) {
    return execute_one(steps, sql, session_id, username, game_type, use.server_seed_hash, use.client_seed, use.nonce,
                       use.version);
}

// The balance a guarded change returned (RETURNING balance): `refusal` when
// it changed no row.
DbResult<std::int64_t> balance_returned(DbResult<std::optional<TextRow>> row, DbError refusal) {
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(std::move(refusal));
    // A sum past the 64-bit range is not an integer: never committed.
    const auto balance = (*row)->empty() ? std::nullopt : integer_of((**row)[0]);
    if (!balance) return std::unexpected(DbError::mismatch("balance is not a 64-bit integer"));
    return *balance;
}

// The bet taken and `winnings` paid in one guarded change; the balance after.
// Refused, a stake is insufficient funds; a payout alone is refused only
// when there is no such account.
DbResult<std::int64_t> book(Steps& steps, std::string_view username, std::int64_t bet, std::int64_t winnings) {
    return balance_returned(read_row(steps, Sql::book_user, 1, bet, winnings, username),
                            bet > 0 ? DbError::insufficient_funds() : DbError::not_found());
}

}  // namespace

namespace rules {

DbResult<std::int64_t> apply_play(Steps& steps, std::string_view session_id, std::string_view username,
                                  std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                  std::string_view details) {
    return record_play_at(steps, book(steps, username, bet, winnings), session_id, username, game_type, bet, winnings,
                          details);
}

DbResult<std::int64_t> reserve_play(Steps& steps, std::string_view session_id, std::string_view username,
                                    std::string_view game_type, std::int64_t bet, std::string_view details) {
    auto balance = book(steps, username, bet, 0);
    if (!balance) {
        return balance;
    }
    if (auto parked = execute(steps, Sql::insert_pending, session_id, username, game_type, bet, details); !parked) {
        return std::unexpected(std::move(parked.error()));
    }
    return balance;
}

DbResult<std::int64_t> extend_reservation(Steps& steps, std::string_view session_id, std::int64_t amount) {
    // Refused by the owner's balance (or no reservation to raise): a stake refused.
    if (auto debited = execute_one(steps, Sql::debit_owner, amount, session_id); !debited) {
        return std::unexpected(debited.error().is_guard() ? DbError::insufficient_funds() : std::move(debited.error()));
    }
    if (auto raised = execute(steps, Sql::raise_pending, amount, session_id); !raised) {
        return std::unexpected(std::move(raised.error()));
    }
    // An overflowing raise would leave a value in bet_amount that start-up
    // recovery could not read back: refuse it here instead.
    if (auto parked = read_integer(steps, Sql::select_pending_amount, session_id, "bet amount"); !parked) {
        return std::unexpected(std::move(parked.error()));
    }
    return read_owner_balance(steps, session_id);
}

DbResult<std::int64_t> refund_reservation(Steps& steps, std::string_view session_id, std::int64_t amount) {
    // The parked stake is lowered first, and only when it covers the
    // amount: what is given back has to come out of the reservation.
    if (auto lowered = execute_one(steps, Sql::lower_pending, amount, session_id); !lowered) {
        return std::unexpected(std::move(lowered.error()));
    }
    if (auto credited = execute(steps, Sql::credit_owner, amount, session_id); !credited) {
        return std::unexpected(std::move(credited.error()));
    }
    return read_owner_balance(steps, session_id);
}

DbResult<void> decide_reservation(Steps& steps, std::string_view session_id, std::string_view decision) {
    return execute_one(steps, Sql::set_pending_details, decision, session_id);
}

DbResult<std::int64_t> settle_play(Steps& steps, std::string_view session_id, std::string_view username,
                                   std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                   std::string_view details) {
    auto balance = pay(steps, username, winnings);
    if (!balance) {
        return balance;
    }
    if (auto recorded = record_closed_play(steps, session_id, username, game_type, bet, winnings, *balance, details);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    // A reservation is released only for the stake it holds: a raise that
    // was never given back must not vanish with it.
    auto parked = steps.read_integer(Sql::select_pending_amount, session_id, "bet amount");
    if (!parked) {
        return std::unexpected(std::move(parked.error()));
    }
    if (*parked && **parked != bet) {
        return std::unexpected(stake_differs(**parked, bet));
    }
    if (auto released = execute(steps, Sql::delete_pending, session_id); !released) {
        return std::unexpected(std::move(released.error()));
    }
    return balance;
}

DbError stake_differs(std::int64_t parked, std::int64_t bet) {
    return DbError::mismatch("the parked stake " + std::to_string(parked) + " differs from the bet " +
                             std::to_string(bet));
}

DbResult<std::uint64_t> abandon_pending(Steps& steps) {
    auto rows = steps.read_pending();
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    for (const PendingRow& row : *rows) {
        const auto decision = read_decision(row.details);
        if (decision) {
            auto paid = pay_decision(steps, row, *decision);
            if (!paid) {
                return std::unexpected(std::move(paid.error()));
            }
            if (*paid) {
                continue;
            }
        }
        // The balance of the moment, or 0 when it cannot be read at all.
        std::int64_t balance = read_balance(steps, row.username).value_or(0);
        std::string details = agreeing_details(abandoned_details(decision ? decision->details : row.details), 0, balance);
        if (auto recorded = execute(steps, Sql::insert_abandoned_play, row.session_id, row.username, row.game_type,
                                    row.bet_amount, balance, details);
            !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        if (auto released = execute(steps, Sql::delete_pending, row.session_id); !released) {
            return std::unexpected(std::move(released.error()));
        }
    }
    return static_cast<std::uint64_t>(rows->size());
}

// The transactions below write before they read: an engine that upgrades a
// reading transaction to a writing one may refuse the upgrade at once, where
// it would wait for a write that comes first.

DbResult<std::optional<FairnessSeed>> current_fairness(Steps& steps, std::string_view username) {
    return read_seed(steps, Sql::select_fairness, username);
}

DbResult<std::optional<FairnessState>> fairness_state(Steps& steps, std::string_view username) {
    return read_state(steps, username);
}

DbResult<FairnessState> fairness_seed(Steps& steps, std::string_view username, const FreshSeeds& fresh) {
    if (auto stored = store_fresh_seeds(steps, username, fresh); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    auto state = read_state(steps, username);
    if (!state) return std::unexpected(std::move(state.error()));
    if (!*state) return std::unexpected(DbError::not_found());
    return std::move(**state);
}

DbResult<std::int64_t> apply_fair_play(Steps& steps, const FairnessUse& use, std::string_view session_id,
                                       std::string_view username, std::string_view game_type, std::int64_t bet,
                                       std::int64_t winnings, std::string_view details) {
    if (auto taken = take_nonce(steps, use, username); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    auto balance = apply_play(steps, session_id, username, game_type, bet, winnings, details);
    if (!balance) {
        return balance;
    }
    if (auto recorded = record_inputs(steps, Sql::insert_fair_play, use, session_id, username, game_type); !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    return balance;
}

DbResult<std::int64_t> reserve_fair_play(Steps& steps, const FairnessUse& use, std::string_view session_id,
                                         std::string_view username, std::string_view game_type, std::int64_t bet,
                                         std::string_view details) {
    if (auto taken = take_nonce(steps, use, username); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (auto recorded = record_inputs(steps, Sql::insert_fair_pending, use, session_id, username, game_type);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    return reserve_play(steps, session_id, username, game_type, bet, details);
}

DbResult<Rotation> rotate_fairness(Steps& steps, std::string_view username, std::string_view client_seed,
                                   const FairnessSeed& next) {
    // Every reservation of the account took the seed's row before it was
    // booked: with the row held, none can be booked until this one ends.
    if (auto locked = execute_one(steps, Sql::lock_fairness, username); !locked) {
        return std::unexpected(std::move(locked.error()));
    }
    auto current = read_seed(steps, Sql::select_fairness, username);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(DbError::not_found());
    auto open = read_integer(steps, Sql::count_pending_of_user, username, "reservation count");
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open != 0) return std::unexpected(DbError::open_games());
    if (auto revealed = execute_one(steps, Sql::reveal_fairness, std::string_view((*current)->server_seed_hash));
        !revealed) {
        return std::unexpected(std::move(revealed.error()));
    }
    // The seed committed before the player chose `client_seed` is the one played with.
    if (auto promoted = execute_one(steps, Sql::promote_fairness, username, client_seed); !promoted) {
        return std::unexpected(std::move(promoted.error()));
    }
    if (auto committed = execute_one(steps, Sql::insert_next_fairness, username, std::string_view(next.server_seed),
                                     std::string_view(next.server_seed_hash));
        !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    auto now = read_state(steps, username);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!*now) return std::unexpected(DbError::not_found());
    return Rotation{std::move(**current), std::move(**now)};
}

DbResult<std::optional<FairnessRecord>> fair_play(Steps& steps, std::string_view username,
                                                  std::string_view session_id) {
    auto row = read_row(steps, Sql::select_fair_play, 6, session_id, username);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<FairnessRecord>{};
    const TextRow& columns = **row;
    const auto nonce = columns.size() == 6 ? integer_of(columns[3]) : std::nullopt;
    const auto version = nonce ? integer_of(columns[4]) : std::nullopt;
    if (!version || !columns[0] || !columns[1] || !columns[2]) {
        return std::unexpected(
            DbError::mismatch("the fairness record of " + std::string(session_id) + " cannot be read"));
    }
    return FairnessRecord{*columns[0], *columns[1], *columns[2], *nonce, *version, columns[5]};
}

DbResult<SessionRecord> session_record(Steps& steps, std::string_view session_id) {
    auto row = read_row(steps, Sql::select_session_record, 2, session_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->size() != 2) {
        return std::unexpected(DbError::mismatch("the record of " + std::string(session_id) + " cannot be read"));
    }
    const auto balance = integer_of((**row)[0]);
    if ((**row)[0] && !balance) {
        return std::unexpected(DbError::mismatch("the play of " + std::string(session_id) + " cannot be read"));
    }
    // The stake is never NULL: a reservation is there when it is.
    const auto stake = integer_of((**row)[1]);
    if ((**row)[1] && !stake) {
        return std::unexpected(DbError::mismatch("the reservation of " + std::string(session_id) + " cannot be read"));
    }
    return SessionRecord{balance, stake.has_value(), stake};
}

DbResult<Adjusted> adjust_balance(Steps& steps, std::string_view session_id, std::string_view username,
                                  std::int64_t amount, std::string_view reason, std::string_view operator_name) {
    // A credit refused: no such account, or a balance it would take past 64 bits.
    auto balance = amount > 0 ? balance_returned(read_row(steps, Sql::credit_within, 1, amount, username),
                                                 DbError::not_found())
                              : book(steps, username, -amount, 0);
    if (!balance && balance.error().is_guard()) {
        // Nothing changed: the account's balance tells why.
        auto found = steps.read_integer(Sql::select_balance, username, "balance");
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return Adjusted(std::unexpect, AdjustmentRefusal::unknown_user);
        return Adjusted(std::unexpect,
                        amount > 0 ? AdjustmentRefusal::balance_limit : AdjustmentRefusal::insufficient_balance);
    }
    if (!balance) return std::unexpected(std::move(balance.error()));
    if (auto recorded = execute(steps, Sql::insert_adjustment, session_id, username, amount, reason, operator_name);
        !recorded) {
        return std::unexpected(std::move(recorded.error()));
    }
    return Adjusted(*balance);
}

}  // namespace rules

}  // namespace quorsa::server::database
