/*
 * Carries the ledger's operations to SQLite by handing each one, as a callable that takes a
 * connection, to the reading or the writing path. The SQL of most operations lives in free
 * functions of the same names, which the methods call with the connection they are lent. An engine
 * is built either on a writer with a pool of readers, which open_sqlite prepares, or on one
 * connection of the caller's.
 */
#include "server/database/sqlite_engine.hpp"

#include <array>

#include "random.hpp"

#include "server/database/schema.hpp"
#include "server/database/sqlite_steps.hpp"

namespace quorsa::server::database {

std::expected<void, AddUserError> SqliteEngine::add_user(std::string_view username, std::string_view hashed_password) {
    // The account ids are drawn here, on the caller's thread: the secure
    // source keeps a generator per thread, which the writer's thread should
    // not hold for the life of the process.
    std::array<std::uint32_t, account_id_attempts> ids{};
    for (auto& id : ids) id = random::next_u32();
    // The ids are used in the order drawn. The modulo keeps the index inside the array: with 4
    // ids, a fifth call would get ids[0] again. The count is local to the body, so a body run
    // again starts from the first id.
    return writing([&](Connection& conn) {
        std::size_t drawn = 0;
        return database::add_user(conn, username, hashed_password, [&] { return ids[drawn++ % ids.size()]; });
    });
}

// The outer result keeps an engine error apart from an absent value; get_account_id and
// get_balance return a bare optional, which has no room for an error.
DbResult<std::optional<std::string>> SqliteEngine::get_hashed_password(std::string_view username) {
    return reading([&](Connection& conn) { return database::get_hashed_password(conn, username); });
}

DbResult<void> SqliteEngine::ping() {
    return reading([](Connection& conn) -> DbResult<void> {
        // A row and an empty table both count as success, since only an error of prepare or step
        // is passed on. The statement names users, so a database without that table fails at
        // prepare.
        auto stmt = conn.prepare("SELECT 1 FROM users LIMIT 1");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto step = stmt->step(); !step) return std::unexpected(std::move(step.error()));
        return {};
    });
}

std::optional<std::int64_t> SqliteEngine::get_account_id(std::string_view username) {
    return reading([&](Connection& conn) { return database::get_account_id(conn, username); });
}

std::optional<std::int64_t> SqliteEngine::get_balance(std::string_view username) {
    return reading([&](Connection& conn) { return database::get_balance(conn, username); });
}

DbResult<void> SqliteEngine::set_hashed_password(std::string_view username, std::string_view hash) {
    return writing([&](Connection& conn) { return database::set_hashed_password(conn, username, hash); });
}

std::int64_t SqliteEngine::count_plays(std::string_view username) {
    return reading([&](Connection& conn) { return database::count_plays(conn, username); });
}

DbResult<std::vector<PlayRow>> SqliteEngine::recent_plays(std::string_view username, std::int64_t limit,
                                                          std::int64_t offset, std::size_t detail_bytes) {
    return reading(
        [&](Connection& conn) { return database::recent_plays(conn, username, limit, offset, detail_bytes); });
}

DbResult<std::vector<SeedRow>> SqliteEngine::recent_seeds(std::string_view username, std::int64_t limit) {
    return reading([&](Connection& conn) { return database::recent_seeds(conn, username, limit); });
}

DbResult<void> SqliteEngine::run_transaction(Urgency urgency, StepsBody body) {
    // With a connection of its own the engine runs the body there and urgency plays no part;
    // otherwise the body goes to the writer. The steps object below lives only for the call, so
    // the body must not keep a reference to it.
    if (conn_ != nullptr) return in_transaction(*conn_, body);
    return access_.writer->write(urgency, [&](Connection& conn) {
        SqliteSteps steps(conn);
        return body(steps);
    });
}

DbResult<void> SqliteEngine::run_read(StepsBody body) {
    return reading([&](Connection& conn) {
        SqliteSteps steps(conn);
        return body(steps);
    });
}

DbResult<SqliteAccess> open_sqlite(const std::string& path, Writer::BatchObserver observer, std::size_t readers,
                                   Writer::FatalObserver fatal) {
    auto writer = Writer::open(path, std::move(observer), std::move(fatal));
    if (!writer) return std::unexpected(std::move(writer.error()));
    // Told once committed.
    auto schema = (*writer)->write(Urgency::ordinary, [](Connection& conn) { return upgrade_schema(conn); });
    if (!schema) return std::unexpected(std::move(schema.error()));
    report_upgrade(*schema);
    // The readers open only after the schema's write has succeeded, so none of them is opened on a
    // schema still to be upgraded. If this fails, the upgrade stays in place and its line is
    // already printed.
    auto reads = ReadPool::open(path, readers);
    if (!reads) return std::unexpected(std::move(reads.error()));
    return SqliteAccess{std::move(*writer), std::move(*reads)};
}

Ledger sqlite_ledger(SqliteAccess access) { return Ledger(std::make_unique<SqliteEngine>(std::move(access))); }

// The connection is passed by reference and cannot be copied, so the caller should keep it alive
// as long as the ledger.
Ledger sqlite_ledger(Connection& conn) { return Ledger(std::make_unique<SqliteEngine>(conn)); }

}  // namespace quorsa::server::database
