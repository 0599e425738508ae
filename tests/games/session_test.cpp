// The per-connection session store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "server/games/session.hpp"

namespace {

using namespace quorsa::server::games;
using session::SessionManager;
using traits::GameError;

// The state's own game type stays "crash" even where a test creates a blackjack session with it,
// so the type stored in a session has to come from the separate argument. The final false leaves
// the username out of the state's data.
traits::GameState state_with_bet(std::uint64_t bet) { return traits::prepared_state("crash", "alice", bet, false); }

// Accepts exactly 36 characters, with hyphens at 8, 13, 18 and 23 and lower-case hex digits
// elsewhere. isxdigit also takes A to F, hence the extra isupper test. The casts keep a negative
// char from reaching the cctype functions, where it would be undefined.
bool is_lower_v4_uuid(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // Position 14 is the version digit. Position 19 carries the variant, whose two top bits are
    // 10, which leaves 8, 9, a or b. The length check above keeps both indexes in range.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(SessionManager, CreateGivesFreshV4Identifiers) {
    const SessionManager sessions;
    EXPECT_EQ(sessions.len(), 0u);
    EXPECT_TRUE(sessions.is_empty());

    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const auto id = sessions.create_session("alice", "crash", state_with_bet(10));
        EXPECT_TRUE(is_lower_v4_uuid(id)) << id;
        ids.insert(id);
    }
    // The set merges equal identifiers, so a size of 50 means that no two of the 50 sessions
    // shared one.
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(sessions.len(), 50u);
    EXPECT_FALSE(sessions.is_empty());

    // The first element is the smallest identifier, not the oldest session. Any of them would do,
    // since all were created with the same values.
    const auto stored = sessions.get_session(*ids.begin());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->session_id, *ids.begin());
    EXPECT_EQ(stored->username, "alice");
    EXPECT_EQ(stored->game_type, "crash");
    EXPECT_EQ(stored->game_state, state_with_bet(10));
    // No bet is passed to create_session, so this field must have been taken from the state.
    EXPECT_EQ(stored->bet, 10u);
}

TEST(SessionManager, LookupsAreExactAndCopiesAreIndependent) {
    const SessionManager sessions;
    const auto id = sessions.create_session("alice", "blackjack", state_with_bet(5));
    std::string upper = id;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto not_found = GameError::of(GameError::Kind::SessionNotFound);
    EXPECT_EQ(sessions.get_session(upper).error(), not_found);
    EXPECT_EQ(sessions.get_session("").error(), not_found);

    auto copy = sessions.get_session(id);
    ASSERT_TRUE(copy.has_value());
    // Editing the returned session and then reading the store again shows that the lookup handed
    // out a copy.
    copy->game_state.data["status"] = "changed";
    EXPECT_EQ(sessions.get_session(id)->game_state.data.at("status"), "ready");

    const SessionManager same_store = sessions;  // a handle, not a copy of the map
    EXPECT_TRUE(same_store.get_session(id).has_value());
    EXPECT_TRUE(same_store.remove_session(id).has_value());
    EXPECT_TRUE(sessions.is_empty());
}

TEST(SessionManager, UpdateReplacesStateAndBetOnly) {
    const SessionManager sessions;
    const auto id = sessions.create_session("alice", "blackjack", state_with_bet(5));
    auto doubled = state_with_bet(10);
    doubled.phase = traits::GamePhase::InProgress;
    // The replaced state names another game, yet the session must remain "blackjack": an update
    // stores the whole state but takes only the bet from it into the session's own fields.
    doubled.game_type = "other";
    ASSERT_TRUE(sessions.update_session(id, doubled).has_value());

    const auto stored = sessions.get_session(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->game_state, doubled);
    EXPECT_EQ(stored->bet, 10u);
    EXPECT_EQ(stored->session_id, id);
    EXPECT_EQ(stored->username, "alice");
    EXPECT_EQ(stored->game_type, "blackjack");
}

TEST(SessionManager, RemovedSessionsStayGone) {
    const SessionManager sessions;
    const auto id = sessions.create_session("alice", "crash", state_with_bet(5));
    const auto not_found = GameError::of(GameError::Kind::SessionNotFound);
    EXPECT_TRUE(sessions.remove_session(id).has_value());
    // A second removal is an error rather than a silent success, and the update that follows must
    // not bring the session back.
    EXPECT_EQ(sessions.remove_session(id).error(), not_found);
    EXPECT_EQ(sessions.update_session(id, state_with_bet(9)).error(), not_found);
    EXPECT_EQ(sessions.get_session(id).error(), not_found);
    EXPECT_TRUE(sessions.is_empty());
}

TEST(SessionManager, UserSessionsMatchExactly) {
    const SessionManager sessions;
    const auto crash_id = sessions.create_session("alice", "crash", state_with_bet(1));
    const auto blackjack_id = sessions.create_session("alice", "blackjack", state_with_bet(2));
    sessions.create_session("Alice", "crash", state_with_bet(3));

    auto mine = sessions.get_user_sessions("alice");
    ASSERT_EQ(mine.size(), 2u);
    // Comparing sets keeps the test independent of the order in which sessions are returned. The
    // size assertion before it makes both indexes valid.
    std::set<std::string> ids{mine[0].session_id, mine[1].session_id};
    EXPECT_EQ(ids, (std::set<std::string>{crash_id, blackjack_id}));
    EXPECT_EQ(sessions.get_user_sessions("Alice").size(), 1u);
    EXPECT_TRUE(sessions.get_user_sessions("ALICE").empty());
    EXPECT_TRUE(sessions.get_user_sessions("bob").empty());
}

TEST(SessionManager, SharedHandleAcrossThreads) {
    const SessionManager sessions;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of the manager, which still refers to the same store.
        threads.emplace_back([sessions, t] {
            for (int i = 0; i < 100; ++i) {
                const auto id = sessions.create_session("user" + std::to_string(t), "crash", state_with_bet(1));
                // Even rounds remove what they created, so 50 of each thread's 100 sessions remain
                // and the four threads leave 200.
                if (i % 2 == 0) (void)sessions.remove_session(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sessions.len(), 200u);
    EXPECT_EQ(sessions.get_user_sessions("user3").size(), 50u);
}

}  // namespace
