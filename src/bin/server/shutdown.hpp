#pragma once
// The stop of the server: the signals that ask for it, read as ordinary input
// by the main thread (no work runs in a signal handler), and the event that
// closes every connection at the end of the drain.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorsa::bin::shutdown {

// SIGTERM and SIGINT, taken out of signal delivery and read from a descriptor.
class StopSignals {
public:
    // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
    // it starts afterwards, and opens a descriptor that reads them. Call it
    // before any other thread of the process starts. The error is the
    // system's text.
    static std::expected<StopSignals, std::string> open();

    StopSignals(StopSignals&& other) noexcept;
    StopSignals& operator=(StopSignals&&) = delete;
    StopSignals(const StopSignals&) = delete;
    ~StopSignals();

    // Readable while a signal is pending.
    int fd() const { return fd_; }
    // The next pending signal, or nothing.
    std::optional<int> take();
    // Waits up to `timeout_ms` (-1: for ever) for a signal: the signal, or
    // nothing when none came.
    std::optional<int> wait(int timeout_ms);

    // Ends the process as the signal `signal` ends it by default, as if it
    // had never been blocked (a kill, for SIGTERM and SIGINT).
    [[noreturn]] static void die_of(int signal);

private:
    explicit StopSignals(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Once triggered, for good: the connections stop reading and close.
class CloseEvent {
public:
    // The error is the system's text.
    static std::expected<std::shared_ptr<CloseEvent>, std::string> create();

    CloseEvent(const CloseEvent&) = delete;
    CloseEvent& operator=(const CloseEvent&) = delete;
    ~CloseEvent();

    // Readable once triggered (it is never read, so it stays readable):
    // every waiting connection wakes at once.
    int fd() const { return fd_; }
    void trigger();
    bool triggered() const { return triggered_.load(); }

private:
    explicit CloseEvent(int fd) : fd_(fd) {}
    int fd_;
    std::atomic<bool> triggered_{false};
};

}  // namespace quorsa::bin::shutdown
