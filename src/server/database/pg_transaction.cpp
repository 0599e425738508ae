/*
 * Paces repeated transactions, sorts the end of a COMMIT into done, failed or unknown, and passes
 * one-statement bookings to the pool's group commit.
 */
#include "server/database/pg_transaction.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "random.hpp"

namespace quorsa::server::database::pg {

void back_off(int attempt) {
    // The limit doubles with each attempt up to the sixth: attempt 1 gives 2 << 1 = 4, a pause of
    // 1 to 4 ms; from attempt 6 on it is 128.
    const auto limit = static_cast<std::uint32_t>(2 << std::min(attempt, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + quorsa::random::next_u32() % limit));
}

DbResult<void> commit(PgConnection& conn) {
    auto committed = conn.command("COMMIT");
    if (!committed) {
        if (!committed.error().connection_lost) return std::unexpected(std::move(committed.error()));
        return std::unexpected(DbError::outcome_unknown("the connection broke at COMMIT: " + committed.error().text()));
    }
    const std::string_view status = PQcmdStatus(committed->get());
    if (status != "COMMIT") return std::unexpected(DbError::engine(0, "COMMIT ended as " + std::string(status)));
    return {};
}

DbResult<Result> pg_booking(PgPool& pool, const std::string& sql, std::span<const Param> params) {
    return pool.bookings().book(pool, sql, params);
}

}  // namespace quorsa::server::database::pg
