// Servers that reach PostgreSQL through the kit's fault proxy: the one
// statement that books a command, whose connection is cut, gets the reply of
// what the ledger holds (committed or not), a stall under load costs time
// but no reply and no money, and a server cut off for longer than its lease
// loses its games to another server, starts none meanwhile, and serves again
// once the path is back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"
#include "e2e/slots_load.hpp"
#include "kit/fault_proxy.hpp"
#include "kit/postgres_kit.hpp"

using namespace e2e;
using quorsa::kit::FaultProxy;

namespace {

// A fresh database on the test program's PostgreSQL, and a proxy in front of
// it; `uri` reaches the database directly, `proxied` through the proxy.
struct ProxiedDatabase {
    std::string uri;
    std::string proxied;
    std::unique_ptr<FaultProxy> proxy;
};

std::expected<ProxiedDatabase, std::string> proxied_database() {
    auto server = quorsa::kit::PostgresEnvironment::server();
    if (!server) return std::unexpected(server.error());
    auto uri = (*server)->fresh_database();
    if (!uri) return std::unexpected(uri.error());
    auto proxy = FaultProxy::start((*server)->port());
    if (!proxy) return std::unexpected(proxy.error());
    const auto from = uri->find("@/") + 2;
    const std::string name = uri->substr(from, uri->find('?') - from);
    std::string proxied = std::string("postgresql://") + quorsa::kit::PostgresServer::user + "@127.0.0.1:" +
                          std::to_string((*proxy)->port()) + "/" + name;
    return ProxiedDatabase{*uri, std::move(proxied), std::move(*proxy)};
}

void expect_audit_holds(const std::string& uri) {
    TempDir dir;
    const RunResult audit = run_program(QUORSA_AUDIT_BINARY, dir.path(), {uri}, std::nullopt);
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}

// The session id in a reply: the second word of a GAME_RESULT, the
// "session_id" member of a game state.
std::string session_of(const std::string& reply) {
    if (reply.starts_with("GAME_RESULT ")) return split_words(reply).at(1);
    const std::string key = "\"session_id\":\"";
    const auto at = reply.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return reply.substr(from, reply.find('"', from) - from);
}

// A text parameter as a Bind message carries it: its length in four bytes,
// then its bytes.
std::string bound(std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
    return out.append(text);
}

// A hook that lets the first chunk going to the database that contains
// `needle` through, then cuts the first connection on which an answer comes
// back: with one command under way at a time, the answer to that chunk.
FaultProxy::Hook cut_answer_to(std::string needle) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [needle = std::move(needle), sent, fired](FaultProxy::Toward toward, std::string_view chunk) {
        if (toward == FaultProxy::Toward::Database) {
            if (chunk.find(needle) != std::string_view::npos) sent->store(true);
        } else if (sent->load() && !fired->exchange(true)) {
            return FaultProxy::Verdict::Cut;
        }
        return FaultProxy::Verdict::Forward;
    };
}

}  // namespace

// Each case cuts the connection of the one statement that commits a command
// (a play, a reservation, a raise or a settlement booked whole), either as
// the server sends it (nothing committed) or as the database's answer comes
// back (committed, the server never told). The reply is the one of what the
// ledger holds.
TEST(PostgresFaults, ACommitCutOnItsWayGetsTheReplyOfWhatTheLedgerHolds) {
    auto database = proxied_database();
    ASSERT_TRUE(database) << database.error();
    // A long lease: no sweep runs statements of its own while a cut is armed.
    ServerProcess server(ServerConfig{.server_db = database->proxied, .env = {{"SERVER_DB_LEASE_SECONDS", "3600"}}});
    ASSERT_TRUE(server.started()) << server.err();
    LedgerCheck ledger(database->uri);

    // One player for every case; its account's fairness seed is made by a
    // first play, so that each cut meets the command's own statement.
    const std::string user = "cut";
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, user, "pw"));
    const auto first = client.request("PLAY_START slots 1");
    ASSERT_TRUE(first && first->starts_with("GAME_RESULT ")) << first.value_or("");
    const std::string of_user = " WHERE username = '" + user + "'";
    const auto counts = [&] {
        return std::pair(ledger.integer("SELECT COUNT(*) FROM plays" + of_user),
                         ledger.integer("SELECT COUNT(*) FROM pending_plays" + of_user));
    };

    struct Case {
        const char* name;
        // When set, a blackjack hand is opened first and the cut armed for
        // this action of it.
        const char* hand_action;
        std::string command;
        bool cut_after_commit;
        // The game type that the command's statement binds (the cut is placed
        // at it); a hand's action is cut at the hand's session id instead,
        // which its raise and its settlement bind.
        const char* booked_whole;
        const char* reply_start;  // of the reply
        // The rows the command added to plays and to pending_plays (a
        // blackjack start: either, as a natural is settled at once).
        std::optional<std::pair<std::int64_t, std::int64_t>> added;
    };
    const std::vector<Case> cases = {
        {"slots_committed", nullptr, "PLAY_START slots 10", true, "slots", "GAME_RESULT ", {{1, 0}}},
        {"slots_not_committed", nullptr, "PLAY_START slots 10", false, "slots", "ERROR Failed to update balance",
         {{0, 0}}},
        {"crash_start_committed", nullptr, "PLAY_START crash 10", true, "crash", "CRASH_START ", {{0, 1}}},
        {"crash_start_not_committed", nullptr, "PLAY_START crash 10", false, "crash", "ERROR Insufficient balance",
         {{0, 0}}},
        {"blackjack_start_committed", nullptr, "PLAY_START blackjack 10", true, "blackjack", "BLACKJACK_STATE ",
         std::nullopt},
        {"forfeit_committed", "forfeit", "BLACKJACK_ACTION ", true, nullptr, "BLACKJACK_STATE ", {{1, -1}}},
        // The stake stays parked, for the recovery of the next start.
        {"forfeit_not_committed", "forfeit", "BLACKJACK_ACTION ", false, nullptr, "ERROR Failed to update balance",
         {{0, 0}}},
        // The raise is the double's first statement; the hand then ends and
        // is settled with the doubled stake.
        {"double_committed", "double", "BLACKJACK_ACTION ", true, nullptr, "BLACKJACK_STATE ", {{1, -1}}},
        // Last: the hand stays open, its raise refused.
        {"double_not_committed", "double", "BLACKJACK_ACTION ", false, nullptr, "ERROR Insufficient balance",
         {{0, 0}}},
    };
    const auto cut_of = [](const Case& c, std::string_view needle) {
        const std::string sent = bound(needle);
        return c.cut_after_commit ? cut_answer_to(sent) : FaultProxy::cut_once_at(FaultProxy::Toward::Database, sent);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.command;
        std::string needle = c.booked_whole != nullptr ? c.booked_whole : "";
        if (c.hand_action != nullptr) {
            // A forfeit settles without a decision kept first: the first
            // statement that binds the hand is the settlement.
            const std::string hand = open_blackjack_hand(client);
            ASSERT_FALSE(hand.empty());
            command += hand + " " + c.hand_action;
            needle = hand;
        }
        const auto before = counts();
        database->proxy->set_hook(cut_of(c, needle));
        const auto cuts = database->proxy->hook_cuts();
        const auto reply = client.request(command);
        database->proxy->set_hook({});
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(database->proxy->hook_cuts(), cuts + 1) << "the cut did not happen";
        EXPECT_TRUE(reply->starts_with(c.reply_start)) << *reply;
        const auto after = counts();
        if (c.added) {
            EXPECT_EQ(std::pair(after.first - before.first, after.second - before.second), *c.added);
        }
        ledger.expect_conserved(user);
        if (reply->starts_with("ERROR ")) continue;

        const std::string session = session_of(*reply);
        ASSERT_FALSE(session.empty()) << *reply;
        const auto booked = ledger.integer("SELECT COUNT(*) FROM plays WHERE session_id = '" + session + "'") +
                            ledger.integer("SELECT COUNT(*) FROM pending_plays WHERE session_id = '" + session + "'");
        EXPECT_EQ(booked, 1) << session;
        if (c.hand_action != nullptr && std::string_view(c.hand_action) == "double") {
            EXPECT_EQ(ledger.integer("SELECT bet_amount FROM plays WHERE session_id = '" + session + "'"), 20);
        }
        if (reply->starts_with("GAME_RESULT ")) {
            const auto words = split_words(*reply);
            EXPECT_EQ(ledger.text("SELECT winnings || ' ' || bet_amount || ' ' || balance_after FROM plays "
                                  "WHERE session_id = '" + session + "'"),
                      words.at(2) + " " + words.at(3) + " " + words.at(4));
        }
        // A game that goes on plays to its end as any other.
        if (reply->starts_with("CRASH_START ")) {
            auto ended = client.request("CRASH_CASHOUT " + session);
            // A round that busted at once is pushed first; the cash-out's
            // own reply follows.
            if (ended && ended->starts_with("CRASH_BUSTED ")) ended = client.read_line();
            EXPECT_TRUE(ended && (ended->starts_with("CRASH_STATE ") || *ended == "ERROR Session not found"))
                << ended.value_or("");
        }
        if (reply->starts_with("BLACKJACK_STATE ") &&
            nlohmann::json::parse(reply->substr(reply->find(' ') + 1), nullptr, false).value("phase", "") == "player") {
            const auto ended = client.request("BLACKJACK_ACTION " + session + " stand");
            EXPECT_TRUE(ended && ended->starts_with("BLACKJACK_STATE ")) << ended.value_or("");
        }
        EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM pending_plays WHERE session_id = '" + session + "'"), 0);
        ledger.expect_conserved(user);
    }
    expect_audit_holds(database->uri);
}

// Players play slots through the proxy; it holds every byte for two seconds,
// with the connections open, then passes again. Every play gets a reply,
// every play confirmed is in the ledger as confirmed, and no unit is lost.
TEST(PostgresFaults, AShortStallUnderLoadCostsNoReplyAndNoMoney) {
    auto database = proxied_database();
    ASSERT_TRUE(database) << database.error();
    ServerProcess server(ServerConfig{.server_db = database->proxied});
    ASSERT_TRUE(server.started()) << server.err();

    SlotsLoad load({server.port()}, 4, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    database->proxy->stall();
    // (Replies already past the proxy arrive first.)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    load.mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    const auto during = load.confirmed_since_mark();
    database->proxy->pass();
    load.mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    load.stop();

    EXPECT_EQ(during, 0u) << "the stall held nothing";
    EXPECT_GT(load.confirmed_since_mark(), 0u) << "no play after the stall";
    EXPECT_EQ(load.errors(), 0) << load.first_errors();
    LedgerCheck ledger(database->uri);
    load.expect_ledger_agrees(ledger);
    expect_audit_holds(database->uri);
}

// A server cut off from the database (connections cut, new ones refused) for
// longer than its lease: another server settles its open hand as abandoned;
// meanwhile it starts no game it could not keep; once the path is back, its
// settlement of that hand gets the error and books nothing, and it serves
// again without a restart.
TEST(PostgresFaults, AServerCutOffForLongerThanItsLeaseLosesItsGamesAndServesAgain) {
    auto database = proxied_database();
    ASSERT_TRUE(database) << database.error();
    const auto lease = [](const std::string& uri) {
        return ServerConfig{.server_db = uri, .env = {{"SERVER_DB_LEASE_SECONDS", "2"}}};
    };
    ServerProcess cut_off(lease(database->proxied));
    ASSERT_TRUE(cut_off.started()) << cut_off.err();
    ServerProcess other(lease(database->uri));
    ASSERT_TRUE(other.started()) << other.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(cut_off.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "pw"));
    const std::string hand = open_blackjack_hand(client);
    ASSERT_FALSE(hand.empty());
    LedgerCheck ledger(database->uri);
    const auto plays_before = ledger.integer("SELECT COUNT(*) FROM plays");

    database->proxy->partition();
    const std::string abandoned =
        "SELECT COUNT(*) FROM plays WHERE session_id = '" + hand + "' AND details LIKE '%server_restart%'";
    const auto cut_at = std::chrono::steady_clock::now();
    while (ledger.integer(abandoned) == 0 && std::chrono::steady_clock::now() - cut_at < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ledger.integer(abandoned), 1) << "the other server did not settle the hand";
    EXPECT_EQ(client.request("PLAY_START crash 10"), "ERROR Service temporarily unavailable");
    EXPECT_EQ(client.request("PLAY_START blackjack 10"), "ERROR Service temporarily unavailable");
    const auto balance = ledger.integer("SELECT balance FROM users WHERE username = 'alice'");

    database->proxy->pass();
    const auto settled = client.request("BLACKJACK_ACTION " + hand + " stand");
    EXPECT_EQ(settled, "ERROR Failed to update balance");
    EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), plays_before + 1);
    EXPECT_EQ(ledger.integer("SELECT balance FROM users WHERE username = 'alice'"), balance);
    // Serving again once its lease is renewed.
    std::optional<std::string> started;
    const auto passed_at = std::chrono::steady_clock::now();
    do {
        started = client.request("PLAY_START crash 10");
        if (started && started->starts_with("CRASH_START ")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() - passed_at < std::chrono::seconds(10));
    EXPECT_TRUE(started && started->starts_with("CRASH_START ")) << started.value_or("no reply");
    EXPECT_FALSE(cut_off.wait_exit(std::chrono::milliseconds(0)));
    ledger.expect_conserved("alice");
    expect_audit_holds(database->uri);
}
