#pragma once
// The metrics listener: plain HTTP for a scraper and a load balancer, beside
// the TLS port. GET /metrics is answered with the exposition text; GET
// /health/live with 200 "ok" while the process serves; GET /health/ready with
// 200 "ready", or 503 and the reason in one line ("draining", "ledger:
// <error>", "ledger: no answer within 1 s") when the server drains or its
// ledger does not answer a trivial read within a second (health.hpp): that
// request waits for the ledger without holding up the others. Every request is read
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

#include "bin/server/health.hpp"
#include "server/metrics.hpp"

namespace quorsa::bin::metrics_http {

// A request head must fit, and arrive, within these.
inline constexpr std::size_t max_request_bytes = 4096;
inline constexpr std::chrono::milliseconds request_timeout{2000};
// Connections served at once.
inline constexpr std::size_t max_clients = 16;

// The whole response to the request head `request` (its request line and
// headers): 200 with `Content-Type: text/plain; version=0.0.4` and the
// exposition for GET /metrics, 200 "ok" for GET /health/live (GET
// /health/ready is serve's, see asks_readiness), 404 for another path, 405 for another method,
// 505 for a version of HTTP other than HTTP/1.0 and HTTP/1.1, 400 for a head
// that is not HTTP.
std::string respond(std::string_view request, const server::metrics::Metrics& metrics);

// The response to a request that does not fit in max_request_bytes.
std::string too_large();

// True for the head of a request GET /health/ready in HTTP/1.0 or 1.1.
bool asks_readiness(std::string_view request);
// The response to it: 200 "ready" for an empty reason, else 503 and the reason.
std::string readiness_response(std::string_view reason);

// Serves on `listener`, a bound, listening and non-blocking socket that it
// takes and closes (with the connections still open), until `stop_fd`
// becomes readable, with the readiness that `readiness` tells. Reports its
// own failures.
void serve(int listener, std::shared_ptr<const server::metrics::Metrics> metrics, int stop_fd,
           std::shared_ptr<health::Readiness> readiness);

}  // namespace quorsa::bin::metrics_http
