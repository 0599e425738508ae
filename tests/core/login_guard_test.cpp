// The login guard: the bound on bcrypt jobs at once, the order in which
// waiting jobs get a slot, the delay of an address that keeps failing, and
// the core's use of it for REGISTER and AUTH. Time is a fake that only moves
// when the guard sleeps; threads meet through the guard's own counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fixture.hpp"
#include "server/core/login_guard.hpp"

namespace quorsa::testing {
namespace {

using core::FairQueue;
using core::LoginGuard;
using core::LoginGuardSettings;
using std::chrono::milliseconds;
using Duration = core::LoginTiming::Clock::duration;

// A clock that stands still until someone sleeps on it; every sleep is noted.
class FakeTiming final : public core::LoginTiming {
public:
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(Clock::duration delay) override {
        std::lock_guard lock(mutex_);
        slept_.push_back(delay);
        now_ += delay;
    }
    void interrupt() override {}
    void advance(Clock::duration delta) {
        std::lock_guard lock(mutex_);
        now_ += delta;
    }
    // The sleeps so far, forgotten once read.
    std::vector<Duration> take_sleeps() {
        std::lock_guard lock(mutex_);
        return std::exchange(slept_, {});
    }

private:
    std::mutex mutex_;
    Clock::time_point now_{};
    std::vector<Duration> slept_;
};

LoginGuardSettings settings(unsigned slots) {
    LoginGuardSettings s;
    s.bcrypt_slots = slots;
    s.free_failures = 3;
    s.first_delay = milliseconds(100);
    s.max_delay = milliseconds(1000);
    s.fade = milliseconds(60'000);
    return s;
}

// Spins (yielding) until `done` holds; false if it never does within a
// generous bound, so that a broken guard fails the test instead of hanging it.
template <class Done>
bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(FairQueue, TakesAddressesInTurnAndEachAddressInArrivalOrder) {
    // "+a1" queues ticket 1 for address a; "-3" expects the next pop to be
    // ticket 3; "-" expects the queue to be empty.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"one address is first come first served", {"+a1", "+a2", "+a3", "-1", "-2", "-3", "-"}},
        {"addresses alternate", {"+a1", "+a2", "+a3", "+b4", "+c5", "+b6", "-1", "-4", "-5", "-2", "-6", "-3", "-"}},
        {"a newcomer joins at the end of the round",
         {"+a1", "+a2", "+b3", "+b4", "-1", "+c5", "-3", "-2", "-5", "-4", "-"}},
        {"an address that emptied queues anew at the end", {"+a1", "+b2", "-1", "+a3", "+c4", "-2", "-3", "-4", "-"}},
        {"the empty address is one key like any other", {"+1", "+2", "+a3", "-1", "-3", "-2", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FairQueue queue;
        std::size_t size = 0;
        for (const std::string& step : c.steps) {
            if (step[0] == '+') {
                const auto digit = step.find_first_of("0123456789");
                queue.push(step.substr(1, digit - 1), std::stoull(step.substr(digit)));
                EXPECT_EQ(queue.size(), ++size);
            } else if (step == "-") {
                EXPECT_EQ(queue.pop(), std::nullopt);
            } else {
                EXPECT_EQ(queue.pop(), std::optional<std::uint64_t>(std::stoull(step.substr(1)))) << step;
                EXPECT_EQ(queue.size(), --size);
            }
        }
    }
}

TEST(LoginGuard, AFailingAddressWaitsLongerWithEachFailureUpToTheCapAndTheCountFades) {
    auto timing = std::make_shared<FakeTiming>();
    LoginGuard guard(settings(1), timing);
    // Step: failures to record (then) the delay expected of the next attempt,
    // after moving the clock by `advance`.
    struct Step {
        int failures;
        milliseconds advance;
        milliseconds delay;
    };
    const std::vector<Step> steps = {
        {0, milliseconds(0), milliseconds(0)},
        {2, milliseconds(0), milliseconds(0)},    // 2: still free
        {1, milliseconds(0), milliseconds(100)},  // 3: the first delay
        {1, milliseconds(0), milliseconds(200)},  // 4: doubled
        {1, milliseconds(0), milliseconds(400)},
        {1, milliseconds(0), milliseconds(800)},
        {1, milliseconds(0), milliseconds(1000)},   // 7: the cap
        {20, milliseconds(0), milliseconds(1000)},  // and it stays there
        {0, milliseconds(59'999), milliseconds(1000)},
        {0, milliseconds(1), milliseconds(800)},  // one failure forgotten per minute
        {0, milliseconds(60'000 * 2), milliseconds(200)},
        {0, milliseconds(60'000 * 2), milliseconds(0)},  // below the free count again
        {1, milliseconds(0), milliseconds(100)},         // 3 again
        {0, milliseconds(60'000 * 10), milliseconds(0)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int f = 0; f < steps[i].failures; ++f) guard.record_failure("10.0.0.1");
        timing->advance(steps[i].advance);
        EXPECT_EQ(guard.failure_delay("10.0.0.1"), Duration(steps[i].delay)) << "step " << i;
        EXPECT_EQ(guard.failure_delay("10.0.0.2"), Duration::zero()) << "step " << i;
    }
    // Everything has faded: nothing is kept of the address.
    EXPECT_EQ(guard.TEST_addresses(), 0u);

    // await_attempt sleeps exactly the delay, through the timing.
    for (int f = 0; f < 4; ++f) guard.record_failure("10.0.0.3");
    guard.await_attempt("10.0.0.3");
    guard.await_attempt("10.0.0.4");
    EXPECT_EQ(timing->take_sleeps(), std::vector<Duration>{Duration(milliseconds(200))});
}

// Threads that each take a slot and keep it until the test lets it go.
class Holders {
public:
    explicit Holders(LoginGuard& guard) : guard_(guard) {}
    ~Holders() {
        for (auto& release : releases_) {
            if (release) release->set_value();
        }
        for (auto& thread : threads_) thread.join();
    }

    // Starts a job for `address` and waits until it holds a slot or waits for one.
    void start(const std::string& address) {
        const std::size_t before = guard_.TEST_waiting() + guard_.TEST_busy();
        const std::size_t index = threads_.size();
        releases_.push_back(std::make_unique<std::promise<void>>());
        std::shared_future<void> release = releases_.back()->get_future().share();
        threads_.emplace_back([this, address, index, release] {
            const auto slot = guard_.take_slot(address);
            {
                std::lock_guard lock(mutex_);
                order_.push_back(index);
                max_active_ = std::max(max_active_, ++active_);
            }
            release.wait();
            std::lock_guard lock(mutex_);
            --active_;
        });
        ASSERT_TRUE(eventually([&] { return guard_.TEST_waiting() + guard_.TEST_busy() > before; }));
    }
    void release(std::size_t index) {
        releases_[index]->set_value();
        releases_[index].reset();
    }
    std::vector<std::size_t> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::size_t max_active() {
        std::lock_guard lock(mutex_);
        return max_active_;
    }

private:
    LoginGuard& guard_;
    std::mutex mutex_;
    std::vector<std::size_t> order_;
    std::size_t active_ = 0;
    std::size_t max_active_ = 0;
    std::vector<std::unique_ptr<std::promise<void>>> releases_;
    std::vector<std::thread> threads_;
};

TEST(LoginGuard, NoMoreJobsRunAtOnceThanThereAreSlotsAndAFreedSlotPassesOn) {
    LoginGuard guard(settings(2), std::make_shared<FakeTiming>());
    Holders holders(guard);
    for (int i = 0; i < 6; ++i) holders.start("10.0.0." + std::to_string(i % 2));
    EXPECT_EQ(guard.TEST_busy(), 2u);
    EXPECT_EQ(guard.TEST_waiting(), 4u);
    ASSERT_TRUE(eventually([&] { return holders.order().size() == 2; }));
    for (std::size_t done = 0; done < 6; ++done) {
        const std::size_t holder = holders.order()[done];
        holders.release(holder);
        const std::size_t started = std::min<std::size_t>(done + 3, 6);
        ASSERT_TRUE(eventually([&] { return holders.order().size() == started; })) << "after release " << done;
        EXPECT_EQ(guard.TEST_waiting(), 6 - started);
    }
    EXPECT_TRUE(eventually([&] { return guard.TEST_busy() == 0; }));
    EXPECT_EQ(holders.max_active(), 2u);
}

TEST(LoginGuard, WaitingJobsGetTheSlotRoundRobinBetweenAddresses) {
    LoginGuard guard(settings(1), std::make_shared<FakeTiming>());
    Holders holders(guard);
    // Job 0 holds the only slot; the others queue in this order.
    const std::vector<std::string> addresses = {"attacker", "attacker", "attacker", "attacker",
                                                "player",   "other",    "player"};
    for (const auto& address : addresses) holders.start(address);
    ASSERT_EQ(guard.TEST_waiting(), addresses.size() - 1);
    ASSERT_TRUE(eventually([&] { return holders.order().size() == 1; }));
    for (std::size_t done = 0; done < addresses.size(); ++done) {
        holders.release(holders.order()[done]);
        ASSERT_TRUE(eventually([&] { return holders.order().size() == std::min(done + 2, addresses.size()); }));
    }
    // After the holder: the attacker's next job, the player's, the other's,
    // and so on, each address keeping its own order.
    EXPECT_EQ(holders.order(), (std::vector<std::size_t>{0, 1, 4, 5, 2, 6, 3}));
    EXPECT_EQ(holders.max_active(), 1u);
}

// ---- the core's use of the guard ----

class GuardedCoreTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        timing_ = std::make_shared<FakeTiming>();
        guard_ = std::make_shared<LoginGuard>(settings(1), timing_);
    }

    core::ServerCore guarded_core(const std::string& address) {
        auto c = make_core();
        c.set_login_guard(guard_);
        c.set_peer_address(address);
        return c;
    }

    std::shared_ptr<FakeTiming> timing_;
    std::shared_ptr<LoginGuard> guard_;
};

TEST_F(GuardedCoreTest, EveryBcryptJobWaitsForASlot) {
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old', 'hunter2', 7, 1000)");
    auto setup = make_core();
    login(setup, "alice");
    struct Case {
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"REGISTER bob pw-bob", "REGISTERED bob"},  // hashing the new password
        {"AUTH alice pw-alice", "OK alice"},        // verifying
        {"AUTH alice wrong", "ERROR Invalid credentials"},
        {"AUTH old hunter2", "OK old"},  // the plain-text password's upgrade to a hash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto core = guarded_core("10.0.0.1");
        // The test holds the only slot: the command must wait for it.
        auto held = guard_->take_slot("test");
        std::atomic<bool> finished{false};
        std::string reply;
        std::thread command([&] {
            core::CurrentUser user;
            reply = core.handle_message(user, c.line);
            finished = true;
        });
        EXPECT_TRUE(eventually([&] { return guard_->TEST_waiting() == 1 || finished; }));
        EXPECT_FALSE(finished) << "ran without a slot";
        held.reset();
        command.join();
        EXPECT_EQ(reply, c.reply);
    }
    EXPECT_TRUE(query_text("SELECT hashed_password FROM users WHERE username = 'old'").starts_with("$2b$04$"));
}

TEST_F(GuardedCoreTest, FailedLoginsSlowDownTheirAddressButNeverLockTheAccount) {
    auto setup = make_core();
    login(setup, "alice");
    auto attacker = guarded_core("10.0.0.66");
    auto player = guarded_core("10.0.0.7");
    core::CurrentUser attacker_user;
    core::CurrentUser player_user;
    const auto auth = [](core::ServerCore& c, core::CurrentUser& user, const std::string& password) {
        return c.handle_message(user, "AUTH alice " + password);
    };

    // Three free failures, then each attempt waits longer before it is checked.
    std::vector<Duration> expected;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(auth(attacker, attacker_user, "guess" + std::to_string(i)), "ERROR Invalid credentials");
        if (i >= 3) expected.push_back(milliseconds(100 << (i - 3)));
    }
    EXPECT_EQ(timing_->take_sleeps(), expected);
    // A name without an account waits and counts as well.
    EXPECT_EQ(attacker.handle_message(attacker_user, "AUTH nobody x"), "ERROR User not found");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{milliseconds(800)});

    // The player, from an address of its own, logs in at once; the right
    // password still works from the attacker's address, after its wait.
    EXPECT_EQ(auth(player, player_user, "pw-alice"), "OK alice");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{});
    EXPECT_EQ(auth(attacker, attacker_user, "pw-alice"), "OK alice");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{milliseconds(1000)});
    // A success is not a failure: the next wait is no longer.
    EXPECT_EQ(auth(attacker, attacker_user, "pw-alice"), "OK alice");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{milliseconds(1000)});

    // Cores that leave the address empty share one key.
    auto first = make_core();
    first.set_login_guard(guard_);
    auto second = make_core();
    second.set_login_guard(guard_);
    core::CurrentUser nobody;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(auth(i % 2 ? first : second, nobody, "bad"), "ERROR Invalid credentials");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{});
    EXPECT_EQ(auth(second, nobody, "bad"), "ERROR Invalid credentials");
    EXPECT_EQ(timing_->take_sleeps(), std::vector<Duration>{milliseconds(100)});
}

// The stop of the server: the bcrypt jobs waiting for a slot get none, and
// their commands are answered as refused by the stop, with nothing written;
// later ones do not wait at all.
TEST_F(GuardedCoreTest, AStoppedGuardRefusesTheJobsWaitingForASlot) {
    auto setup = make_core();
    login(setup, "alice");
    auto held = guard_->take_slot("test");  // the only slot: every job below waits
    ASSERT_TRUE(held);
    struct Waiting {
        std::string line;
        std::string reply;
        core::CurrentUser user;
    };
    std::vector<Waiting> waiting = {{"REGISTER bob pw-bob", "", {}}, {"AUTH alice pw-alice", "", {}}};
    std::vector<core::ServerCore> cores;
    for (std::size_t i = 0; i < waiting.size(); ++i) cores.push_back(guarded_core("10.0.0." + std::to_string(i)));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        threads.emplace_back([&, i] { waiting[i].reply = cores[i].handle_message(waiting[i].user, waiting[i].line); });
    }
    ASSERT_TRUE(eventually([&] { return guard_->TEST_waiting() == waiting.size(); }));
    guard_->stop();
    for (auto& t : threads) t.join();
    for (const auto& w : waiting) {
        EXPECT_EQ(w.reply, "ERROR Server is shutting down") << w.line;
        EXPECT_EQ(w.user, std::nullopt) << w.line;
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM users WHERE username = 'bob'"), 0);
    EXPECT_EQ(guard_->TEST_waiting(), 0u);
    // The slot held when the guard stopped is given back as usual.
    held.reset();
    EXPECT_EQ(guard_->TEST_busy(), 0u);
    // Later ones are refused at once, an unknown name too.
    auto late = guarded_core("10.0.0.9");
    core::CurrentUser user;
    for (const char* line : {"REGISTER carol pw", "AUTH alice pw-alice", "AUTH nobody pw"}) {
        EXPECT_EQ(late.handle_message(user, line), "ERROR Server is shutting down") << line;
    }
    EXPECT_EQ(user, std::nullopt);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM users"), 1);
}

// A failed-login delay under way, in real time, ends when the guard stops.
TEST(LoginGuard, StopEndsAFailureDelayUnderWay) {
    LoginGuardSettings s = settings(1);
    s.free_failures = 1;
    s.first_delay = std::chrono::hours(1);
    s.max_delay = std::chrono::hours(1);
    LoginGuard guard(s, core::real_login_timing());
    guard.record_failure("10.0.0.5");
    ASSERT_EQ(guard.failure_delay("10.0.0.5"), std::chrono::hours(1));
    auto attempt = std::async(std::launch::async, [&] { return guard.await_attempt("10.0.0.5"); });
    guard.stop();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still sleeping";
    EXPECT_FALSE(attempt.get());
}

// Probing names: each unknown one is a failure of the address, with the
// reply it always had.
TEST_F(GuardedCoreTest, UnknownNamesSlowDownTheirAddressLikeWrongPasswords) {
    auto prober = guarded_core("10.0.0.99");
    core::CurrentUser user;
    std::vector<Duration> expected;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(prober.handle_message(user, "AUTH name" + std::to_string(i) + " x"), "ERROR User not found");
        if (i >= 3) expected.push_back(milliseconds(100 << (i - 3)));
    }
    EXPECT_EQ(timing_->take_sleeps(), expected);
}

}  // namespace
}  // namespace quorsa::testing
