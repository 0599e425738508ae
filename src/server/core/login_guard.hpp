#pragma once
// LoginGuard: how the connections of one process share the machine's cores
// for bcrypt, and how an address that keeps failing to log in is slowed down.
//
// bcrypt is the one piece of a request that costs a noticeable share of a
// core (a cost-12 hash or verification takes about a third of a second). Left
// to itself, every connection thread ran its bcrypt at once, so a handful of
// connections sending wrong passwords back to back kept every core busy and an
// honest login waited behind all of them. The guard gives out one bcrypt slot
// per core, hands a freed slot to the addresses that wait in turn, and makes an
// address that failed to log in several times in the last minutes wait before
// each further attempt. It never locks an account: a penalty belongs to the
// address that failed, so nobody can lock another player out by failing on
// purpose.
//
// Who calls it: the connection threads, each through the LoginGate of its own
// ServerCore (below); tests drive a LoginGuard of their own with a fake
// LoginTiming.
//
// Order for one AUTH: begin_attempt (waits out the address's failure delay),
// then the bcrypt jobs of the check, each on a slot taken with take_slot, then
// succeeded() on the attempt, or nothing, which counts as a failure. REGISTER
// and the upgrade of a plain-text password only run their hash on a slot. A
// thread holds at most one slot at a time and never asks for a second one
// while it holds one (with one slot that would wait for ever).
//
// What it guarantees:
// - at most `bcrypt_slots` slots are held at any moment;
// - a freed slot goes at once to a waiting job: the oldest job of the next
//   address in turn, where the addresses that have jobs waiting take turns
//   round-robin and a newly waiting address joins at the end of the round;
//   so a job waits for at most one job of each other waiting address per
//   place ahead of it in its own address's queue;
// - the failure delay of an address is zero until it has `free_failures`
//   recent failures, then grows (doubling from `first_delay`) with each
//   further failure up to `max_delay`; one failure is forgotten per `fade`;
// - its memory is bounded by the addresses with jobs waiting or with
//   failures not yet forgotten;
// - once stop() is called (the server stops), no job waits any more: the
//   jobs waiting for a slot get none, the attempts waiting out a failure
//   delay end their wait, and later ones do neither. The jobs already
//   holding a slot run to their end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorsa::server::core {

// Time as the guard sees it: it only reads the time and sleeps. A test
// passes a fake whose sleep advances its own clock.
class LoginTiming {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LoginTiming() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(Clock::duration delay) = 0;
    // Ends the sleeps under way at once, and every later one too.
    virtual void interrupt() = 0;
};

// The steady clock and a real sleep of the calling thread, which interrupt()
// cuts short.
std::shared_ptr<LoginTiming> real_login_timing();

struct LoginGuardSettings {
    unsigned bcrypt_slots = 1;  // bcrypt jobs at once; at least 1
    int free_failures = 5;      // recent failures of an address that cost it nothing
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::chrono::milliseconds fade{60'000};  // one failure forgotten per this much time

    // One slot per core (std::thread::hardware_concurrency, at least 1), the
    // defaults above otherwise.
    static LoginGuardSettings for_this_machine();
};

// The order in which waiting jobs get a slot: round-robin between addresses,
// first come first served within one. Plain data without a lock: LoginGuard
// keeps it under its own.
class FairQueue {
public:
    void push(std::string_view address, std::uint64_t ticket);
    // The oldest ticket of the address whose turn it is, which then goes to
    // the end of the round if it has more waiting; nothing when none waits.
    std::optional<std::uint64_t> pop();
    std::size_t size() const { return size_; }

private:
    std::map<std::string, std::deque<std::uint64_t>, std::less<>> waiting_;  // never holds an empty queue
    std::deque<std::string> turns_;  // the addresses of waiting_, the next one first
    std::size_t size_ = 0;
};

class LoginGuard {
public:
    LoginGuard(LoginGuardSettings settings, std::shared_ptr<LoginTiming> timing);
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    // The guard of the server process: settings for_this_machine(), real time.
    static std::shared_ptr<LoginGuard> process_guard();

    // A bcrypt slot, given back when the handle goes away.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot();

    private:
        friend class LoginGuard;
        explicit Slot(LoginGuard* guard) : guard_(guard) {}
        LoginGuard* guard_;
    };

    // Waits until a slot is this job's (see the order above) and returns it;
    // nothing once the guard is stopped.
    [[nodiscard]] std::optional<Slot> take_slot(std::string_view address);

    // How long the next attempt of `address` waits: zero while it has fewer
    // than `free_failures` failures that are not yet forgotten.
    LoginTiming::Clock::duration failure_delay(std::string_view address);
    // Sleeps for failure_delay(address) through the timing; false when the
    // guard is stopped (the sleep then ends at once).
    bool await_attempt(std::string_view address);
    // One more failed login of `address`.
    void record_failure(std::string_view address);

    // For good: see "once stop() is called" above.
    void stop();
    bool stopped() const;

    // For tests: jobs waiting for a slot, slots held, addresses remembered.
    std::size_t TEST_waiting() const;
    unsigned TEST_busy() const;
    std::size_t TEST_addresses() const;

private:
    struct Failures {
        int count = 0;
        LoginTiming::Clock::time_point since;  // the last time one was forgotten or the first was counted
    };
    struct Waiter {
        std::condition_variable granted_cv;
        bool granted = false;  // or stopped_, when the guard stopped first
    };

    void release_slot();
    // The entry of `address` with the failures forgotten by `now`; nullptr
    // (and the entry gone) when none is left.
    Failures* faded(std::string_view address, LoginTiming::Clock::time_point now);
    void forget_faded(LoginTiming::Clock::time_point now);

    const LoginGuardSettings settings_;
    const int max_failures_;  // counting further would not raise the delay
    const std::shared_ptr<LoginTiming> timing_;

    mutable std::mutex mutex_;
    // State below is protected by mutex_.
    bool stopped_ = false;
    unsigned busy_ = 0;  // slots held
    FairQueue queue_;
    std::map<std::uint64_t, Waiter*> waiters_;  // by ticket, each on its own thread's stack
    std::uint64_t next_ticket_ = 0;
    std::map<std::string, Failures, std::less<>> failures_;
};

// One AUTH as the guard sees it: it counts as a failure of its address when
// it ends without succeeded(). It must not outlive the guard of the gate that
// began it.
class LoginAttempt {
public:
    LoginAttempt(LoginAttempt&& other) noexcept;
    LoginAttempt& operator=(LoginAttempt&&) = delete;
    LoginAttempt(const LoginAttempt&) = delete;
    ~LoginAttempt();
    void succeeded() { guard_ = nullptr; }

private:
    friend class LoginGate;
    LoginAttempt(LoginGuard* guard, std::string_view address) : guard_(guard), address_(address) {}
    LoginGuard* guard_;
    std::string address_;
};

// What a ServerCore holds: the guard its bcrypt work goes through and its
// client's address. Without a guard (the cores of tests and tools), bcrypt
// runs at once and failures cost nothing. An empty address is one key shared
// by every core that leaves it so. Used only by its core's thread.
class LoginGate {
public:
    void set_guard(std::shared_ptr<LoginGuard> guard) { guard_ = std::move(guard); }
    void set_address(std::string address) { address_ = std::move(address); }

    // Waits out the address's failure delay; see LoginAttempt. Nothing when
    // the guard is stopped: the server stops, and the attempt is not made.
    [[nodiscard]] std::optional<LoginAttempt> begin_attempt() const;
    // password.hpp's hash_password and verify_password, each on a slot; an
    // error without running bcrypt when the guard is stopped (stopped() then
    // tells it from a failure of bcrypt).
    std::expected<std::string, std::string> hash_password(std::string_view password, std::uint32_t cost) const;
    std::expected<bool, std::string> verify_password(std::string_view password, const std::string& stored_hash) const;
    bool stopped() const { return guard_ && guard_->stopped(); }

private:
    std::shared_ptr<LoginGuard> guard_;
    std::string address_;
};

}  // namespace quorsa::server::core
