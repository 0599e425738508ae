/*
 * Turns the client's arguments into either the options to run with or an exit result, without
 * printing anything or ending the process itself. The parser walks the arguments once from left to
 * right and returns at the first help request or error, so mistakes further along go unreported. A
 * usage error carries its message and then the whole help text for standard error, while a help
 * request puts the same text on standard output with status 0.
 */
#include "bin/client/args.hpp"

#include <charconv>

#include "client/credentials.hpp"

namespace quorsa::bin::client_args {

namespace {

// A day: longer than any reply can take.
constexpr unsigned max_timeout_seconds = 86'400;

Exit wrong(const std::string& message) { return Exit{exit_usage, "", message + "\n\n" + usage()}; }

}  // namespace

std::string usage() {
    return "Usage: client [OPTIONS] [HOST[:PORT]]\n"
           "\n"
           "Plays on the quorsa server at HOST:PORT (default 127.0.0.1:11525). With a\n"
           "terminal it opens the full-screen client; when standard input is no terminal\n"
           "it sends each input line to the server and prints each reply (line mode).\n"
           "\n"
           "Options:\n"
           "  --user NAME   Log in as NAME\n"
           "  --accept-new  Trust a server seen for the first time without asking\n"
           "                (a server whose certificate changed is still refused)\n"
           "  --ca FILE     Trust the server only if its certificate verifies against\n"
           "                FILE (for example the server's cert.pem), not the store\n"
           "  --timeout SECONDS\n"
           "                In line mode, give up (exit status 1) when a reply takes\n"
           "                longer than SECONDS (default 60)\n"
           "  -h, --help    Show this help\n"
           "\n"
           "Files, in $QUORSA_HOME, else $XDG_CONFIG_HOME/quorsa, else ~/.config/quorsa:\n"
           "  known_servers  the trusted servers and their certificates' fingerprints\n"
           "  credentials    saved logins (mode 0600; refused when others can read it)\n"
           "\n"
           "Exit status: 0 after a normal quit, 1 when the server cannot be reached or\n"
           "trusted, 2 for a wrong command line.\n";
}

std::variant<ClientOptions, Exit> parse_args(std::span<const std::string> argv) {
    ClientOptions options;
    bool have_endpoint = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // "--user NAME" and "--user=NAME" alike.
        const auto value_of = [&](std::string_view name) -> std::optional<std::optional<std::string>> {
            // The outer optional tells whether `arg` is this option at all, the inner one whether
            // a value came with it. An option at the very end of the line therefore yields an
            // engaged outer optional around an empty inner one.
            if (arg == name) {
                if (i + 1 >= argv.size()) return std::optional<std::string>{};
                // Advancing `i` consumes the value, so the loop does not read it again as an
                // argument. The value is taken whatever it looks like: "--ca --user" names a file
                // called "--user".
                return std::optional(argv[++i]);
            }
            // "--ca=x" gives "x", and "--ca=" gives an empty string rather than a missing value,
            // which is why the check for --ca tests both.
            if (arg.starts_with(std::string(name) + "=")) return std::optional(arg.substr(name.size() + 1));
            return std::nullopt;
        };
        if (arg == "-h" || arg == "--help") return Exit{exit_ok, usage(), ""};
        if (arg == "--accept-new") {
            options.accept_new = true;
        } else if (auto user = value_of("--user")) {
            if (!*user) return wrong("--user requires a user name");
            if (!quorsa::client::is_wire_word(**user)) return wrong("Invalid user name: " + **user);
            options.user = **user;
        } else if (auto ca = value_of("--ca")) {
            if (!*ca || (*ca)->empty()) return wrong("--ca requires a certificate file");
            options.ca_file = **ca;
        } else if (auto timeout = value_of("--timeout")) {
            unsigned seconds = 0;
            // A missing value becomes empty text, so it is refused together with the malformed
            // ones.
            const std::string text = timeout->value_or("");
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // from_chars stops at the first character that is no digit, so "60s" parses as 60 and
            // only the comparison of `end` refuses it. A number too large for `unsigned` is
            // reported through `ec`.
            if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || seconds < 1 ||
                seconds > max_timeout_seconds) {
                return wrong("--timeout requires a number of seconds from 1 to " + std::to_string(max_timeout_seconds));
            }
            options.timeout = std::chrono::seconds(seconds);
        } else if (arg.starts_with("-")) {
            return wrong("Unknown option: " + arg);
        } else if (have_endpoint) {
            // The endpoint may be given once, whereas a repeated option overwrites its earlier
            // value.
            return wrong("Only one server can be given: " + arg);
        } else {
            auto endpoint = quorsa::client::parse_endpoint(arg);
            if (!endpoint) return wrong("Invalid server address: " + arg + " (expected HOST or HOST:PORT)");
            options.endpoint = *endpoint;
            have_endpoint = true;
        }
    }
    return options;
}

}  // namespace quorsa::bin::client_args
