#pragma once
// The reads of a SQLite ledger: a few connections shared by every client
// connection of the process, each lent to one read at a time. Under the
// write-ahead log a read never waits for the writer (writer.hpp), and a
// client connection holds no database connection of its own: none to open
// when it comes, none to keep while it idles, none to close when it goes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "server/database/error.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

class ReadPool {
public:
    // Enough for every core to read at once and for a thread that is
    // preempted while it holds one.
    static constexpr std::size_t default_size = 8;

    // `size` connections to the database at `path` (Connection::open).
    static DbResult<std::shared_ptr<ReadPool>> open(const std::string& path, std::size_t size = default_size);
    explicit ReadPool(std::vector<Connection> connections);

    // Runs `read(conn)` on a free connection of the pool, waiting for one
    // when all are lent. `read` must not write, nor ask the pool again.
    template <class Read>
    auto read(Read&& read) -> std::invoke_result_t<Read&, Connection&>;

    // True once a fixed statement could not be prepared on one of the
    // connections (Connection::broken): the database is unusable.
    bool broken() const { return broken_.load(std::memory_order_relaxed); }

private:
    Connection* take();
    void give_back(Connection* conn);

    std::vector<Connection> connections_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::vector<Connection*> free_;
    std::atomic<bool> broken_{false};
};

template <class Read>
auto ReadPool::read(Read&& read) -> std::invoke_result_t<Read&, Connection&> {
    struct Lent {
        ReadPool& pool;
        Connection* conn;
        ~Lent() { pool.give_back(conn); }
    } lent{*this, take()};
    return read(*lent.conn);
}

}  // namespace quorsa::server::database
