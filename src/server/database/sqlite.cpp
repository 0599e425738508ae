#include "server/database/sqlite.hpp"

#include <map>

#include <sqlite3.h>

#include "server/database/wal_gathering.hpp"

namespace quorsa::server::database {

namespace {

constexpr int busy_timeout_ms = 5000;

DbError closed_error() { return DbError::engine(SQLITE_MISUSE, "database connection is closed"); }

// The journal of every connection that may write: a write-ahead log, synced
// at every commit. A commit then appends its pages to the log and syncs that
// one file, where the rollback journal syncs the journal, the database and
// the journal's removal; and readers no longer wait for a writer's commit.
// synchronous=FULL keeps the rule that a commit is on disk before COMMIT
// returns (NORMAL would let a power cut take back the last commits).
//
// The mode is kept in the database file, so after the first connection this
// changes nothing. A connection that cannot switch (a file that is no
// database, which init_db then reports; a busy file) keeps the rollback
// journal, which is just as durable.
void set_journal(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") == 0) {
        (void)sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    (void)sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
}

// Engine settings for the whole process, made once before the first
// connection opens (the engine accepts them only before it starts).
//
// No bulk allocation for page caches: by default every connection reserves
// room for 20 pages (about 88 KiB) the first time it reads, which a server
// with a thousand mostly idle connections would keep for nothing. Pages are
// allocated one at a time as a connection needs them. Nothing is lost for
// speed: the cache of a connection is emptied anyway whenever another
// connection has written since its last transaction.
void configure_engine() {
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

// ---- DbError ----

DbError DbError::from(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    DbError error = DbError::engine(rc, text != nullptr ? text : "unknown database error");
    switch (error.primary_code()) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            error.kind = Kind::Conflict;
            break;
        case SQLITE_CANTOPEN:
            error.kind = Kind::Unavailable;
            break;
        default:
            break;
    }
    return error;
}

DbError DbError::mismatch(std::string message) { return DbError::engine(SQLITE_MISMATCH, std::move(message)); }

// ---- Statement ----

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        in_use_ = std::exchange(other.in_use_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (stmt_ == nullptr) {
        return;
    }
    if (in_use_ != nullptr) {
        // Back to the cache: reset so that no read lock or open statement stays.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    in_use_ = nullptr;
    db_ = nullptr;
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) {
        return std::unexpected(DbError::from(db_, rc));
    }
    return {};
}

DbResult<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT: the engine copies the text, so the caller's buffer may go.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        return std::unexpected(DbError::from(db_, rc));
    }
    return {};
}

DbResult<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) {
        return std::unexpected(DbError::from(db_, rc));
    }
    return {};
}

DbResult<Step> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return Step::Row;
    }
    if (rc == SQLITE_DONE) {
        return Step::Done;
    }
    return std::unexpected(DbError::from(db_, rc));
}

DbResult<void> Statement::run() {
    for (;;) {
        auto stepped = step();
        if (!stepped) {
            return std::unexpected(std::move(stepped.error()));
        }
        if (*stepped == Step::Done) {
            return {};
        }
    }
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
    if (column < 0 || column >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::optional<std::string> Statement::column_text(int column) const {
    if (column < 0 || column >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
        return std::nullopt;
    }
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) {  // out of memory while converting
        return std::nullopt;
    }
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<int> Statement::column_index(std::string_view name) const {
    const int count = sqlite3_column_count(stmt_);
    for (int column = 0; column < count; ++column) {
        const char* column_name = sqlite3_column_name(stmt_, column);
        if (column_name != nullptr && name == column_name) return column;
    }
    return std::nullopt;
}

// ---- Connection ----

struct Connection::State {
    struct Slot {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };

    sqlite3* db = nullptr;
    // Keyed by the SQL text; map nodes never move, so a lent statement's flag
    // stays valid while other statements are added.
    std::map<std::string, Slot, std::less<>> cache;
    bool broken = false;

    ~State() {
        for (auto& [sql, slot] : cache) {
            sqlite3_finalize(slot.stmt);
        }
        sqlite3_close_v2(db);
    }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

DbResult<Connection> Connection::open(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

DbResult<Connection> Connection::open_read_only(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READONLY);
}

DbResult<Connection> Connection::open_existing(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE);
}

DbResult<Connection> Connection::open_with(const std::string& path, int mode) {
    sqlite3* db = nullptr;
    int flags = mode | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    configure_engine();
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, wal_gathering_vfs_name());
    if (rc != SQLITE_OK) {
        DbError error = DbError::from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    set_journal(db);
    auto state = std::make_unique<State>();
    state->db = db;
    return Connection(std::move(state));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    if (!state_) {
        return std::unexpected(closed_error());
    }
    sqlite3* db = state_->db;
    auto found = state_->cache.find(sql);
    if (found != state_->cache.end() && !found->second.in_use) {
        found->second.in_use = true;
        return Statement(db, found->second.stmt, &found->second.in_use);
    }

    bool cache_it = found == state_->cache.end();
    sqlite3_stmt* stmt = nullptr;
    unsigned int prep_flags = cache_it ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), prep_flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        return std::unexpected(DbError::from(db, rc));
    }
    if (stmt == nullptr) {  // only whitespace or a comment
        return std::unexpected(DbError::engine(SQLITE_MISUSE, "empty statement"));
    }
    if (!cache_it) {
        return Statement(db, stmt, nullptr);
    }
    auto [slot, inserted] = state_->cache.emplace(std::string(sql), State::Slot{stmt, true});
    (void)inserted;
    return Statement(db, stmt, &slot->second.in_use);
}

DbResult<void> Connection::exec(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    return stmt->run();
}

std::int64_t Connection::changes() const { return state_ ? sqlite3_changes64(state_->db) : 0; }

bool Connection::in_transaction() const { return state_ && sqlite3_get_autocommit(state_->db) == 0; }

bool Connection::broken() const { return !state_ || state_->broken; }

void Connection::mark_broken() {
    if (state_) {
        state_->broken = true;
    }
}

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

}  // namespace quorsa::server::database
