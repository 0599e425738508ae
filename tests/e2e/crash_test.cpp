// The crash test: money survives SIGKILL. Players play all four games at once
// against the real server (random bets, cash-outs, busts, doubles, forfeits,
// dropped connections) while the server is killed at random moments and
// restarted on the same database. After every restart no reservation is left
// open and the ledger audit holds; at the end every play the server confirmed
// is in the ledger as confirmed.
//
// The suite runs the short form (a few kills). With QUORSA_SOAK_SECONDS set it
// runs for that long instead (make soak) and prints its figures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"
#include "server/database/accounts.hpp"
#include "server/database/audit.hpp"
#include "server/database/sqlite.hpp"

using namespace e2e;
namespace db = quorsa::server::database;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// bcrypt of "pw" at cost 4: logins stay cheap however often players reconnect.
constexpr const char* password_hash = "$2b$04$Lx1XWCiYBm9LBl93hCbcle7pWqLPRrHxaJf3m0/o8R5xHX9qFM12C";
constexpr int player_count = 4;   // each with accounts of its own
constexpr int sharing_count = 2;  // all on the same accounts
constexpr int short_form_kills = 4;
// Below this a player moves on to a fresh account.
constexpr std::int64_t low_balance = 20;

// Where the players find the server. While it is down, starting or being
// checked the port is 0: nobody connects, and nobody writes to the database
// (an account made then would race the start-up recovery, which no client
// can do). Both happen under the lock, so closing the lobby waits for them.
class Lobby {
public:
    void open(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        port_ = port;
        ++generation_;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        port_ = 0;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        port_ = 0;
        changed_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Runs `write` while a server runs; false once stopped.
    template <class Write>
    bool while_open(Write write) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || port_ != 0; });
        if (stopped_) return false;
        write();
        return true;
    }

    // Connects to the running server; a server that refuses this player is
    // taken for dead (`dead` keeps which one) and the next one is waited for.
    // False once stopped.
    bool connect(TlsClient& client, std::uint64_t& dead) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopped_ || (port_ != 0 && generation_ != dead); });
            if (stopped_) return false;
            if (client.connect(port_, 20s)) return true;
            dead = generation_;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint16_t port_ = 0;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
};

// What the server confirmed about one game.
struct Ack {
    std::string game;
    std::int64_t bet = 0;
    std::int64_t winnings = 0;
    bool settled = false;  // its end was confirmed, with these amounts
};

std::int64_t number(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (...) {
        return -1;
    }
}

// One player thread: one account at a time, one connection at a time. A
// player of its own account knows its balance to the unit and checks every
// balance the server shows; players of a shared account (`group`) play it at
// the same time from several connections and cannot.
class Player {
public:
    Player(Lobby& lobby, fs::path db_path, int index, std::optional<std::string> group = std::nullopt)
        : lobby_(lobby),
          db_path_(std::move(db_path)),
          index_(index),
          group_(std::move(group)),
          random_(std::random_device{}()) {}

    void run() {
        try {
            if (!new_account()) return;
            while (!lobby_.stopped()) {
                if (!connected_ && !join()) return;
                if (balance_ < low_balance && !new_account()) return;
                play_one();
            }
        } catch (const std::exception& error) {
            fail("no exception", error.what());
        }
    }

    const std::map<std::string, Ack>& acks() const { return acks_; }
    const std::vector<std::string>& problems() const { return problems_; }
    std::uint64_t games() const { return games_; }

private:
    // ---- connection ----

    bool join() {
        for (;;) {
            if (!lobby_.connect(client_, dead_server_)) return false;
            auto logged = client_.request("AUTH " + user_ + " pw");
            if (!logged) {
                client_.close();  // the server went down again
                continue;
            }
            if (logged != "OK " + user_) return fail("AUTH " + user_, *logged);
            auto info = client_.request("INFO");
            if (!info) {
                client_.close();
                continue;
            }
            const auto w = split_words(*info);
            if (w.size() != 4 || w[0] != "INFO") return fail("INFO", *info);
            // After a drop of our own nothing was in flight: the forfeits pay
            // nothing, so the balance is exactly what it was.
            if (tracked() && exact_after_join_ && number(w[3]) != balance_) {
                fail("balance after a dropped connection " + std::to_string(balance_), *info);
            }
            balance_ = number(w[3]);
            exact_after_join_ = false;
            connected_ = true;
            return true;
        }
    }

    // A connection the server or the kill ended.
    bool lost() {
        client_.close();
        connected_ = false;
        crash_.reset();
        return false;
    }

    // A connection this player ends on purpose, half of the time abruptly.
    bool walk_away() {
        if (chance(0.5)) {
            client_.drop();
        } else {
            client_.close();
        }
        connected_ = false;
        crash_.reset();
        exact_after_join_ = true;
        return false;
    }

    bool tracked() const { return !group_; }

    bool new_account() {
        user_ = group_.value_or("p" + std::to_string(index_)) + "n" + std::to_string(accounts_++);
        std::string problem;
        const bool open = lobby_.while_open([&] {
            auto conn = db::Connection::open(db_path_.string());
            if (!conn) return void(problem = conn.error().text());
            auto added = db::add_user(*conn, user_, password_hash);
            // Another player of the group may have made it first.
            if (!added && (tracked() || !db::get_hashed_password(*conn, user_).value_or(std::nullopt))) {
                problem = added.error().text();
            }
        });
        if (!open) return false;
        if (!problem.empty()) return fail("a new account", problem);
        balance_ = db::starting_balance;  // the shared account's is read on login
        if (!connected_) return true;
        auto logged = client_.request("AUTH " + user_ + " pw");
        auto info = logged == "OK " + user_ && !tracked() ? client_.request("INFO") : std::nullopt;
        if (!logged || (!tracked() && !info)) {
            lost();  // join() logs in again
            return true;
        }
        if (logged != "OK " + user_) return fail("AUTH " + user_, *logged);
        if (info) balance_ = number(split_words(*info).back());
        return true;
    }

    // ---- lines ----

    // The reply to `line`; busts pushed before it are taken on the way.
    std::optional<std::string> request(const std::string& line) {
        if (!client_.send_line(line)) return std::nullopt;
        for (;;) {
            auto got = client_.read_line(30s);
            if (!got || !got->starts_with("CRASH_BUSTED ")) return got;
            on_bust(*got);
        }
    }

    // Waits up to `time` for a pushed bust of the running round.
    bool await_bust(std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        while (crash_ && Clock::now() < until) {
            auto got = client_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!got) break;  // the time is up, or the stream ended: the next request tells
            if (!got->starts_with("CRASH_BUSTED ")) return fail("pushed line", *got);
            on_bust(*got);
        }
        return true;
    }

    void on_bust(const std::string& line) {
        const json state = record(line, "CRASH_BUSTED");
        if (!crash_ || state.value("session_id", "") != *crash_) {
            fail("bust of a round that is not running", line);
            return;
        }
        if (state.value("phase", "") != "crashed" || state.value("payout", -1) != 0) fail("bust", line);
        settle(*crash_, 0, state, line);
        crash_.reset();
    }

    // The JSON record after the tag; an empty object when there is none.
    static json record(const std::string& line, std::string_view tag) {
        if (!line.starts_with(std::string(tag) + " ")) return json::object();
        json value = json::parse(line.substr(tag.size() + 1), nullptr, false);
        return value.is_object() ? value : json::object();
    }

    void settle(const std::string& session, std::int64_t winnings, const json& state, const std::string& line) {
        Ack& ack = acks_[session];
        ack.winnings = winnings;
        ack.settled = true;
        ack.bet = state.value("bet", std::int64_t{-1});
        expect_balance(balance_ + winnings, state.value("balance", std::int64_t{-1}), line);
    }

    void expect_balance(std::int64_t expected, std::int64_t shown, const std::string& line) {
        if (tracked() && shown != expected) fail("balance " + std::to_string(expected), line);
        balance_ = shown;
    }

    bool fail(const std::string& what, const std::string& got) {
        problems_.push_back(user_ + ": expected " + what + ", got: " + got.substr(0, 300));
        return false;
    }

    // ---- choices ----

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
    std::chrono::milliseconds some_ms(int high) { return std::chrono::milliseconds(between(0, high)); }

    // Mostly small stakes; now and then the whole balance, or more than it.
    std::int64_t pick_bet() {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        if (balance_ < 1 || roll < 0.08) return std::max<std::int64_t>(balance_, 0) + between(1, 100);
        if (roll < 0.14) return balance_;
        return between(1, std::min<std::int64_t>(balance_, 40));
    }

    // ---- games ----

    void play_one() {
        ++games_;
        const std::int64_t bet = pick_bet();
        switch (between(0, 4)) {
            case 0:
                slots(bet);
                break;
            case 1:
                roulette(bet);
                break;
            case 2:
                crash(bet, false);
                break;
            case 3:
                crash(bet, true);
                break;
            default:
                blackjack(bet);
                break;
        }
    }

    // A bet above the balance must be refused; true when it was. On a shared
    // account any stake may find the balance gone: the one-shot plays find
    // out in their booking, which another connection's stake can beat to the
    // balance ("Failed to update balance"). The balance is read again then.
    bool refused(std::int64_t bet, const std::string& reply, bool one_shot = false) {
        if (!tracked()) {
            const bool gone =
                reply == "ERROR Insufficient balance" || (one_shot && reply == "ERROR Failed to update balance");
            if (gone) {
                auto info = request("INFO");
                balance_ = info ? number(split_words(*info).back()) : 0;
            }
            return gone;
        }
        if (bet <= balance_) return false;
        if (reply != "ERROR Insufficient balance") fail("refusal of " + std::to_string(bet), reply);
        return true;
    }

    // GAME_RESULT and ROULETTE_RESULT: session, winnings, bet, balance.
    bool one_shot(const std::string& game, const std::string& command, const std::string& tag, std::int64_t bet) {
        auto reply = request(command);
        if (!reply) return lost();
        if (refused(bet, *reply, true)) return true;
        const auto w = split_words(*reply);
        if (w.size() < 5 || w[0] != tag || number(w[3]) != bet) return fail(tag, *reply);
        const std::int64_t winnings = number(w[2]);
        acks_[w[1]] = Ack{game, bet, winnings, true};
        expect_balance(balance_ - bet + winnings, number(w[4]), *reply);
        return true;
    }

    bool slots(std::int64_t bet) {
        return one_shot("slots", "PLAY_START slots " + std::to_string(bet), "GAME_RESULT", bet);
    }

    bool roulette(std::int64_t bet) {
        // One to three chips adding up to the bet.
        std::vector<std::int64_t> amounts;
        std::int64_t left = bet;
        while (left > 0) {
            const std::int64_t amount = amounts.size() == 2 ? left : between(1, left);
            amounts.push_back(amount);
            left -= amount;
        }
        static const char* kinds[] = {"low", "high", "even", "odd", "red", "black"};
        json chips = json::array();
        for (const std::int64_t amount : amounts) {
            json target;
            switch (between(0, 3)) {
                case 0:
                    target = {{"bet", "straight"}, {"number", between(0, 36)}};
                    break;
                case 1:
                    target = {{"bet", "dozen"}, {"index", between(0, 2)}};
                    break;
                case 2:
                    target = {{"bet", "column"}, {"index", between(0, 2)}};
                    break;
                default:
                    target = {{"bet", "outside"}, {"kind", kinds[between(0, 5)]}};
                    break;
            }
            chips.push_back({{"target", target}, {"amount", amount}});
        }
        const std::string bets = json{{"chips", chips}}.dump();
        return one_shot("roulette", "PLAY_START roulette " + std::to_string(bet) + " " + bets, "ROULETTE_RESULT", bet);
    }

    // A crash round, ended by a cash-out, a forfeit, a bust or a dropped
    // connection; with `hand`, a blackjack hand is played while it runs.
    bool crash(std::int64_t bet, bool hand) {
        auto reply = request("PLAY_START crash " + std::to_string(bet));
        if (!reply) return lost();
        if (refused(bet, *reply)) return true;
        const json state = record(*reply, "CRASH_START");
        const std::string session = state.value("session_id", "");
        if (session.empty() || state.value("bet", std::int64_t{-1}) != bet) return fail("CRASH_START", *reply);
        acks_[session] = Ack{"crash", bet, 0, false};
        expect_balance(balance_ - bet, state.value("balance", std::int64_t{-1}), *reply);
        crash_ = session;

        if (hand && !blackjack(pick_bet())) return false;
        if (!crash_) return true;  // it busted meanwhile
        if (chance(0.1)) return walk_away();
        if (!await_bust(some_ms(chance(0.15) ? 2500 : 600))) return false;
        if (!crash_) return true;

        const bool cash_out = chance(0.75);
        reply = request((cash_out ? "CRASH_CASHOUT " : "CRASH_FORFEIT ") + session);
        if (!reply) return lost();
        if (!crash_) {  // the bust was pushed before the reply
            if (*reply != "ERROR Session not found") fail("no session after the bust", *reply);
            return true;
        }
        const json end = record(*reply, "CRASH_STATE");
        const std::string phase = end.value("phase", "");
        const bool fits = cash_out ? (phase == "cashed" || phase == "crashed") : phase == "forfeit";
        if (!fits || end.value("session_id", "") != session) return fail("CRASH_STATE", *reply);
        const std::int64_t payout = end.value("payout", std::int64_t{-1});
        if (phase == "cashed" ? payout < bet : payout != 0) fail("payout", *reply);
        settle(session, payout, end, *reply);
        crash_.reset();
        return true;
    }

    bool blackjack(std::int64_t bet) {
        auto reply = request("PLAY_START blackjack " + std::to_string(bet));
        if (!reply) return lost();
        if (refused(bet, *reply)) return true;
        json state = record(*reply, "BLACKJACK_STATE");
        const std::string session = state.value("session_id", "");
        if (session.empty() || state.value("bet", std::int64_t{-1}) != bet) return fail("BLACKJACK_STATE", *reply);
        acks_[session] = Ack{"blackjack", bet, 0, false};
        std::int64_t taken = bet;  // left the balance with this reply
        for (;;) {
            const std::int64_t shown = state.value("balance", std::int64_t{-1});
            if (state.value("phase", "") == "done") {
                balance_ -= taken;
                settle(session, state.value("winnings", std::int64_t{-1}), state, *reply);
                return true;
            }
            expect_balance(balance_ - taken, shown, *reply);
            acks_[session].bet = state.value("bet", std::int64_t{-1});
            if (chance(0.06)) return walk_away();

            const std::size_t cards = state["player"].size();
            const std::int64_t base = state.value("base_bet", std::int64_t{-1});
            static const char* actions[] = {"hit", "stand", "double", "forfeit", "cancel"};
            const std::string action = actions[std::discrete_distribution<int>({40, 30, 18, 6, 6})(random_)];
            reply = request("BLACKJACK_ACTION " + session + " " + action);
            if (!reply) return lost();
            taken = 0;
            if (action == "double") {
                if (cards != 2) {
                    if (*reply != "ERROR Double is only allowed on the first two cards") fail("double refused", *reply);
                    reply = request("BLACKJACK_ACTION " + session + " stand");
                    if (!reply) return lost();
                } else if (tracked() ? balance_ < base : *reply == "ERROR Insufficient balance") {
                    if (*reply != "ERROR Insufficient balance") fail("double refused", *reply);
                    reply = request("BLACKJACK_ACTION " + session + " stand");
                    if (!reply) return lost();
                } else {
                    taken = base;
                }
            }
            state = record(*reply, "BLACKJACK_STATE");
            if (state.value("session_id", "") != session) return fail("BLACKJACK_STATE", *reply);
            if ((action == "forfeit" || action == "cancel") && state.value("result", "") != "forfeit") {
                return fail("forfeit", *reply);
            }
        }
    }

    Lobby& lobby_;
    fs::path db_path_;
    int index_;
    std::optional<std::string> group_;
    std::mt19937_64 random_;
    TlsClient client_;
    bool connected_ = false;
    std::uint64_t dead_server_ = 0;
    bool exact_after_join_ = false;
    std::string user_;
    int accounts_ = 0;
    std::int64_t balance_ = 0;
    std::optional<std::string> crash_;  // session of the running round
    std::map<std::string, Ack> acks_;
    std::vector<std::string> problems_;
    std::uint64_t games_ = 0;
};

// Read-only looks into the ledger between runs of the server.
struct LedgerState {
    std::int64_t pending = -1;
    std::int64_t abandoned = -1;
    db::AuditReport audit;
    std::string error;
};

LedgerState inspect(const fs::path& path) {
    LedgerState state;
    auto conn = db::Connection::open_read_only(path.string());
    if (!conn) {
        state.error = conn.error().text();
        return state;
    }
    auto integer = [&](const char* sql) -> std::int64_t {
        auto stmt = conn->prepare(sql);
        if (!stmt || !stmt->step()) return -1;
        return stmt->column_int64(0).value_or(-1);
    };
    state.pending = integer("SELECT COUNT(*) FROM pending_plays");
    state.abandoned = integer("SELECT COUNT(*) FROM plays WHERE json_extract(details, '$.reason') = 'server_restart'");
    auto audit = db::audit_ledger(*conn);
    if (audit) {
        state.audit = std::move(*audit);
    } else {
        state.error = audit.error().text();
    }
    return state;
}

// The count in "Settled N orphaned reservation(s)...", 0 without that line.
std::int64_t settled_on_start(const std::string& out) {
    static const std::regex line(R"(Settled ([0-9]+) orphaned reservation\(s\) as abandoned after a restart\n)");
    std::smatch match;
    return std::regex_search(out, match, line) ? std::stoll(match[1].str()) : 0;
}

std::optional<long> soak_seconds() {
    const char* value = std::getenv("QUORSA_SOAK_SECONDS");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::strtol(value, nullptr, 10);
}

}  // namespace

TEST(CrashTest, MoneySurvivesKillsAndRestarts) {
    TempDir data;
    const fs::path db_path = data.path() / "ledger.db";
    {
        auto conn = db::Connection::open(db_path.string());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::init_db(*conn));
    }
    const std::optional<long> soak = soak_seconds();
    const auto deadline = Clock::now() + std::chrono::seconds(soak.value_or(0));
    const ServerConfig config{.args = {"-p", "0"}, .server_db = db_path.string(), .with_identity = true, .prepare = {}};
    std::mt19937_64 random(std::random_device{}());
    auto pause_ms = [&](int low, int high) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
    };

    Lobby lobby;
    auto server = std::make_unique<ServerProcess>(config);
    ASSERT_TRUE(server->started()) << server->err();
    std::vector<std::unique_ptr<Player>> players;
    std::vector<std::thread> threads;
    struct Joiner {
        Lobby& lobby;
        std::vector<std::thread>& threads;
        void join() {
            lobby.stop();
            for (auto& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
        ~Joiner() { join(); }
    } joiner{lobby, threads};
    for (int i = 0; i < player_count + sharing_count; ++i) {
        const auto group = i < player_count ? std::nullopt : std::optional<std::string>("shared");
        players.push_back(std::make_unique<Player>(lobby, db_path, i, group));
        threads.emplace_back(&Player::run, players.back().get());
    }
    lobby.open(server->port());
    auto report_problems = [&] {
        joiner.join();
        for (const auto& player : players) {
            for (const auto& problem : player->problems()) ADD_FAILURE() << problem;
        }
    };

    int kills = 0;           // every SIGKILL
    int start_up_kills = 0;  // of which at a start, perhaps during its recovery
    std::int64_t abandoned = 0;
    for (bool last = false; !last;) {
        std::this_thread::sleep_for(pause_ms(300, soak ? 3000 : 1500));  // let them play
        last = soak ? Clock::now() >= deadline : kills - start_up_kills + 1 >= short_form_kills;
        lobby.close();
        // Nothing the players did may have ended it, or made a sanitizer speak.
        EXPECT_FALSE(server->wait_exit(0ms).has_value()) << "the server ended by itself:\n" << server->err();
        EXPECT_EQ(server->err().find("Sanitizer"), std::string::npos) << server->err();
        server->kill();
        ++kills;
        if (last) joiner.join();
        // Now and then the next start is killed too, perhaps in its recovery.
        // What it settled before it died is not always in its log.
        bool doomed_start = false;
        while (std::bernoulli_distribution(0.25)(random)) {
            ServerProcess doomed(config);
            std::this_thread::sleep_for(pause_ms(0, 40));
            doomed.kill();
            ++kills;
            ++start_up_kills;
            doomed_start = true;
        }
        // What the dead servers left open, closed by the next start: each
        // reservation becomes one play, abandoned unless its outcome was
        // decided before the kill, when it is paid as decided.
        const LedgerState left = inspect(db_path);
        ASSERT_EQ(left.error, "");
        server = std::make_unique<ServerProcess>(config);
        ASSERT_TRUE(server->started()) << server->err();

        const LedgerState state = inspect(db_path);
        ASSERT_EQ(state.error, "");
        const std::int64_t settled = settled_on_start(server->out());
        EXPECT_EQ(state.pending, 0) << "after kill " << kills;
        EXPECT_EQ(settled, left.pending) << "after kill " << kills << "\n" << server->out();
        EXPECT_EQ(state.audit.plays, left.audit.plays + static_cast<std::uint64_t>(settled)) << "after kill " << kills;
        EXPECT_LE(state.abandoned, left.abandoned + settled) << "after kill " << kills;
        if (doomed_start) {
            EXPECT_GE(left.abandoned, abandoned) << "after kill " << kills;
        } else {
            EXPECT_EQ(left.abandoned, abandoned) << "after kill " << kills;
        }
        EXPECT_TRUE(state.audit.holds()) << "after kill " << kills << ":\n"
                                         << testing::PrintToString(state.audit.findings);
        abandoned = state.abandoned;
        std::cout << "[crash test] kill " << kills << ": " << settled << " reservation(s) settled on restart, "
                  << state.audit.plays << " plays, audit " << (state.audit.holds() ? "holds" : "FAILS") << std::endl;
        if (HasFailure()) return report_problems();
        if (!last) lobby.open(server->port());
    }
    report_problems();

    // Every game the server confirmed is in the ledger: with the confirmed
    // amounts when its end was confirmed, at least the confirmed stake otherwise.
    auto conn = db::Connection::open_read_only(db_path.string());
    ASSERT_TRUE(conn);
    std::uint64_t confirmed = 0;
    std::uint64_t games = 0;
    for (const auto& player : players) {
        games += player->games();
        for (const auto& [session, ack] : player->acks()) {
            auto stmt = conn->prepare("SELECT bet_amount, winnings, game_type FROM plays WHERE session_id = ?1");
            ASSERT_TRUE(stmt && stmt->bind(1, session));
            auto step = stmt->step();
            ASSERT_TRUE(step && *step == db::Step::Row) << ack.game << " " << session << " was confirmed but is lost";
            const auto bet = stmt->column_int64(0);
            const auto winnings = stmt->column_int64(1);
            EXPECT_EQ(stmt->column_text(2), ack.game) << session;
            if (ack.settled) {
                EXPECT_EQ(bet, ack.bet) << session;
                EXPECT_EQ(winnings, ack.winnings) << session;
            } else {
                EXPECT_GE(bet.value_or(-1), ack.bet) << session;
            }
            ++confirmed;
        }
    }
    const LedgerState end = inspect(db_path);
    EXPECT_EQ(end.pending, 0);
    EXPECT_TRUE(end.audit.holds());
    EXPECT_GT(end.audit.plays, 0u);
    std::cout << "[crash test] " << kills << " kills survived (" << start_up_kills << " of them at start-up); "
              << end.audit.plays << " plays checked (" << confirmed << " confirmed to players, " << abandoned
              << " abandoned by kills, " << games << " games started by " << players.size() << " players)\n"
              << "[crash test] audit: " << end.audit.summary() << std::endl;
}
