/*
 * Rations bcrypt work among connection threads and slows down addresses whose logins keep failing.
 * An attempt first sleeps out its address's failure delay, then each bcrypt job takes a slot,
 * waiting in a round-robin queue when none is free, and the slot's destructor hands it to the next
 * waiter. An attempt destroyed without being marked as succeeded adds a failure, which lengthens
 * that address's next delay. Slots, queue, waiters and failure counts share one mutex, which is
 * not held while a thread sleeps or runs bcrypt. Stopping is final: it wakes both kinds of waiting
 * threads, and they return without a slot or an attempt.
 */
#include "server/core/login_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/core/password.hpp"

namespace quorsa::server::core {

namespace {

using Clock = LoginTiming::Clock;

// The flag stays set after interrupt(), so a sleep that starts later finds its predicate already
// true and returns at once.
class RealTiming final : public LoginTiming {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(Clock::duration delay) override {
        std::unique_lock lock(mutex_);
        (void)woken_.wait_for(lock, delay, [&] { return interrupted_; });
    }
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        woken_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;  // protected by mutex_
};

// Past this many remembered addresses, every failure also sweeps out the
// addresses whose failures are all forgotten.
constexpr std::size_t sweep_above = 1024;

constexpr std::string_view stopped_text = "the server is stopping";

// The failure count from which the delay stays at its cap.
int count_at_cap(const LoginGuardSettings& settings) {
    // With the defaults, 250 ms doubles four times to reach 4000 ms, so the count goes from 5 to
    // 9. The check for a positive delay ends the loop when first_delay is zero, which doubling
    // would never raise.
    int count = settings.free_failures;
    auto delay = settings.first_delay;
    while (delay < settings.max_delay && delay.count() > 0) {
        delay *= 2;
        ++count;
    }
    return count;
}

}  // namespace

std::shared_ptr<LoginTiming> real_login_timing() { return std::make_shared<RealTiming>(); }

LoginGuardSettings LoginGuardSettings::for_this_machine() {
    LoginGuardSettings settings;
    // hardware_concurrency() may return 0 when the number is unknown.
    settings.bcrypt_slots = std::max(1u, std::thread::hardware_concurrency());
    return settings;
}

// ---- FairQueue ----

void FairQueue::push(std::string_view address, std::uint64_t ticket) {
    auto found = waiting_.find(address);
    // An address enters turns_ only with its first waiting ticket, so it holds one place in the
    // round however many jobs it queues.
    if (found == waiting_.end()) {
        found = waiting_.emplace(std::string(address), std::deque<std::uint64_t>{}).first;
        turns_.emplace_back(address);
    }
    found->second.push_back(ticket);
    ++size_;
}

// If A queues tickets 1 and 2 and then B queues 3, the order out is 1, 3, 2. The lookup needs no
// check because turns_ and waiting_ hold the same addresses.
std::optional<std::uint64_t> FairQueue::pop() {
    if (turns_.empty()) return std::nullopt;
    std::string address = std::move(turns_.front());
    turns_.pop_front();
    const auto found = waiting_.find(address);
    const std::uint64_t ticket = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) {
        waiting_.erase(found);
    } else {
        turns_.push_back(std::move(address));
    }
    --size_;
    return ticket;
}

// ---- LoginGuard ----

LoginGuard::LoginGuard(LoginGuardSettings settings, std::shared_ptr<LoginTiming> timing)
    : settings_(settings), max_failures_(count_at_cap(settings)), timing_(std::move(timing)) {}

std::shared_ptr<LoginGuard> LoginGuard::process_guard() {
    static const auto guard = std::make_shared<LoginGuard>(LoginGuardSettings::for_this_machine(), real_login_timing());
    return guard;
}

LoginGuard::Slot::~Slot() {
    if (guard_ != nullptr) guard_->release_slot();
}

std::optional<LoginGuard::Slot> LoginGuard::take_slot(std::string_view address) {
    std::unique_lock lock(mutex_);
    if (stopped_) return std::nullopt;
    if (busy_ < std::max(1u, settings_.bcrypt_slots) && queue_.size() == 0) {
        ++busy_;
        return Slot(this);
    }
    // Lives on this thread's stack while waiters_ points to it. Both release_slot() and stop()
    // remove that pointer under the lock before this thread can return.
    Waiter waiter;
    const std::uint64_t ticket = next_ticket_++;
    waiters_.emplace(ticket, &waiter);
    queue_.push(address, ticket);
    // A waiter granted its slot just before stop() still keeps it, since `granted` is looked at
    // first below.
    waiter.granted_cv.wait(lock, [&] { return waiter.granted || stopped_; });
    // stop() took every waiter out of the queue.
    if (!waiter.granted) return std::nullopt;
    // release_slot passed its slot on to us: busy_ already counts it.
    return Slot(this);
}

void LoginGuard::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // With the queue empty, a later release_slot() only lowers busy_ and never looks up a
        // ticket that is gone from waiters_.
        queue_ = FairQueue();
        // Notified under the lock, as in release_slot.
        for (const auto& [ticket, waiter] : waiters_) waiter->granted_cv.notify_one();
        waiters_.clear();
    }
    // Comes after stopped_ is set, so an attempt woken from its delay sees the stop and gives up.
    timing_->interrupt();
}

bool LoginGuard::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void LoginGuard::release_slot() {
    std::lock_guard lock(mutex_);
    const auto next = queue_.pop();
    if (!next) {
        --busy_;
        return;
    }
    // The slot changes hands without busy_ dropping, so no newcomer can take it in between.
    const auto found = waiters_.find(*next);
    Waiter* waiter = found->second;
    waiters_.erase(found);
    waiter->granted = true;
    // Notified under the lock: the waiter cannot see `granted` and leave (taking
    // its condition variable with it) before this call is done.
    waiter->granted_cv.notify_one();
}

// The caller holds mutex_, and the pointer is good only until the entry is erased.
LoginGuard::Failures* LoginGuard::faded(std::string_view address, Clock::time_point now) {
    const auto found = failures_.find(address);
    if (found == failures_.end()) return nullptr;
    Failures& failures = found->second;
    if (settings_.fade.count() > 0 && now > failures.since) {
        const auto steps = (now - failures.since) / settings_.fade;
        if (steps >= failures.count) {
            failures_.erase(found);
            return nullptr;
        }
        // Example with a 60 s fade: 7 failures and 150 s elapsed give 2 steps, leaving 5. `since`
        // moves on by 120 s, not to now, so the remaining 30 s count towards the next step. The
        // cast cannot overflow because steps is below count here.
        failures.count -= static_cast<int>(steps);
        failures.since += steps * settings_.fade;
    }
    return &failures;
}

void LoginGuard::forget_faded(Clock::time_point now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        // The iterator moves on before the call, as erasing a map entry invalidates only iterators
        // to that entry.
        const std::string address = (it++)->first;  // faded() may erase the entry
        (void)faded(address, now);                  // called for its sweeping only
    }
}

// With the defaults, 4 failures cost nothing, 5 cost 250 ms, 7 cost 1 s and 9 cost the full 4 s.
Clock::duration LoginGuard::failure_delay(std::string_view address) {
    std::lock_guard lock(mutex_);
    const Failures* failures = faded(address, timing_->now());
    if (failures == nullptr || failures->count < settings_.free_failures) return Clock::duration::zero();
    Clock::duration delay = settings_.first_delay;
    for (int over = failures->count - settings_.free_failures; over > 0 && delay < settings_.max_delay; --over) {
        delay *= 2;
    }
    // Doubling can overshoot a cap that is not first_delay times a power of two.
    return std::min<Clock::duration>(delay, settings_.max_delay);
}

bool LoginGuard::await_attempt(std::string_view address) {
    const auto delay = failure_delay(address);
    if (delay > Clock::duration::zero()) timing_->sleep_for(delay);
    return !stopped();
}

void LoginGuard::record_failure(std::string_view address) {
    std::lock_guard lock(mutex_);
    const auto now = timing_->now();
    if (failures_.size() > sweep_above) forget_faded(now);
    Failures* failures = faded(address, now);
    // A later failure leaves `since` alone, so failing again does not postpone the fading of
    // earlier ones.
    if (failures == nullptr) failures = &failures_.emplace(std::string(address), Failures{0, now}).first->second;
    // Beyond the cap the delay no longer grows; an address that stops failing
    // is then free again after a bounded time.
    failures->count = std::min(failures->count + 1, max_failures_);
}

std::size_t LoginGuard::TEST_waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

unsigned LoginGuard::TEST_busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

std::size_t LoginGuard::TEST_addresses() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

// ---- LoginAttempt and LoginGate ----

LoginAttempt::LoginAttempt(LoginAttempt&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), address_(std::move(other.address_)) {}

// The pointer is null after succeeded(), after a move, or when the gate has no guard; none of
// these counts as a failure.
LoginAttempt::~LoginAttempt() {
    if (guard_ != nullptr) guard_->record_failure(address_);
}

std::optional<LoginAttempt> LoginGate::begin_attempt() const {
    if (guard_ && !guard_->await_attempt(address_)) return std::nullopt;
    return LoginAttempt(guard_.get(), address_);
}

std::expected<std::string, std::string> LoginGate::hash_password(std::string_view password, std::uint32_t cost) const {
    if (!guard_) return core::hash_password(password, cost);
    // Held until the function returns, so the slot covers the whole hash.
    const auto slot = guard_->take_slot(address_);
    if (!slot) return std::unexpected(std::string(stopped_text));
    return core::hash_password(password, cost);
}

std::expected<bool, std::string> LoginGate::verify_password(std::string_view password,
                                                            const std::string& stored_hash) const {
    if (!guard_) return core::verify_password(password, stored_hash);
    const auto slot = guard_->take_slot(address_);
    if (!slot) return std::unexpected(std::string(stopped_text));
    return core::verify_password(password, stored_hash);
}

}  // namespace quorsa::server::core
