#pragma once
// The SQLite engine of the ledger (engine.hpp): a transaction is one
// operation of the process's writer of the file (writer.hpp), inside a
// savepoint of its batch, let go first when urgent; a read runs on a
// connection of the process's pool of reads (read_pool.hpp).
#include <cstddef>
#include <memory>
#include <string>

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

    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override;
    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override;
    std::optional<std::int64_t> get_account_id(std::string_view username) override;
    std::optional<std::int64_t> get_balance(std::string_view username) override;
    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override;
    std::int64_t count_plays(std::string_view username) override;
    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                std::size_t detail_bytes) override;
    DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) override;

    bool broken() const override { return access_.reads->broken(); }
    DbResult<void> ping() override;

    Writer& writer() { return *access_.writer; }

protected:
    DbResult<void> run_transaction(Urgency urgency, StepsBody body) override;
    DbResult<void> run_read(StepsBody body) override;

private:
    SqliteAccess access_;
};

// The ledger of one client connection on `access`.
Ledger sqlite_ledger(SqliteAccess access);

}  // namespace quorsa::server::database
