#pragma once
// A bounded pool of connections to one PostgreSQL ledger (pg_connection.hpp),
// shared by every thread of the process that serves a client; an operation
// borrows a connection for its own duration.
//
// - acquire() lends an idle connection, or opens a new one while fewer than
//   the pool's size are open, or waits for one to come back; after
//   acquire_timeout it fails (Unavailable). A connection that cannot be opened fails the
//   acquire and frees its place.
// - A connection given back inside a transaction is rolled back first, or
//   dropped when that fails. One given back broken is dropped with every
//   idle one (they most likely broke with it); the next acquire opens anew.
// - The pool also names the process (its instance id), holds the keeper of
//   its lease, set once before the pool is shared, and gathers its bookings
//   into group commits (pg_group_commit.hpp).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/database/error.hpp"
#include "server/database/lease_keeper.hpp"
#include "server/database/pg_connection.hpp"
#include "server/database/pg_group_commit.hpp"

namespace quorsa::server::database::pg {

inline constexpr auto acquire_timeout = std::chrono::seconds(30);

class PgPool {
public:
    // `settings`: statements run on each connection as it opens.
    PgPool(std::string uri, std::size_t size, std::string instance_id, std::string settings = {})
        : uri_(std::move(uri)), size_(size), instance_id_(std::move(instance_id)), settings_(std::move(settings)) {}

    const std::string& uri() const { return uri_; }
    // This process's name in server_leases and pending_plays.owner.
    const std::string& instance_id() const { return instance_id_; }

    // The keeper of the lease of the ledger this pool serves, set once
    // before the pool is shared; true while there is none.
    void set_keeper(std::unique_ptr<LeaseKeeper> keeper) { keeper_ = std::move(keeper); }
    bool can_hold_games() const { return keeper_ == nullptr || keeper_->can_hold_games(); }

    // A connection lent for one operation; back to the pool when it goes,
    // unless it broke.
    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) pool_->give_back(std::move(conn_));
        }
        PgConnection& operator*() { return *conn_; }
        PgConnection* operator->() { return conn_.get(); }

    private:
        PgPool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    DbResult<Lease> acquire();

    // The group commit of the bookings made through this pool.
    GroupCommit& bookings() { return bookings_; }

private:
    void give_back(std::unique_ptr<PgConnection> conn);

    std::string uri_;
    std::size_t size_;
    std::string instance_id_;
    std::string settings_;
    std::unique_ptr<LeaseKeeper> keeper_;
    std::mutex lock_;  // guards idle_ and open_
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0;
    GroupCommit bookings_;
};

}  // namespace quorsa::server::database::pg
