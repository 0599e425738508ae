#include "server/database/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "console.hpp"
#include "random.hpp"
#include "server/database/lease_keeper.hpp"
#include "server/database/schema.hpp"

namespace quorsa::server::database {

namespace {

// ---- statements ----

// The statements that act on a reservation for the server that holds it:
// each takes this server's instance id as one more parameter, after those
// of rules.hpp (PgSteps adds it), and touches only a reservation this server
// holds. A reservation of another server, one that a sweep closed or is
// closing because this server's lease ran out, is none of this server's: the
// operation finds no reservation and fails whole. The sweep's own
// statements (delete_pending, insert_abandoned_play) name no holder.
bool names_holder(Sql sql) {
    switch (sql) {
        case Sql::insert_pending:
        case Sql::debit_owner:
        case Sql::raise_pending:
        case Sql::select_pending_amount:
        case Sql::select_owner_balance:
        case Sql::credit_owner:
        case Sql::lower_pending:
        case Sql::set_pending_details:
            return true;
        default:
            return false;
    }
}

const char* sql_text(Sql sql) {
    switch (sql) {
        case Sql::select_balance:
            return "SELECT balance FROM users WHERE username = $1";
        case Sql::book_user:
            return "UPDATE users SET balance = balance - $1 + $2 WHERE username = $3 AND balance >= $1 "
                   "RETURNING balance";
        case Sql::credit_user:
            return "UPDATE users SET balance = balance + $1 WHERE username = $2";
        case Sql::insert_play:
            return "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7)";
        case Sql::insert_pending:
            return "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) "
                   "VALUES ($1, $2, $3, $4, $5, $6)";
        case Sql::debit_owner:
            return "UPDATE users SET balance = balance - $1 WHERE balance >= $1 AND username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $2 AND owner = $3)";
        case Sql::raise_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount + $1 WHERE session_id = $2 AND owner = $3";
        // Locked until the end of the transaction: the stake read is the one
        // released. The second column tells whether this server holds it
        // (PgSteps::read_integer fails the operation when it does not).
        case Sql::select_pending_amount:
            return "SELECT bet_amount, owner IS NOT DISTINCT FROM $2 FROM pending_plays WHERE session_id = $1 "
                   "FOR UPDATE";
        case Sql::select_owner_balance:
            return "SELECT balance FROM users WHERE username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $1 AND owner = $2)";
        case Sql::credit_owner:
            return "UPDATE users SET balance = balance + $1 WHERE username = "
                   "(SELECT username FROM pending_plays WHERE session_id = $2 AND owner = $3)";
        case Sql::lower_pending:
            return "UPDATE pending_plays SET bet_amount = bet_amount - $1 WHERE session_id = $2 AND bet_amount >= $1 "
                   "AND owner = $3";
        case Sql::set_pending_details:
            return "UPDATE pending_plays SET details = $1 WHERE session_id = $2 AND owner = $3";
        case Sql::count_plays_of_session:
            return "SELECT COUNT(*) FROM plays WHERE session_id = $1";
        case Sql::select_session_record:
            return "SELECT (SELECT balance_after FROM plays WHERE session_id = $1), "
                   "(SELECT bet_amount FROM pending_plays WHERE session_id = $1)";
        case Sql::delete_pending:
            return "DELETE FROM pending_plays WHERE session_id = $1";
        case Sql::insert_abandoned_play:
            return "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
                   "VALUES ($1, $2, $3, $4, 0, $5, $6) ON CONFLICT (session_id) DO NOTHING";
        case Sql::select_fairness:
            return "SELECT server_seed, server_seed_hash, client_seed, nonce FROM fairness_seeds "
                   "WHERE username = $1 AND revealed = 0";
        case Sql::select_fairness_state:
            return "SELECT c.server_seed, c.server_seed_hash, c.client_seed, c.nonce, n.server_seed_hash "
                   "FROM fairness_seeds AS c LEFT JOIN fairness_seeds AS n ON n.username = c.username "
                   "AND n.revealed = 2 WHERE c.username = $1 AND c.revealed = 0";
        // The row's lock, held until the end of the transaction: a play of
        // the account waits at its use_nonce, then finds the seed revealed;
        // another change of seed waits too, then finds no current seed to
        // lock (the seed it would promote was not current when its statement
        // began) and is tried again.
        case Sql::lock_fairness:
            return "UPDATE fairness_seeds SET nonce = nonce WHERE username = $1 AND revealed = 0";
        case Sql::insert_fairness:
            return "INSERT INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed) "
                   "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING";
        case Sql::insert_next_fairness:
            return "INSERT INTO fairness_seeds (username, server_seed, server_seed_hash, client_seed, revealed) "
                   "VALUES ($1, $2, $3, '', 2) ON CONFLICT DO NOTHING";
        case Sql::promote_fairness:
            return "UPDATE fairness_seeds SET revealed = 0, client_seed = $2, nonce = 0 "
                   "WHERE username = $1 AND revealed = 2";
        case Sql::use_nonce:
            return "UPDATE fairness_seeds SET nonce = nonce + 1 "
                   "WHERE server_seed_hash = $2 AND username = $1 AND nonce = $3 AND revealed = 0";
        case Sql::insert_fair_play:
        case Sql::insert_fair_pending:
            return "INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, nonce, "
                   "version) VALUES ($1, $2, $3, $4, $5, $6, $7)";
        case Sql::count_pending_of_user:
            return "SELECT COUNT(*) FROM pending_plays WHERE username = $1";
        case Sql::reveal_fairness:
            return "UPDATE fairness_seeds SET revealed = 1 WHERE server_seed_hash = $1 AND revealed = 0";
        case Sql::select_fair_play:
            return "SELECT f.game_type, f.server_seed_hash, f.client_seed, f.nonce, f.version, "
                   "CASE WHEN s.revealed = 1 THEN s.server_seed END "
                   "FROM fairness_plays AS f LEFT JOIN fairness_seeds AS s ON s.server_seed_hash = f.server_seed_hash "
                   "WHERE f.session_id = $1 AND f.username = $2";
        case Sql::credit_within:
            return "UPDATE users SET balance = balance + $1 WHERE username = $2 "
                   "AND balance <= 9223372036854775807 - $1 RETURNING balance";
        case Sql::insert_adjustment:
            return "INSERT INTO adjustments (session_id, username, amount, reason, operator) "
                   "VALUES ($1, $2, $3, $4, $5)";
    }
    return "";
}

// A fair play booked at once (apply_fair_play) and a fair reservation
// (reserve_fair_play), each the whole rule of rules.cpp in one statement, so
// in one round trip: the account's current seed's row is locked first, at the
// expected nonce (as use_nonce would; no row: stale_nonce), then the
// account's row is changed under the balance guard of book_user, and every
// write after that is made from its RETURNING: a refused guard writes
// nothing. The locks are taken in the rule's order, the seed's row before
// the account's. Parameters: (username, server_seed_hash, nonce, bet,
// winnings, session_id, game_type, details, client_seed, version), and the
// reservation's holder after them; the columns of the one row: the seed's
// rows found (0 or 1), the balance after (NULL when the guard refused or
// there is no account), the nonces taken.
std::string booking_at_once(const std::string& kept) {
    return "WITH seed AS (SELECT username FROM fairness_seeds WHERE server_seed_hash = $2 AND username = $1 "
           "AND nonce = $3::BIGINT AND revealed = 0 FOR UPDATE), "
           "booked AS (UPDATE users SET balance = balance - $4::BIGINT + $5::BIGINT FROM seed "
           "WHERE users.username = seed.username AND users.balance >= $4::BIGINT RETURNING users.balance), "
           "used AS (UPDATE fairness_seeds SET nonce = nonce + 1 FROM booked "
           "WHERE server_seed_hash = $2 AND username = $1 AND nonce = $3::BIGINT AND revealed = 0 RETURNING 1), "
           "inputs AS (INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, "
           "nonce, version) SELECT $6::TEXT, $1, $7::TEXT, $2, $9::TEXT, $3::BIGINT, $10::BIGINT FROM booked), "
           "kept AS (" + kept + ") "
           "SELECT (SELECT COUNT(*) FROM seed), (SELECT balance FROM booked), (SELECT COUNT(*) FROM used)";
}
const std::string fair_play_at_once = booking_at_once(
    "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
    "SELECT $6::TEXT, $1, $7::TEXT, $4::BIGINT, $5::BIGINT, balance, $8::TEXT FROM booked");
const std::string fair_reservation_at_once = booking_at_once(
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, owner) "
    "SELECT $6::TEXT, $1, $7::TEXT, $4::BIGINT, $8::TEXT, $11::TEXT FROM booked");

// The schema of ledger.hpp's tables in PostgreSQL's types: amounts and
// account ids BIGINT, texts TEXT, created_at the time of the insert.
const std::array<std::string, 9> schema = {
    "CREATE TABLE IF NOT EXISTS users (username TEXT PRIMARY KEY, hashed_password TEXT NOT NULL, "
    "account_id BIGINT UNIQUE, balance BIGINT DEFAULT " +
        std::to_string(starting_balance) + ")",
    "CREATE TABLE IF NOT EXISTS plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount BIGINT NOT NULL, winnings BIGINT NOT NULL, "
    "balance_after BIGINT NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE TABLE IF NOT EXISTS pending_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, bet_amount BIGINT NOT NULL, details TEXT NOT NULL DEFAULT '{}', "
    "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE INDEX IF NOT EXISTS plays_username ON plays (username)",
    // The servers that share the ledger, each with the time until which it
    // holds its reservations; and the owner of each reservation.
    "CREATE TABLE IF NOT EXISTS server_leases (instance_id TEXT PRIMARY KEY, lease_until TIMESTAMPTZ NOT NULL)",
    "ALTER TABLE pending_plays ADD COLUMN IF NOT EXISTS owner TEXT",
    // Each account's fairness seeds, the current one (revealed = 0, at most
    // one per account) and those revealed; and the fairness inputs of every play.
    "CREATE TABLE IF NOT EXISTS fairness_seeds (server_seed_hash TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "server_seed TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL DEFAULT 0, "
    "revealed INTEGER NOT NULL DEFAULT 0, created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
    "CREATE UNIQUE INDEX IF NOT EXISTS fairness_current ON fairness_seeds (username) WHERE revealed = 0",
    "CREATE TABLE IF NOT EXISTS fairness_plays (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
    "game_type TEXT NOT NULL, server_seed_hash TEXT NOT NULL, client_seed TEXT NOT NULL, nonce BIGINT NOT NULL, "
    "version BIGINT NOT NULL)",
};
// The steps of the schema (schema.hpp), oldest first. Version 1 is the
// schema from before the versions, all of it ... IF NOT EXISTS: run on a
// database of that time, it adds only what that database lacked.
const std::vector<SchemaStep> schema_steps = {
    {1, {schema.begin(), schema.end()}},
    // The operator's adjustments of balances, each with an id made like a
    // play's session id, and the suspension of accounts (NULL: active),
    // whose names every server reads by the partial index every few seconds.
    {2,
     {"CREATE TABLE IF NOT EXISTS adjustments (session_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
      "amount BIGINT NOT NULL, reason TEXT NOT NULL, operator TEXT NOT NULL, "
      "created_at TIMESTAMPTZ DEFAULT clock_timestamp())",
      "CREATE INDEX IF NOT EXISTS adjustments_username ON adjustments (username)",
      "ALTER TABLE users ADD COLUMN IF NOT EXISTS suspended_reason TEXT",
      "CREATE INDEX IF NOT EXISTS users_suspended ON users (username) WHERE suspended_reason IS NOT NULL"}},
    // At most one committed next seed per account (revealed = 2);
    // FAIRNESS_SEEDS's reading of an account's seeds in the order they were
    // made; and HISTORY's page of plays read from the index alone, however
    // far back it starts.
    {3,
     {"CREATE UNIQUE INDEX IF NOT EXISTS fairness_next ON fairness_seeds (username) WHERE revealed = 2",
      "CREATE INDEX IF NOT EXISTS fairness_seeds_username ON fairness_seeds (username, created_at)",
      "CREATE INDEX IF NOT EXISTS plays_recent ON plays (username, created_at, session_id)"}},
};
// The version of the schema: one row, made with the first version.
constexpr const char* create_schema_version = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
constexpr const char* count_tables =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1";
constexpr const char* select_schema_version = "SELECT version FROM schema_version";
constexpr const char* lock_schema_version = "SELECT version FROM schema_version FOR UPDATE";
constexpr const char* insert_schema_version = "INSERT INTO schema_version (version) VALUES ($1)";
constexpr const char* update_schema_version = "UPDATE schema_version SET version = $1";
// The suspended accounts, by the partial index of the version-2 step.
constexpr const char* select_suspended = "SELECT username FROM users WHERE suspended_reason IS NOT NULL";
constexpr auto suspended_read_timeout = std::chrono::milliseconds(5000);

// The unique constraint PostgreSQL names for users.account_id.
constexpr std::string_view account_id_constraint = "users_account_id_key";

constexpr const char* insert_user =
    "INSERT INTO users (username, hashed_password, account_id, balance) VALUES ($1, $2, $3, $4)";
constexpr const char* select_hashed_password = "SELECT hashed_password FROM users WHERE username = $1";
constexpr const char* update_hashed_password = "UPDATE users SET hashed_password = $1 WHERE username = $2";
constexpr const char* select_account_id = "SELECT account_id FROM users WHERE username = $1";
constexpr const char* select_play_count = "SELECT COUNT(*) FROM plays WHERE username = $1";
// created_at is read in UTC (every session is set to it) and cut to whole
// seconds, as SQLite's CURRENT_TIMESTAMP writes it; ties of created_at are
// broken by session id. The page ($2 plays after the $3 most recent) ends
// after the play whose details pass $4 bytes with those before it: their
// sizes are summed by the server, and the rest are never sent.
constexpr const char* select_recent_plays =
    "SELECT session_id, game_type, bet_amount, winnings, balance_after, details, created_at, nonce, "
    "server_seed_hash FROM ("
    "SELECT *, SUM(octet_length(details)) OVER (ORDER BY created_at DESC, session_id DESC "
    "ROWS UNBOUNDED PRECEDING) - octet_length(details) AS bytes_before FROM ("
    "SELECT p.session_id, p.game_type, p.bet_amount, p.winnings, p.balance_after, p.details, p.created_at, "
    "f.nonce, f.server_seed_hash FROM ("
    // The page's session ids from the index on (username, created_at,
    // session_id) alone: the rows the offset skips are never read.
    "SELECT session_id FROM plays WHERE username = $1 ORDER BY created_at DESC, session_id DESC "
    "LIMIT $2 OFFSET $3) AS ids JOIN plays AS p ON p.session_id = ids.session_id "
    "LEFT JOIN fairness_plays AS f ON f.session_id = p.session_id) AS page) AS sized "
    "WHERE bytes_before <= $4 ORDER BY created_at DESC, session_id DESC";
// As SQLite's (accounts.cpp): the current seed first, then the revealed ones
// in the order they were made; never the committed next seed.
constexpr const char* select_recent_seeds =
    "SELECT server_seed_hash, CASE WHEN revealed = 1 THEN server_seed END, client_seed, nonce, created_at "
    "FROM fairness_seeds WHERE username = $1 AND revealed IN (0, 1) "
    "ORDER BY revealed, created_at DESC, server_seed_hash DESC LIMIT $2";
// The reservations that recovery may close: those of servers whose lease has
// run out (or that have no owner), never those of a live server. They are
// locked: two servers that sweep at once close each one once. A row locked
// by another transaction (another sweep, or a settlement under way) is
// skipped rather than waited for: a later sweep takes it if it is still
// there.
constexpr const char* select_all_pending =
    "SELECT session_id, username, game_type, bet_amount, details FROM pending_plays AS p "
    "WHERE p.owner IS NULL OR NOT EXISTS (SELECT 1 FROM server_leases AS s "
    "WHERE s.instance_id = p.owner AND s.lease_until > now()) FOR UPDATE SKIP LOCKED";
// Takes or renews the lease of $1 for $2 seconds from the database's now.
constexpr const char* renew_lease =
    "INSERT INTO server_leases (instance_id, lease_until) VALUES ($1, now() + $2 * INTERVAL '1 second') "
    "ON CONFLICT (instance_id) DO UPDATE SET lease_until = EXCLUDED.lease_until";
// The lease of $1, at a clean stop.
constexpr const char* end_lease_row = "DELETE FROM server_leases WHERE instance_id = $1";
// Leases that ran out an hour ago and hold nothing any more.
constexpr const char* prune_leases =
    "DELETE FROM server_leases WHERE lease_until < now() - INTERVAL '1 hour' "
    "AND NOT EXISTS (SELECT 1 FROM pending_plays AS p WHERE p.owner = server_leases.instance_id)";

constexpr auto acquire_timeout = std::chrono::seconds(30);
constexpr auto outcome_retry_pause = std::chrono::milliseconds(250);

// ---- results and errors ----

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool retryable(const DbError& error) { return error.sqlstate == "40001" || error.sqlstate == "40P01"; }

// What the database tells a session besides results. Notices (a CREATE ...
// IF NOT EXISTS that found its table) and the chatter below them are no
// failures: dropped. A warning, or an error that arrives outside any
// statement (the session ended by the administrator), is one line of the
// log, never libpq's text of several.
void receive_notice(void* /*unused*/, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const std::string_view level = severity != nullptr ? severity : "";
    if (level == "NOTICE" || level == "INFO" || level == "LOG" || level.starts_with("DEBUG")) return;
    const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    console::print_error("PostgreSQL " + std::string(level.empty() ? "WARNING" : level) + ": " +
                         one_line(primary != nullptr ? primary : PQresultErrorMessage(notice)));
}

std::optional<std::int64_t> parse_integer(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// ---- one connection ----

class PgConnection {
public:
    // `settings`, when not empty, are statements run once the connection is
    // open (session settings of the connection's own).
    static DbResult<std::unique_ptr<PgConnection>> open(const std::string& uri, const std::string& settings = {}) {
        // connect_timeout comes first, so that the URI's own setting wins.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"10", uri.c_str(), nullptr};
        PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
        auto connection = std::unique_ptr<PgConnection>(new PgConnection(conn));
        if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
            DbError error = DbError::engine(0, one_line(conn != nullptr ? PQerrorMessage(conn) : "out of memory"));
            error.connection_lost = true;
            return std::unexpected(std::move(error));
        }
        PQsetNoticeReceiver(conn, receive_notice, nullptr);
        // Times read as text are in UTC whatever the server's own zone.
        if (auto zone = connection->command("SET TIME ZONE 'UTC'"); !zone) return std::unexpected(zone.error());
        if (!settings.empty()) {
            if (auto set = connection->command(settings.c_str()); !set) return std::unexpected(set.error());
        }
        return connection;
    }

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection() { PQfinish(conn_); }

    bool lost() const { return PQstatus(conn_) != CONNECTION_OK; }
    // Outside any transaction, with no command under way.
    bool idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

    // A statement without parameters, outside the prepared ones.
    DbResult<Result> command(const char* sql) { return check(Result(PQexec(conn_, sql))); }

    // `sql` with `params` bound, prepared on this connection the first time.
    DbResult<Result> run(const char* sql, std::span<const Param> params) {
        auto name = prepared(sql);
        if (!name) return std::unexpected(std::move(name.error()));
        const Encoded encoded(params);
        return check(Result(PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                           encoded.values.data(), encoded.lengths.data(), encoded.formats.data(),
                                           /*resultFormat=*/0)));
    }

    // `sql` with `params` bound, its rows given to `on_row` one at a time as
    // they arrive (single-row mode), so that the result is never held whole.
    // `on_row` answers false for a row it cannot read: the rest are then
    // read and dropped, and the error is a mismatch naming `what`.
    DbResult<void> each_row(const char* sql, std::span<const Param> params,
                            const std::function<bool(PGresult* rows, int row)>& on_row, const char* what) {
        auto name = prepared(sql);
        if (!name) return std::unexpected(std::move(name.error()));
        const Encoded encoded(params);
        if (PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()), encoded.values.data(),
                                encoded.lengths.data(), encoded.formats.data(), /*resultFormat=*/0) == 0) {
            auto failed = check(Result());
            return std::unexpected(std::move(failed.error()));
        }
        // Refused only when the query could not be sent: its error follows.
        (void)PQsetSingleRowMode(conn_);
        DbResult<void> outcome;
        while (Result result{PQgetResult(conn_)}) {
            const auto status = PQresultStatus(result.get());
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                for (int row = 0; outcome && row < PQntuples(result.get()); ++row) {
                    if (!on_row(result.get(), row)) outcome = std::unexpected(DbError::mismatch(what));
                }
            } else if (auto failed = check(std::move(result)); !failed && outcome) {
                outcome = std::unexpected(std::move(failed.error()));
            }
        }
        return outcome;
    }

    // Ready to send `sql` at once: prepared on this connection, and the
    // connection still open as far as can be told without a round trip:
    // whatever the database sent while it was idle is read (the error of a
    // connection it ended comes before the end itself), until nothing more
    // is waiting or the end is seen. The error, with connection_lost, when
    // it is not.
    DbResult<void> ready(const char* sql) {
        if (auto name = prepared(sql); !name) return std::unexpected(std::move(name.error()));
        for (int reads = 0; reads < 4 && !lost(); ++reads) {
            pollfd waiting{PQsocket(conn_), POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0 || PQconsumeInput(conn_) == 0) break;
        }
        if (!lost()) return {};
        DbError error = DbError::engine(0, one_line(PQerrorMessage(conn_)));
        if (error.message.empty()) error.message = "the connection to PostgreSQL broke";
        error.connection_lost = true;
        return std::unexpected(std::move(error));
    }

    DbResult<Result> run(const char* sql, std::initializer_list<Param> params) {
        return run(sql, std::span<const Param>(params.begin(), params.size()));
    }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}

    // Parameters as libpq takes them. Integers go as text; texts as their
    // bytes (binary format of text), so that nothing in them is taken for
    // the end of the value.
    struct Encoded {
        explicit Encoded(std::span<const Param> params)
            : numbers(params.size()), values(params.size()), lengths(params.size()), formats(params.size()) {
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                    numbers[i] = std::to_string(*number);
                    values[i] = numbers[i].c_str();
                } else {
                    const auto text = std::get<std::string_view>(params[i]);
                    values[i] = text.data();
                    lengths[i] = static_cast<int>(text.size());
                    formats[i] = 1;
                }
            }
        }
        std::vector<std::string> numbers;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };

    DbResult<std::string> prepared(const char* sql) {
        if (auto found = names_.find(sql); found != names_.end()) return found->second;
        std::string name = "q" + std::to_string(names_.size());
        if (auto made = check(Result(PQprepare(conn_, name.c_str(), sql, 0, nullptr))); !made) {
            return std::unexpected(std::move(made.error()));
        }
        names_.emplace(sql, name);
        return name;
    }

    DbResult<Result> check(Result result) {
        const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
        DbError error = DbError::engine(0, "");
        if (result) {
            const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
            const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
            const char* constraint = PQresultErrorField(result.get(), PG_DIAG_CONSTRAINT_NAME);
            error.sqlstate = state != nullptr ? state : "";
            error.message = one_line(primary != nullptr ? primary : PQresultErrorMessage(result.get()));
            if (constraint != nullptr) constraint_ = constraint;
        }
        if (error.message.empty()) error.message = one_line(PQerrorMessage(conn_));
        if (error.message.empty()) error.message = "PostgreSQL failed without a message";
        error.connection_lost = lost();
        return std::unexpected(std::move(error));
    }

public:
    // The constraint named by the last error that named one.
    const std::string& last_constraint() const { return constraint_; }

private:
    PGconn* conn_;
    std::map<std::string, std::string, std::less<>> names_;
    std::string constraint_;
};

// ---- the pool ----

class PgPool {
public:
    // `settings`: statements run on each connection as it opens.
    PgPool(std::string uri, std::size_t size, std::string instance_id, std::string settings = {})
        : uri_(std::move(uri)), size_(size), instance_id_(std::move(instance_id)), settings_(std::move(settings)) {}

    const std::string& uri() const { return uri_; }
    // This process's name in server_leases and pending_plays.owner.
    const std::string& instance_id() const { return instance_id_; }

    // The keeper of the lease of the ledger this pool serves, set once
    // before the pool is shared; true while there is none.
    void set_keeper(std::unique_ptr<LeaseKeeper> keeper) { keeper_ = std::move(keeper); }
    bool can_hold_games() const { return keeper_ == nullptr || keeper_->can_hold_games(); }

    // A connection lent for one operation; back to the pool when it goes,
    // unless it broke.
    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) pool_->give_back(std::move(conn_));
        }
        PgConnection& operator*() { return *conn_; }
        PgConnection* operator->() { return conn_.get(); }

    private:
        PgPool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    DbResult<Lease> acquire() {
        {
            std::unique_lock guard(lock_);
            const bool free = freed_.wait_for(guard, acquire_timeout, [&] { return !idle_.empty() || open_ < size_; });
            if (!free) {
                return std::unexpected(DbError::engine(0, "no database connection became free in time"));
            }
            if (!idle_.empty()) {
                auto conn = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(conn));
            }
            ++open_;  // a place taken for the connection opened below
        }
        auto opened = PgConnection::open(uri_, settings_);
        if (!opened) {
            std::lock_guard guard(lock_);
            --open_;
            freed_.notify_one();
            return std::unexpected(std::move(opened.error()));
        }
        return Lease(*this, std::move(*opened));
    }

private:
    void give_back(std::unique_ptr<PgConnection> conn) {
        // A borrower that left its transaction open (a body that threw, a
        // statement that failed and was never rolled back) has it rolled
        // back here: the next borrower starts clean. A connection that
        // cannot be brought back to idle is dropped like a broken one.
        const bool clean = conn->lost() || conn->idle() || (conn->command("ROLLBACK") && conn->idle());
        std::vector<std::unique_ptr<PgConnection>> dropped;
        std::lock_guard guard(lock_);
        if (!clean) {
            --open_;
            dropped.push_back(std::move(conn));
        } else if (conn->lost()) {
            // Dropped: a new one is opened when next needed. The idle ones
            // most likely went the same way (a restart of the database, a
            // network cut): they are dropped too, rather than each costing
            // a failed command.
            dropped.swap(idle_);
            open_ -= 1 + dropped.size();
            freed_.notify_all();
        } else {
            idle_.push_back(std::move(conn));
        }
        freed_.notify_one();
    }

    std::string uri_;
    std::size_t size_;
    std::string instance_id_;
    std::string settings_;
    std::unique_ptr<LeaseKeeper> keeper_;
    std::mutex lock_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0;
};

// ---- the steps of the rules ----

class PgSteps final : public Steps {
public:
    PgSteps(PgConnection& conn, std::string_view owner) : conn_(conn), owner_(owner) {}

    DbResult<std::int64_t> execute(Sql sql, std::span<const Param> params) override {
        auto result = run(sql, params);
        if (!result) return std::unexpected(std::move(result.error()));
        return parse_integer(PQcmdTuples(result->get())).value_or(0);
    }

    DbResult<std::optional<std::int64_t>> read_integer(Sql sql, std::string_view key, const char* what) override {
        const Param params[] = {Param(key)};
        auto result = run(sql, params);
        if (!result) return std::unexpected(std::move(result.error()));
        PGresult* rows = result->get();
        if (PQntuples(rows) == 0) return std::nullopt;
        // A reservation that another server holds is none of this one's.
        if (names_holder(sql) && PQnfields(rows) > 1 && std::string_view(PQgetvalue(rows, 0, 1)) != "t") {
            return std::unexpected(DbError::guard());
        }
        auto value = PQgetisnull(rows, 0, 0) ? std::nullopt : parse_integer(PQgetvalue(rows, 0, 0));
        if (!value) return std::unexpected(DbError::mismatch(std::string(what) + " is not a 64-bit integer"));
        return *value;
    }

    DbResult<std::optional<TextRow>> read_row(Sql sql, std::span<const Param> params, std::size_t columns) override {
        auto result = run(sql, params);
        if (!result) return std::unexpected(std::move(result.error()));
        PGresult* rows = result->get();
        if (PQntuples(rows) == 0) return std::nullopt;
        TextRow row;
        for (int column = 0; column < static_cast<int>(columns); ++column) {
            if (column >= PQnfields(rows) || PQgetisnull(rows, 0, column)) {
                row.emplace_back();
            } else {
                row.emplace_back(PQgetvalue(rows, 0, column));
            }
        }
        return row;
    }

    DbResult<std::vector<PendingRow>> read_pending() override {
        auto result = conn_.run(select_all_pending, std::span<const Param>());
        if (!result) return std::unexpected(std::move(result.error()));
        PGresult* rows = result->get();
        std::vector<PendingRow> pending;
        for (int row = 0; row < PQntuples(rows); ++row) {
            auto bet = parse_integer(PQgetvalue(rows, row, 3));
            if (!bet) return std::unexpected(DbError::mismatch("a pending play row cannot be read"));
            pending.push_back(PendingRow{PQgetvalue(rows, row, 0), PQgetvalue(rows, row, 1), PQgetvalue(rows, row, 2),
                                         *bet, PQgetvalue(rows, row, 4)});
        }
        return pending;
    }

private:
    // `sql` with `params`, and this server's instance id after them when the
    // statement names the holder of a reservation.
    DbResult<Result> run(Sql sql, std::span<const Param> params) {
        if (!names_holder(sql)) return conn_.run(sql_text(sql), params);
        std::vector<Param> with_holder(params.begin(), params.end());
        with_holder.emplace_back(owner_);
        return conn_.run(sql_text(sql), with_holder);
    }

    PgConnection& conn_;
    std::string_view owner_;
};

// A short random pause before a transaction is run again, longer with each
// attempt, so that two that collided do not collide again at once.
void back_off(int attempt) {
    const auto limit = static_cast<std::uint32_t>(2 << std::min(attempt, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + quorsa::random::next_u32() % limit));
}

// Commits the transaction open on `conn`. A COMMIT whose connection broke
// may have committed or not: its error is outcome_unknown. A COMMIT that
// PostgreSQL answers with the command status ROLLBACK (the transaction had
// failed) is an error of the operation, although libpq reports it as done.
DbResult<void> commit(PgConnection& conn) {
    auto committed = conn.command("COMMIT");
    if (!committed) {
        if (!committed.error().connection_lost) return std::unexpected(std::move(committed.error()));
        return std::unexpected(DbError::outcome_unknown("the connection broke at COMMIT: " + committed.error().text()));
    }
    const std::string_view status = PQcmdStatus(committed->get());
    if (status != "COMMIT") return std::unexpected(DbError::engine(0, "COMMIT ended as " + std::string(status)));
    return {};
}

// Runs `body(conn)` in one READ COMMITTED transaction on a connection of the
// pool, again after a serialization failure or a deadlock; a transaction
// whose BEGIN met a dead connection is run again once on a new one. An
// operation whose COMMIT's connection broke fails with outcome_unknown and
// is not run again.
template <class Body>
auto pg_transaction(PgPool& pool, Body&& body) -> std::invoke_result_t<Body&, PgConnection&> {
    using Out = std::invoke_result_t<Body&, PgConnection&>;
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return Out(std::unexpect, std::move(conn.error()));
        if (auto begun = (*conn)->command("BEGIN ISOLATION LEVEL READ COMMITTED"); !begun) {
            if (begun.error().connection_lost && !reconnected) {
                reconnected = true;
                --attempt;
                continue;
            }
            return Out(std::unexpect, std::move(begun.error()));
        }
        Out result = body(**conn);
        if (result) {
            auto committed = commit(**conn);
            if (committed) return result;
            result = Out(std::unexpect, std::move(committed.error()));
        } else if (!(*conn)->lost()) {
            (void)(*conn)->command("ROLLBACK");
        }
        if (!retryable(result.error()) || attempt >= max_transaction_attempts) return result;
        back_off(attempt);
    }
}

// Runs `sql`, one statement that books a money operation whole, on its own
// (autocommit) on a connection of the pool: one round trip, with no BEGIN or
// COMMIT. Run again (up to max_transaction_attempts in all) after a
// serialization failure or a deadlock, which rolled it back whole; and once
// on a new connection when the one lent turns out dead before the statement
// was sent. Once it was sent, a broken connection leaves it of unknown
// outcome, as a COMMIT's: outcome_unknown, never run again.
DbResult<Result> pg_booking(PgPool& pool, const std::string& sql, std::span<const Param> params) {
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        if (auto ready = (*conn)->ready(sql.c_str()); !ready) {
            if (ready.error().connection_lost && !reconnected) {
                reconnected = true;
                --attempt;
                continue;
            }
            return std::unexpected(std::move(ready.error()));
        }
        auto result = (*conn)->run(sql.c_str(), params);
        if (result) return result;
        if ((*conn)->lost()) {
            return std::unexpected(
                DbError::outcome_unknown("the connection broke under the booking: " + result.error().text()));
        }
        if (!retryable(result.error()) || attempt >= max_transaction_attempts) return result;
        back_off(attempt);
    }
}

// The balance after a booking of booking_at_once from its row: stale_nonce
// when the seed was not current at the nonce, the guard error when the
// balance guard refused.
DbResult<std::int64_t> booked_balance(const DbResult<Result>& result) {
    if (!result) return std::unexpected(result.error());
    PGresult* rows = result->get();
    if (PQntuples(rows) != 1 || PQnfields(rows) != 3) {
        return std::unexpected(DbError::mismatch("the booking returned no row"));
    }
    if (parse_integer(PQgetvalue(rows, 0, 0)).value_or(0) == 0) return std::unexpected(DbError::stale_nonce());
    if (PQgetisnull(rows, 0, 1)) return std::unexpected(DbError::guard());
    const auto balance = parse_integer(PQgetvalue(rows, 0, 1));
    if (!balance) return std::unexpected(DbError::mismatch("balance is not a 64-bit integer"));
    if (parse_integer(PQgetvalue(rows, 0, 2)) != 1) {
        return std::unexpected(DbError::mismatch("the booking took no nonce"));
    }
    return *balance;
}

enum class Repeat { OnLostConnection, Never };

// A statement of its own (autocommit) on a connection of the pool. A read
// that met a dead connection is run once more on a new one; a write is not,
// since it may have been done before the connection died.
template <class Body>
auto pg_statement(PgPool& pool, Repeat repeat, Body&& body) -> std::invoke_result_t<Body&, PgConnection&> {
    using Out = std::invoke_result_t<Body&, PgConnection&>;
    for (int attempt = 1;; ++attempt) {
        auto conn = pool.acquire();
        if (!conn) return Out(std::unexpect, std::move(conn.error()));
        Out result = body(**conn);
        if (result || repeat == Repeat::Never || attempt >= 2 || !(*conn)->lost()) return result;
    }
}

// Errors of statements that create what a concurrent creator created
// first: the catalog's unique keys (23505), a table (42P07), a type or other
// object (42710), a column (42701) that exists after all.
bool created_meanwhile(const DbError& error) {
    return error.sqlstate == "23505" || error.sqlstate == "42P07" || error.sqlstate == "42710" ||
           error.sqlstate == "42701" || retryable(error);
}

// The version of the schema on `conn` (schema.hpp) and whether it is
// stored: the row of schema_version (locked when `lock`, until the end of the
// transaction), else 1 when the database has the table users, else 0.
struct StoredVersion {
    int version = 0;
    bool stored = false;
};
DbResult<StoredVersion> stored_version(PgConnection& conn, bool lock) {
    const auto has_table = [&](std::string_view name) -> DbResult<bool> {
        auto counted = conn.run(count_tables, {Param(name)});
        if (!counted) return std::unexpected(std::move(counted.error()));
        return parse_integer(PQgetvalue(counted->get(), 0, 0)).value_or(0) > 0;
    };
    auto versioned = has_table("schema_version");
    if (!versioned) return std::unexpected(std::move(versioned.error()));
    if (*versioned) {
        auto row = conn.run(lock ? lock_schema_version : select_schema_version, std::span<const Param>());
        if (!row) return std::unexpected(std::move(row.error()));
        if (PQntuples(row->get()) > 0) {
            const auto version = parse_integer(PQgetvalue(row->get(), 0, 0));
            if (!version) return std::unexpected(DbError::mismatch("schema_version.version is not an integer"));
            return StoredVersion{static_cast<int>(*version), true};
        }
    }
    auto tables = has_table("users");
    if (!tables) return std::unexpected(std::move(tables.error()));
    return StoredVersion{*tables ? 1 : 0, false};
}

// Brings the schema to the newest version in one transaction: creates
// schema_version when missing, locks its row, runs the steps the database
// lacks and stores the new version. Servers that start together on an empty
// database or one predating the versions race to create schema_version: the
// losers wait for the winner's transaction and then fail, instead of
// skipping, as a CREATE ... IF NOT EXISTS does in a race. The whole upgrade
// is then run again after a short pause, and finds the version the winner
// stored; on a database with the row, the others wait for the row's lock and
// read the version it was left at. So exactly one upgrades. Each attempt that
// fails so does on a statement that a concurrent creator has since committed,
// so the attempts are bounded.
DbResult<SchemaUpgrade> create_schema(PgPool& pool) {
    const int newest = newest_version(schema_steps);
    DbResult<SchemaUpgrade> created;
    for (int attempt = 1; attempt <= static_cast<int>(2 * schema.size()); ++attempt) {
        created = pg_transaction(pool, [&](PgConnection& conn) -> DbResult<SchemaUpgrade> {
            if (auto made = conn.command(create_schema_version); !made) return std::unexpected(std::move(made.error()));
            auto found = stored_version(conn, /*lock=*/true);
            if (!found) return std::unexpected(std::move(found.error()));
            const SchemaUpgrade upgrade{found->version, newest};
            if (upgrade.from > upgrade.to) return std::unexpected(newer_schema(upgrade.from, upgrade.to));
            if (upgrade.from == upgrade.to) return upgrade;
            for (const SchemaStep& step : schema_steps) {
                if (step.version <= upgrade.from) continue;
                for (const std::string& sql : step.statements) {
                    if (auto done = conn.command(sql.c_str()); !done) return std::unexpected(std::move(done.error()));
                }
            }
            auto stored = conn.run(found->stored ? update_schema_version : insert_schema_version,
                                   {Param(std::int64_t{upgrade.to})});
            if (!stored) return std::unexpected(std::move(stored.error()));
            return upgrade;
        });
        if (created || !created_meanwhile(created.error())) break;
        back_off(attempt);
    }
    if (created) report_upgrade(*created);
    return created;
}

// ---- the process's pools ----

// The pool of one URI, opened once: a call that comes while another opens
// it waits for that one.
struct Opening {
    std::mutex lock;
    std::shared_ptr<PgPool> pool;
};

struct Pools {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Opening>> by_uri;
};

// Never destroyed: the lease keepers use the pools until the process ends.
Pools& pools() {
    static Pools* all = new Pools;
    return *all;
}

// 128 random bits in hex, new for every pool.
std::string new_instance_id() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = quorsa::random::next_u32();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4) id += hex[bits & 0xf];
    }
    return id;
}

DbResult<void> renew(PgPool& pool, int lease_seconds) {
    return pg_statement(pool, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<void> {
        auto renewed =
            conn.run(renew_lease, {Param(std::string_view(pool.instance_id())), Param(std::int64_t{lease_seconds})});
        if (!renewed) return std::unexpected(std::move(renewed.error()));
        return {};
    });
}

std::unique_ptr<LeaseKeeper> keep_lease(const PgPool& pool, int lease_seconds, LeaseKeeper::Clock::time_point leased_at);

// The pool of `uri` in this process: made by the first call, which creates
// the tables when missing, takes the process's lease and starts its keeper.
DbResult<std::shared_ptr<PgPool>> pool_for(const std::string& uri) {
    std::shared_ptr<Opening> opening;
    {
        Pools& all = pools();
        std::lock_guard guard(all.lock);
        auto& entry = all.by_uri[uri];
        if (!entry) entry = std::make_shared<Opening>();
        opening = entry;
    }
    std::lock_guard guard(opening->lock);
    if (opening->pool) return opening->pool;
    const auto size = pool_size_from(std::getenv("SERVER_DB_POOL"));
    if (!size) return std::unexpected(DbError::engine(0, size.error()));
    const auto lease = lease_seconds_from(std::getenv("SERVER_DB_LEASE_SECONDS"));
    if (!lease) return std::unexpected(DbError::engine(0, lease.error()));
    auto pool = std::make_shared<PgPool>(uri, *size, new_instance_id());
    if (auto created = create_schema(*pool); !created) return std::unexpected(std::move(created.error()));
    // The lease is held before any reservation is made or recovered.
    const auto leased_at = LeaseKeeper::Clock::now();
    if (auto leased = renew(*pool, *lease); !leased) return std::unexpected(std::move(leased.error()));
    pool->set_keeper(keep_lease(*pool, *lease, leased_at));
    opening->pool = pool;
    return pool;
}

// ---- the ledger ----

// A created_at of `rows` as SQLite writes it ("YYYY-MM-DD HH:MM:SS", UTC:
// every session is set to it); absent when NULL.
std::optional<std::string> timestamp(PGresult* rows, int row, int column) {
    if (PQgetisnull(rows, row, column)) return std::nullopt;
    return std::string(PQgetvalue(rows, row, column)).substr(0, 19);
}

class PostgresLedger final : public Ledger {
public:
    explicit PostgresLedger(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

    std::expected<void, AddUserError> add_user(std::string_view username, std::string_view hashed_password) override {
        return add_account([&] { return get_hashed_password(username); },
                           [&](std::int64_t account_id) -> DbResult<Insert> {
                               return pg_statement(*pool_, Repeat::Never, [&](PgConnection& conn) -> DbResult<Insert> {
                                   auto inserted = conn.run(insert_user, {Param(username), Param(hashed_password),
                                                                          Param(account_id), Param(starting_balance)});
                                   if (inserted) return Insert::Done;
                                   if (inserted.error().sqlstate != "23505") {
                                       return std::unexpected(std::move(inserted.error()));
                                   }
                                   return conn.last_constraint() == account_id_constraint ? Insert::IdTaken
                                                                                          : Insert::NameTaken;
                               });
                           },
                           [] { return quorsa::random::next_u32(); });
    }

    DbResult<std::optional<std::string>> get_hashed_password(std::string_view username) override {
        return pg_statement(*pool_, Repeat::OnLostConnection,
                            [&](PgConnection& conn) -> DbResult<std::optional<std::string>> {
                                auto result = conn.run(select_hashed_password, {Param(username)});
                                if (!result) return std::unexpected(std::move(result.error()));
                                if (PQntuples(result->get()) == 0) return std::optional<std::string>{};
                                return std::optional<std::string>(PQgetvalue(result->get(), 0, 0));
                            });
    }

    DbResult<void> ping() override {
        return pg_statement(*pool_, Repeat::OnLostConnection, [](PgConnection& conn) -> DbResult<void> {
            if (auto answered = conn.command("SELECT 1"); !answered) return std::unexpected(std::move(answered.error()));
            return {};
        });
    }

    std::optional<std::int64_t> get_account_id(std::string_view username) override {
        return lookup(select_account_id, username);
    }

    std::optional<std::int64_t> get_balance(std::string_view username) override {
        return lookup(Sql::select_balance, username);
    }

    DbResult<void> set_hashed_password(std::string_view username, std::string_view hash) override {
        return pg_statement(*pool_, Repeat::Never, [&](PgConnection& conn) -> DbResult<void> {
            auto result = conn.run(update_hashed_password, {Param(hash), Param(username)});
            if (!result) return std::unexpected(std::move(result.error()));
            return {};
        });
    }

    std::int64_t count_plays(std::string_view username) override {
        return lookup(select_play_count, username).value_or(0);
    }

    DbResult<std::vector<PlayRow>> recent_plays(std::string_view username, std::int64_t limit, std::int64_t offset,
                                                std::size_t detail_bytes) override {
        return pg_statement(
            *pool_, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<std::vector<PlayRow>> {
                auto result = conn.run(select_recent_plays, {Param(username), Param(limit), Param(offset),
                                                             Param(static_cast<std::int64_t>(detail_bytes))});
                if (!result) return std::unexpected(std::move(result.error()));
                PGresult* rows = result->get();
                std::vector<PlayRow> plays;
                for (int row = 0; row < PQntuples(rows); ++row) {
                    auto bet = parse_integer(PQgetvalue(rows, row, 2));
                    auto winnings = parse_integer(PQgetvalue(rows, row, 3));
                    auto balance_after = parse_integer(PQgetvalue(rows, row, 4));
                    if (!bet || !winnings || !balance_after) {
                        return std::unexpected(DbError::mismatch("unreadable play row of " + std::string(username)));
                    }
                    // Both, or neither (no inputs kept).
                    const auto nonce =
                        PQgetisnull(rows, row, 7) ? std::nullopt : parse_integer(PQgetvalue(rows, row, 7));
                    std::optional<std::string> seed_hash;
                    if (nonce && !PQgetisnull(rows, row, 8)) seed_hash = PQgetvalue(rows, row, 8);
                    plays.push_back(PlayRow{PQgetvalue(rows, row, 0), PQgetvalue(rows, row, 1), *bet, *winnings,
                                            *balance_after, PQgetvalue(rows, row, 5), timestamp(rows, row, 6),
                                            seed_hash ? nonce : std::nullopt, std::move(seed_hash)});
                }
                return plays;
            });
    }

    DbResult<std::vector<SeedRow>> recent_seeds(std::string_view username, std::int64_t limit) override {
        return pg_statement(*pool_, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<std::vector<SeedRow>> {
            auto result = conn.run(select_recent_seeds, {Param(username), Param(limit)});
            if (!result) return std::unexpected(std::move(result.error()));
            PGresult* rows = result->get();
            std::vector<SeedRow> seeds;
            for (int row = 0; row < PQntuples(rows); ++row) {
                const auto plays = parse_integer(PQgetvalue(rows, row, 3));
                if (!plays) return std::unexpected(DbError::mismatch("unreadable fairness seed of " + std::string(username)));
                std::optional<std::string> server_seed;
                if (!PQgetisnull(rows, row, 1)) server_seed = PQgetvalue(rows, row, 1);
                seeds.push_back(SeedRow{PQgetvalue(rows, row, 0), std::move(server_seed), PQgetvalue(rows, row, 2),
                                        *plays, timestamp(rows, row, 4)});
            }
            return seeds;
        });
    }

    DbResult<std::int64_t> apply_play(std::string_view session_id, std::string_view username,
                                      std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                      std::string_view details) override {
        return with_steps([&](Steps& steps) {
            return rules::apply_play(steps, session_id, username, game_type, bet, winnings, details);
        });
    }

    DbResult<std::int64_t> reserve_play(std::string_view session_id, std::string_view username,
                                        std::string_view game_type, std::int64_t bet,
                                        std::string_view details) override {
        return with_steps(
            [&](Steps& steps) { return rules::reserve_play(steps, session_id, username, game_type, bet, details); });
    }

    DbResult<std::int64_t> extend_reservation(std::string_view session_id, std::int64_t amount) override {
        return with_steps([&](Steps& steps) { return rules::extend_reservation(steps, session_id, amount); });
    }

    DbResult<std::int64_t> refund_reservation(std::string_view session_id, std::int64_t amount) override {
        return with_steps([&](Steps& steps) { return rules::refund_reservation(steps, session_id, amount); });
    }

    DbResult<void> decide_reservation(std::string_view session_id, std::int64_t winnings,
                                      std::string_view details) override {
        const std::string decision = decided_details(winnings, details);
        return with_steps([&](Steps& steps) { return rules::decide_reservation(steps, session_id, decision); });
    }

    DbResult<std::int64_t> settle_play(std::string_view session_id, std::string_view username,
                                       std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                       std::string_view details, Urgency /*urgency*/) override {
        // PostgreSQL takes the commits of its sessions as they come.
        return with_steps([&](Steps& steps) {
            return rules::settle_play(steps, session_id, username, game_type, bet, winnings, details);
        });
    }

    DbResult<std::uint64_t> abandon_pending() override {
        return with_steps([&](Steps& steps) { return rules::abandon_pending(steps); });
    }

    DbResult<std::optional<FairnessSeed>> current_fairness(std::string_view username) override {
        return with_steps([&](Steps& steps) { return rules::current_fairness(steps, username); });
    }

    DbResult<std::optional<FairnessState>> fairness_state(std::string_view username) override {
        return with_steps([&](Steps& steps) { return rules::fairness_state(steps, username); });
    }

    DbResult<FairnessState> fairness_seed(std::string_view username, const FreshSeeds& fresh) override {
        return with_steps([&](Steps& steps) { return rules::fairness_seed(steps, username, fresh); });
    }

    DbResult<std::int64_t> apply_fair_play(const FairnessUse& use, std::string_view session_id,
                                           std::string_view username, std::string_view game_type, std::int64_t bet,
                                           std::int64_t winnings, std::string_view details) override {
        if (use.first != nullptr) {
            return with_steps([&](Steps& steps) {
                return rules::apply_fair_play(steps, use, session_id, username, game_type, bet, winnings, details);
            });
        }
        return booked_balance(pg_booking(*pool_, fair_play_at_once,
                                         booking_params(use, session_id, username, game_type, bet, winnings, details)));
    }

    DbResult<std::int64_t> reserve_fair_play(const FairnessUse& use, std::string_view session_id,
                                             std::string_view username, std::string_view game_type, std::int64_t bet,
                                             std::string_view details) override {
        if (use.first != nullptr) {
            return with_steps([&](Steps& steps) {
                return rules::reserve_fair_play(steps, use, session_id, username, game_type, bet, details);
            });
        }
        auto params = booking_params(use, session_id, username, game_type, bet, 0, details);
        params.emplace_back(std::string_view(pool_->instance_id()));
        return booked_balance(pg_booking(*pool_, fair_reservation_at_once, params));
    }

    DbResult<Rotation> rotate_fairness(std::string_view username, std::string_view client_seed,
                                       const FairnessSeed& next) override {
        return with_steps([&](Steps& steps) { return rules::rotate_fairness(steps, username, client_seed, next); });
    }

    DbResult<std::optional<FairnessRecord>> fair_play(std::string_view username, std::string_view session_id) override {
        return with_steps([&](Steps& steps) { return rules::fair_play(steps, username, session_id); });
    }

    DbResult<SessionRecord> session_record(std::string_view session_id) override {
        // On a connection of its own rather than the pool's: those may hang
        // on the same break, and the pool may have none free.
        const auto give_up = std::chrono::steady_clock::now() + outcome_patience;
        for (;;) {
            auto record = [&]() -> DbResult<SessionRecord> {
                auto conn = PgConnection::open(pool_->uri());
                if (!conn) return std::unexpected(std::move(conn.error()));
                PgSteps steps(**conn, pool_->instance_id());
                return rules::session_record(steps, session_id);
            }();
            if (record || !record.error().connection_lost || std::chrono::steady_clock::now() >= give_up) {
                return record;
            }
            std::this_thread::sleep_for(outcome_retry_pause);
        }
    }

    // A connection that breaks is replaced: the ledger itself never is.
    bool broken() const override { return false; }

    bool can_hold_games() const override { return pool_->can_hold_games(); }

private:
    // The parameters of booking_at_once. A play whose seed is stored with it
    // (use.first) is booked by the rules step by step instead: one statement
    // cannot read back a row it inserts.
    static std::vector<Param> booking_params(const FairnessUse& use, std::string_view session_id,
                                             std::string_view username, std::string_view game_type, std::int64_t bet,
                                             std::int64_t winnings, std::string_view details) {
        return {username, use.server_seed_hash, use.nonce,   bet,         winnings,
                session_id, game_type,          details,     use.client_seed, use.version};
    }

    template <class Rule>
    std::invoke_result_t<Rule&, Steps&> with_steps(Rule&& rule) {
        return pg_transaction(*pool_, [&](PgConnection& conn) {
            PgSteps steps(conn, pool_->instance_id());
            return rule(steps);
        });
    }

    // One 64-bit integer by user name; absent on any failure.
    std::optional<std::int64_t> lookup(const char* sql, std::string_view username) {
        auto value = pg_statement(*pool_, Repeat::OnLostConnection,
                                  [&](PgConnection& conn) -> DbResult<std::optional<std::int64_t>> {
                                      auto result = conn.run(sql, {Param(username)});
                                      if (!result) return std::unexpected(std::move(result.error()));
                                      if (PQntuples(result->get()) == 0 || PQgetisnull(result->get(), 0, 0))
                                          return std::nullopt;
                                      return parse_integer(PQgetvalue(result->get(), 0, 0));
                                  });
        return value ? *value : std::nullopt;
    }
    std::optional<std::int64_t> lookup(Sql sql, std::string_view username) { return lookup(sql_text(sql), username); }

    std::shared_ptr<PgPool> pool_;
};

// The keeper of the process's lease (lease_keeper.hpp), on two connections
// of its own, one for the renewals and one for the sweeps, never the pool's.
// Each waits for a lock at most an eighth of the lease and runs a statement
// at most a quarter of it. The sweep closes the reservations of servers whose
// lease has run out (as start-up recovery does, with the same records) and
// forgets leases long gone.
std::unique_ptr<LeaseKeeper> keep_lease(const PgPool& pool, int lease_seconds, LeaseKeeper::Clock::time_point leased_at) {
    const std::chrono::milliseconds lease(std::int64_t{lease_seconds} * 1000);
    const std::string bounds = "SET lock_timeout = " + std::to_string(lease.count() / 8) +
                               "; SET statement_timeout = " + std::to_string(lease.count() / 4);
    auto renewals = std::make_shared<PgPool>(pool.uri(), 1, pool.instance_id(), bounds);
    auto sweeps = std::make_shared<PgPool>(pool.uri(), 1, pool.instance_id(), bounds);
    LeaseKeeper::Work work;
    work.renew = [renewals, lease_seconds] { return renew(*renewals, lease_seconds); };
    work.sweep = [sweeps]() -> DbResult<std::uint64_t> {
        auto settled = PostgresLedger(sweeps).abandon_pending();
        (void)pg_statement(*sweeps, Repeat::Never, [](PgConnection& conn) -> DbResult<void> {
            auto pruned = conn.run(prune_leases, std::span<const Param>());
            if (!pruned) return std::unexpected(std::move(pruned.error()));
            return {};
        });
        return settled;
    };
    return std::make_unique<LeaseKeeper>(lease, leased_at, std::move(work));
}

// ---- the operator's access (admin.hpp) ----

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
        return pg_transaction(pool_, [&](PgConnection& conn) {
            PgSteps steps(conn, pool_.instance_id());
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

// ---- the audit ----

// As audit.cpp's SQLite queries, in PostgreSQL's words: its types admit only
// integers, so no row is odd; names sort bytewise.
std::string audit_accounts(bool with_adjustments) {
    return std::string(
               "WITH played AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low,"
               "    SUM(winnings >> 32) AS won_high, SUM(winnings & 4294967295) AS won_low"
               "  FROM plays GROUP BY username),"
               " parked AS ("
               "  SELECT username, COUNT(*) AS n,"
               "    SUM(bet_amount >> 32) AS bet_high, SUM(bet_amount & 4294967295) AS bet_low"
               "  FROM pending_plays GROUP BY username),"
               " adjusted AS (") +
           (with_adjustments ? "SELECT username, SUM(amount >> 32) AS high, SUM(amount & 4294967295) AS low"
                               " FROM adjustments GROUP BY username"
                             : "SELECT NULL::TEXT AS username, 0 AS high, 0 AS low WHERE false") +
           ")"
           " SELECT u.username AS username, u.balance AS balance, COALESCE(u.balance::TEXT, 'NULL') AS balance_text,"
           "   p.bet_high AS played_bet_high, p.bet_low AS played_bet_low,"
           "   p.won_high AS played_won_high, p.won_low AS played_won_low, 0 AS played_odd,"
           "   r.bet_high AS parked_bet_high, r.bet_low AS parked_bet_low, 0 AS parked_odd,"
           "   a.high AS adjusted_high, a.low AS adjusted_low, 0 AS adjusted_odd"
           " FROM users AS u"
           " LEFT JOIN played AS p ON p.username = u.username"
           " LEFT JOIN parked AS r ON r.username = u.username"
           " LEFT JOIN adjusted AS a ON a.username = u.username"
           " ORDER BY u.username COLLATE \"C\"";
}
constexpr const char* audit_shared =
    "SELECT p.session_id AS session_id FROM plays AS p JOIN pending_plays AS r ON r.session_id = p.session_id "
    "ORDER BY p.session_id COLLATE \"C\"";
constexpr const char* audit_unknown =
    "SELECT x.username AS username, SUM(x.is_play) AS plays, SUM(1 - x.is_play) AS reservations FROM ("
    "  SELECT username, 1 AS is_play FROM plays"
    "  UNION ALL SELECT username, 0 FROM pending_plays) AS x"
    " WHERE NOT EXISTS (SELECT 1 FROM users AS u WHERE u.username = x.username)"
    " GROUP BY x.username ORDER BY x.username COLLATE \"C\"";
constexpr const char* audit_plays = "SELECT COUNT(*) AS n FROM plays";
constexpr const char* audit_pending = "SELECT COUNT(*) AS n FROM pending_plays";

class PgAuditRow final : public AuditRow {
public:
    PgAuditRow(PGresult* rows, int row) : rows_(rows), row_(row) {}
    std::optional<std::int64_t> integer(std::string_view name) const override {
        const int column = index(name);
        if (column < 0 || PQgetisnull(rows_, row_, column)) return std::nullopt;
        return parse_integer(PQgetvalue(rows_, row_, column));
    }
    std::optional<std::string> text(std::string_view name) const override {
        const int column = index(name);
        if (column < 0 || PQgetisnull(rows_, row_, column)) return std::nullopt;
        return std::string(PQgetvalue(rows_, row_, column));
    }

private:
    int index(std::string_view name) const { return PQfnumber(rows_, std::string(name).c_str()); }
    PGresult* rows_;
    int row_;
};

class PgAudit final : public AuditSource {
public:
    PgAudit(PgConnection& conn, bool with_adjustments)
        : conn_(conn), audit_accounts_(audit_accounts(with_adjustments)) {}

    DbResult<void> each_row(Query query, std::initializer_list<std::string_view> columns,
                            const std::function<void(const AuditRow&)>& on_row) override {
        auto result =
            conn_.run(query == Query::accounts ? audit_accounts_.c_str() : sql(query), std::span<const Param>());
        if (!result) return std::unexpected(std::move(result.error()));
        PGresult* rows = result->get();
        for (const std::string_view name : columns) {
            if (PQfnumber(rows, std::string(name).c_str()) < 0) {
                return std::unexpected(DbError::mismatch("the audit query has no column " + std::string(name)));
            }
        }
        for (int row = 0; row < PQntuples(rows); ++row) on_row(PgAuditRow(rows, row));
        return {};
    }

private:
    static const char* sql(Query query) {
        switch (query) {
            case Query::accounts:  // audit_accounts_
            case Query::shared:
                return audit_shared;
            case Query::unknown:
                return audit_unknown;
            case Query::plays:
                return audit_plays;
            case Query::pending:
                return audit_pending;
        }
        return "";
    }

    PgConnection& conn_;
    std::string audit_accounts_;
};

}  // namespace

std::expected<int, std::string> lease_seconds_from(const char* value) {
    if (value == nullptr) return default_lease_seconds;
    const auto seconds = parse_integer(value);
    if (!seconds || *seconds < min_lease_seconds || *seconds > max_lease_seconds) {
        return std::unexpected("Invalid SERVER_DB_LEASE_SECONDS '" + std::string(value) +
                               "': expected a whole number from " + std::to_string(min_lease_seconds) + " to " +
                               std::to_string(max_lease_seconds));
    }
    return static_cast<int>(*seconds);
}

std::expected<std::size_t, std::string> pool_size_from(const char* value) {
    if (value == nullptr) return default_pool_size;
    const auto size = parse_integer(value);
    if (!size || *size < 1 || *size > static_cast<std::int64_t>(max_pool_size)) {
        return std::unexpected("Invalid SERVER_DB_POOL '" + std::string(value) +
                               "': expected a whole number from 1 to " + std::to_string(max_pool_size));
    }
    return static_cast<std::size_t>(*size);
}

DbResult<std::unique_ptr<Ledger>> open_postgres_ledger(const std::string& uri) {
    auto pool = pool_for(uri);
    if (!pool) return std::unexpected(std::move(pool.error()));
    return std::make_unique<PostgresLedger>(std::move(*pool));
}

DbResult<SchemaUpgrade> upgrade_postgres_schema(const std::string& uri) {
    PgPool pool(uri, 1, new_instance_id());
    return create_schema(pool);
}

SuspendedReader postgres_suspended_reader(const std::string& uri) {
    auto pool = std::make_shared<PgPool>(uri, 1, new_instance_id(),
                                         "SET statement_timeout = " + std::to_string(suspended_read_timeout.count()));
    return [pool]() -> DbResult<std::vector<std::string>> {
        return pg_statement(*pool, Repeat::OnLostConnection,
                            [](PgConnection& conn) -> DbResult<std::vector<std::string>> {
                                auto result = conn.run(select_suspended, std::span<const Param>());
                                if (!result) return std::unexpected(std::move(result.error()));
                                std::vector<std::string> names;
                                for (int row = 0; row < PQntuples(result->get()); ++row) {
                                    names.emplace_back(PQgetvalue(result->get(), row, 0));
                                }
                                return names;
                            });
    };
}

DbResult<AuditReport> audit_postgres(const std::string& uri) {
    auto conn = PgConnection::open(uri);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto begun = (*conn)->command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    // A schema newer than this program's may hold what the audit does not count.
    auto found = stored_version(**conn, /*lock=*/false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->version > newest_version(schema_steps)) {
        return std::unexpected(newer_schema(found->version, newest_version(schema_steps)));
    }
    // Adjustments came with version 2.
    PgAudit source(**conn, found->version >= 2);
    auto report = run_audit(source);
    (void)(*conn)->command("ROLLBACK");
    return report;
}

DbResult<void> end_lease(const std::string& uri) {
    std::shared_ptr<PgPool> pool;
    {
        Pools& all = pools();
        std::lock_guard guard(all.lock);
        const auto found = all.by_uri.find(uri);
        if (found == all.by_uri.end()) return {};
        std::lock_guard opened(found->second->lock);
        pool = found->second->pool;
    }
    if (!pool) return {};
    // No renewal may write the row again once it is gone.
    pool->set_keeper(nullptr);
    return pg_statement(*pool, Repeat::OnLostConnection, [&](PgConnection& conn) -> DbResult<void> {
        auto ended = conn.run(end_lease_row, {Param(std::string_view(pool->instance_id()))});
        if (!ended) return std::unexpected(std::move(ended.error()));
        return {};
    });
}

DbResult<std::unique_ptr<AdminLedger>> open_postgres_admin(const std::string& uri, bool read_only) {
    auto admin = std::make_unique<PgAdmin>(uri);
    if (auto opened = admin->open(read_only); !opened) return std::unexpected(std::move(opened.error()));
    return admin;
}

DbResult<void> TEST_borrow_and_leave(const std::string& uri, const std::string& sql) {
    auto pool = pool_for(uri);
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    (void)(*conn)->command(sql.c_str());
    return {};
}

}  // namespace quorsa::server::database
