#pragma once
// The engines a ledger can be kept in, for the tests that every one of them
// must pass: a test suite is instantiated once per engine.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "kit/postgres_kit.hpp"

namespace quorsa::kit {

enum class Engine { sqlite, postgres };

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "sqlite" : "postgres";
}

// SERVER_DB for a server on `engine`: the file `sqlite_file` (relative to
// the server's directory), or the URI of a fresh database on the test
// program's PostgreSQL server; the reason when that cannot be had.
inline std::expected<std::string, std::string> ledger_location(Engine engine, const std::string& sqlite_file) {
    if (engine == Engine::sqlite) return sqlite_file;
    return fresh_postgres_database();
}

}  // namespace quorsa::kit

#define QUORSA_ON_EVERY_ENGINE(Suite)                                                                           \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                    \
                             ::testing::Values(::quorsa::kit::Engine::sqlite, ::quorsa::kit::Engine::postgres), \
                             ::quorsa::kit::engine_name)
