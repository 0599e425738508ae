// ledger-audit: the operator's check that the ledger has neither created nor
// destroyed a unit. It opens the database read-only (a SQLite file, or a
// PostgreSQL database by its URI, read in one read-only snapshot), prints one
// line per account or item that fails and a summary line, and exits 0 when
// everything holds, 1 when something fails, 2 when the database cannot be
// opened or read, its schema is newer than the program knows (one line), or
// the command line is wrong.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/database/audit.hpp"
#include "server/database/postgres.hpp"
#include "server/database/schema.hpp"
#include "server/database/sqlite.hpp"

namespace {

namespace db = quorsa::server::database;

constexpr int exit_holds = 0;
constexpr int exit_fails = 1;
constexpr int exit_unreadable = 2;

constexpr std::string_view usage =
    "Usage: ledger-audit [PATH]\n"
    "\n"
    "Checks the casino ledger in the SQLite database PATH (default: $SERVER_DB,\n"
    "else server.db), opened read-only, or in the PostgreSQL database when PATH\n"
    "is a postgresql:// or postgres:// URI, read in one read-only snapshot:\n"
    "for every account,\n"
    "  balance = 1000 + sum over adjustments of amount\n"
    "                 - sum over plays of (bet_amount - winnings)\n"
    "                 - sum over pending_plays of bet_amount\n"
    "(adjustments: the operator's credits and debits, quorsa-admin),\n"
    "no balance is negative, no session id is both in plays and in\n"
    "pending_plays, and every play and reservation has an account.\n"
    "Prints one line per failing account or item, then a summary line.\n"
    "\n"
    "A ledger whose schema is newer than this program knows is not audited.\n"
    "\n"
    "Exit status: 0 when everything holds, 1 when something fails,\n"
    "2 when the database cannot be opened or read (or its schema is newer),\n"
    "or on a usage error.\n";

void write(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

int print(const db::AuditReport& report) {
    for (const std::string& line : report.findings) write(stdout, line + "\n");
    write(stdout, report.summary() + "\n");
    return report.holds() ? exit_holds : exit_fails;
}

std::string default_path() {
    const char* configured = std::getenv("SERVER_DB");
    return configured != nullptr ? configured : "server.db";
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = default_path();
    bool have_path = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            write(stdout, usage);
            return exit_holds;
        }
        if (have_path || (arg.starts_with('-') && arg.size() > 1)) {
            write(stderr, "ledger-audit: unexpected argument '" + std::string(arg) + "'\n\n");
            write(stderr, usage);
            return exit_unreadable;
        }
        path = arg;
        have_path = true;
    }

    const std::string shown = db::display_location(path);
    if (db::is_postgres_uri(path)) {
        auto report = db::audit_postgres(path);
        if (!report) {
            write(stderr, db::failure_line("Could not audit " + shown, report.error()) + "\n");
            return exit_unreadable;
        }
        return print(*report);
    }
    auto conn = db::Connection::open_read_only(path);
    if (!conn) {
        write(stderr, "Could not open " + path + ": " + conn.error().text() + "\n");
        return exit_unreadable;
    }
    auto report = db::audit_ledger(*conn);
    if (!report) {
        write(stderr, db::failure_line("Could not audit " + path, report.error()) + "\n");
        return exit_unreadable;
    }
    return print(*report);
}
