#include "bin/server/handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "bin/server/args.hpp"
#include "console.hpp"
#include "protocol.hpp"
#include "server/core/server_core.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::bin::handler {

namespace {

using console::print_error;
using console::print_line;
using server::core::CurrentUser;
using server::core::ServerCore;

constexpr std::chrono::milliseconds read_timeout{50};

bool is_time_out(const std::error_code& error) {
    return error == std::errc::timed_out || error == std::errc::resource_unavailable_try_again ||
           error == std::errc::operation_would_block;
}

// The serving state of one connection.
class Connection {
public:
    Connection(tls::TlsStream& stream, ServerCore& core, std::string peer, std::chrono::seconds login_timeout,
               const shutdown::CloseEvent& close)
        : stream_(stream),
          core_(core),
          close_(close),
          peer_(std::move(peer)),
          login_timeout_(login_timeout),
          login_deadline_(std::chrono::steady_clock::now() + login_timeout) {}

    // Runs until the stream ends or fails, then forfeits what is left open;
    // or until the server closes every connection, then voids it.
    void serve() {
        try {
            while (step()) {
            }
            if (close_.triggered()) close_for_stop();
        } catch (const std::exception& error) {
            print_error("Connection error for " + peer_ + ": " + error.what());
        }
        try {
            core_.disconnect(current_user_);
        } catch (const std::exception& error) {
            print_error("Disconnect failed for " + peer_ + ": " + error.what());
        }
        print_line("[TLS Client disconnected] " + peer_);
    }

private:
    std::string label() const { return "[" + current_user_.value_or("guest") + " @ " + peer_ + "] "; }

    // The server stops: the busts already due are the players' to lose, and
    // what is still open is voided.
    void close_for_stop() {
        if (!push()) return;  // the connection failed; disconnect forfeits what is left
        const std::size_t voided = core_.void_open_games();
        if (voided > 0) {
            print_line(label() + "Voided " + std::to_string(voided) + " open game(s): the server is shutting down");
        }
    }

    // One read and the poll after it; false when the connection must end.
    bool step() {
        if (close_.triggered()) return false;
        if (login_overdue()) {
            print_error("Login timeout: closing the connection of guest @ " + peer_ + " after " +
                        std::to_string(login_timeout_.count()) + " s without a login");
            return false;
        }
        std::string line;
        const auto wait = wait_for_input();
        // Never refused: a wait is either none (for ever) or a millisecond at least.
        (void)stream_.set_read_timeout(until_login_deadline(wait));
        auto read = stream_.read_line(line);
        if (!read) {
            if (read.error() == std::errc::operation_canceled) return false;  // close_ was triggered
            if (!is_time_out(read.error())) {
                if (read.error() == std::errc::message_size) {
                    print_error("Read error: line longer than " + std::to_string(protocol::max_line_bytes) +
                                " bytes from " + peer_);
                } else {
                    print_error("Read error: " + read.error().message());
                }
                return false;
            }
        } else if (*read == 0) {
            return false;
        } else if (!answer(protocol::trim(line))) {
            return false;
        }
        return push();
    }

    // How long the next read may wait for the client before poll must run.
    // Only a running crash round gives poll anything to do without a
    // command, so the read waits until the earliest crash point is due, and
    // for ever while no round runs: an idle connection costs no wake-ups,
    // and a bust is pushed when it is due rather than at the next tick of a
    // fixed cadence.
    std::optional<std::chrono::milliseconds> wait_for_input() const {
        const auto left = core_.seconds_until_next_push(current_user_);
        if (!left) return std::nullopt;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*left));
        return std::max(wait, std::chrono::milliseconds{1});
    }

    // A guest's time to log in has run out.
    bool login_overdue() const { return !current_user_ && std::chrono::steady_clock::now() >= login_deadline_; }

    // `wait`, shortened for a guest so that the read ends by its login deadline.
    std::optional<std::chrono::milliseconds> until_login_deadline(std::optional<std::chrono::milliseconds> wait) const {
        if (current_user_) return wait;
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(login_deadline_ - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds{1});
        return wait ? std::min(*wait, left) : left;
    }

    bool answer(std::string_view line) {
        if (line.empty()) return true;
        // Logged once the reply is out, with the reply: one write for both.
        const std::string received = label() + "Received: " + log_form(line);
        const std::string reply = core_.handle_message(current_user_, line);
        if (auto written = stream_.write_line(reply); !written) {
            print_line(received);
            print_error("Write error: " + written.error().message());
            return false;
        }
        // An unknown command comes back as it was sent: a mistyped login
        // ("auth bob secret") holds its password in the reply too.
        console::print_lines(received, label() + "Sent: " + log_form(reply));
        return healthy();
    }

    bool push() {
        for (const std::string& line : core_.poll(current_user_)) {
            if (auto written = stream_.write_line(line); !written) {
                print_error("Write error: " + written.error().message());
                return false;
            }
            print_line(label() + "Pushed: " + log_form(line));
        }
        return healthy();
    }

    // A core whose database is broken serves nothing more.
    bool healthy() const {
        if (!core_.broken()) return true;
        print_error("Database error: closing the connection of " + current_user_.value_or("guest") + " @ " + peer_);
        return false;
    }

    tls::TlsStream& stream_;
    ServerCore& core_;
    const shutdown::CloseEvent& close_;
    std::string peer_;
    std::chrono::seconds login_timeout_;
    std::chrono::steady_clock::time_point login_deadline_;
    CurrentUser current_user_;
};

}  // namespace

namespace {

// `upper` in upper case: compares `text` with it, ignoring ASCII letter case.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    return std::ranges::equal(
        text, upper, [](char a, char b) { return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b; });
}

}  // namespace

std::string mask_password(std::string_view line) {
    const std::size_t end = protocol::find_space(line);
    if (end == std::string_view::npos) return std::string(line);
    const std::string_view command = line.substr(0, end);
    if (!equals_ignoring_case(command, "AUTH") && !equals_ignoring_case(command, "REGISTER")) {
        return std::string(line);
    }
    return std::string(command) + " " + std::string(password_mask);
}

std::string log_form(std::string_view line) {
    std::string masked = mask_password(line);
    if (masked.size() <= max_logged_bytes) return masked;
    std::size_t cut = log_excerpt_bytes;
    // Not inside a character: back to the byte that starts it.
    while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
    return masked.substr(0, cut) + " [...] (" + std::to_string(masked.size()) + " bytes; first " +
           std::to_string(cut) + " shown)";
}

void handle_client_tls(tls::TlsStream stream, const tls::PeerAddress& player, std::chrono::seconds login_timeout,
                       const Shared& shared) {
    const std::string peer = player.label();
    const std::string path = args::database_path();
    {
        auto core = ServerCore::open(path, shared.sqlite);
        if (!core) {
            print_error("Failed to open database " + server::database::display_location(path) + ": " +
                        core.error().text());
            return;
        }
        if (auto set = stream.set_read_timeout(read_timeout); !set) {
            print_error("Could not set read timeout: " + set.error().message());
            return;
        }
        // Every connection's bcrypt work shares the cores fairly, and failed
        // logins slow down their own address only.
        core->set_login_guard(server::core::LoginGuard::process_guard());
        core->set_peer_address(player.ip);
        // An account changes its fairness seed at most once a second, over
        // all its connections.
        core->set_seed_throttle(server::core::SeedThrottle::process_throttle());
        core->set_drain(shared.drain);
        core->set_metrics(shared.metrics);
        core->set_suspensions(shared.suspensions);
        stream.set_cancel_fd(shared.close->fd());
        print_line("[TLS Client connected] " + peer);
        Connection(stream, *core, peer, login_timeout, *shared.close).serve();
    }  // the core and its database connection go first, then the stream
    stream.close();
}

}  // namespace quorsa::bin::handler
