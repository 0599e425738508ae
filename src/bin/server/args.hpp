#pragma once
// The server's command line and its one environment variable.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// The database file: SERVER_DB, or "server.db" when it is unset or not valid
// UTF-8. `value` is the variable's value, null when unset.
std::string database_path_from(const char* value);
std::string database_path();

}  // namespace quorsa::bin::args
