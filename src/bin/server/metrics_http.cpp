#include "bin/server/metrics_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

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

// Waits until `fd` is ready for `events` or the deadline passed: true when ready.
bool wait_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The request head, up to its empty line; the bytes so far when the limit is
// reached; nothing when the peer went away or took too long.
std::optional<std::string> read_head(int fd, Clock::time_point deadline) {
    std::string head;
    char chunk[1024];
    while (head.size() < max_request_bytes) {
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) return head;
        if (!wait_until(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t count = ::recv(fd, chunk, std::min(sizeof chunk, max_request_bytes - head.size()), 0);
        if (count == 0) return std::nullopt;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::nullopt;
        }
        head.append(chunk, static_cast<std::size_t>(count));
    }
    return head;
}

void write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until(fd, POLLOUT, deadline)) return;
        } else if (count < 0 && errno != EINTR) {
            return;  // the scraper went away: nothing to tell it
        }
    }
}

void serve_one(int fd, const server::metrics::Metrics& metrics) {
    const auto deadline = Clock::now() + request_timeout;
    const auto head = read_head(fd, deadline);
    if (!head) return;
    const bool complete = head->find("\r\n\r\n") != std::string::npos || head->find("\n\n") != std::string::npos;
    write_all(fd, complete ? respond(*head, metrics) : too_large(), deadline);
}

}  // namespace

std::string respond(std::string_view request, const server::metrics::Metrics& metrics) {
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const auto first_space = line.find(' ');
    const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos || !line.substr(second_space + 1).starts_with("HTTP/1.")) {
        return plain("400 Bad Request");
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    if (method != "GET")
        return response("405 Method Not Allowed", "text/plain", "405 Method Not Allowed\n", "Allow: GET\r\n");
    if (target != "/metrics") return plain("404 Not Found");
    return response("200 OK", "text/plain; version=0.0.4", metrics.exposition());
}

std::string too_large() { return plain("431 Request Header Fields Too Large"); }

void serve(int listener, std::shared_ptr<const server::metrics::Metrics> metrics, int stop_fd) {
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            console::print_error("Failed to wait for metrics requests: " +
                                 std::error_code(errno, std::system_category()).message());
            break;
        }
        if (entries[1].revents != 0) break;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory for a moment: let the connections give some back.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;  // else gone before it was taken
        }
        serve_one(fd, *metrics);
        ::close(fd);
    }
    ::close(listener);
}

}  // namespace quorsa::bin::metrics_http
