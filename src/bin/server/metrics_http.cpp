#include "bin/server/metrics_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console.hpp"

namespace quorsa::bin::metrics_http {

namespace {

using Clock = std::chrono::steady_clock;

std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = "") {
    std::string text = "HTTP/1.1 ";
    text.append(status).append("\r\nContent-Type: ").append(content_type);
    text.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    text.append("\r\n").append(extra_headers).append("Connection: close\r\n\r\n").append(body);
    return text;
}

std::string plain(std::string_view status) { return response(status, "text/plain", std::string(status) + "\n"); }

bool head_complete(std::string_view head) {
    return head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
}

// One connection of a scraper: its head as read so far, then its response as
// written so far.
struct Client {
    int fd = -1;
    Clock::time_point deadline;  // its read and write, together
    std::string head;
    std::string response;  // empty while the head is read
    std::size_t sent = 0;
    // A readiness request waiting for the answer of this check, up to `ready_by`.
    std::optional<std::uint64_t> check;
    Clock::time_point ready_by;
};

// Starts the answer to a readiness request: at once while the server
// drains, else once the ledger answers (ready_answer).
void ask_readiness(Client& client, health::Readiness& readiness) {
    if (readiness.draining()) {
        client.response = readiness_response("draining");
        return;
    }
    client.check = readiness.ask();
    if (!client.check) {
        client.response = readiness_response("ledger: could not start a check");
        return;
    }
    client.ready_by = Clock::now() + health::ready_patience;
}

// Makes the response of a client waiting for readiness once it is known.
void ready_answer(Client& client, const health::Readiness& readiness, Clock::time_point now) {
    if (!client.check) return;
    auto reason = readiness.answer(*client.check);
    if (!reason && now < client.ready_by) return;
    client.check.reset();
    client.response = readiness_response(reason ? *reason : health::no_answer_reason);
}

// Reads what `client` has sent and, once its head is complete or the size
// limit reached, makes its response; false when the client must be closed
// (it went away).
bool read_some(Client& client, const server::metrics::Metrics& metrics, health::Readiness& readiness) {
    char chunk[1024];
    for (;;) {
        const ssize_t count =
            ::recv(client.fd, chunk, std::min(sizeof chunk, max_request_bytes - client.head.size()), 0);
        if (count == 0) return false;
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        client.head.append(chunk, static_cast<std::size_t>(count));
        if (head_complete(client.head)) {
            if (asks_readiness(client.head)) {
                ask_readiness(client, readiness);
            } else {
                client.response = respond(client.head, metrics);
            }
            return true;
        }
        if (client.head.size() >= max_request_bytes) {
            client.response = too_large();
            return true;
        }
    }
}

// Writes what the socket takes of the response; false when the client is
// done with (all written, or gone).
bool write_some(Client& client) {
    while (client.sent < client.response.size()) {
        const ssize_t count = ::send(client.fd, client.response.data() + client.sent,
                                     client.response.size() - client.sent, MSG_NOSIGNAL);
        if (count > 0) {
            client.sent += static_cast<std::size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (count < 0 && errno != EINTR) {
            return false;  // the scraper went away: nothing to tell it
        }
    }
    return false;
}

}  // namespace

std::string respond(std::string_view request, const server::metrics::Metrics& metrics) {
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const auto first_space = line.find(' ');
    const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return plain("400 Bad Request");
    const std::string_view version = line.substr(second_space + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        // Another version of HTTP is told so; anything else is no HTTP.
        const bool http = version.starts_with("HTTP/") && version.size() > 5 &&
                          version.find_first_not_of("0123456789.", 5) == std::string_view::npos;
        return plain(http ? "505 HTTP Version Not Supported" : "400 Bad Request");
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    if (method != "GET")
        return response("405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n", "Allow: GET\r\n");
    if (target == "/health/live") return response("200 OK", "text/plain", "ok\n");
    if (target != "/metrics") return plain("404 Not Found");
    return response("200 OK", "text/plain; version=0.0.4", metrics.exposition());
}

std::string too_large() { return plain("431 Request Header Fields Too Large"); }

bool asks_readiness(std::string_view request) {
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    return line == "GET /health/ready HTTP/1.1" || line == "GET /health/ready HTTP/1.0";
}

std::string readiness_response(std::string_view reason) {
    if (reason.empty()) return response("200 OK", "text/plain", "ready\n");
    return response("503 Service Unavailable", "text/plain", std::string(reason) + "\n");
}

void serve(int listener, std::shared_ptr<const server::metrics::Metrics> metrics, int stop_fd,
           std::shared_ptr<health::Readiness> readiness) {
    // How often a client waiting for the ledger's answer is looked at.
    constexpr std::chrono::milliseconds answer_step{10};
    std::vector<Client> clients;
    const auto close_client = [&](std::size_t at) {
        ::close(clients[at].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(at));
    };
    for (;;) {
        std::vector<pollfd> entries = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        auto wake = Clock::time_point::max();
        for (const Client& client : clients) {
            // Waiting for readiness: neither read nor written meanwhile.
            const short events = client.check ? 0 : client.response.empty() ? POLLIN : POLLOUT;
            entries.push_back({client.fd, events, 0});
            wake = std::min(wake, client.check ? Clock::now() + answer_step : client.deadline);
        }
        int timeout_ms = -1;
        if (!clients.empty()) {
            timeout_ms = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
        }
        if (::poll(entries.data(), entries.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            console::print_error("Failed to wait for metrics requests: " +
                                 std::error_code(errno, std::system_category()).message());
            break;
        }
        if (entries[1].revents != 0) break;
        // The clients first, by their place in `entries`, from the last so
        // that closing one moves none still to be looked at.
        const auto now = Clock::now();
        for (std::size_t at = clients.size(); at-- > 0;) {
            Client& client = clients[at];
            bool open = now < client.deadline;
            bool answered = false;
            if (client.check) {
                // Gone while it waited: nothing to tell it.
                if ((entries[at + 2].revents & (POLLHUP | POLLERR)) != 0) open = false;
                ready_answer(client, *readiness, now);
                answered = !client.check;
            }
            if (open && (entries[at + 2].revents != 0 || answered)) {
                if (client.response.empty() && !client.check) open = read_some(client, *metrics, *readiness);
                if (open && !client.response.empty()) open = write_some(client);
            }
            if (!open) close_client(at);
        }
        if (entries[0].revents == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory for a moment: let the connections give some back.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;  // else gone before it was taken
        }
        // Full: the oldest goes, which a scraper would have finished with
        // long ago; the newest, likely a scrape, is served.
        if (clients.size() >= max_clients) close_client(0);
        Client client;
        client.fd = fd;
        client.deadline = Clock::now() + request_timeout;
        clients.push_back(std::move(client));
    }
    for (const Client& client : clients) ::close(client.fd);
    ::close(listener);
}

}  // namespace quorsa::bin::metrics_http
