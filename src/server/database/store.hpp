#pragma once
// The ledger as the core sees it: the account store and the money operations
// of one client connection, whichever engine keeps them. SQLite (a file, read
// through the process's pool of connections to it, read_pool.hpp, and written
// through the process's one writer of it, writer.hpp) is the default; a location
// that is a PostgreSQL connection URI selects PostgreSQL (postgres.hpp). Each
// operation keeps the contract of its namesake in accounts.hpp and ledger.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database/account_id_retry.hpp"
#include "server/database/accounts.hpp"
#include "server/database/error.hpp"
#include "server/database/rules.hpp"
#include "server/database/read_pool.hpp"
#include "server/database/sqlite.hpp"
#include "server/database/writer.hpp"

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
    virtual DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit,
                                                        std::int64_t offset, std::size_t detail_bytes) = 0;
    virtual DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) = 0;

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
    // `urgency`: whether a player is watching for this outcome right now (an
    // engine that queues its writes lets it go first).
    virtual DbResult<std::int64_t> settle_play(std::string_view session_id, std::string_view username,
                                               std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                               std::string_view details, Urgency urgency) = 0;
    // Start-up recovery: closes the reservations no live server holds.
    virtual DbResult<std::uint64_t> abandon_pending() = 0;
    // What the ledger holds of `session_id`: how an operation that failed
    // with DbError::Kind::OutcomeUnknown came out. PostgreSQL reads it on a
    // connection of its own, trying again while the database cannot be
    // reached, for up to outcome_patience; an error when it still cannot.
    virtual DbResult<SessionRecord> session_record(std::string_view session_id) = 0;

    // Fairness (rules.hpp)
    virtual DbResult<std::optional<FairnessSeed>> current_fairness(std::string_view username) = 0;
    virtual DbResult<std::optional<FairnessState>> fairness_state(std::string_view username) = 0;
    virtual DbResult<FairnessState> fairness_seed(std::string_view username, const FreshSeeds& fresh) = 0;
    virtual DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                                   std::string_view username, std::string_view game_type,
                                                   std::int64_t bet, std::int64_t winnings,
                                                   std::string_view details) = 0;
    virtual DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::int64_t bet, std::string_view details) = 0;
    virtual DbResult<Rotation> rotate_fairness(std::string_view username, std::string_view client_seed,
                                               const FairnessSeed& next) = 0;
    virtual DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username,
                                                              std::string_view session_id) = 0;

    // True once the store cannot serve this connection any more.
    virtual bool broken() const = 0;

    // A trivial read that tells whether the ledger answers (a health check):
    // SQLite reads the accounts table on a connection of the read pool;
    // PostgreSQL runs SELECT 1 on a connection of the pool, waiting for one
    // as long as any operation would. Changes nothing.
    virtual DbResult<void> ping() = 0;

    // False while a game started now might be closed under its player: the
    // ledger is shared (PostgreSQL) and this server's lease on it was not
    // renewed for half its length (lease_keeper.hpp). Always true for a
    // ledger no other server shares.
    virtual bool can_hold_games() const { return true; }
};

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

// The SQLite ledger of one client connection.
class SqliteLedger final : public Ledger {
public:
    explicit SqliteLedger(SqliteAccess access) : access_(std::move(access)) {}

    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override;
    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override;
    std::optional<std::int64_t> get_account_id(std::string_view username) override;
    std::optional<std::int64_t> get_balance(std::string_view username) override;
    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override;
    std::int64_t count_plays(std::string_view username) override;
    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                std::size_t detail_bytes) override;
    DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) override;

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
                                       std::string_view details, Urgency urgency) override;
    DbResult<std::uint64_t> abandon_pending() override;
    DbResult<SessionRecord> session_record(std::string_view session_id) override;

    DbResult<std::optional<FairnessSeed>> current_fairness(std::string_view username) override;
    DbResult<std::optional<FairnessState>> fairness_state(std::string_view username) override;
    DbResult<FairnessState> fairness_seed(std::string_view username, const FreshSeeds& fresh) override;
    DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                           std::string_view username, std::string_view game_type, std::int64_t bet,
                                           std::int64_t winnings, std::string_view details) override;
    DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                             std::string_view username, std::string_view game_type, std::int64_t bet,
                                             std::string_view details) override;
    DbResult<Rotation> rotate_fairness(std::string_view username, std::string_view client_seed,
                                       const FairnessSeed& next) override;
    DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username, std::string_view session_id) override;

    bool broken() const override { return access_.reads->broken(); }
    DbResult<void> ping() override;

    Writer& writer() { return *access_.writer; }

private:
    // Runs `rule` (a body of rules::) as one operation of the writer.
    template <class Rule>
    auto write(Urgency urgency, Rule&& rule);

    // Runs `read(conn)` on a connection of the pool.
    template <class Read>
    auto read(Read&& read) {
        return access_.reads->read(read);
    }

    SqliteAccess access_;
};

// True for a location that names a PostgreSQL database: it begins with
// "postgresql://" or "postgres://".
bool is_postgres_uri(std::string_view location);

// `location` as it may be shown: a PostgreSQL URI without its password.
std::string display_location(const std::string& location);

// The names of the suspended accounts of the ledger at `location`
// (suspended_accounts), read on a database connection of the reader's own,
// opened at its first call and opened again after a call that could not
// open it (a PostgreSQL connection that broke is replaced by the next call).
// One call at a time.
using SuspendedReader = std::function<DbResult<std::vector<std::string>>()>;
SuspendedReader suspended_reader(const std::string& location);

// The ledger at `location`, its tables created when missing: a PostgreSQL
// URI shares its process's pool of connections to that database (opened by
// the first call), and `access` is not used; anything else is a SQLite file,
// reached through `access` (the process's, open_sqlite), or through an access
// of this ledger's own (one read connection) when `access` holds none.
DbResult<std::unique_ptr<Ledger>> open_ledger(const std::string& location, SqliteAccess access = {});

}  // namespace quorsa::server::database
