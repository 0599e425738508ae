/*
 * Answers suspension lookups from a set in memory, which a background thread reads anew after each
 * wait of `every_`; a failed read leaves the last set in place.
 */
#include "server/core/suspensions.hpp"

#include "console.hpp"

namespace quorsa::server::core {

Suspensions::Suspensions(Read read, std::chrono::milliseconds every) : read_(std::move(read)), every_(every) {
    (void)refresh();
    thread_ = std::thread([this] { run(); });
}

Suspensions::~Suspensions() { stop(); }

void Suspensions::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The destructor calls stop again after an explicit stop; the thread is then no longer
    // joinable, and nothing is joined twice.
    if (thread_.joinable()) thread_.join();
}

bool Suspensions::suspended(std::string_view username) const {
    std::lock_guard guard(lock_);
    return names_.contains(username);
}

database::DbResult<void> Suspensions::refresh() {
    // Keeps refreshes in turn, so an older read cannot replace a newer set; lookups take only
    // lock_ and never wait for read_.
    std::lock_guard reading(read_lock_);
    auto names = read_();
    if (!names) {
        if (!failing_) {
            console::print_error("Could not read the suspended accounts (the last set read stays in force): " +
                                 names.error().text());
        }
        failing_ = true;
        return std::unexpected(std::move(names.error()));
    }
    if (failing_) console::print_error("Read the suspended accounts again");
    failing_ = false;
    std::set<std::string, std::less<>> fresh(std::make_move_iterator(names->begin()),
                                             std::make_move_iterator(names->end()));
    // Declared after `fresh`, so the lock is released before the old names are freed.
    std::lock_guard guard(lock_);
    names_.swap(fresh);
    return {};
}

void Suspensions::run() {
    for (;;) {
        {
            std::unique_lock guard(lock_);
            // True once stopping_ is set, even before the wait began; a timeout gives false and
            // leads to a refresh.
            if (wake_.wait_for(guard, every_, [&] { return stopping_; })) return;
        }
        (void)refresh();
    }
}

}  // namespace quorsa::server::core
