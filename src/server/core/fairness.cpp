// Provably fair play: the seed and nonce each play is drawn with and booked
// under, and the commands FAIRNESS, FAIRNESS_SEED and VERIFY.
#include "fairness.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "console.hpp"
#include "json_record.hpp"
#include "random.hpp"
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

constexpr std::string_view fairness_unreadable = "ERROR Could not read the fairness state";

}  // namespace

std::expected<ServerCore::KnownSeed, std::string> ServerCore::fair_seed(const std::string& user) {
    if (known_seed_ && known_seed_->user == user) return *known_seed_;
    auto seed = ledger_->current_fairness(user);
    if (!seed) {
        console::print_error("Fairness seed unreadable for " + user + ": " + seed.error().text());
        return std::unexpected(std::string(fairness_unreadable));
    }
    known_seed_ = *seed ? KnownSeed{user, std::move(**seed), true}
                        : KnownSeed{user, fresh_seed(fairness::new_client_seed()), false};
    return *known_seed_;
}

std::expected<ServerCore::KnownSeed, std::string> ServerCore::stored_fair_seed(const std::string& user) {
    auto known = fair_seed(user);
    if (!known || known->stored) return known;
    auto seed = ledger_->fairness_seed(user, known->seed);
    if (!seed) {
        console::print_error("Fairness seed not stored for " + user + ": " + seed.error().text());
        return std::unexpected(std::string(fairness_unreadable));
    }
    known_seed_ = KnownSeed{user, std::move(*seed), true};
    return *known_seed_;
}

std::string ServerCore::play_fair(const std::string& user, const FairPlay& play) {
    for (int attempt = 1;; ++attempt) {
        auto known = fair_seed(user);
        if (!known) return known.error();
        const db::FairnessSeed& seed = known->seed;
        const db::FairnessUse use{seed.server_seed_hash, seed.client_seed, seed.nonce, fairness::version,
                                  known->stored ? nullptr : &seed};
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
                    return "ERROR Failed to update balance";
                }
                // Up to 1, 2, 4, ... 32 ms.
                std::this_thread::sleep_for(
                    std::chrono::microseconds(random::uniform(0, 1000u << std::min(attempt - 1, 5))));
                break;
        }
    }
}

std::string ServerCore::handle_fairness(const std::string& user) {
    // Read afresh: other connections of the player may have played.
    known_seed_.reset();
    auto known = stored_fair_seed(user);
    if (!known) return known.error();
    const db::FairnessSeed& seed = known->seed;
    json_record::Writer w;
    w.begin_object()
        .key("server_seed_hash")
        .string(seed.server_seed_hash)
        .key("client_seed")
        .string(seed.client_seed)
        .key("nonce")
        .signed_int(seed.nonce)
        .key("version")
        .signed_int(fairness::version)
        .end_object();
    return "FAIRNESS " + w.take();
}

std::string ServerCore::handle_fairness_seed(const std::string& user, const std::string& client_seed) {
    if (!fairness::valid_client_seed(client_seed)) return "ERROR Invalid client seed";
    // Before anything is written: a refused change leaves the ledger as it was.
    if (seed_throttle_ && !seed_throttle_->take(user)) return "ERROR Too many seed changes. Try again in a moment";
    // The account has a seed to reveal from here on.
    if (auto current = stored_fair_seed(user); !current) return current.error();
    known_seed_.reset();
    const db::FairnessSeed next = fresh_seed(client_seed);
    auto revealed = ledger_->rotate_fairness(user, next);
    if (!revealed) {
        if (revealed.error().kind == db::DbError::Kind::OpenGames) return "ERROR Finish open games first";
        console::print_error("Fairness seed not rotated for " + user + ": " + revealed.error().text());
        return std::string(fairness_unreadable);
    }
    known_seed_ = KnownSeed{user, next};
    json_record::Writer w;
    w.begin_object()
        .key("server_seed")
        .string(revealed->server_seed)
        .key("server_seed_hash")
        .string(revealed->server_seed_hash)
        .key("client_seed")
        .string(revealed->client_seed)
        .key("nonce")
        .signed_int(revealed->nonce)
        .key("next_server_seed_hash")
        .string(next.server_seed_hash)
        .key("next_client_seed")
        .string(next.client_seed)
        .end_object();
    return "FAIRNESS_REVEAL " + w.take();
}

std::string ServerCore::handle_verify(const std::string& user, const std::string& session_id) {
    auto record = ledger_->fair_play(user, session_id);
    if (!record) {
        console::print_error("Fairness record unreadable for " + user + ": " + record.error().text());
        return std::string(unavailable_reply);
    }
    if (!*record) return "ERROR Session not found";
    const db::FairnessRecord& play = **record;
    json_record::Writer w;
    w.begin_object()
        .key("session_id")
        .string(session_id)
        .key("game_type")
        .string(play.game_type)
        .key("server_seed_hash")
        .string(play.server_seed_hash)
        .key("client_seed")
        .string(play.client_seed)
        .key("nonce")
        .signed_int(play.nonce)
        .key("version")
        .signed_int(play.version)
        .key("server_seed");
    if (play.server_seed) {
        w.string(*play.server_seed);
    } else {
        w.null();
    }
    w.end_object();
    return "VERIFY " + w.take();
}

}  // namespace quorsa::server::core
