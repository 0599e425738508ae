// Fuzz target: the server's command line (parse_args) and the database path
// taken from SERVER_DB (database_path_from).
//
// Input: the process arguments, separated by NUL bytes; the first one is the
// program's name. The result is checked against properties that hold for any
// command line, not against a second parser: accepted options come back the
// same from their own canonical command line and name the last "-i" and "-p"
// values; the help exits 0 with the usage text; a refusal is one message that
// names what it refused; a help or an unknown argument added after an accepted
// line ends it as such. The whole input, cut at its first NUL, is also the
// value of SERVER_DB: kept when it is UTF-8 and not empty, else "server.db".
#include <charconv>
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
using Parsed = std::variant<args::ServerOptions, args::Exit>;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "parse_args: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

bool same(const Parsed& a, const Parsed& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<args::ServerOptions>(&a)) {
        const auto& y = std::get<args::ServerOptions>(b);
        return x->bind_ip == y.bind_ip && x->port == y.port && x->unsafe_mode == y.unsafe_mode && x->init == y.init;
    }
    const auto& x = std::get<args::Exit>(a);
    const auto& y = std::get<args::Exit>(b);
    return x.status == y.status && x.out == y.out && x.err == y.err;
}

std::string describe(const Parsed& r) {
    if (const auto* o = std::get_if<args::ServerOptions>(&r)) {
        return "options " + o->bind_ip + ":" + std::to_string(o->port) + (o->init ? " init" : "") +
               (o->unsafe_mode ? " unsafe" : "");
    }
    const auto& e = std::get<args::Exit>(r);
    return "exit " + std::to_string(e.status) + " err \"" + e.err + "\"";
}

bool contains(const std::vector<std::string>& argv, std::string_view what) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == what) return true;
    }
    return false;
}

// The value after the last `flag` in an accepted command line: there the
// option words and their values alternate unambiguously from the left.
std::optional<std::string> last_value(const std::vector<std::string>& argv, std::string_view flag) {
    std::optional<std::string> found;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-i" || argv[i] == "-p") {
            if (argv[i] == flag) found = argv[i + 1];
            ++i;
        }
    }
    return found;
}

void check_accepted(const std::vector<std::string>& argv, const args::ServerOptions& options) {
    const auto ip = last_value(argv, "-i");
    check(options.bind_ip == ip.value_or("127.0.0.1"), "bind address is not the last -i value");
    check(options.bind_ip == "127.0.0.1" || options.bind_ip == "0.0.0.0", "bind address outside the two allowed");
    if (const auto port = last_value(argv, "-p")) {
        std::string_view digits = *port;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        check(!digits.empty() && error == std::errc{} && end == digits.data() + digits.size() && value <= 65535 &&
                  options.port == value,
              "port " + std::to_string(options.port) + " from \"" + *port + "\"");
    } else {
        check(options.port == 11525, "default port");
    }
    check(options.init == contains(argv, "--init"), "--init");
    check(options.unsafe_mode == contains(argv, "--unsafe"), "--unsafe");

    std::vector<std::string> canonical = {argv[0], "-i", options.bind_ip, "-p", std::to_string(options.port)};
    if (options.init) canonical.emplace_back("--init");
    if (options.unsafe_mode) canonical.emplace_back("--unsafe");
    const Parsed again = args::parse_args(canonical);
    check(same(again, Parsed{options}), "canonical form reads as " + describe(again));

    auto with_help = argv;
    with_help.emplace_back("--help");
    check(same(args::parse_args(with_help), Parsed{args::Exit{0, args::usage(), ""}}), "a help at the end");
    auto with_unknown = argv;
    with_unknown.emplace_back("--no-such-option");
    check(same(args::parse_args(with_unknown),
               Parsed{args::Exit{1, args::usage(), "Unknown argument: --no-such-option\n"}}),
          "an unknown argument at the end");
}

void check_exit(const std::vector<std::string>& argv, const args::Exit& exit) {
    if (exit.status == 0) {
        check(exit.out == args::usage() && exit.err.empty(), "help text");
        check(contains(argv, "-h") || contains(argv, "--help"), "help without -h or --help");
        return;
    }
    check(exit.status == 1, "status " + std::to_string(exit.status));
    // One message and its line end; an argument it quotes is quoted whole,
    // line breaks included (the console escapes them when it prints).
    check(!exit.err.empty() && exit.err.back() == '\n', "refusal without its line end: " + exit.err);
    const std::string_view line(exit.err.data(), exit.err.size() - 1);
    bool names_an_argument = line == "-i requires an IP address" || line == "-p requires a port number";
    for (std::size_t i = 1; i < argv.size() && !names_an_argument; ++i) {
        names_an_argument = line == "Unknown argument: " + argv[i] || line == "Invalid port number: " + argv[i] ||
                            line == "Invalid IP address: " + argv[i] + ". Must be 127.0.0.1 or 0.0.0.0";
    }
    check(names_an_argument, "refusal names no argument: " + exit.err);
    check(exit.out == (line.starts_with("Unknown argument: ") ? args::usage() : ""), "usage beside the refusal");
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

    const Parsed got = args::parse_args(argv);
    if (const auto* options = std::get_if<args::ServerOptions>(&got)) {
        check_accepted(argv, *options);
    } else {
        check_exit(argv, std::get<args::Exit>(got));
    }

    const std::string value(input.substr(0, input.find('\0')));
    const std::string path = args::database_path_from(value.c_str());
    check(path == (!value.empty() && quorsa::protocol::is_valid_utf8(value) ? value : std::string("server.db")),
          "database path");
    check(args::database_path_from(nullptr) == "server.db", "database path when unset");
    return 0;
}
