#pragma once
// The per-connection store of games in play: each session ties one game state
// to its owner under a random identifier, which is also the play's key in the
// ledger.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"

namespace quorsa::server::games::session {

struct GameSession {
    std::string session_id;  // version 4 UUID, 36 lowercase characters
    std::string username;
    std::string game_type;
    traits::GameState game_state;
    std::uint64_t bet = 0;  // always game_state.bet

    bool operator==(const GameSession&) const = default;
};

// A handle on one lock-guarded map of sessions; copies of the handle share the
// same store. Every operation locks for its whole duration and hands out
// copies, never references into the store.
class SessionManager {
public:
    SessionManager();  // an empty store

    std::string create_session(std::string username, std::string game_type, traits::GameState state) const;
    traits::GameOutcome<GameSession> get_session(std::string_view session_id) const;
    traits::GameOutcome<void> update_session(std::string_view session_id, traits::GameState state) const;
    traits::GameOutcome<void> remove_session(std::string_view session_id) const;
    std::vector<GameSession> get_user_sessions(std::string_view username) const;
    // Every session in the store, whoever owns it.
    std::vector<GameSession> all_sessions() const;
    std::size_t len() const;
    bool is_empty() const;

private:
    struct Store;
    std::shared_ptr<Store> store_;
};

}  // namespace quorsa::server::games::session
