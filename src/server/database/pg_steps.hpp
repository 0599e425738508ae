#pragma once
// The steps of the money rules (rules.hpp) on one PostgreSQL connection, and
// the running of a rule as one transaction of a pool (pg_transaction.hpp).
// The steps of a reservation carry the holder they were made for: a
// reservation another server holds is none of theirs (pg_statements.hpp's
// names_holder).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/database/pg_connection.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/pg_transaction.hpp"
#include "server/database/rules.hpp"

namespace quorsa::server::database::pg {

class PgSteps final : public Steps {
public:
    // The steps on `conn` of the server named `owner` (its instance id);
    // both outlive the steps.
    PgSteps(PgConnection& conn, std::string_view owner) : conn_(conn), owner_(owner) {}

    DbResult<std::int64_t> execute(Sql sql, std::span<const Param> params) override;
    DbResult<std::optional<std::int64_t>> read_integer(Sql sql, std::string_view key, const char* what) override;
    DbResult<std::optional<TextRow>> read_row(Sql sql, std::span<const Param> params, std::size_t columns) override;
    DbResult<std::vector<PendingRow>> read_pending() override;

private:
    // `sql` with `params`, and this server's instance id after them when the
    // statement names the holder of a reservation.
    DbResult<Result> run(Sql sql, std::span<const Param> params);

    PgConnection& conn_;
    std::string_view owner_;
};

// Runs `rule(steps)` (a body of rules::) in one transaction of `pool`
// (pg_transaction), on the steps of the pool's own server.
template <class Rule>
auto pg_rule(PgPool& pool, Rule&& rule) -> std::invoke_result_t<Rule&, Steps&> {
    return pg_transaction(pool, [&](PgConnection& conn) {
        PgSteps steps(conn, pool.instance_id());
        return rule(steps);
    });
}

}  // namespace quorsa::server::database::pg
