#pragma once
// The client's command line.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "client/connection.hpp"

namespace quorsa::bin::client_args {

// Exit statuses of the client.
inline constexpr int exit_ok = 0;
inline constexpr int exit_unreachable = 1;  // the server cannot be reached or trusted
inline constexpr int exit_usage = 2;        // a wrong command line

struct ClientOptions {
    quorsa::client::Endpoint endpoint;
    std::optional<std::string> user;  // log in as this user
    bool accept_new = false;          // trust an unknown server without asking
    std::optional<std::string> ca_file;
    std::chrono::seconds timeout{60};  // line mode: how long a reply may take
};

// The process ends instead of running: print `out` on standard output and
// `err` on standard error, then exit with `status`.
struct Exit {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads the process arguments; the first one, the program's name, is skipped.
std::variant<ClientOptions, Exit> parse_args(std::span<const std::string> argv);

std::string usage();

}  // namespace quorsa::bin::client_args
