#include "client/line_mode.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "client/fair_check.hpp"
#include "console.hpp"
#include "protocol.hpp"
#include "replies.hpp"
#include "requests.hpp"

namespace quorsa::client {

int run_line_mode(Connection& connection, int input_fd, std::chrono::milliseconds reply_timeout) {
    using Clock = std::chrono::steady_clock;
    protocol::LineBuffer input;
    bool input_open = true;
    // The lines sent that still wait for their reply, oldest first, as the
    // server will see them (trimmed); `check` is the fairness check a
    // request of its own is for; `client_seed` the seed of a FAIRNESS_SEED
    // request, which holds for the next seed once its reveal answers it.
    struct Sent {
        std::string line;
        SeedCheck* check = nullptr;
        std::optional<std::string> client_seed;
    };
    std::deque<Sent> unanswered;
    FairWatch watch;
    std::deque<SeedCheck> checks;  // one per reveal (a deque keeps them in place)
    bool check_failed = false;
    // When the server has to have answered the oldest of them.
    Clock::time_point reply_due{};

    const auto send = [&](const std::string& line, SeedCheck* for_check = nullptr) {
        const std::string_view trimmed = protocol::trim(line);
        if (auto sent = connection.send_line(line); !sent) {
            console::print_error("Connection lost: " + sent.error());
            return false;
        }
        if (trimmed.empty()) return true;
        std::optional<std::string> client_seed;
        if (auto request = requests::parse(trimmed)) {
            if (auto* seed = std::get_if<requests::FairnessSeed>(&*request)) client_seed = std::move(seed->client_seed);
        }
        if (unanswered.empty()) reply_due = Clock::now() + reply_timeout;
        unanswered.push_back({std::string(trimmed), for_check, std::move(client_seed)});
        return true;
    };
    // A reply to a check's request: the next page asked for, or the result.
    const auto check_answered = [&](SeedCheck& check, const std::string& line) {
        auto reply = replies::parse_reply(line);
        const auto* page = reply ? std::get_if<replies::History>(&*reply) : nullptr;
        bool more = false;
        if (page != nullptr) {
            more = check.on_history(*page);
        } else {
            check.stop("the server refused a check: " + (reply ? line : reply.error()));
        }
        console::print_error(check.status());
        if (more) return send(check.next_request(), &check);
        check_failed = check_failed || check.failed();
        return true;
    };

    for (;;) {
        if (!input_open && unanswered.empty()) return check_failed ? 1 : 0;
        pollfd waits[2] = {{connection.fd(), POLLIN, 0}, {input_fd, POLLIN, 0}};
        const nfds_t count = input_open ? 2 : 1;
        int wait = -1;
        if (!unanswered.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(reply_due - Clock::now()).count();
            if (left <= 0) {
                console::print_error("No reply from the server within " +
                                     std::to_string(std::chrono::ceil<std::chrono::seconds>(reply_timeout).count()) +
                                     " s; giving up");
                return 1;
            }
            wait = static_cast<int>(left);
        }
        if (::poll(waits, count, wait) < 0 && errno != EINTR) {
            console::print_error("Could not wait for input: " +
                                 std::error_code(errno, std::system_category()).message());
            return 1;
        }
        if (input_open && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[16 * 1024];
            const ssize_t got = ::read(input_fd, chunk, sizeof chunk);
            if (got > 0) {
                input.push(std::string_view(chunk, static_cast<std::size_t>(got)));
                while (auto line = input.next_line()) {
                    if (!send(*line)) return 1;
                }
            } else if (got == 0 || errno != EINTR) {
                input_open = false;
                if (auto rest = input.take_rest(); rest && !send(*rest)) return 1;
            }
        }
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::vector<std::string> lines;
            auto open = connection.receive(lines, std::chrono::milliseconds(0));
            for (auto& line : lines) {
                // A pushed line answers nothing, unless it is the echo of a line sent.
                const bool pushed =
                    replies::is_push_line(line) && (unanswered.empty() || unanswered.front().line != line);
                SeedCheck* for_check = nullptr;
                std::optional<std::string> client_seed;
                if (!pushed && !unanswered.empty()) {
                    for_check = unanswered.front().check;
                    client_seed = std::move(unanswered.front().client_seed);
                    unanswered.pop_front();
                    reply_due = Clock::now() + reply_timeout;
                }
                if (for_check != nullptr) {
                    if (!check_answered(*for_check, line)) return 1;
                    continue;
                }
                console::print_line(line);
                if (auto reply = replies::parse_reply(line)) {
                    // Only a change the server made names the next seed's
                    // client seed: one it refused (a malformed line, a seed
                    // it does not take) leaves the one it did make.
                    if (client_seed && std::holds_alternative<replies::FairnessReveal>(*reply)) {
                        watch.on_seed_sent(std::move(*client_seed));
                    }
                    if (auto started = watch.on_reply(*reply, line)) {
                        SeedCheck& check = checks.emplace_back(std::move(*started));
                        console::print_error(check.status());
                        if (!send(check.next_request(), &check)) return 1;
                    }
                }
            }
            if (!open || !*open) {
                if (!input_open && unanswered.empty()) return check_failed ? 1 : 0;
                console::print_error(std::string("Connection lost: ") +
                                     (open ? "the server closed the connection" : open.error()));
                return 1;
            }
        }
    }
}

}  // namespace quorsa::client
