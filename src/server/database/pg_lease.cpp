#include "server/database/pg_lease.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

#include "random.hpp"
#include "server/database/lease_keeper.hpp"
#include "server/database/pg_schema.hpp"
#include "server/database/pg_steps.hpp"
#include "server/database/pg_transaction.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database::pg {

namespace {

// Takes or renews the lease of $1 for $2 seconds from the database's now.
constexpr const char* renew_lease =
    "INSERT INTO server_leases (instance_id, lease_until) VALUES ($1, now() + $2 * INTERVAL '1 second') "
    "ON CONFLICT (instance_id) DO UPDATE SET lease_until = EXCLUDED.lease_until";
// The lease of $1, at a clean stop.
constexpr const char* end_lease_row = "DELETE FROM server_leases WHERE instance_id = $1";
// Leases that ran out an hour ago and hold nothing any more.
constexpr const char* prune_leases =
    "DELETE FROM server_leases WHERE lease_until < now() - INTERVAL '1 hour' "
    "AND NOT EXISTS (SELECT 1 FROM pending_plays AS p WHERE p.owner = server_leases.instance_id)";

// The pool of one URI, opened once: a call that comes while another opens
// it waits for that one.
struct Opening {
    std::mutex lock;
    std::shared_ptr<PgPool> pool;
};

struct Pools {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Opening>> by_uri;
};

// Never destroyed: the lease keepers use the pools until the process ends.
Pools& pools() {
    static Pools* all = new Pools;
    return *all;
}

DbResult<void> renew(PgPool& pool, int lease_seconds) {
    return pg_statement(pool, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<void> {
        auto renewed =
            conn.run(renew_lease, {Param(std::string_view(pool.instance_id())), Param(std::int64_t{lease_seconds})});
        if (!renewed) return std::unexpected(std::move(renewed.error()));
        return {};
    });
}

// The keeper of the process's lease (lease_keeper.hpp), on two connections
// of its own, one for the renewals and one for the sweeps, never the pool's.
// Each waits for a lock at most an eighth of the lease and runs a statement
// at most a quarter of it. The sweep closes the reservations of servers whose
// lease has run out (as start-up recovery does, with the same records) and
// forgets leases long gone.
std::unique_ptr<LeaseKeeper> keep_lease(const PgPool& pool, int lease_seconds,
                                        LeaseKeeper::Clock::time_point leased_at) {
    const std::chrono::milliseconds lease(std::int64_t{lease_seconds} * 1000);
    const std::string bounds = "SET lock_timeout = " + std::to_string(lease.count() / 8) +
                               "; SET statement_timeout = " + std::to_string(lease.count() / 4);
    auto renewals = std::make_shared<PgPool>(pool.uri(), 1, pool.instance_id(), bounds);
    auto sweeps = std::make_shared<PgPool>(pool.uri(), 1, pool.instance_id(), bounds);
    LeaseKeeper::Work work;
    work.renew = [renewals, lease_seconds] { return renew(*renewals, lease_seconds); };
    work.sweep = [sweeps]() -> DbResult<std::uint64_t> {
        auto settled = pg_rule(*sweeps, [](Steps& steps) { return rules::abandon_pending(steps); });
        (void)pg_statement(*sweeps, Repeat::Never, [](PgConnection& conn) -> DbResult<void> {
            auto pruned = conn.run(prune_leases, std::span<const Param>());
            if (!pruned) return std::unexpected(std::move(pruned.error()));
            return {};
        });
        return settled;
    };
    return std::make_unique<LeaseKeeper>(lease, leased_at, std::move(work));
}

}  // namespace

std::string new_instance_id() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = quorsa::random::next_u32();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4) id += hex[bits & 0xf];
    }
    return id;
}

DbResult<std::shared_ptr<PgPool>> pool_for(const std::string& uri) {
    std::shared_ptr<Opening> opening;
    {
        Pools& all = pools();
        std::lock_guard guard(all.lock);
        auto& entry = all.by_uri[uri];
        if (!entry) entry = std::make_shared<Opening>();
        opening = entry;
    }
    std::lock_guard guard(opening->lock);
    if (opening->pool) return opening->pool;
    const auto size = pool_size_from(std::getenv("SERVER_DB_POOL"));
    if (!size) return std::unexpected(DbError::engine(0, size.error()));
    const auto lease = lease_seconds_from(std::getenv("SERVER_DB_LEASE_SECONDS"));
    if (!lease) return std::unexpected(DbError::engine(0, lease.error()));
    auto pool = std::make_shared<PgPool>(uri, *size, new_instance_id());
    if (auto created = create_schema(*pool); !created) return std::unexpected(std::move(created.error()));
    // The lease is held before any reservation is made or recovered.
    const auto leased_at = LeaseKeeper::Clock::now();
    if (auto leased = renew(*pool, *lease); !leased) return std::unexpected(std::move(leased.error()));
    pool->set_keeper(keep_lease(*pool, *lease, leased_at));
    opening->pool = pool;
    return pool;
}

namespace {

// The pool of `uri` once this process opened it; null before.
std::shared_ptr<PgPool> opened_pool(const std::string& uri) {
    Pools& all = pools();
    std::lock_guard guard(all.lock);
    const auto found = all.by_uri.find(uri);
    if (found == all.by_uri.end()) return nullptr;
    std::lock_guard opened(found->second->lock);
    return found->second->pool;
}

}  // namespace

}  // namespace quorsa::server::database::pg

namespace quorsa::server::database {

std::expected<int, std::string> lease_seconds_from(const char* value) {
    if (value == nullptr) return default_lease_seconds;
    const auto seconds = pg::parse_integer(value);
    if (!seconds || *seconds < min_lease_seconds || *seconds > max_lease_seconds) {
        return std::unexpected("Invalid SERVER_DB_LEASE_SECONDS '" + std::string(value) +
                               "': expected a whole number from " + std::to_string(min_lease_seconds) + " to " +
                               std::to_string(max_lease_seconds));
    }
    return static_cast<int>(*seconds);
}

std::expected<std::size_t, std::string> pool_size_from(const char* value) {
    if (value == nullptr) return default_pool_size;
    const auto size = pg::parse_integer(value);
    if (!size || *size < 1 || *size > static_cast<std::int64_t>(max_pool_size)) {
        return std::unexpected("Invalid SERVER_DB_POOL '" + std::string(value) +
                               "': expected a whole number from 1 to " + std::to_string(max_pool_size));
    }
    return static_cast<std::size_t>(*size);
}

void observe_bookings(const std::string& uri, std::function<void(std::size_t bookings)> observer) {
    if (auto pool = pg::opened_pool(uri)) pool->bookings().set_observer(std::move(observer));
}

DbResult<void> end_lease(const std::string& uri) {
    const auto pool = pg::opened_pool(uri);
    if (!pool) return {};
    // No renewal may write the row again once it is gone.
    pool->set_keeper(nullptr);
    return pg::pg_statement(*pool, pg::Repeat::OnLostConnection, [&](pg::PgConnection& conn) -> DbResult<void> {
        auto ended = conn.run(pg::end_lease_row, {Param(std::string_view(pool->instance_id()))});
        if (!ended) return std::unexpected(std::move(ended.error()));
        return {};
    });
}

}  // namespace quorsa::server::database
