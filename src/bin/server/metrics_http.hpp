#pragma once
// The metrics listener: plain HTTP for a scraper, beside the TLS port.
// GET /metrics is answered with the exposition text; every request is read
// within a small size and a short time, answered once, and its connection
// closed. The listener serves up to max_clients connections at once on a
// thread of its own, each read and written without blocking: a client that
// sends nothing, or reads nothing, holds up no other, and with max_clients
// open the oldest is closed for a new one.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/metrics.hpp"

namespace quorsa::bin::metrics_http {

// A request head must fit, and arrive, within these.
inline constexpr std::size_t max_request_bytes = 4096;
inline constexpr std::chrono::milliseconds request_timeout{2000};
// Connections served at once.
inline constexpr std::size_t max_clients = 16;

// The whole response to the request head `request` (its request line and
// headers): 200 with `Content-Type: text/plain; version=0.0.4` and the
// exposition for GET /metrics, 404 for another path, 405 for another method,
// 505 for a version of HTTP other than HTTP/1.0 and HTTP/1.1, 400 for a head
// that is not HTTP.
std::string respond(std::string_view request, const server::metrics::Metrics& metrics);

// The response to a request that does not fit in max_request_bytes.
std::string too_large();

// Serves on `listener`, a bound, listening and non-blocking socket that it
// takes and closes (with the connections still open), until `stop_fd`
// becomes readable. Reports its own failures.
void serve(int listener, std::shared_ptr<const server::metrics::Metrics> metrics, int stop_fd);

}  // namespace quorsa::bin::metrics_http
