#include "bin/server/shutdown.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quorsa::bin::shutdown {

namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

std::expected<StopSignals, std::string> StopSignals::open() {
    const sigset_t set = stop_set();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        return std::unexpected(system_error_text(error));
    }
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    return StopSignals(fd);
}

StopSignals::StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int> StopSignals::take() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t count = ::read(fd_, &info, sizeof info);
        if (count == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (count < 0 && errno == EINTR) continue;
        return std::nullopt;  // EAGAIN: nothing pending
    }
}

std::optional<int> StopSignals::wait(int timeout_ms) {
    pollfd entry{fd_, POLLIN, 0};
    // EINTR cannot come from the blocked signals; another one ends the wait
    // early, which the callers' loops take as a wait without a signal.
    if (::poll(&entry, 1, timeout_ms) <= 0) return std::nullopt;
    return take();
}

void StopSignals::die_of(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // cannot fail for a valid signal
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action of SIGTERM and SIGINT ends the process
}

std::expected<std::shared_ptr<CloseEvent>, std::string> CloseEvent::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    return std::shared_ptr<CloseEvent>(new CloseEvent(fd));
}

CloseEvent::~CloseEvent() { ::close(fd_); }

void CloseEvent::trigger() {
    triggered_.store(true);
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow: it is readable then anyway.
    (void)::write(fd_, &one, sizeof one);
}

}  // namespace quorsa::bin::shutdown
