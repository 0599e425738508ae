// Fuzz target: the server's command line (parse_args) and the database path
// taken from SERVER_DB (database_path_from).
//
// Input: the process arguments, separated by NUL bytes; the first one is the
// program's name. Checked against a direct model of the command line:
// options left to right, "-i" and "-p" take the next argument, "-h" or
// "--help" ends the reading with the usage text and status 0, anything
// unknown ends it with status 1; the port is an optional "+" and decimal
// digits up to 65535. The whole input, cut at its first NUL, is also the
// value of SERVER_DB: kept when it is UTF-8, else "server.db".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/server/args.hpp"
#include "protocol.hpp"

namespace {

namespace args = quorsa::bin::args;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "parse_args: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

std::optional<std::uint16_t> model_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::variant<args::ServerOptions, args::Exit> model(const std::vector<std::string>& argv) {
    args::ServerOptions options;
    const auto error = [](std::string message) { return args::Exit{1, "", message + "\n"}; };
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-i") {
            if (i + 1 == argv.size()) return error("-i requires an IP address");
            const std::string& ip = argv[++i];
            if (ip != "127.0.0.1" && ip != "0.0.0.0") {
                return error("Invalid IP address: " + ip + ". Must be 127.0.0.1 or 0.0.0.0");
            }
            options.bind_ip = ip;
        } else if (arg == "-p") {
            if (i + 1 == argv.size()) return error("-p requires a port number");
            const std::string& text = argv[++i];
            const auto port = model_port(text);
            if (!port) return error("Invalid port number: " + text);
            options.port = *port;
        } else if (arg == "--init") {
            options.init = true;
        } else if (arg == "--unsafe") {
            options.unsafe_mode = true;
        } else if (arg == "-h" || arg == "--help") {
            return args::Exit{0, args::usage(), ""};
        } else {
            return args::Exit{1, args::usage(), "Unknown argument: " + arg + "\n"};
        }
    }
    return options;
}

bool same(const std::variant<args::ServerOptions, args::Exit>& a, const std::variant<args::ServerOptions, args::Exit>& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<args::ServerOptions>(&a)) {
        const auto& y = std::get<args::ServerOptions>(b);
        return x->bind_ip == y.bind_ip && x->port == y.port && x->unsafe_mode == y.unsafe_mode && x->init == y.init;
    }
    const auto& x = std::get<args::Exit>(a);
    const auto& y = std::get<args::Exit>(b);
    return x.status == y.status && x.out == y.out && x.err == y.err;
}

std::string describe(const std::variant<args::ServerOptions, args::Exit>& r) {
    if (const auto* o = std::get_if<args::ServerOptions>(&r)) {
        return "options " + o->bind_ip + ":" + std::to_string(o->port) + (o->init ? " init" : "") +
               (o->unsafe_mode ? " unsafe" : "");
    }
    const auto& e = std::get<args::Exit>(r);
    return "exit " + std::to_string(e.status) + " err \"" + e.err + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (;;) {
        const auto end = input.find('\0', start);
        argv.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    const auto got = args::parse_args(argv);
    const auto expected = model(argv);
    check(same(got, expected), "got " + describe(got) + ", expected " + describe(expected));

    const std::string value(input.substr(0, input.find('\0')));
    const std::string path = args::database_path_from(value.c_str());
    check(path == (quorsa::protocol::is_valid_utf8(value) ? value : std::string("server.db")), "database path");
    check(args::database_path_from(nullptr) == "server.db", "database path when unset");
    return 0;
}
