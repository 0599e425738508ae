/*
 * Keeps game sessions in a map under fresh identifiers and hands out copies of them. A play
 * usually runs through create_session, then get_session, a new state worked out by the caller,
 * update_session, and finally remove_session. Each call is atomic, but a get followed by an update
 * is not: if two callers interleave, the later update replaces the earlier one.
 */
#include "server/games/session.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "random.hpp"

namespace quorsa::server::games::session {

using traits::GameError;
using traits::GameOutcome;

struct SessionManager::Store {
    std::mutex mutex;
    std::map<std::string, GameSession, std::less<>> sessions;
};

namespace {

GameError not_found() { return GameError::of(GameError::Kind::SessionNotFound); }

}  // namespace

SessionManager::SessionManager() : store_(std::make_shared<Store>()) {}

// The new id goes into the session but not into state.session_id, so a caller that needs it in the
// state has to put it there and call update_session.
std::string SessionManager::create_session(std::string username, std::string game_type, traits::GameState state) const {
    std::string id = random::new_uuid();
    GameSession session;
    session.session_id = id;
    session.username = std::move(username);
    session.game_type = std::move(game_type);
    // The bet is read before the state is moved from on the next line.
    session.bet = state.bet;
    session.game_state = std::move(state);

    // The id and session are prepared before locking, which keeps the lock short.
    std::lock_guard lock(store_->mutex);
    store_->sessions.insert_or_assign(id, std::move(session));
    return id;
}

// The copy is made before the guard releases the lock, so no other thread can change the session
// halfway through.
GameOutcome<GameSession> SessionManager::get_session(std::string_view session_id) const {
    std::lock_guard lock(store_->mutex);
    auto it = store_->sessions.find(session_id);
    if (it == store_->sessions.end()) return std::unexpected(not_found());
    return it->second;
}

// Replaces only the state and its matching bet; owner, game type and id stay. An unknown id is an
// error and creates nothing.
GameOutcome<void> SessionManager::update_session(std::string_view session_id, traits::GameState state) const {
    std::lock_guard lock(store_->mutex);
    auto it = store_->sessions.find(session_id);
    if (it == store_->sessions.end()) return std::unexpected(not_found());
    it->second.bet = state.bet;
    it->second.game_state = std::move(state);
    return {};
}

// When two callers remove the same id, one succeeds and the other gets SessionNotFound.
GameOutcome<void> SessionManager::remove_session(std::string_view session_id) const {
    std::lock_guard lock(store_->mutex);
    auto it = store_->sessions.find(session_id);
    if (it == store_->sessions.end()) return std::unexpected(not_found());
    store_->sessions.erase(it);
    return {};
}

// Scans the whole store, as there is no index by user; an unknown name gives an empty list.
std::vector<GameSession> SessionManager::get_user_sessions(std::string_view username) const {
    std::vector<GameSession> found;
    std::lock_guard lock(store_->mutex);
    for (const auto& [id, session] : store_->sessions) {
        if (session.username == username) found.push_back(session);
    }
    return found;
}

std::vector<GameSession> SessionManager::all_sessions() const {
    std::vector<GameSession> found;
    std::lock_guard lock(store_->mutex);
    found.reserve(store_->sessions.size());
    for (const auto& [id, session] : store_->sessions) found.push_back(session);
    return found;
}

std::size_t SessionManager::len() const {
    std::lock_guard lock(store_->mutex);
    return store_->sessions.size();
}

// Must not lock here, because len() takes the same non-recursive mutex.
bool SessionManager::is_empty() const { return len() == 0; }

}  // namespace quorsa::server::games::session
