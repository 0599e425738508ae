/*
 * Turns the words of a command line into a Command, a request for the help or a one-line reason
 * for refusing them. parse_args reads the global options up to the first other word, which becomes
 * the verb, and leaves the rest to the branch of that verb. All of it goes through one Words
 * cursor that the lambdas share, so a word once taken is gone and the order of calls decides what
 * each of them sees. parse_amount and parse_time check single values and keep no state.
 */
#include "bin/admin/args.hpp"

#include <charconv>
#include <limits>

#include "protocol.hpp"

namespace quorsa::admin {

namespace {

// SERVER_DB as the server reads it: "server.db" when unset, empty or not
// valid UTF-8.
std::string location_from(const char* value) {
    if (value == nullptr || *value == '\0' || !protocol::is_valid_utf8(value)) return "server.db";
    return value;
}

// Empty text is refused too. Signs and spaces count as other characters, so callers can rely on
// this to keep out a minus, which from_chars would accept.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digits at [at, at + n) of `text` as a number within [low, high].
bool field(std::string_view text, std::size_t at, std::size_t n, int low, int high) {
    const std::string_view digits = text.substr(at, n);
    int value = 0;
    if (!all_digits(digits) || std::from_chars(digits.data(), digits.data() + n, value).ec != std::errc()) return false;
    return value >= low && value <= high;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A cursor over the arguments. It keeps a reference, so the vector must outlive it, and take may
// be called only while done is false.
struct Words {
    const std::vector<std::string_view>& args;
    std::size_t next = 0;

    bool done() const { return next >= args.size(); }
    std::string_view take() { return args[next++]; }
};

}  // namespace

std::optional<std::int64_t> parse_amount(std::string_view text) {
    std::int64_t value = 0;
    // Bars "-5" and "+5" before the conversion; leading zeros pass, so "007" is 7.
    if (!all_digits(text)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number above the 64-bit range, such as 9223372036854775808, comes back as an error in ec;
    // 0 is turned down by the last test.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

std::optional<std::string> parse_time(std::string_view text) {
    // Only the two exact lengths go on, which keeps every fixed position read below inside the
    // text.
    if (text.size() != 10 && text.size() != 19) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || !field(text, 0, 4, 0, 9999) || !field(text, 5, 2, 1, 12) ||
        !field(text, 8, 2, 1, 31)) {
        return std::nullopt;
    }
    // A bare date gets midnight added, so "2024-05-01" becomes "2024-05-01 00:00:00" and both
    // forms leave here in the same shape.
    if (text.size() == 10) return std::string(text) + " 00:00:00";
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':' || !field(text, 11, 2, 0, 23) ||
        !field(text, 14, 2, 0, 59) || !field(text, 17, 2, 0, 59)) {
        return std::nullopt;
    }
    return std::string(text);
}

// The defaults go into the command first and options overwrite them, so of a repeated option the
// last one counts. Mistakes come back as the error text, and the help is an ordinary result.
std::expected<std::variant<Help, Command>, std::string> parse_args(const std::vector<std::string_view>& args,
                                                                   const Defaults& defaults) {
    Command command;
    command.db = location_from(defaults.server_db);
    command.operator_name = defaults.login;
    Words words{args};

    // The value of the option `name` at the front: "--name VALUE" or "--name=VALUE".
    const auto option_value = [&](std::string_view arg, std::string_view name,
                                  std::string& value) -> std::expected<bool, std::string> {
        if (arg == name) {
            if (words.done()) return std::unexpected(std::string(name) + " needs a value");
            value = words.take();
            return true;
        }
        // The equals sign is part of the comparison, so "--database=x" is not mistaken for "--db".
        // "--db=" matches with an empty value, which is left to the caller to refuse.
        if (arg.starts_with(std::string(name) + "=")) {
            value = arg.substr(name.size() + 1);
            return true;
        }
        return false;
    };

    std::string verb;
    // Stops at the verb, so --db and --operator count as global options only in front of it. In
    // "audit --db x" they are surplus arguments of audit.
    while (!words.done() && verb.empty()) {
        const std::string_view arg = words.take();
        if (arg == "-h" || arg == "--help") return Help{};
        auto db = option_value(arg, "--db", command.db);
        if (!db) return std::unexpected(db.error());
        if (*db) continue;
        auto named = option_value(arg, "--operator", command.operator_name);
        if (!named) return std::unexpected(named.error());
        if (*named) continue;
        // Comes after both known options, so whatever still starts with a dash is unknown and
        // cannot become the verb.
        if (arg.starts_with('-')) return std::unexpected("unknown option " + quoted(arg));
        verb = arg;
    }
    if (verb.empty()) return std::unexpected(std::string("no command given"));
    if (command.db.empty()) return std::unexpected(std::string("--db needs a value"));
    // Also reached without --operator when no login name was found. The name is required for every
    // command, including those that change nothing.
    if (command.operator_name.empty()) return std::unexpected(std::string("--operator needs a name"));

    // The positional arguments of the command, exactly `names`.
    std::vector<std::string> positional;
    // Takes all the remaining words before it counts them, so -h is honoured at any place and even
    // when the count is wrong. A reason of several words has to be quoted in the shell: "credit
    // bob 5 late payout" gives four arguments and the answer "credit takes USER AMOUNT REASON".
    const auto take_exactly = [&](std::vector<std::string_view> names) -> std::expected<void, std::string> {
        while (!words.done()) {
            const std::string_view arg = words.take();
            // The return type has no room for Help, so the word "help" travels as an error and is
            // turned into Help at the end of parse_args.
            if (arg == "-h" || arg == "--help") return std::unexpected(std::string("help"));
            positional.emplace_back(arg);
        }
        if (positional.size() != names.size()) {
            std::string expected;
            for (const auto name : names) expected += " " + std::string(name);
            return std::unexpected(verb + " takes" + (names.empty() ? std::string(" no arguments") : expected));
        }
        return {};
    };

    // For the commands whose first argument is the account: names must start with USER, since
    // positional[0] is read once the count is right.
    const auto user_then = [&](std::vector<std::string_view> names) -> std::expected<void, std::string> {
        if (auto taken = take_exactly(names); !taken) return taken;
        command.user = positional[0];
        if (command.user.empty()) return std::unexpected(verb + ": USER is empty");
        return {};
    };

    // Starts out as a success. The branch of plays never sets it, as it returns its own errors at
    // once.
    std::expected<void, std::string> read;
    if (verb == "credit" || verb == "debit") {
        command.verb = verb == "credit" ? Verb::credit : Verb::debit;
        read = user_then({"USER", "AMOUNT", "REASON"});
        // positional has its three entries only after a successful read. On failure the branch is
        // skipped and the error is handled below.
        if (read) {
            const auto amount = parse_amount(positional[1]);
            if (!amount) {
                return std::unexpected("invalid amount " + quoted(positional[1]) + ": a whole number from 1 to " +
                                       std::to_string(std::numeric_limits<std::int64_t>::max()) + " is expected");
            }
            // From here on the amount is at least 1 for credit and debit alike; the verb alone
            // carries the direction.
            command.amount = *amount;
            command.reason = positional[2];
            if (command.reason.empty()) return std::unexpected(verb + ": REASON is empty");
        }
    } else if (verb == "password") {
        command.verb = Verb::password;
        read = user_then({"USER"});
    } else if (verb == "suspend") {
        command.verb = Verb::suspend;
        read = user_then({"USER", "REASON"});
        if (read) {
            command.reason = positional[1];
            if (command.reason.empty()) return std::unexpected(verb + ": REASON is empty");
        }
    } else if (verb == "unsuspend") {
        command.verb = Verb::unsuspend;
        read = user_then({"USER"});
    } else if (verb == "backup") {
        command.verb = Verb::backup;
        read = take_exactly({"DEST"});
        if (read) command.dest = positional[0];
        if (read && command.dest.empty()) return std::unexpected(std::string("backup: DEST is empty"));
    } else if (verb == "audit") {
        command.verb = Verb::audit;
        read = take_exactly({});
    } else if (verb == "plays") {
        command.verb = Verb::plays;
        // plays has options in any order and no positional arguments, so it reads the words itself
        // instead of calling take_exactly.
        while (!words.done()) {
            const std::string_view arg = words.take();
            if (arg == "-h" || arg == "--help") return Help{};
            if (arg == "--adjustments") {
                command.filter.adjustments = true;
                continue;
            }
            std::string value;
            bool taken = false;
            // Offers the word to each option in turn. The first that matches handles it and leaves
            // the loop; a word that none of them takes is reported after it.
            for (const std::string_view name : {"--user", "--since", "--format"}) {
                auto found = option_value(arg, name, value);
                if (!found) return std::unexpected(found.error());
                if (!*found) continue;
                taken = true;
                if (name == "--user") {
                    if (value.empty()) return std::unexpected(std::string("--user needs a name"));
                    command.filter.username = value;
                } else if (name == "--since") {
                    // An empty value needs no test of its own, because parse_time refuses it by
                    // its length.
                    command.filter.since = parse_time(value);
                    if (!command.filter.since) {
                        return std::unexpected("invalid time " + quoted(value) +
                                               ": YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS' (UTC) is expected");
                    }
                } else if (value == "csv" || value == "json") {
                    command.format = value == "csv" ? Format::csv : Format::json;
                } else {
                    return std::unexpected("invalid format " + quoted(value) + ": csv or json is expected");
                }
                break;
            }
            if (!taken) return std::unexpected("plays: unexpected argument " + quoted(arg));
        }
    } else {
        return std::unexpected("unknown command " + quoted(verb));
    }
    // Common end of the branches that read positional arguments; the check for "help" must come
    // before the error is passed on as a message.
    if (!read) {
        if (read.error() == "help") return Help{};
        return std::unexpected(read.error());
    }
    return command;
}

std::string usage() {
    return "Usage: quorsa-admin [--db PATH_OR_URI] [--operator NAME] COMMAND ...\n"
           "\n"
           "The operator's tool for the casino ledger in the SQLite database PATH, or\n"
           "in the PostgreSQL database of a postgresql:// or postgres:// URI (default:\n"
           "$SERVER_DB, else server.db). It runs beside the servers of the ledger.\n"
           "Every change is booked in one transaction and logged as one line on\n"
           "standard output, with the operator's name (--operator, default: the\n"
           "login name).\n"
           "\n"
           "Commands:\n"
           "  credit USER AMOUNT REASON   adds AMOUNT (a whole number) to the balance\n"
           "  debit USER AMOUNT REASON    takes AMOUNT from the balance; refused when\n"
           "                              the balance is lower\n"
           "                              (each booked with its row of adjustments)\n"
           "  password USER               sets a new password, read as one line from\n"
           "                              standard input\n"
           "  suspend USER REASON         suspends the account: its logins and new\n"
           "                              games are refused\n"
           "  unsuspend USER              lifts the suspension\n"
           "  plays [--user USER] [--since TIME] [--format csv|json] [--adjustments]\n"
           "                              writes the plays, oldest first (with\n"
           "                              --adjustments the adjustments among them,\n"
           "                              marked by kind); TIME is YYYY-MM-DD or\n"
           "                              'YYYY-MM-DD HH:MM:SS' in UTC; csv by default\n"
           "  backup DEST                 copies a SQLite ledger with the online backup\n"
           "                              into the new file DEST (mode 0600), then\n"
           "                              audits the copy (PostgreSQL: use pg_dump)\n"
           "  audit                       the audit of ledger-audit, adjustments counted:\n"
           "                              balance = 1000 + adjustments - net played\n"
           "                                        - reserved\n"
           "\n"
           "Exit status: 0 when done (and the audit holds), 1 when the ledger refused\n"
           "the change (no such account, an insufficient balance, a password the\n"
           "rules refuse) or the audit fails, 2 on a usage error or when the\n"
           "database cannot be opened, read or written.\n";
}

}  // namespace quorsa::admin
