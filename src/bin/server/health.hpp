#pragma once
// Readiness: whether the server should be sent new players, as a load
// balancer asks it on the metrics listener (GET /health/ready). It is not
// ready while it drains (a stop has begun), nor while its ledger does not
// answer a trivial read (Ledger::ping) within ready_patience.
//
// Who calls it: the metrics listener's thread, which must never wait for the
// ledger: ask() starts a check on a thread of its own and returns at once,
// and answer() tells whether it has ended. At most one check is in flight:
// an ask() while one runs waits for that one's answer rather than starting
// another, so a ledger that hangs holds one thread, however often the
// balancer asks; the askers answer "no answer within 1 s" meanwhile.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/drain.hpp"

namespace quorsa::bin::health {

// How long a request for readiness waits for the ledger's answer.
inline constexpr std::chrono::milliseconds ready_patience{1000};
inline constexpr std::string_view no_answer_reason = "ledger: no answer within 1 s";

class Readiness {
public:
    // A trivial read of the ledger: its error text when it failed.
    using Probe = std::function<std::expected<void, std::string>()>;

    Readiness(Probe probe, std::shared_ptr<const server::core::Drain> drain);

    // True once the stop has begun: not ready, without asking the ledger.
    bool draining() const { return drain_->draining(); }
    // The check whose answer an asker now waits for: the one in flight, or
    // a new one started on a thread of its own. Nothing when no thread could
    // be started.
    std::optional<std::uint64_t> ask();
    // Once check `check` (or a later one) has ended: "" when the ledger
    // answered, else the reason, one line ("ledger: <error>").
    std::optional<std::string> answer(std::uint64_t check) const;

private:
    struct State {
        mutable std::mutex lock;
        std::uint64_t started = 0;  // checks started; the last in flight while > ended
        std::uint64_t ended = 0;
        std::string reason;  // of the last check that ended
    };
    Probe probe_;
    std::shared_ptr<const server::core::Drain> drain_;
    // Shared with the check threads, which may outlive this object.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorsa::bin::health
