/*
 * Chooses the database behind a location by its prefix: the two PostgreSQL schemes go to the
 * PostgreSQL functions, and anything else is taken as the path of a SQLite file.
 * display_location() edits a copy, so its result is for showing, not for opening.
 */
#include "server/database/store.hpp"

#include <algorithm>

#include "server/database/accounts.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database {

bool is_postgres_uri(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string display_location(const std::string& location) {
    if (!is_postgres_uri(location)) return location;
    std::string shown = location;
    // scheme://[user[:password]@]host...
    const auto authority = shown.find("://") + 3;
    const auto end = std::min(shown.find_first_of("/?", authority), shown.size());
    // The last @ before the path or query ends the user part, so a password that itself holds an @
    // is covered whole.
    const auto at = shown.rfind('@', end);
    if (at != std::string::npos && at >= authority) {
        const auto colon = shown.find(':', authority);
        if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=...
    for (auto key = shown.find("password=", end); key != std::string::npos; key = shown.find("password=", key + 1)) {
        if (shown[key - 1] != '?' && shown[key - 1] != '&') continue;
        const auto value = key + 9;
        shown.replace(value, std::min(shown.find('&', value), shown.size()) - value, "***");
    }
    return shown;
}

SuspendedReader suspended_reader(const std::string& location) {
    if (is_postgres_uri(location)) return postgres_suspended_reader(location);
    return [location, reads = std::shared_ptr<ReadPool>()]() mutable -> DbResult<std::vector<std::string>> {
        // The pool is kept in the closure between calls; a failed open leaves it null, which makes
        // the next call try again.
        if (!reads) {
            auto opened = ReadPool::open(location, 1);
            if (!opened) return std::unexpected(std::move(opened.error()));
            reads = std::move(*opened);
        }
        return reads->read([](Connection& conn) { return suspended_accounts(conn); });
    };
}

DbResult<std::unique_ptr<Ledger>> open_ledger(const std::string& location, SqliteAccess access) {
    if (is_postgres_uri(location)) return open_postgres_ledger(location);
    // An access with only one of its halves set is replaced as a whole, so writer and reads stay
    // on the same file.
    if (!access.writer || !access.reads) {
        auto opened = open_sqlite(location, {}, 1);
        if (!opened) return std::unexpected(std::move(opened.error()));
        access = std::move(*opened);
    }
    return std::make_unique<Ledger>(std::make_unique<SqliteEngine>(std::move(access)));
}

}  // namespace quorsa::server::database
