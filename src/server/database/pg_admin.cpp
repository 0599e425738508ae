// The operator's access (admin.hpp) to a PostgreSQL ledger.
#include "server/database/postgres.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "server/database/admin.hpp"
#include "server/database/pg_pool.hpp"
#include "server/database/pg_schema.hpp"
#include "server/database/pg_statements.hpp"
#include "server/database/pg_steps.hpp"
#include "server/database/pg_transaction.hpp"

namespace quorsa::server::database::pg {

namespace {

constexpr const char* set_suspended = "UPDATE users SET suspended_reason = $1 WHERE username = $2";
constexpr const char* clear_suspended = "UPDATE users SET suspended_reason = NULL WHERE username = $1";
// The columns of admin.cpp's export (kind, session_id, username, game_type,
// bet_amount, winnings, balance_after, details, amount, reason, operator,
// created_at), created_at written as SQLite writes it. $1 the user name or
// '', $2 the earliest UTC time or ''.
constexpr const char* export_plays =
    "SELECT 0 AS kind, session_id, username, game_type, bet_amount, winnings, balance_after, details, "
    "NULL::BIGINT, NULL::TEXT, NULL::TEXT, to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
    "created_at AS recorded FROM plays WHERE ($1 = '' OR username = $1) "
    "AND ($2 = '' OR created_at >= (NULLIF($2, '')::TIMESTAMP AT TIME ZONE 'UTC'))";
const std::string export_plays_alone = std::string(export_plays) + " ORDER BY recorded, session_id";
const std::string export_plays_and_adjustments =
    std::string(export_plays) +
    " UNION ALL SELECT 1, session_id, username, NULL, NULL, NULL, NULL, NULL, amount, reason, operator, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), created_at FROM adjustments "
    "WHERE ($1 = '' OR username = $1) AND ($2 = '' OR created_at >= (NULLIF($2, '')::TIMESTAMP AT TIME ZONE 'UTC')) "
    "ORDER BY recorded, kind, session_id";

// One row of an export query; absent when a value is missing or no integer.
std::optional<ExportRow> read_export_row(PGresult* rows, int row) {
    const auto text = [&](int column) -> std::optional<std::string> {
        if (PQgetisnull(rows, row, column)) return std::nullopt;
        return std::string(PQgetvalue(rows, row, column), static_cast<std::size_t>(PQgetlength(rows, row, column)));
    };
    const auto integer = [&](int column) {
        return PQgetisnull(rows, row, column) ? std::nullopt : parse_integer(PQgetvalue(rows, row, column));
    };
    return export_row(integer, text);
}

// On a pool of one connection of its own, which holds no lease: the tool
// holds no reservation and recovers none.
class PgAdmin final : public AdminLedger {
public:
    explicit PgAdmin(const std::string& uri) : pool_(uri, 1, "") {}

    DbResult<void> open(bool read_only) {
        if (read_only) {
            return pg_statement(pool_, Repeat::OnLostConnection, [](PgConnection&) -> DbResult<void> { return {}; });
        }
        auto upgraded = create_schema(pool_);
        if (!upgraded) return std::unexpected(std::move(upgraded.error()));
        report_upgrade(*upgraded);
        return {};
    }

    DbResult<Adjusted> adjust(std::string_view session_id, std::string_view username, std::int64_t amount,
                              std::string_view reason, std::string_view operator_name) override {
        return pg_rule(pool_, [&](Steps& steps) {
            return rules::adjust_balance(steps, session_id, username, amount, reason, operator_name);
        });
    }

    DbResult<bool> set_password(std::string_view username, std::string_view hash) override {
        return changed_one(update_hashed_password, {Param(hash), Param(username)});
    }

    DbResult<bool> set_suspension(std::string_view username, std::optional<std::string_view> reason) override {
        if (reason) return changed_one(set_suspended, {Param(*reason), Param(username)});
        return changed_one(clear_suspended, {Param(username)});
    }

    DbResult<void> each_export_row(const ExportFilter& filter,
                                   const std::function<void(const ExportRow&)>& on_row) override {
        const std::string& sql = filter.adjustments ? export_plays_and_adjustments : export_plays_alone;
        const std::string username = filter.username.value_or("");
        const std::string since = filter.since.value_or("");
        const Param params[] = {Param(std::string_view(username)), Param(std::string_view(since))};
        // Never repeated: rows may have been given out before a break.
        return pg_statement(pool_, Repeat::Never, [&](PgConnection& conn) {
            return conn.each_row(
                sql.c_str(), params,
                [&](PGresult* rows, int row) {
                    const auto read = read_export_row(rows, row);
                    if (read) on_row(*read);
                    return read.has_value();
                },
                "a row of the export cannot be read");
        });
    }

    DbResult<AuditReport> audit() override { return audit_postgres(pool_.uri()); }

private:
    // A statement of its own that changes at most one row: whether it did.
    DbResult<bool> changed_one(const char* sql, std::initializer_list<Param> params) {
        return pg_statement(pool_, Repeat::Never, [&](PgConnection& conn) -> DbResult<bool> {
            auto result = conn.run(sql, params);
            if (!result) return std::unexpected(std::move(result.error()));
            return parse_integer(PQcmdTuples(result->get())) == 1;
        });
    }

    PgPool pool_;
};

}  // namespace

}  // namespace quorsa::server::database::pg

namespace quorsa::server::database {

DbResult<std::unique_ptr<AdminLedger>> open_postgres_admin(const std::string& uri, bool read_only) {
    auto admin = std::make_unique<pg::PgAdmin>(uri);
    if (auto opened = admin->open(read_only); !opened) return std::unexpected(std::move(opened.error()));
    return admin;
}

}  // namespace quorsa::server::database
