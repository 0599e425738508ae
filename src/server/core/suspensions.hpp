#pragma once
// The accounts the operator suspended (users.suspended_reason not NULL), as
// every core of the process sees them: a set of names, read from the ledger
// at once and then every `every` on a thread of its own (and, through the
// reader, a database connection of its own), so that no command reads the
// database for it. A suspension, or its end, written by another process (the
// admin tool, another server's operator) reaches every core of the process
// within one refresh and the time of one read.
//
// - A refresh that fails keeps the set last read. The first failure after a
//   success is logged (one line on standard error), and so is the first
//   success after failures; the failures between are not.
// - The thread stops, and is joined, with stop() or the destructor; a read
//   under way ends first. The set stays as last read.
//
// suspended() may be called from any thread: a look-up under a lock that the
// thread holds only to swap in a new set.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/database/error.hpp"

namespace quorsa::server::core {

class Suspensions {
public:
    // The names of the suspended accounts, read from the ledger.
    using Read = std::function<database::DbResult<std::vector<std::string>>()>;
    static constexpr std::chrono::milliseconds default_every{2000};

    // Reads the set once on the caller's thread, then starts the thread that
    // reads it every `every`.
    explicit Suspensions(Read read, std::chrono::milliseconds every = default_every);
    ~Suspensions();
    Suspensions(const Suspensions&) = delete;
    Suspensions& operator=(const Suspensions&) = delete;

    // Stops and joins the thread; later calls do nothing.
    void stop();

    // True when `username` was suspended at the last successful read.
    bool suspended(std::string_view username) const;

    // Reads the set now, on the caller's thread (the thread's refreshes wait
    // for it); the read's error, the last set kept.
    database::DbResult<void> refresh();

private:
    void run();

    Read read_;
    const std::chrono::milliseconds every_;
    // Held by a read and the logging of its outcome: one at a time.
    std::mutex read_lock_;
    bool failing_ = false;

    mutable std::mutex lock_;
    std::set<std::string, std::less<>> names_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorsa::server::core
