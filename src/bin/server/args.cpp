/*
 * Reads the server's settings from the command line and from environment variables, and hands back
 * either a filled structure or the text of the first error. Nothing here prints or exits. Numbers
 * from both sources go through one strict decimal parser, and each caller adds its own lower bound
 * where 0 is not allowed. The environment readers take the lookup as a function, and thin wrappers
 * pass std::getenv to them. Unset and empty variables are treated alike and leave the default in
 * place.
 */
#include "bin/server/args.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "protocol.hpp"

namespace quorsa::bin::args {

namespace {

constexpr std::uint32_t max_connection_count = 1'000'000;
// One day, 24 * 3600 seconds; it bounds the handshake, login and drain times alike.
constexpr std::uint32_t max_seconds = 86'400;

// One or more ASCII digits (leading zeros allowed), value 0 to `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    // Without this test an empty text would skip the loop and come back as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps `value` at or below `max` before the next
        // multiplication, so the 64-bit sum cannot overflow however long the text is. With a `max`
        // of 65535, "65536" reaches 6553, then 65536, and is refused.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// An optional "+", then a decimal from 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Removes a single sign: "+80" gives 80, while "++80" and a lone "+" fail in parse_decimal.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto value = parse_decimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// `text` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made only of blanks has no last character to find, so it returns empty here, and
    // normal_ip then refuses it.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An IPv4 or IPv6 address as inet_ntop writes it, or nothing.
std::optional<std::string> normal_ip(std::string_view text) {
    // inet_pton needs a terminated string, which a view into a longer list does not provide.
    const std::string ip(text);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN] = {};
    // Going through the binary form gives each address one spelling: "2001:DB8:0::1" comes out as
    // "2001:db8::1".
    if (::inet_pton(AF_INET, ip.c_str(), bytes) == 1) return ::inet_ntop(AF_INET, bytes, out, sizeof out);
    if (::inet_pton(AF_INET6, ip.c_str(), bytes) == 1) return ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    return std::nullopt;
}

// Carries the message alone, whereas an unknown argument also brings the help text on standard
// output.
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
            // The next argument is taken as the value even if it looks like an option, so "-i
            // --init" fails as an invalid IP address.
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
    // The null test has to come first, since the other two read through the pointer.
    if (value == nullptr || *value == '\0' || !protocol::is_valid_utf8(value)) return "server.db";
    return value;
}

std::string database_path() { return database_path_from(std::getenv("SERVER_DB")); }

std::expected<ConnectionLimits, std::string> connection_limits_from(
    const std::function<const char*(const char*)>& getenv) {
    ConnectionLimits limits;
    // Sets `target` from the variable `name` unless it is unset or empty. The
    // first value that is not a number from 1 to `max` leaves its message in
    // `error`, and the variables after it are not read.
    std::string error;
    // `target` is generic so that the same lambda fills both the int counts and the durations in
    // seconds.
    const auto read = [&](const char* name, std::uint32_t max, auto& target) {
        const char* value = getenv(name);
        if (value == nullptr || *value == '\0' || !error.empty()) return;
        const auto number = parse_decimal(value, max);
        // parse_decimal lets 0 through, so "0" and "00" are turned away here.
        if (!number || *number == 0) {
            error = "Invalid " + std::string(name) + ": " + value + " (a whole number from 1 to " +
                    std::to_string(max) + " is expected)";
            return;
        }
        // Converts to the field's own type: 60 becomes the int 60 or a duration of 60 seconds. The
        // cap of 1000000 fits an int.
        target = std::remove_cvref_t<decltype(target)>(*number);
    };
    read("SERVER_MAX_CONNECTIONS", max_connection_count, limits.max_connections);
    read("SERVER_MAX_CONNECTIONS_PER_ADDRESS", max_connection_count, limits.max_per_address);
    read("SERVER_HANDSHAKE_SECONDS", max_seconds, limits.handshake);
    read("SERVER_LOGIN_SECONDS", max_seconds, limits.login);
    if (!error.empty()) return std::unexpected(error);
    return limits;
}

std::expected<ConnectionLimits, std::string> connection_limits() {
    return connection_limits_from([](const char* name) { return std::getenv(name); });
}

std::expected<Operations, std::string> operations_from(const std::function<const char*(const char*)>& getenv) {
    Operations operations;
    if (const char* value = getenv("SERVER_DRAIN_SECONDS"); value != nullptr && *value != '\0') {
        // Here 0 is a valid answer, so only a failed parse is an error.
        const auto seconds = parse_decimal(value, max_seconds);
        if (!seconds) {
            return std::unexpected("Invalid SERVER_DRAIN_SECONDS: " + std::string(value) +
                                   " (a whole number from 0 to " + std::to_string(max_seconds) + " is expected)");
        }
        operations.drain = std::chrono::seconds(*seconds);
    }
    if (const char* value = getenv("SERVER_METRICS"); value != nullptr && *value != '\0') {
        const std::string_view text = value;
        const auto colon = text.rfind(':');
        in_addr parsed{};
        // With no colon the IP is empty and the port is missing, so the check below refuses the
        // value.
        const std::string ip(text.substr(0, colon == std::string_view::npos ? 0 : colon));
        const auto port = colon == std::string_view::npos ? std::nullopt : parse_decimal(text.substr(colon + 1), 65535);
        // inet_pton serves only as a test, as the IP is kept as text. Host names and an empty IP
        // such as ":9464" fail it. The port does not go through parse_port, so "+9464" is refused.
        if (!port || ::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
            return std::unexpected("Invalid SERVER_METRICS: " + std::string(value) +
                                   " (an IPv4 address and a port, such as 127.0.0.1:9464, is expected)");
        }
        operations.metrics = ListenAddress{ip, static_cast<std::uint16_t>(*port)};
    }
    if (const char* value = getenv("SERVER_LOG_TIMESTAMPS"); value != nullptr && *value != '\0') {
        const std::string_view text = value;
        // The text must match exactly; "true" or "01" is an error.
        if (text != "0" && text != "1") {
            return std::unexpected("Invalid SERVER_LOG_TIMESTAMPS: " + std::string(value) + " (1 or 0 is expected)");
        }
        operations.log_timestamps = text == "1";
    }
    if (const char* value = getenv("SERVER_PROXY_PROTOCOL"); value != nullptr && *value != '\0') {
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            // When there is no comma, substr(0, npos) takes all that is left, which makes it the
            // last entry.
            const auto ip = normal_ip(trim_blanks(rest.substr(0, comma)));
            if (!ip) {
                return std::unexpected("Invalid SERVER_PROXY_PROTOCOL: " + std::string(value) +
                                       " (IP addresses separated by commas, such as 10.0.0.5,10.0.0.6, are expected)");
            }
            // Entries keep the order of the text, and repeated ones are stored again.
            operations.proxy_sources.push_back(*ip);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return operations;
}

std::expected<Operations, std::string> operations() {
    return operations_from([](const char* name) { return std::getenv(name); });
}

}  // namespace quorsa::bin::args
