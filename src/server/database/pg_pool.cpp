#include "server/database/pg_pool.hpp"

#include <utility>

namespace quorsa::server::database::pg {

DbResult<PgPool::Lease> PgPool::acquire() {
    {
        std::unique_lock guard(lock_);
        const bool free = freed_.wait_for(guard, acquire_timeout, [&] { return !idle_.empty() || open_ < size_; });
        if (!free) {
            return std::unexpected(DbError::unavailable("no database connection became free in time"));
        }
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(conn));
        }
        ++open_;  // a place taken for the connection opened below
    }
    auto opened = PgConnection::open(uri_, settings_);
    if (!opened) {
        std::lock_guard guard(lock_);
        --open_;
        freed_.notify_one();
        return std::unexpected(std::move(opened.error()));
    }
    return Lease(*this, std::move(*opened));
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    // A borrower that left its transaction open (a body that threw, a
    // statement that failed and was never rolled back) has it rolled
    // back here: the next borrower starts clean. A connection that
    // cannot be brought back to idle is dropped like a broken one.
    const bool clean = conn->lost() || conn->idle() || (conn->command("ROLLBACK") && conn->idle());
    std::vector<std::unique_ptr<PgConnection>> dropped;
    std::lock_guard guard(lock_);
    if (!clean) {
        --open_;
        dropped.push_back(std::move(conn));
    } else if (conn->lost()) {
        // Dropped: a new one is opened when next needed. The idle ones
        // most likely went the same way (a restart of the database, a
        // network cut): they are dropped too, rather than each costing
        // a failed command.
        dropped.swap(idle_);
        open_ -= 1 + dropped.size();
        freed_.notify_all();
    } else {
        idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
}

}  // namespace quorsa::server::database::pg
