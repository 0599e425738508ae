#pragma once
// The statements of the money rules (rules.hpp) in SQLite: their texts, and
// the steps that run them on one connection, for the SQLite engine
// (sqlite_engine.hpp) and for tools that run a rule on a connection of their
// own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/rules.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

// The statements of the rules on one SQLite connection, run inside whatever
// transaction or savepoint the caller opened there.
class SqliteSteps final : public Steps {
public:
    explicit SqliteSteps(Connection& conn) : conn_(conn) {}

    DbResult<std::int64_t> execute(Sql sql, std::span<const Param> params) override;
    // SQLite turns an overflowing "balance + ?1" into a REAL: such a value
    // fails the read, and the operation around it is rolled back.
    DbResult<std::optional<std::int64_t>> read_integer(Sql sql, std::string_view key, const char* what) override;
    DbResult<std::vector<PendingRow>> read_pending() override;
    DbResult<std::optional<TextRow>> read_row(Sql sql, std::span<const Param> params, std::size_t columns) override;

private:
    Connection& conn_;
};

// Runs `rule` (a function of Steps&, such as a body of rules::) with the
// statements of `conn`, inside one transaction of its own there
// (transaction(), sqlite.hpp).
template <class Rule>
auto in_transaction(Connection& conn, Rule&& rule) {
    return transaction(conn, [&] {
        SqliteSteps steps(conn);
        return rule(steps);
    });
}

}  // namespace quorsa::server::database
