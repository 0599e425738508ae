#include "server/database/store.hpp"

#include <algorithm>
#include <array>

#include "random.hpp"

#include "server/database/sqlite_steps.hpp"
#include "server/database/play_details.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database {

template <class Rule>
auto SqliteLedger::write(Urgency urgency, Rule&& rule) {
    return access_.writer->write(urgency, [&](Connection& conn) { return with_steps(conn, rule); });
}

std::expected<void, AddUserError> SqliteLedger::add_user(std::string_view username, std::string_view hashed_password) {
    // The account ids are drawn here, on the caller's thread: the secure
    // source keeps a generator per thread, which the writer's thread should
    // not hold for the life of the process.
    std::array<std::uint32_t, account_id_attempts> ids{};
    for (auto& id : ids) id = random::next_u32();
    return access_.writer->write(Urgency::ordinary, [&](Connection& conn) {
        std::size_t drawn = 0;
        return database::add_user(conn, username, hashed_password, [&] { return ids[drawn++ % ids.size()]; });
    });
}

DbResult<std::optional<std::string>> SqliteLedger::get_hashed_password(std::string_view username) {
    return read([&](Connection& conn) { return database::get_hashed_password(conn, username); });
}

DbResult<void> SqliteLedger::ping() {
    return read([](Connection& conn) -> DbResult<void> {
        auto stmt = conn.prepare("SELECT 1 FROM users LIMIT 1");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto step = stmt->step(); !step) return std::unexpected(std::move(step.error()));
        return {};
    });
}

std::optional<std::int64_t> SqliteLedger::get_account_id(std::string_view username) {
    return read([&](Connection& conn) { return database::get_account_id(conn, username); });
}

std::optional<std::int64_t> SqliteLedger::get_balance(std::string_view username) {
    return read([&](Connection& conn) { return database::get_balance(conn, username); });
}

DbResult<void> SqliteLedger::set_hashed_password(std::string_view username, std::string_view hash) {
    return access_.writer->write(Urgency::ordinary,
                                 [&](Connection& conn) { return database::set_hashed_password(conn, username, hash); });
}

std::int64_t SqliteLedger::count_plays(std::string_view username) {
    return read([&](Connection& conn) { return database::count_plays(conn, username); });
}

DbResult<std::vector<PlayRow>> SqliteLedger::recent_plays(std::string_view username, std::int64_t limit,
                                                          std::int64_t offset, std::size_t detail_bytes) {
    return read([&](Connection& conn) { return database::recent_plays(conn, username, limit, offset, detail_bytes); });
}

DbResult<std::vector<SeedRow>> SqliteLedger::recent_seeds(std::string_view username, std::int64_t limit) {
    return read([&](Connection& conn) { return database::recent_seeds(conn, username, limit); });
}

DbResult<std::int64_t> SqliteLedger::apply_play(std::string_view session_id, std::string_view username,
                                                std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                                std::string_view details) {
    return write(Urgency::ordinary, [&](Steps& steps) {
        return rules::apply_play(steps, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::int64_t> SqliteLedger::reserve_play(std::string_view session_id, std::string_view username,
                                                  std::string_view game_type, std::int64_t bet,
                                                  std::string_view details) {
    return write(Urgency::ordinary, [&](Steps& steps) {
        return rules::reserve_play(steps, session_id, username, game_type, bet, details);
    });
}

DbResult<std::int64_t> SqliteLedger::extend_reservation(std::string_view session_id, std::int64_t amount) {
    return write(Urgency::ordinary, [&](Steps& steps) { return rules::extend_reservation(steps, session_id, amount); });
}

DbResult<std::int64_t> SqliteLedger::refund_reservation(std::string_view session_id, std::int64_t amount) {
    return write(Urgency::ordinary, [&](Steps& steps) { return rules::refund_reservation(steps, session_id, amount); });
}

DbResult<void> SqliteLedger::decide_reservation(std::string_view session_id, std::int64_t winnings,
                                                std::string_view details) {
    const std::string decision = decided_details(winnings, details);
    return write(Urgency::ordinary,
                 [&](Steps& steps) { return rules::decide_reservation(steps, session_id, decision); });
}

DbResult<std::int64_t> SqliteLedger::settle_play(std::string_view session_id, std::string_view username,
                                                 std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                                 std::string_view details, Urgency urgency) {
    return write(urgency, [&](Steps& steps) {
        return rules::settle_play(steps, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::uint64_t> SqliteLedger::abandon_pending() {
    return write(Urgency::ordinary, [&](Steps& steps) { return rules::abandon_pending(steps); });
}

DbResult<SessionRecord> SqliteLedger::session_record(std::string_view session_id) {
    return read([&](Connection& conn) {
        return with_steps(conn, [&](Steps& steps) { return rules::session_record(steps, session_id); });
    });
}

DbResult<std::optional<FairnessSeed>> SqliteLedger::current_fairness(std::string_view username) {
    return read([&](Connection& conn) {
        return with_steps(conn, [&](Steps& steps) { return rules::current_fairness(steps, username); });
    });
}

DbResult<std::optional<FairnessState>> SqliteLedger::fairness_state(std::string_view username) {
    return read([&](Connection& conn) {
        return with_steps(conn, [&](Steps& steps) { return rules::fairness_state(steps, username); });
    });
}

DbResult<FairnessState> SqliteLedger::fairness_seed(std::string_view username, const FreshSeeds& fresh) {
    return write(Urgency::ordinary, [&](Steps& steps) { return rules::fairness_seed(steps, username, fresh); });
}

DbResult<std::int64_t> SqliteLedger::apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::int64_t bet, std::int64_t winnings,
                                                     std::string_view details) {
    return write(Urgency::ordinary, [&](Steps& steps) {
        return rules::apply_fair_play(steps, use, session_id, username, game_type, bet, winnings, details);
    });
}

DbResult<std::int64_t> SqliteLedger::reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                       std::string_view username, std::string_view game_type,
                                                       std::int64_t bet, std::string_view details) {
    return write(Urgency::ordinary, [&](Steps& steps) {
        return rules::reserve_fair_play(steps, use, session_id, username, game_type, bet, details);
    });
}

DbResult<Rotation> SqliteLedger::rotate_fairness(std::string_view username, std::string_view client_seed,
                                                 const FairnessSeed& next) {
    return write(Urgency::ordinary,
                 [&](Steps& steps) { return rules::rotate_fairness(steps, username, client_seed, next); });
}

// One look-up: no transaction needed around it.
DbResult<std::optional<FairnessRecord>> SqliteLedger::fair_play(std::string_view username,
                                                                std::string_view session_id) {
    return read([&](Connection& conn) {
        return with_steps(conn, [&](Steps& steps) { return rules::fair_play(steps, username, session_id); });
    });
}

bool is_postgres_uri(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string display_location(const std::string& location) {
    if (!is_postgres_uri(location)) return location;
    std::string shown = location;
    // scheme://[user[:password]@]host...
    const auto authority = shown.find("://") + 3;
    const auto end = std::min(shown.find_first_of("/?", authority), shown.size());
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

DbResult<SqliteAccess> open_sqlite(const std::string& path, Writer::BatchObserver observer, std::size_t readers,
                                   Writer::FatalObserver fatal) {
    auto writer = Writer::open(path, std::move(observer), std::move(fatal));
    if (!writer) return std::unexpected(std::move(writer.error()));
    // Told once committed.
    auto schema = (*writer)->write(Urgency::ordinary, [](Connection& conn) { return upgrade_schema(conn); });
    if (!schema) return std::unexpected(std::move(schema.error()));
    report_upgrade(*schema);
    auto reads = ReadPool::open(path, readers);
    if (!reads) return std::unexpected(std::move(reads.error()));
    return SqliteAccess{std::move(*writer), std::move(*reads)};
}

SuspendedReader suspended_reader(const std::string& location) {
    if (is_postgres_uri(location)) return postgres_suspended_reader(location);
    return [location, reads = std::shared_ptr<ReadPool>()]() mutable -> DbResult<std::vector<std::string>> {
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
    if (!access.writer || !access.reads) {
        auto opened = open_sqlite(location, {}, 1);
        if (!opened) return std::unexpected(std::move(opened.error()));
        access = std::move(*opened);
    }
    return std::make_unique<SqliteLedger>(std::move(access));
}

}  // namespace quorsa::server::database
