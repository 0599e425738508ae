#pragma once
// The ledger as the core sees it: the account store and the money operations
// of one client connection, whichever engine keeps them. SQLite (a file; one
// connection per client connection) is the default; a location that is a
// PostgreSQL connection URI selects PostgreSQL (postgres.hpp). Each operation
// keeps the contract of its namesake in accounts.hpp and ledger.hpp.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/accounts.hpp"
#include "server/database/error.hpp"
#include "server/database/rules.hpp"
#include "server/database/sqlite.hpp"

namespace quorsa::server::database {

class Ledger {
public:
    virtual ~Ledger() = default;

    // accounts.hpp
    virtual std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) = 0;
    virtual DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) = 0;
    virtual std::optional<std::int64_t> get_account_id(std::string_view username) = 0;
    virtual std::optional<std::int64_t> get_balance(std::string_view username) = 0;
    virtual DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) = 0;
    virtual std::int64_t count_plays(std::string_view username) = 0;
    virtual DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit) = 0;

    // ledger.hpp
    virtual DbResult<std::int64_t> apply_play(std::string_view session_id, std::string_view username,
                                              std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                              std::string_view details) = 0;
    virtual DbResult<std::int64_t> reserve_play(std::string_view session_id, std::string_view username,
                                                std::string_view game_type, std::int64_t bet,
                                                std::string_view details) = 0;
    virtual DbResult<std::int64_t> extend_reservation(std::string_view session_id, std::int64_t amount) = 0;
    virtual DbResult<std::int64_t> refund_reservation(std::string_view session_id, std::int64_t amount) = 0;
    virtual DbResult<void> decide_reservation(std::string_view session_id, std::int64_t winnings,
                                              std::string_view details) = 0;
    virtual DbResult<std::int64_t> settle_play(std::string_view session_id, std::string_view username,
                                               std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                               std::string_view details) = 0;
    // Start-up recovery: closes the reservations no live server holds.
    virtual DbResult<std::uint64_t> abandon_pending() = 0;

    // Fairness (rules.hpp)
    virtual DbResult<FairnessSeed> fairness_seed(std::string_view username, const FairnessSeed& fresh) = 0;
    virtual DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                                   std::string_view username, std::string_view game_type,
                                                   std::int64_t bet, std::int64_t winnings,
                                                   std::string_view details) = 0;
    virtual DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::int64_t bet, std::string_view details) = 0;
    virtual DbResult<FairnessSeed> rotate_fairness(std::string_view username, const FairnessSeed& next) = 0;
    virtual DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username,
                                                              std::string_view session_id) = 0;

    // Gives back memory held only for speed, for a connection about to sit idle.
    virtual void release_memory() {}
    // True once the store cannot serve this connection any more.
    virtual bool broken() const = 0;
};

// The SQLite ledger over one connection of its own.
class SqliteLedger final : public Ledger {
public:
    explicit SqliteLedger(Connection conn) : conn_(std::move(conn)) {}

    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override;
    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override;
    std::optional<std::int64_t> get_account_id(std::string_view username) override;
    std::optional<std::int64_t> get_balance(std::string_view username) override;
    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override;
    std::int64_t count_plays(std::string_view username) override;
    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit) override;

    DbResult<std::int64_t> apply_play(std::string_view session_id, std::string_view username,
                                      std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                      std::string_view details) override;
    DbResult<std::int64_t> reserve_play(std::string_view session_id, std::string_view username,
                                        std::string_view game_type, std::int64_t bet,
                                        std::string_view details) override;
    DbResult<std::int64_t> extend_reservation(std::string_view session_id, std::int64_t amount) override;
    DbResult<std::int64_t> refund_reservation(std::string_view session_id, std::int64_t amount) override;
    DbResult<void> decide_reservation(std::string_view session_id, std::int64_t winnings,
                                      std::string_view details) override;
    DbResult<std::int64_t> settle_play(std::string_view session_id, std::string_view username,
                                       std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                       std::string_view details) override;
    DbResult<std::uint64_t> abandon_pending() override;

    DbResult<FairnessSeed> fairness_seed(std::string_view username, const FairnessSeed& fresh) override;
    DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                           std::string_view username, std::string_view game_type, std::int64_t bet,
                                           std::int64_t winnings, std::string_view details) override;
    DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                             std::string_view username, std::string_view game_type, std::int64_t bet,
                                             std::string_view details) override;
    DbResult<FairnessSeed> rotate_fairness(std::string_view username, const FairnessSeed& next) override;
    DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username, std::string_view session_id) override;

    void release_memory() override { conn_.release_memory(); }
    bool broken() const override { return conn_.broken(); }

    Connection& connection() { return conn_; }

private:
    Connection conn_;
};

// True for a location that names a PostgreSQL database: it begins with
// "postgresql://" or "postgres://".
bool is_postgres_uri(std::string_view location);

// The ledger at `location`, its tables created when missing: a PostgreSQL
// URI shares its process's pool of connections to that database (opened by
// the first call); anything else is a SQLite file, opened for this ledger alone.
DbResult<std::unique_ptr<Ledger>> open_ledger(const std::string& location);

}  // namespace quorsa::server::database
