#pragma once
// The SQLite engine of the ledger (engine.hpp). The server's: a transaction
// is one operation of the process's writer of the file (writer.hpp), inside
// a savepoint of its batch, let go first when urgent; a read runs on a
// connection of the process's pool of reads (read_pool.hpp). A tool's or a
// test's, on one connection of its own: a transaction is one deferred
// transaction of its own there (transaction(), sqlite.hpp), and a read runs
// there too.
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "server/database/engine.hpp"
#include "server/database/ledger.hpp"
#include "server/database/read_pool.hpp"
#include "server/database/writer.hpp"

namespace quorsa::server::database {

// The process's way into one SQLite ledger file: its one writer and its
// pool of reads, shared by the ledgers of every client connection.
struct SqliteAccess {
    std::shared_ptr<Writer> writer;
    std::shared_ptr<ReadPool> reads;
};

// The writer (with the tables created when missing) and a pool of `readers`
// read connections of the SQLite file at `path`. `observer` hears the size of
// every batch committed, and `fatal` the I/O error that fails the writer for
// good (writer.hpp), should one come.
DbResult<SqliteAccess> open_sqlite(const std::string& path, Writer::BatchObserver observer = {},
                                   std::size_t readers = ReadPool::default_size, Writer::FatalObserver fatal = {});

class SqliteEngine final : public LedgerEngine {
public:
    explicit SqliteEngine(SqliteAccess access) : access_(std::move(access)) {}
    // On `conn`, which outlives the engine.
    explicit SqliteEngine(Connection& conn) : conn_(&conn) {}

    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override;
    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override;
    std::optional<std::int64_t> get_account_id(std::string_view username) override;
    std::optional<std::int64_t> get_balance(std::string_view username) override;
    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override;
    std::int64_t count_plays(std::string_view username) override;
    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                std::size_t detail_bytes) override;
    DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) override;

    bool broken() const override { return conn_ != nullptr ? conn_->broken() : access_.reads->broken(); }
    DbResult<void> ping() override;

    // The writer of an engine on SqliteAccess.
    Writer& writer() { return *access_.writer; }

protected:
    DbResult<void> run_transaction(Urgency urgency, StepsBody body) override;
    DbResult<void> run_read(StepsBody body) override;

private:
    // `read(conn)` on a connection for reads.
    template <class Read>
    auto reading(Read&& read) -> std::invoke_result_t<Read&, Connection&> {
        if (conn_ != nullptr) return read(*conn_);
        return access_.reads->read(read);
    }

    // `write(conn)` on the connection that writes: an operation of the
    // writer, or a write of its own on the engine's connection.
    template <class Write>
    auto writing(Write&& write) -> std::invoke_result_t<Write&, Connection&> {
        if (conn_ != nullptr) return write(*conn_);
        return access_.writer->write(Urgency::ordinary, write);
    }

    SqliteAccess access_;
    Connection* conn_ = nullptr;
};

// The ledger of one client connection on `access`.
Ledger sqlite_ledger(SqliteAccess access);

// The ledger on `conn`, one connection of the caller's that outlives it
// (SqliteEngine's own connection).
Ledger sqlite_ledger(Connection& conn);

}  // namespace quorsa::server::database
