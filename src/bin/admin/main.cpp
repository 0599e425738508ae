// quorsa-admin: the operator's tool for a ledger that servers may be
// serving at the same time (see bin/admin/args.cpp for the commands and the
// exit statuses, server/database/admin.hpp for how it meets the servers).
// Every change is one line on standard output; every failure one line on
// standard error.
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bin/admin/args.hpp"
#include "bin/admin/export.hpp"
#include "json_record.hpp"
#include "random.hpp"
#include "server/core/new_account.hpp"
#include "server/core/password.hpp"
#include "server/database/admin.hpp"
#include "server/database/postgres.hpp"

namespace {

namespace db = quorsa::server::database;
namespace admin = quorsa::admin;
using admin::Command;
using admin::Verb;

constexpr int exit_done = 0;
// Used when the ledger or the password rules say no, and also when an audit does not hold;
// exit_failed is for usage errors and for operations that could not be carried out.
constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

// The cost of the server's password hashes (REGISTER).
constexpr std::uint32_t bcrypt_cost = 12;

// Writes by length, so the text is never read as a format and need not end in a zero.
void write(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

int fail(std::string_view line) {
    write(stderr, std::string(line) + "\n");
    return exit_failed;
}

int refuse(std::string_view line) {
    write(stderr, std::string(line) + "\n");
    return exit_refused;
}

// Text from the command line or the ledger as a log line may show it.
std::string shown(std::string_view text) { return quorsa::json_record::escape_controls(text); }

// Asks for the account of the effective user first and falls back to USER. An empty result is not
// an error here: parse_args refuses it unless --operator gives a name.
std::string login_name() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

// The summary is printed whether or not there are findings, and report.holds() alone decides the
// exit status.
int print_audit(const db::AuditReport& report) {
    for (const std::string& line : report.findings) write(stdout, line + "\n");
    write(stdout, report.summary() + "\n");
    return report.holds() ? exit_done : exit_refused;
}

// One line of standard input, without its line end; echo off while a
// terminal types it. Absent at the end of the input.
std::optional<std::string> read_password(const std::string& user) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        // The prompt goes to standard error, which keeps standard output to the log lines.
        write(stderr, "New password for " + shown(user) + ": ");
        termios quiet = saved;
        // Clears the echo bit only, in a copy, so that the other terminal settings stay as they
        // are while the line is typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);  // without it, the password shows: still read
    }
    std::string line;
    // A last line without a line end still counts as read. An empty line gives an empty password,
    // which is left to the rules in reset_password.
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);  // a terminal left as it was found, when it can be
        // The user's Enter was not echoed, so the line of the prompt is ended here.
        write(stderr, "\n");
    }
    if (!read) return std::nullopt;
    // Input with CRLF line ends leaves a carriage return after getline, which would otherwise
    // become part of the password.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// The result has two layers: the outer error means that the ledger could not do the work and ends
// in fail, the inner one is a refusal and ends in refuse, and the value inside both is the new
// balance.
int adjust(db::AdminLedger& ledger, const Command& command) {
    const bool credit = command.verb == Verb::credit;
    const std::string what =
        std::string(credit ? "credit " : "debit ") + shown(command.user) + " " + std::to_string(command.amount);
    // Made before the call, so that the failure line can name the session as well as the success
    // line.
    const std::string session_id = quorsa::random::new_uuid();
    // The direction is in the sign: a debit of 50 is passed as -50. parse_args has kept the amount
    // between 1 and the largest 64-bit value, so the negation cannot overflow.
    auto adjusted = ledger.adjust(session_id, command.user, credit ? command.amount : -command.amount, command.reason,
                                  command.operator_name);
    if (!adjusted) {
        return fail("Could not " + what + " (session " + session_id + "): " + adjusted.error().text());
    }
    if (!*adjusted) {
        // Each refusal has to return from here, because the success line below reads a balance
        // that a refusal does not hold.
        switch (adjusted->error()) {
            case db::AdjustmentRefusal::unknown_user:
                return refuse(what + " refused: no such account");
            case db::AdjustmentRefusal::insufficient_balance:
                return refuse(what + " refused: insufficient balance");
            case db::AdjustmentRefusal::balance_limit:
                return refuse(what + " refused: the balance would pass the largest amount");
        }
    }
    write(stdout, what + " by " + shown(command.operator_name) + ": " + shown(command.reason) + " (session " +
                      session_id + "), balance " + std::to_string(**adjusted) + "\n");
    return exit_done;
}

// The order is fixed: read the password, judge it, hash it, wipe it, and only then report or
// store. Whether the account exists comes out last, from set_password, so an unknown name is still
// asked for a password.
int reset_password(db::AdminLedger& ledger, const Command& command) {
    const std::string what = "password " + shown(command.user);
    auto password = read_password(command.user);
    if (!password) return refuse(what + " refused: no password on standard input");
    const auto refused = quorsa::server::core::refuse_new_account(command.user, *password);
    auto hashed = refused ? std::expected<std::string, std::string>()
                          : quorsa::server::core::hash_password(*password, bcrypt_cost);
    // Placed ahead of the returns that follow, so the buffer is wiped on each of those paths.
    // OPENSSL_cleanse is used because a plain memset before the end of a buffer's life may be
    // optimized away.
    OPENSSL_cleanse(password->data(), password->size());
    if (refused) return refuse(what + " refused: " + *refused);
    if (!hashed) return fail("Could not hash the password of " + shown(command.user) + ": " + hashed.error());
    auto set = ledger.set_password(command.user, *hashed);
    if (!set) return fail("Could not set the password of " + shown(command.user) + ": " + set.error().text());
    if (!*set) return refuse(what + " refused: no such account");
    write(stdout, what + " by " + shown(command.operator_name) + "\n");
    return exit_done;
}

// One call serves both verbs: a reason sets the suspension and an absent one lifts it.
int suspension(db::AdminLedger& ledger, const Command& command) {
    const bool suspend = command.verb == Verb::suspend;
    const std::string what = std::string(suspend ? "suspend " : "unsuspend ") + shown(command.user);
    auto set =
        ledger.set_suspension(command.user, suspend ? std::optional<std::string_view>(command.reason) : std::nullopt);
    if (!set) return fail("Could not " + what + ": " + set.error().text());
    if (!*set) return refuse(what + " refused: no such account");
    write(stdout, what + " by " + shown(command.operator_name) + (suspend ? ": " + shown(command.reason) : "") + "\n");
    return exit_done;
}

// Rows are written as the ledger delivers them instead of being collected, so output may already
// be out when an error comes.
int export_plays(db::AdminLedger& ledger, const Command& command) {
    write(stdout, admin::export_head(command.format));
    bool first = true;
    auto exported = ledger.each_export_row(command.filter, [&](const db::ExportRow& row) {
        write(stdout, admin::export_row(command.format, row, first));
        // Does two jobs: it tells export_row where the separator goes, and after the loop a value
        // of false tells the tail that there were rows.
        first = false;
    });
    if (!exported) {
        // Flushing first puts the rows written so far ahead of the error line. The tail is left
        // out, so a JSON export that broke off is not a complete array.
        std::fflush(stdout);
        return fail("Could not export the plays of " + db::display_location(command.db) + ": " +
                    exported.error().text());
    }
    write(stdout, admin::export_tail(command.format, !first));
    return exit_done;
}

// Works from the location and not from an open ledger. The copy is reported as soon as it is made
// and then audited through a read-only opening, so exit status 1 here means that the copy was
// written but its audit does not hold.
int backup(const Command& command) {
    const std::string source = db::display_location(command.db);
    if (db::is_postgres_uri(command.db)) {
        return fail("backup copies SQLite ledgers only: back up the PostgreSQL ledger " + source + " with pg_dump");
    }
    auto pages = db::backup_sqlite(command.db, command.dest);
    if (!pages) return fail("Could not back up " + source + " to " + command.dest + ": " + pages.error().text());
    write(stdout, "backup " + source + " to " + command.dest + " (" + std::to_string(*pages) + " pages) by " +
                      shown(command.operator_name) + "\n");
    auto copy = db::open_admin_ledger(command.dest, /*read_only=*/true);
    if (!copy) return fail(db::failure_line("Could not open " + command.dest, copy.error()));
    auto report = (*copy)->audit();
    if (!report) return fail(db::failure_line("Could not audit " + command.dest, report.error()));
    return print_audit(*report);
}

int run(const Command& command) {
    // Has to come before the ledger is opened, since backup goes to the source by itself.
    if (command.verb == Verb::backup) return backup(command);
    // Only plays and audit ask for a read-only ledger; the other verbs that get here change
    // accounts.
    const bool read_only = command.verb == Verb::plays || command.verb == Verb::audit;
    auto ledger = db::open_admin_ledger(command.db, read_only);
    if (!ledger) return fail(db::failure_line("Could not open " + db::display_location(command.db), ledger.error()));
    switch (command.verb) {
        case Verb::credit:
        case Verb::debit:
            return adjust(**ledger, command);
        case Verb::password:
            return reset_password(**ledger, command);
        case Verb::suspend:
        case Verb::unsuspend:
            return suspension(**ledger, command);
        case Verb::plays:
            return export_plays(**ledger, command);
        case Verb::audit: {
            auto report = (*ledger)->audit();
            if (!report) {
                return fail(db::failure_line("Could not audit " + db::display_location(command.db), report.error()));
            }
            return print_audit(*report);
        }
        // Already handled above and listed only to keep the switch complete; it leads to the final
        // return.
        case Verb::backup:
            break;
    }
    return exit_failed;
}

}  // namespace

int main(int argc, char** argv) {
    // argc can be 0 when a program is started with an empty argument list, and then there is no
    // name to skip. The views point into argv, which lasts as long as main.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = admin::parse_args(args, admin::Defaults{std::getenv("SERVER_DB"), login_name()});
    if (!parsed) {
        // The message can quote words of the command line, so it goes through shown before it
        // reaches the terminal.
        write(stderr, "quorsa-admin: " + shown(parsed.error()) + "\n\n" + admin::usage());
        return exit_failed;
    }
    if (std::holds_alternative<admin::Help>(*parsed)) {
        write(stdout, admin::usage());
        return exit_done;
    }
    return run(std::get<Command>(*parsed));
}
