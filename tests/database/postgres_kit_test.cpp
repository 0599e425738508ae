// The private PostgreSQL server of the test kit: it starts, gives each test a
// database of its own, survives a stop and a start, and is gone once stopped.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <string>

#include "kit/postgres_kit.hpp"

namespace {

using quorsa::kit::PostgresEnvironment;
using quorsa::kit::PostgresServer;

// The single value of a one-row query on `uri`, or the error text.
std::string value_of(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(conn) != CONNECTION_OK) {
        out = std::string("connect: ") + PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, sql.c_str());
        out = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                  ? PQgetvalue(result, 0, 0)
                  : std::string("query: ") + PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    return out;
}

TEST(PostgresKit, FreshDatabasesAreSeparateAndEmpty) {
    auto first = quorsa::kit::fresh_postgres_database();
    ASSERT_TRUE(first) << first.error();
    auto second = quorsa::kit::fresh_postgres_database();
    ASSERT_TRUE(second) << second.error();
    ASSERT_NE(*first, *second);
    EXPECT_EQ(value_of(*first, "SELECT current_setting('server_version_num')::int / 10000"), "15");
    EXPECT_EQ(value_of(*first, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    ASSERT_EQ(value_of(*first, "CREATE TABLE t AS SELECT 7 AS x; SELECT x FROM t"), "7");
    EXPECT_EQ(value_of(*second, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
}

TEST(PostgresKit, RunsAsAnUnprivilegedUserOnAPrivateSocket) {
    auto server = PostgresEnvironment::server();
    ASSERT_TRUE(server) << server.error();
    auto uri = (*server)->fresh_database();
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_NE((*server)->port(), 5432);
    EXPECT_TRUE(std::filesystem::exists((*server)->socket_dir() / (".s.PGSQL." + std::to_string((*server)->port()))));
    const std::string data_dir = value_of(*uri, "SELECT current_setting('data_directory')");
    EXPECT_TRUE(data_dir.starts_with((*server)->socket_dir().string())) << data_dir;
    // The server refuses to run as root, so it running at all proves the
    // switch; here the owner of its data is checked as well.
    if (::geteuid() == 0) {
        struct stat info {};
        ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
        EXPECT_NE(info.st_uid, 0u);
    }
    EXPECT_EQ(value_of((*server)->tcp_uri("postgres"), "SELECT 1"), "1");
}

TEST(PostgresKit, StopsAndStartsAgainWithItsData) {
    auto server = PostgresEnvironment::server();
    ASSERT_TRUE(server) << server.error();
    auto uri = (*server)->fresh_database();
    ASSERT_TRUE(uri) << uri.error();
    ASSERT_EQ(value_of(*uri, "CREATE TABLE kept AS SELECT 42 AS x; SELECT x FROM kept"), "42");
    ASSERT_TRUE((*server)->stop());
    EXPECT_TRUE(value_of(*uri, "SELECT 1").starts_with("connect: "));
    ASSERT_TRUE((*server)->restart());
    EXPECT_EQ(value_of(*uri, "SELECT x FROM kept"), "42");
}

TEST(PostgresKit, AStoppedServerLeavesNothingBehind) {
    auto started = PostgresServer::start();
    ASSERT_TRUE(started) << started.error();
    const auto dir = (*started)->socket_dir();
    const std::string uri = (*started)->uri("postgres");
    ASSERT_EQ(value_of(uri, "SELECT 1"), "1");
    started->reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(value_of(uri, "SELECT 1").starts_with("connect: "));
}

}  // namespace
