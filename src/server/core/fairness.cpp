// Provably fair play: the seed and nonce each play is drawn with and booked
// under, and the commands FAIRNESS, FAIRNESS_SEED and VERIFY.
#include "fairness.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "console.hpp"
#include "json_record.hpp"
#include "random.hpp"
#include "replies.hpp"
#include "server/core/amounts.hpp"
#include "server/core/ledger_replies.hpp"
#include "server/core/server_core.hpp"

namespace quorsa::server::core {

namespace db = quorsa::server::database;

namespace {

// A play's fairness stream as the games' source of draws.
class FairDraws final : public games::traits::Draws {
public:
    explicit FairDraws(const fairness::Inputs& inputs) : stream_(inputs) {}
    std::uint32_t next_u32() override { return stream_.next_u32(); }
    std::uint64_t next_u64() override { return stream_.next_u64(); }

private:
    fairness::Stream stream_;
};

db::FairnessSeed fresh_seed(std::string client_seed) {
    db::FairnessSeed seed;
    seed.server_seed = fairness::new_server_seed();
    seed.server_seed_hash = fairness::server_seed_hash(seed.server_seed);
    seed.client_seed = std::move(client_seed);
    return seed;
}

// An account's first seeds: the current one with a default client seed, and
// the next one (whose client seed is the player's when it becomes current).
db::FreshSeeds fresh_seeds() { return db::FreshSeeds{fresh_seed(fairness::new_client_seed()), fresh_seed({})}; }

using ledger_replies::fairness_unreadable;

// A short random pause before another attempt, growing with each miss
// (up to 1, 2, 4, ... 32 ms), so that connections racing each other fall
// out of step.
void pause_before_attempt(int attempts_so_far) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(random::uniform(0, 1000u << std::min(attempts_so_far - 1, 5))));
}

constexpr std::int64_t default_seeds_count = 10;
constexpr std::int64_t max_seeds_count = 50;
constexpr std::string_view fairness_seeds_invalid_count =
    "ERROR Invalid count. Usage: FAIRNESS_SEEDS [count] (count 1-50)";

}  // namespace

std::expected<ServerCore::KnownSeed, std::string> ServerCore::fair_seed(const std::string& user) {
    if (known_seed_ && known_seed_->user == user) return *known_seed_;
    auto seed = ledger_->current_fairness(user);
    if (!seed) {
        console::print_error("Fairness seed unreadable for " + user + ": " + seed.error().text());
        return std::unexpected(std::string(fairness_unreadable));
    }
    if (*seed) {
        known_seed_ = KnownSeed{user, std::move(**seed), true, {}};
    } else {
        db::FreshSeeds fresh = fresh_seeds();
        known_seed_ = KnownSeed{user, fresh.current, false, std::move(fresh)};
    }
    return *known_seed_;
}

std::expected<db::FairnessState, std::string> ServerCore::stored_fair_state(const std::string& user) {
    // Read afresh: other connections of the player may have played.
    known_seed_.reset();
    auto state = ledger_->fairness_state(user);
    if (state && !*state) {
        // An account from before seeds were made at registration, or before
        // the next seed was committed ahead.
        auto stored = ledger_->fairness_seed(user, fresh_seeds());
        if (stored) {
            state = std::optional<db::FairnessState>(std::move(*stored));
        } else {
            state = std::unexpected(std::move(stored.error()));
        }
    }
    if (!state) {
        console::print_error("Fairness seed unreadable for " + user + ": " + state.error().text());
        return std::unexpected(std::string(fairness_unreadable));
    }
    known_seed_ = KnownSeed{user, (*state)->current, true, {}};
    return std::move(**state);
}

void ServerCore::commit_first_seeds(const std::string& user) {
    if (auto stored = ledger_->fairness_seed(user, fresh_seeds()); !stored) {
        console::print_error("Fairness seeds not stored for " + user + ": " + stored.error().text());
    }
}

std::string ServerCore::play_fair(const std::string& user, const FairPlay& play) {
    for (int attempt = 1;; ++attempt) {
        auto known = fair_seed(user);
        if (!known) return known.error();
        const db::FairnessSeed& seed = known->seed;
        const db::FairnessUse use{seed.server_seed_hash, seed.client_seed, seed.nonce, fairness::version,
                                  known->stored ? nullptr : &known->fresh};
        FairDraws draws(fairness::Inputs{seed.server_seed, seed.client_seed, static_cast<std::uint64_t>(seed.nonce)});
        FairAttempt outcome = play(use, draws);
        switch (outcome.booking) {
            case FairAttempt::Booking::Booked:
                if (known_seed_ && known_seed_->user == user) {
                    ++known_seed_->seed.nonce;
                    known_seed_->stored = true;
                }
                return std::move(outcome.reply);
            case FairAttempt::Booking::Refused:
                return std::move(outcome.reply);
            case FairAttempt::Booking::StaleNonce:
                known_seed_.reset();
                if (attempt >= fair_attempts) {
                    console::print_error("Play of " + user + " not booked: its nonce was taken " +
                                         std::to_string(attempt) + " times in a row");
                    return std::string(ledger_replies::not_booked);
                }
                pause_before_attempt(attempt);
                break;
        }
    }
}

std::string ServerCore::handle_fairness(const std::string& user) {
    auto state = stored_fair_state(user);
    if (!state) return state.error();
    db::FairnessSeed& seed = state->current;
    // Here and below: nonces count up from 0 and versions from 1, so the
    // ledger's integers fit the reply's unsigned fields as they are.
    return replies::write(replies::Fairness{std::move(seed.server_seed_hash), std::move(seed.client_seed),
                                            static_cast<std::uint64_t>(seed.nonce), fairness::version,
                                            std::move(state->next_server_seed_hash)});
}

std::string ServerCore::handle_fairness_seed(const std::string& user, const std::string& client_seed) {
    if (!fairness::valid_client_seed(client_seed)) return "ERROR Invalid client seed";
    // Before anything is written: a refused change leaves the ledger as it was.
    if (seed_throttle_ && !seed_throttle_->take(user)) return "ERROR Too many seed changes. Try again in a moment";
    // A change of the same account's seed at the same moment (another
    // connection, another server) may take the seeds this one read: then it
    // reads them again and tries again, as a play whose nonce was taken does.
    db::DbResult<db::Rotation> rotated = std::unexpected(db::DbError::not_found());
    for (int attempt = 1; attempt <= fair_attempts && !rotated; ++attempt) {
        if (attempt > 1) pause_before_attempt(attempt - 1);
        // The account has a seed to reveal and a committed one to follow it
        // from here on.
        if (auto state = stored_fair_state(user); !state) return state.error();
        known_seed_.reset();
        rotated = ledger_->rotate_fairness(user, client_seed, fresh_seed({}));
        if (!rotated && rotated.error().kind != db::DbError::Kind::NotFound) break;
    }
    if (!rotated) {
        if (rotated.error().kind != db::DbError::Kind::OpenGames) {
            console::print_error("Fairness seed not rotated for " + user + ": " + rotated.error().text());
        }
        return std::string(ledger_replies::seed_change_failed(rotated.error().kind));
    }
    const db::FairnessSeed& revealed = rotated->revealed;
    const db::FairnessSeed& current = rotated->now.current;
    known_seed_ = KnownSeed{user, current, true, {}};
    return replies::write(replies::FairnessReveal{revealed.server_seed, revealed.server_seed_hash, revealed.client_seed,
                                                  static_cast<std::uint64_t>(revealed.nonce), current.server_seed_hash,
                                                  current.client_seed});
}

std::string ServerCore::handle_fairness_seeds(const std::string& user, const std::optional<std::string>& count_text) {
    std::int64_t count = default_seeds_count;
    if (count_text) {
        const auto parsed = parse_bet(*count_text);
        if (!parsed || *parsed > max_seeds_count) return std::string(fairness_seeds_invalid_count);
        count = *parsed;
    }
    // An account from before seeds were made at registration gets its seeds
    // here too, so that the list starts with the seed FAIRNESS shows.
    if (auto state = stored_fair_state(user); !state) return state.error();
    auto seeds = ledger_->recent_seeds(user, count);
    if (!seeds) {
        console::print_error("Fairness seeds unreadable for " + user + ": " + seeds.error().text());
        return std::string(fairness_unreadable);
    }
    json_record::Writer w;
    w.begin_array();
    for (const db::SeedRow& seed : *seeds) {
        w.begin_object().key("server_seed_hash").string(seed.server_seed_hash).key("server_seed");
        if (seed.server_seed) {
            w.string(*seed.server_seed);
        } else {
            w.null();
        }
        w.key("client_seed")
            .string(seed.client_seed)
            .key("plays")
            .signed_int(seed.plays)
            .key("created_at")
            .string(seed.created_at.value_or(""))
            .end_object();
    }
    w.end_array();
    return "FAIRNESS_SEEDS " + w.take();
}

std::string ServerCore::handle_verify(const std::string& user, const std::string& session_id) {
    auto record = ledger_->fair_play(user, session_id);
    if (!record) {
        console::print_error("Fairness record unreadable for " + user + ": " + record.error().text());
        return std::string(unavailable_reply);
    }
    if (!*record) return "ERROR Session not found";
    db::FairnessRecord& play = **record;
    return replies::write(replies::Verify{session_id, std::move(play.game_type), std::move(play.server_seed_hash),
                                          std::move(play.client_seed), static_cast<std::uint64_t>(play.nonce),
                                          static_cast<std::uint64_t>(play.version), std::move(play.server_seed)});
}

}  // namespace quorsa::server::core
