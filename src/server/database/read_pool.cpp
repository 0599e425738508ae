/*
 * Lends a fixed set of connections through a mutex-guarded free list: take() blocks until one is
 * free, and give_back() returns it and wakes one waiter.
 */
#include "server/database/read_pool.hpp"

#include <algorithm>

namespace quorsa::server::database {

DbResult<std::shared_ptr<ReadPool>> ReadPool::open(const std::string& path, std::size_t size) {
    std::vector<Connection> connections;
    connections.reserve(size);
    // A size of 0 still opens one connection; with none, take() would wait forever.
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i) {
        auto conn = Connection::open(path);
        if (!conn) return std::unexpected(std::move(conn.error()));
        connections.push_back(std::move(*conn));
    }
    return std::make_shared<ReadPool>(std::move(connections));
}

ReadPool::ReadPool(std::vector<Connection> connections) : connections_(std::move(connections)) {
    // These pointers stay valid because connections_ is never resized after this.
    for (Connection& conn : connections_) free_.push_back(&conn);
}

// Last in, first out: the connection used last has the warmest cache.
Connection* ReadPool::take() {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [&] { return !free_.empty(); });
    Connection* conn = free_.back();
    free_.pop_back();
    return conn;
}

void ReadPool::give_back(Connection* conn) {
    // Checked before the push, while this thread still holds the connection alone; the flag is
    // never cleared.
    if (conn->broken()) broken_.store(true, std::memory_order_relaxed);
    {
        std::lock_guard guard(lock_);
        free_.push_back(conn);
    }
    freed_.notify_one();
}

}  // namespace quorsa::server::database
