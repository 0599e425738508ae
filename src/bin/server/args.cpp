#include "bin/server/args.hpp"

#include <cstdlib>
#include <optional>

#include "protocol.hpp"

namespace quorsa::bin::args {

namespace {

// An optional "+", then one or more ASCII digits (leading zeros allowed),
// value 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Exit fail(std::string message) { return Exit{1, "", std::move(message) + "\n"}; }

}  // namespace

std::string usage() {
    std::string text =
        "Usage: server [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -i <ip>      Bind address (127.0.0.1 or 0.0.0.0)\n"
        "  -p <port>    Bind port (default 11525)\n"
        "  --init       Generate identity.p12, key.pem and cert.pem, then exit\n"
        "  --unsafe     Run in unsafe mode (warning only)\n"
        "  -h, --help   Show this help\n"
        "\n"
        "First run:\n";
    text += "  " + std::string(init_command) + "\n";
    text += "  " + std::string(run_command) + "\n";
    return text;
}

std::variant<ServerOptions, Exit> parse_args(std::span<const std::string> argv) {
    ServerOptions options;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-i") {
            if (i + 1 >= argv.size()) return fail("-i requires an IP address");
            const std::string& value = argv[++i];
            if (value != "127.0.0.1" && value != "0.0.0.0") {
                return fail("Invalid IP address: " + value + ". Must be 127.0.0.1 or 0.0.0.0");
            }
            options.bind_ip = value;
        } else if (arg == "-p") {
            if (i + 1 >= argv.size()) return fail("-p requires a port number");
            const std::string& value = argv[++i];
            auto port = parse_port(value);
            if (!port) return fail("Invalid port number: " + value);
            options.port = *port;
        } else if (arg == "--init") {
            options.init = true;
        } else if (arg == "--unsafe") {
            options.unsafe_mode = true;
        } else if (arg == "-h" || arg == "--help") {
            return Exit{0, usage(), ""};
        } else {
            return Exit{1, usage(), "Unknown argument: " + arg + "\n"};
        }
    }
    return options;
}

std::string database_path_from(const char* value) {
    if (value == nullptr || !protocol::is_valid_utf8(value)) return "server.db";
    return value;
}

std::string database_path() { return database_path_from(std::getenv("SERVER_DB")); }

}  // namespace quorsa::bin::args
