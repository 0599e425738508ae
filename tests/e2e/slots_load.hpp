#pragma once
// Load for the tests of faults under load: players p0, p1, ... registered
// and logged in, each on a connection of its own, playing slots until
// stopped or out of money. Every play a server confirmed (a GAME_RESULT) is
// kept with its amounts, to be found in the ledger afterwards; any other
// ERROR reply is counted; anything else, or a connection that ends, is a
// problem.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/ledger_check.hpp"

namespace e2e {

class SlotsLoad {
public:
    // `players` players, player p on the server at ports[p % ports.size()],
    // each reply awaited for up to `patience`. Returns once all are logged in
    // (or failed to).
    SlotsLoad(const std::vector<std::uint16_t>& ports, int players,
              std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        for (int p = 0; p < players; ++p) {
            threads_.emplace_back([this, p, port = ports[p % ports.size()], patience] { play(p, port, patience); });
        }
        while (ready_ < players) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SlotsLoad(const SlotsLoad&) = delete;
    SlotsLoad& operator=(const SlotsLoad&) = delete;
    ~SlotsLoad() { stop(); }

    // Plays confirmed from now on are counted by confirmed_since_mark.
    void mark() {
        std::lock_guard guard(lock_);
        marked_ = confirmed_.size();
    }
    std::size_t confirmed_since_mark() {
        std::lock_guard guard(lock_);
        return confirmed_.size() - marked_;
    }
    int errors() const { return errors_; }
    // The first few ERROR replies, for a test's message.
    std::string first_errors() {
        std::lock_guard guard(lock_);
        std::string text;
        for (const auto& line : first_errors_) text += line + "\n";
        return text;
    }

    // Stops the players (each after its current play) and waits for them.
    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // After stop(): no problem met, every confirmed play in the ledger with
    // its player and amounts, no other play there, and each player's money
    // conserved.
    void expect_ledger_agrees(LedgerCheck& ledger) {
        for (const auto& problem : problems_) ADD_FAILURE() << problem;
        for (const auto& [session, line] : confirmed_) {
            EXPECT_EQ(ledger.text("SELECT username || ' ' || bet_amount || ' ' || winnings FROM plays "
                                  "WHERE session_id = '" + session + "'"),
                      line)
                << session;
        }
        EXPECT_EQ(ledger.integer("SELECT COUNT(*) FROM plays"), static_cast<std::int64_t>(confirmed_.size()));
        for (int p = 0; p < static_cast<int>(threads_.size()); ++p) ledger.expect_conserved(name(p));
    }

private:
    static std::string name(int p) { return "p" + std::to_string(p); }

    void play(int p, std::uint16_t port, std::chrono::milliseconds patience) {
        const std::string user = name(p);
        TlsClient client;
        const bool in = client.connect(port) && register_and_login(client, user, "pw");
        ++ready_;
        if (!in) {
            std::lock_guard guard(lock_);
            problems_.push_back(user + " could not log in");
            return;
        }
        while (!stop_) {
            const auto reply = client.request("PLAY_START slots 1", patience);
            // A player whose balance no longer covers the bet (slots keep
            // less than they pay in) is done: that is no fault.
            if (reply == "ERROR Insufficient balance") return;
            if (reply && reply->starts_with("ERROR ")) {
                // The database is away: a pause rather than a busy loop.
                ++errors_;
                {
                    std::lock_guard guard(lock_);
                    if (first_errors_.size() < 5) first_errors_.push_back(user + ": " + *reply);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::lock_guard guard(lock_);
            if (!reply || !reply->starts_with("GAME_RESULT ")) {
                problems_.push_back(user + ": " + reply.value_or("no reply"));
                return;
            }
            const auto words = split_words(*reply);
            confirmed_[words.at(1)] = user + " " + words.at(3) + " " + words.at(2);
        }
    }

    std::mutex lock_;
    std::map<std::string, std::string> confirmed_;  // session -> "user bet winnings"
    std::size_t marked_ = 0;
    std::vector<std::string> problems_;
    std::vector<std::string> first_errors_;
    std::atomic<int> errors_{0};
    std::atomic<int> ready_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace e2e
