#pragma once
// The server's command line and its environment: the database file, the
// limits on connections, the drain of a stop and the metrics listener.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorsa::bin::args {

// The build tool's command lines that create the identity and run the server.
inline constexpr std::string_view init_command = "make run ARGS=--init";
inline constexpr std::string_view run_command = "make run";

struct ServerOptions {
    std::string bind_ip = "127.0.0.1";
    std::uint16_t port = 11525;
    bool unsafe_mode = false;
    bool init = false;
};

// The process ends instead of running: print `out` on standard output and
// `err` on standard error, then exit with `status`.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads the process arguments; the first one, the program's name, is skipped.
std::variant<ServerOptions, Exit> parse_args(std::span<const std::string> argv);

std::string usage();

// The database file: SERVER_DB, or "server.db" when it is unset, empty or not
// valid UTF-8 (an empty name would give every SQLite connection a temporary
// database of its own). `value` is the variable's value, null when unset.
std::string database_path_from(const char* value);
std::string database_path();

// How many connections the server takes and how long it waits for them. Each
// comes from an environment variable (given here with its default); a load
// balancer in front of the server, or a benchmark, raises them.
struct ConnectionLimits {
    // SERVER_MAX_CONNECTIONS: connections open at once, handshakes included.
    int max_connections = 1024;
    // SERVER_MAX_CONNECTIONS_PER_ADDRESS: of those, from one peer IP.
    int max_per_address = 32;
    // SERVER_HANDSHAKE_SECONDS: time for the TLS handshake, and as much
    // again before it for a load balancer's PROXY protocol header.
    std::chrono::seconds handshake{5};
    // SERVER_LOGIN_SECONDS: time after the handshake until a successful AUTH.
    std::chrono::seconds login{60};

    bool operator==(const ConnectionLimits&) const = default;
};

// The limits from the variables that `getenv` reads (it returns null for an
// unset one). Unset or empty means the default; any other value must be a
// whole number in plain decimal digits from 1 up to 1000000 (connections) or
// 86400 (seconds). The error is one line naming the variable and the value.
std::expected<ConnectionLimits, std::string> connection_limits_from(
    const std::function<const char*(const char*)>& getenv);
std::expected<ConnectionLimits, std::string> connection_limits();

// An IPv4 address and a port to listen on.
struct ListenAddress {
    std::string ip;
    std::uint16_t port = 0;
    // "ip:port"
    std::string text() const { return ip + ":" + std::to_string(port); }

    bool operator==(const ListenAddress&) const = default;
};

// How the server stops, and where an operator reads its metrics.
struct Operations {
    // SERVER_DRAIN_SECONDS: how long a stop (SIGTERM, SIGINT) waits for the
    // open games to end before it voids them; 0 voids them at once.
    std::chrono::seconds drain{30};
    // SERVER_METRICS: "ip:port" (an IPv4 address; port 0 lets the system
    // pick) where GET /metrics is served; unset or empty serves no metrics.
    std::optional<ListenAddress> metrics;
    // SERVER_LOG_TIMESTAMPS: "1" begins every console line with its UTC time
    // (console.hpp); unset, empty or "0" leaves the lines as they are.
    bool log_timestamps = false;
    // SERVER_PROXY_PROTOCOL: the load balancers' IP addresses, comma-separated
    // (IPv4 or IPv6, spaces around each allowed), each written here as
    // inet_ntop writes it. A connection from one of them begins with a PROXY
    // protocol header naming the player (proxy_protocol.hpp); unset or empty
    // takes none.
    std::vector<std::string> proxy_sources;

    bool operator==(const Operations&) const = default;
};

// The settings from the variables that `getenv` reads, with the rules of
// connection_limits_from (the drain may also be 0, up to 86400 seconds) and
// those above. The error is one line naming the variable and the value.
std::expected<Operations, std::string> operations_from(const std::function<const char*(const char*)>& getenv);
std::expected<Operations, std::string> operations();

}  // namespace quorsa::bin::args
