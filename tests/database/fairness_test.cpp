// The fairness seeds in the ledger, on every engine: an account's current
// seed and its committed next one, the change of seed that makes the
// committed one current, the list of an account's seeds, and the fairness
// inputs read with a page of plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "database/backends.hpp"
#include "server/database/store.hpp"

namespace quorsa::server::database::testing {
namespace {

FairnessSeed seed(const std::string& name, const std::string& client_seed = "") {
    // Any texts do for the ledger: it stores them as given.
    return FairnessSeed{"secret-" + name, "hash-" + name, client_seed, 0};
}

class FairnessStoreTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        sql("INSERT INTO users (username, hashed_password, account_id, balance) "
            "VALUES ('alice', 'h', 1, 1000), ('bob', 'h', 2, 1000)");
    }

    // The hashes of `user`'s seeds with each one's `revealed`, in hash order.
    std::vector<std::string> stored(const std::string& user) {
        return rows("SELECT server_seed_hash, revealed, client_seed, nonce FROM fairness_seeds WHERE username = '" +
                    user + "' ORDER BY server_seed_hash");
    }

    std::optional<FairnessState> state(const std::string& user) {
        auto read = ledger().fairness_state(user);
        EXPECT_TRUE(read) << read.error().text();
        return read ? *read : std::nullopt;
    }

    // A slots play of alice with the current seed at `nonce`.
    void play(const std::string& session, const FairnessState& state, std::int64_t nonce) {
        const FairnessUse use{state.current.server_seed_hash, state.current.client_seed, nonce, 1};
        ASSERT_TRUE(ledger().apply_fair_play(use, session, "alice", "slots", 1, 0, "{}"));
    }
};

TEST_P(FairnessStoreTest, TheCommittedSeedBecomesCurrentAndANewOneIsCommitted) {
    EXPECT_EQ(state("alice"), std::nullopt);
    auto made = ledger().fairness_seed("alice", FreshSeeds{seed("a", "c0"), seed("b")});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, (FairnessState{seed("a", "c0"), "hash-b"}));
    // Seeds stored meanwhile stay (another connection's first).
    auto again = ledger().fairness_seed("alice", FreshSeeds{seed("x", "c9"), seed("y")});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(state("alice"), *made);
    EXPECT_EQ(stored("alice"), (std::vector<std::string>{"hash-a|0|c0|0", "hash-b|2||0"}));

    play("p1", *made, 0);
    play("p2", *made, 1);
    auto rotated = ledger().rotate_fairness("alice", "mine", seed("c"));
    ASSERT_TRUE(rotated) << rotated.error().text();
    EXPECT_EQ(rotated->revealed, (FairnessSeed{"secret-a", "hash-a", "c0", 2}));
    EXPECT_EQ(rotated->now, (FairnessState{FairnessSeed{"secret-b", "hash-b", "mine", 0}, "hash-c"}));
    EXPECT_EQ(stored("alice"), (std::vector<std::string>{"hash-a|1|c0|2", "hash-b|0|mine|0", "hash-c|2||0"}));
    play("p3", rotated->now, 0);

    // The list: the current seed first, then the revealed; never the next one.
    auto seeds = ledger().recent_seeds("alice", 10);
    ASSERT_TRUE(seeds) << seeds.error().text();
    ASSERT_EQ(seeds->size(), 2u);
    EXPECT_EQ((*seeds)[0].server_seed_hash, "hash-b");
    EXPECT_EQ((*seeds)[0].server_seed, std::nullopt);
    EXPECT_EQ((*seeds)[0].client_seed, "mine");
    EXPECT_EQ((*seeds)[0].plays, 1);
    EXPECT_EQ((*seeds)[1].server_seed_hash, "hash-a");
    EXPECT_EQ((*seeds)[1].server_seed, "secret-a");
    EXPECT_EQ((*seeds)[1].plays, 2);
    EXPECT_EQ((*seeds)[1].created_at.value_or("").size(), 19u);
    EXPECT_EQ(ledger().recent_seeds("alice", 1).value_or(std::vector<SeedRow>{}).size(), 1u);
    EXPECT_EQ(ledger().recent_seeds("bob", 10).value_or(std::vector<SeedRow>{{}}).size(), 0u);

    // A page of plays carries each play's inputs; a play without any, none.
    sql("INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after) "
        "VALUES ('old', 'alice', 'slots', 1, 0, 1000)");
    auto page = ledger().recent_plays("alice", 10, 0, 10'000);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> listed;
    for (const PlayRow& row : *page) {
        listed.push_back(row.session_id + " " + (row.nonce ? std::to_string(*row.nonce) : "-") + " " +
                         row.server_seed_hash.value_or("-"));
    }
    std::sort(listed.begin(), listed.end());  // created_at may tie on PostgreSQL's order
    EXPECT_EQ(listed, (std::vector<std::string>{"old - -", "p1 0 hash-a", "p2 1 hash-a", "p3 0 hash-b"}));
}

TEST_P(FairnessStoreTest, AChangeOfSeedNeedsACommittedSeedAndNoOpenGame) {
    // An account from before next seeds were committed: nothing changes.
    sql("INSERT INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed) "
        "VALUES ('alice', 'secret-a', 'hash-a', 'c0')");
    EXPECT_EQ(state("alice"), std::nullopt);
    auto missing = ledger().rotate_fairness("alice", "mine", seed("c"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DbError::Kind::NotFound);
    EXPECT_EQ(stored("alice"), (std::vector<std::string>{"hash-a|0|c0|0"}));
    // Its next seed is committed the first time it is needed.
    auto made = ledger().fairness_seed("alice", FreshSeeds{seed("x"), seed("b")});
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (FairnessState{seed("a", "c0"), "hash-b"}));

    ASSERT_TRUE(ledger().reserve_play("g1", "alice", "crash", 10, "{}"));
    auto open = ledger().rotate_fairness("alice", "mine", seed("c"));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().kind, DbError::Kind::OpenGames);
    EXPECT_EQ(stored("alice"), (std::vector<std::string>{"hash-a|0|c0|0", "hash-b|2||0"}));
}

QUORSA_ON_EVERY_ENGINE(FairnessStoreTest);

}  // namespace
}  // namespace quorsa::server::database::testing
