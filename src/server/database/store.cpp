#include "server/database/store.hpp"

#include "server/database/ledger.hpp"
#include "server/database/postgres.hpp"

namespace quorsa::server::database {

std::expected<void, AddUserError> SqliteLedger::add_user(std::string_view username, std::string_view hashed_password) {
    return database::add_user(conn_, username, hashed_password);
}

DbResult<std::optional<std::string>> SqliteLedger::get_hashed_password(std::string_view username) {
    return database::get_hashed_password(conn_, username);
}

std::optional<std::int64_t> SqliteLedger::get_account_id(std::string_view username) {
    return database::get_account_id(conn_, username);
}

std::optional<std::int64_t> SqliteLedger::get_balance(std::string_view username) {
    return database::get_balance(conn_, username);
}

DbResult<void> SqliteLedger::set_hashed_password(std::string_view username, std::string_view hash) {
    return database::set_hashed_password(conn_, username, hash);
}

std::int64_t SqliteLedger::count_plays(std::string_view username) { return database::count_plays(conn_, username); }

DbResult<std::vector<PlayRow>> SqliteLedger::recent_plays(std::string_view username, std::int64_t limit) {
    return database::recent_plays(conn_, username, limit);
}

DbResult<std::int64_t> SqliteLedger::apply_play(std::string_view session_id, std::string_view username,
                                                std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                                std::string_view details) {
    return database::apply_play(conn_, session_id, username, game_type, bet, winnings, details);
}

DbResult<std::int64_t> SqliteLedger::reserve_play(std::string_view session_id, std::string_view username,
                                                  std::string_view game_type, std::int64_t bet,
                                                  std::string_view details) {
    return database::reserve_play(conn_, session_id, username, game_type, bet, details);
}

DbResult<std::int64_t> SqliteLedger::extend_reservation(std::string_view session_id, std::int64_t amount) {
    return database::extend_reservation(conn_, session_id, amount);
}

DbResult<std::int64_t> SqliteLedger::refund_reservation(std::string_view session_id, std::int64_t amount) {
    return database::refund_reservation(conn_, session_id, amount);
}

DbResult<void> SqliteLedger::decide_reservation(std::string_view session_id, std::int64_t winnings,
                                                std::string_view details) {
    return database::decide_reservation(conn_, session_id, winnings, details);
}

DbResult<std::int64_t> SqliteLedger::settle_play(std::string_view session_id, std::string_view username,
                                                 std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                                 std::string_view details) {
    return database::settle_play(conn_, session_id, username, game_type, bet, winnings, details);
}

DbResult<std::uint64_t> SqliteLedger::abandon_pending() { return database::abandon_pending(conn_); }

DbResult<FairnessSeed> SqliteLedger::fairness_seed(std::string_view username, const FairnessSeed& fresh) {
    return database::fairness_seed(conn_, username, fresh);
}

DbResult<std::int64_t> SqliteLedger::apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::int64_t bet, std::int64_t winnings,
                                                     std::string_view details) {
    return database::apply_fair_play(conn_, use, session_id, username, game_type, bet, winnings, details);
}

DbResult<std::int64_t> SqliteLedger::reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                       std::string_view username, std::string_view game_type,
                                                       std::int64_t bet, std::string_view details) {
    return database::reserve_fair_play(conn_, use, session_id, username, game_type, bet, details);
}

DbResult<FairnessSeed> SqliteLedger::rotate_fairness(std::string_view username, const FairnessSeed& next) {
    return database::rotate_fairness(conn_, username, next);
}

DbResult<std::optional<FairnessRecord>> SqliteLedger::fair_play(std::string_view username,
                                                                std::string_view session_id) {
    return database::fair_play(conn_, username, session_id);
}

bool is_postgres_uri(std::string_view location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

DbResult<std::unique_ptr<Ledger>> open_ledger(const std::string& location) {
    if (is_postgres_uri(location)) return open_postgres_ledger(location);
    auto conn = Connection::open(location);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto schema = init_db(*conn); !schema) return std::unexpected(std::move(schema.error()));
    return std::make_unique<SqliteLedger>(std::move(*conn));
}

}  // namespace quorsa::server::database
