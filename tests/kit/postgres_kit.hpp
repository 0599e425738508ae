#pragma once
// The private PostgreSQL server (postgres_server.hpp) of one test program:
// started by the first test that asks for it and stopped when the program's
// tests are done. Each test takes a fresh database of its own on it
// (fresh_postgres_database); a test that cannot have one fails with the
// reason.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "kit/postgres_server.hpp"

namespace quorsa::kit {

// The server of this test program, started on first use and stopped by the
// environment below when the program's tests are done.
class PostgresEnvironment : public ::testing::Environment {
public:
    static std::expected<PostgresServer*, std::string> server() {
        std::lock_guard guard(lock());
        auto& slot = state();
        if (!slot.server && slot.failure.empty()) {
            auto started = PostgresServer::start();
            if (started) {
                slot.server = std::move(*started);
            } else {
                slot.failure = started.error();
            }
        }
        if (!slot.server) return std::unexpected("PostgreSQL could not be started: " + slot.failure);
        return slot.server.get();
    }

    void TearDown() override {
        std::lock_guard guard(lock());
        state().server.reset();
    }

private:
    struct State {
        std::unique_ptr<PostgresServer> server;
        std::string failure;
    };
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static State& state() {
        static State slot;
        return slot;
    }
};

inline ::testing::Environment* const postgres_environment =
    ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// A fresh database on the program's server: its URI, or the reason it could
// not be had (the test then fails with it).
inline std::expected<std::string, std::string> fresh_postgres_database() {
    auto server = PostgresEnvironment::server();
    if (!server) return std::unexpected(server.error());
    return (*server)->fresh_database();
}

}  // namespace quorsa::kit
