#pragma once
// A thin RAII layer over the SQLite C API: connections used by one thread at
// a time, a cache of prepared statements, numbered parameters, typed column
// reads that tell NULL and other types apart, and a frame for one transaction.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/database/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorsa::server::database {

enum class Step { Row, Done };

// A prepared statement lent by its connection. It is reset when the handle
// goes away, so it never keeps a lock or a transaction open by itself. It must
// not outlive the connection that made it.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...).
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind_null(int index);
    // Binds the arguments to ?1, ?2, ... in order; stops at the first failure.
    template <class... Args>
    DbResult<void> bind_all(const Args&... args);

    DbResult<Step> step();
    // Steps until the statement is done (INSERT, UPDATE, DELETE, DDL).
    DbResult<void> run();

    // Absent unless the column holds an INTEGER.
    std::optional<std::int64_t> column_int64(int column) const;
    // Absent unless the column holds TEXT.
    std::optional<std::string> column_text(int column) const;
    // The index of the result column named `name` (its AS alias); absent when
    // the statement has no such column.
    std::optional<int> column_index(std::string_view name) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use);
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // cache slot flag; nullptr: the handle owns the statement
};

class Connection {
public:
    // Read-write, created when missing, URI names accepted, no-mutex mode,
    // extended result codes, busy timeout 5000 ms, write-ahead log with
    // synchronous=FULL (every commit synced before COMMIT returns), whose
    // frames reach the file through the gathering layer of wal_gathering.hpp.
    static DbResult<Connection> open(const std::string& path);
    // Read-only and never created: a missing file is an error, and nothing is
    // ever written to the database (for tools that only look). Otherwise as
    // open().
    static DbResult<Connection> open_read_only(const std::string& path);
    // Read-write, never created: a missing file is an error (for tools that
    // change a ledger that must already be there). Otherwise as open().
    static DbResult<Connection> open_existing(const std::string& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A statement for `sql`, prepared once per connection and reused. When the
    // cached one is still lent out, a private one is prepared for this use.
    DbResult<Statement> prepare(std::string_view sql);
    // Runs one statement without parameters.
    DbResult<void> exec(std::string_view sql);

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool in_transaction() const;

    // Set once a fixed statement could not be prepared or bound: the database
    // is unusable and the owner should stop serving on this connection.
    bool broken() const;
    void mark_broken();

    sqlite3* handle() const;

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    static DbResult<Connection> open_with(const std::string& path, int mode);
    std::unique_ptr<State> state_;
};

// Steps `stmt` to its end and reads every row with `read`, which gives an
// optional value: nothing for a row whose columns do not have their types.
// The rows in order; the engine's error of a failed step; or a mismatch
// error with the text `unreadable` for a row `read` could not read.
template <class Read>
auto read_rows(Statement& stmt, Read read, std::string_view unreadable)
    -> DbResult<std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type> rows;
    for (;;) {
        auto stepped = stmt.step();
        if (!stepped) {
            return std::unexpected(std::move(stepped.error()));
        }
        if (*stepped == Step::Done) {
            return rows;
        }
        auto row = read(std::as_const(stmt));
        if (!row) {
            return std::unexpected(DbError::mismatch(std::string(unreadable)));
        }
        rows.push_back(std::move(*row));
    }
}

template <class... Args>
DbResult<void> Statement::bind_all(const Args&... args) {
    int index = 0;
    DbResult<void> result;
    (void)((result = bind(++index, args), result.has_value()) && ...);
    return result;
}

// Runs `body` (returning a DbResult) inside "BEGIN DEFERRED" ... "COMMIT" on
// `conn`: one transaction of its own (the server's writes instead share the
// batches of writer.hpp).
// If BEGIN fails, its error is returned and nothing ran. On any failure after
// BEGIN, a failed COMMIT included, the transaction is rolled back when it is
// still open (the rollback's own error is ignored) and the first error is
// returned.
template <class F>
auto transaction(Connection& conn, F&& body) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) {
        return Result(std::unexpect, std::move(begun.error()));
    }
    Result result = body();
    if (result) {
        auto committed = conn.exec("COMMIT");
        if (committed) {
            return result;
        }
        result = Result(std::unexpect, std::move(committed.error()));
    }
    if (conn.in_transaction()) {
        (void)conn.exec("ROLLBACK");
    }
    return result;
}

}  // namespace quorsa::server::database
