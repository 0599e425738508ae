/*
 * Carries out the steps of the money rules as libpq calls and turns their text results into
 * integers, optional rows or errors. Statements named by a Sql value go through run, which adds
 * the holder's instance id where needed; the read of pending plays goes to the connection
 * directly. A failed statement's error is passed on unchanged, and finding no row is an empty
 * result, not an error.
 */
#include "server/database/pg_steps.hpp"

#include <string>

#include "server/database/pg_statements.hpp"

namespace quorsa::server::database::pg {

DbResult<std::int64_t> PgSteps::execute(Sql sql, std::span<const Param> params) {
    auto result = run(sql, params);
    if (!result) return std::unexpected(std::move(result.error()));
    // PQcmdTuples returns text, empty for a command that has no row count.
    return parse_integer(PQcmdTuples(result->get())).value_or(0);
}

DbResult<std::optional<std::int64_t>> PgSteps::read_integer(Sql sql, std::string_view key, const char* what) {
    const Param params[] = {Param(key)};
    auto result = run(sql, params);
    if (!result) return std::unexpected(std::move(result.error()));
    PGresult* rows = result->get();
    if (PQntuples(rows) == 0) return std::nullopt;
    // A reservation that another server holds is none of this one's.
    if (names_holder(sql) && PQnfields(rows) > 1 && std::string_view(PQgetvalue(rows, 0, 1)) != "t") {
        // An error rather than an empty result, so the caller cannot take it for a missing row. A
        // NULL flag reads as "" and ends here too.
        return std::unexpected(DbError::not_found());
    }
    auto value = PQgetisnull(rows, 0, 0) ? std::nullopt : parse_integer(PQgetvalue(rows, 0, 0));
    if (!value) return std::unexpected(DbError::mismatch(std::string(what) + " is not a 64-bit integer"));
    return *value;
}

DbResult<std::optional<TextRow>> PgSteps::read_row(Sql sql, std::span<const Param> params, std::size_t columns) {
    auto result = run(sql, params);
    if (!result) return std::unexpected(std::move(result.error()));
    PGresult* rows = result->get();
    if (PQntuples(rows) == 0) return std::nullopt;
    TextRow row;
    for (int column = 0; column < static_cast<int>(columns); ++column) {
        // A NULL or missing column becomes an empty entry, so the row has `columns` entries
        // whatever the statement returned.
        if (column >= PQnfields(rows) || PQgetisnull(rows, 0, column)) {
            row.emplace_back();
        } else {
            row.emplace_back(PQgetvalue(rows, 0, column));
        }
    }
    return row;
}

DbResult<std::vector<PendingRow>> PgSteps::read_pending() {
    auto result = conn_.run(select_all_pending, std::span<const Param>());
    if (!result) return std::unexpected(std::move(result.error()));
    PGresult* rows = result->get();
    std::vector<PendingRow> pending;
    for (int row = 0; row < PQntuples(rows); ++row) {
        auto bet = parse_integer(PQgetvalue(rows, row, 3));
        // One unreadable stake fails the whole read; the rows gathered so far are dropped.
        if (!bet) return std::unexpected(DbError::mismatch("a pending play row cannot be read"));
        pending.push_back(PendingRow{PQgetvalue(rows, row, 0), PQgetvalue(rows, row, 1), PQgetvalue(rows, row, 2), *bet,
                                     PQgetvalue(rows, row, 4)});
    }
    return pending;
}

DbResult<Result> PgSteps::run(Sql sql, std::span<const Param> params) {
    if (!names_holder(sql)) return conn_.run(sql_text(sql), params);
    // The id goes last, so the parameters before it keep their $ numbers.
    std::vector<Param> with_holder(params.begin(), params.end());
    with_holder.emplace_back(owner_);
    return conn_.run(sql_text(sql), with_holder);
}

}  // namespace quorsa::server::database::pg
