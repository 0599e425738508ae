/*
 * Wraps a libpq connection so that callers see only typed results and DbErrors. Statements with
 * parameters go through prepared(), which names and caches them per connection, and through
 * Encoded, which lays the values out for libpq. Answers then pass through check(), which turns a
 * failure into an error and decides its kind. Rows can be fetched whole, streamed one at a time,
 * or produced by a batch sent as one pipeline. A stream or a pipeline has to be read to its end
 * before the connection can take another command.
 */
#include "server/database/pg_connection.hpp"

#include <poll.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"

namespace quorsa::server::database::pg {

namespace {

// What the database tells a session besides results. Notices (a CREATE ...
// IF NOT EXISTS that found its table) and the chatter below them are no
// failures: dropped. A warning, or an error that arrives outside any
// statement (the session ended by the administrator), is one line of the
// log, never libpq's text of several.
void receive_notice(void* /*unused*/, const PGresult* notice) {
    // The nonlocalized severity stays in English whatever the server's language, so the
    // comparisons below hold. When the field is absent the message is logged as a WARNING rather
    // than dropped.
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const std::string_view level = severity != nullptr ? severity : "";
    if (level == "NOTICE" || level == "INFO" || level == "LOG" || level.starts_with("DEBUG")) return;
    const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    console::print_error("PostgreSQL " + std::string(level.empty() ? "WARNING" : level) + ": " +
                         one_line(primary != nullptr ? primary : PQresultErrorMessage(notice)));
}

// Parameters as libpq takes them. Integers go as text; texts as their
// bytes (binary format of text), so that nothing in them is taken for
// the end of the value.
struct Encoded {
    // Holds pointers, not copies, of the text parameters: the caller's strings must live until the
    // statement is handed to libpq. Lengths and formats start at 0, which means text format, where
    // libpq ignores the length.
    explicit Encoded(std::span<const Param> params)
        : numbers(params.size()), values(params.size()), lengths(params.size()), formats(params.size()) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                numbers[i] = std::to_string(*number);
                // numbers has its full size from the start, so it never reallocates; growing it
                // could move short strings and leave these pointers dangling.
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

}  // namespace

std::string one_line(std::string text) {
    for (char& c : text) {
        // Each character is replaced by itself, so a line break of two characters becomes two
        // spaces: "a\r\nb\n" gives "a", two spaces, "b".
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool retryable(const DbError& error) { return error.sqlstate == "40001" || error.sqlstate == "40P01"; }

std::optional<std::int64_t> parse_integer(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: "12.5" stops at the point and is absent, not 12. Empty text
    // and values beyond 64 bits are reported through ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

DbResult<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& uri, const std::string& settings) {
    // connect_timeout comes first, so that the URI's own setting wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", uri.c_str(), nullptr};
    // expand_dbname makes libpq read dbname as a full connection string, and what it holds
    // overrides the keywords before it.
    PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    // Owned before its status is looked at, since libpq wants even a failed connection freed with
    // PQfinish; every return below then closes it.
    auto connection = std::unique_ptr<PgConnection>(new PgConnection(conn));
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        DbError error = DbError::unavailable(one_line(conn != nullptr ? PQerrorMessage(conn) : "out of memory"));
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

PgConnection::~PgConnection() { PQfinish(conn_); }

// Tells only what libpq has already noticed: a connection the server closed looks open until
// something is read or sent on it. ready() does that reading.
bool PgConnection::lost() const { return PQstatus(conn_) != CONNECTION_OK; }

// Also false for a broken connection, whose transaction status is unknown.
bool PgConnection::idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

// PQexec takes several statements in one string, which the settings of open() may be, and returns
// the result of the last one run.
DbResult<Result> PgConnection::command(const char* sql) { return check(Result(PQexec(conn_, sql))); }

DbResult<Result> PgConnection::run(const char* sql, std::span<const Param> params) {
    auto name = prepared(sql);
    if (!name) return std::unexpected(std::move(name.error()));
    const Encoded encoded(params);
    return check(Result(PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), encoded.values.data(),
                                       encoded.lengths.data(), encoded.formats.data(), /*resultFormat=*/0)));
}

DbResult<void> PgConnection::each_row(const char* sql, std::span<const Param> params,
                                      const std::function<bool(PGresult* rows, int row)>& on_row, const char* what) {
    auto name = prepared(sql);
    if (!name) return std::unexpected(std::move(name.error()));
    const Encoded encoded(params);
    // Only queues the query; its errors and rows come through PQgetResult below. When the send
    // itself fails there is no result, so check() is given none and takes its text from the
    // connection.
    if (PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()), encoded.values.data(),
                            encoded.lengths.data(), encoded.formats.data(), /*resultFormat=*/0) == 0) {
        auto failed = check(Result());
        return std::unexpected(std::move(failed.error()));
    }
    // Refused only when the query could not be sent: its error follows.
    (void)PQsetSingleRowMode(conn_);
    DbResult<void> outcome;
    // Runs until PQgetResult gives null even after a failure: libpq refuses a new command while
    // results are unread. In single-row mode each row is a result of its own, and a last one
    // without rows closes the set.
    while (Result result{PQgetResult(conn_)}) {
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
            for (int row = 0; outcome && row < PQntuples(result.get()); ++row) {
                if (!on_row(result.get(), row)) outcome = std::unexpected(DbError::mismatch(what));
            }
        } else if (auto failed = check(std::move(result)); !failed && outcome) {
            // The first failure stands; a later one does not replace a mismatch already found.
            outcome = std::unexpected(std::move(failed.error()));
        }
    }
    return outcome;
}

DbResult<void> PgConnection::ready(const char* sql) {
    if (auto name = prepared(sql); !name) return std::unexpected(std::move(name.error()));
    // One read may bring only the server's parting error and the next the end of the stream, so it
    // tries again, up to four times. poll with a timeout of 0 never waits, which keeps this cheap
    // on a healthy connection.
    for (int reads = 0; reads < 4 && !lost(); ++reads) {
        pollfd waiting{PQsocket(conn_), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0 || PQconsumeInput(conn_) == 0) break;
    }
    if (!lost()) return {};
    DbError error = DbError::unavailable(one_line(PQerrorMessage(conn_)));
    if (error.message.empty()) error.message = "the connection to PostgreSQL broke";
    error.connection_lost = true;
    return std::unexpected(std::move(error));
}

DbResult<std::vector<Result>> PgConnection::transaction_at_once(std::span<const Statement> statements,
                                                                std::chrono::milliseconds lock_timeout) {
    std::vector<std::string> names;
    names.reserve(statements.size());
    for (const auto& statement : statements) {
        // Prepared before the pipeline opens, because PQprepare waits for its answer and libpq
        // refuses such calls in pipeline mode. Only a statement new to this connection costs a
        // round trip here.
        auto name = prepared(statement.sql);
        if (!name) return std::unexpected(std::move(name.error()));
        names.push_back(std::move(*name));
    }
    const std::string timeout = std::to_string(lock_timeout.count());
    const char* timeout_value = timeout.c_str();
    // What the database answers, command by command: BEGIN, the lock timeout,
    // the statements, COMMIT.
    const std::size_t commands = statements.size() + 3;
    if (PQenterPipelineMode(conn_) == 0) return std::unexpected(check(Result()).error());
    // The timeout is set through set_config, since SET takes no bound parameters; its last
    // argument, true, confines it to this transaction. Without a unit the number counts as
    // milliseconds.
    bool sent = PQsendQueryParams(conn_, "BEGIN ISOLATION LEVEL READ COMMITTED", 0, nullptr, nullptr, nullptr,
                                  nullptr, 0) != 0 &&
                PQsendQueryParams(conn_, "SELECT set_config('lock_timeout', $1, true)", 1, nullptr, &timeout_value,
                                  nullptr, nullptr, 0) != 0;
    for (std::size_t i = 0; sent && i < statements.size(); ++i) {
        // May end with each turn of the loop: libpq copies the values into its own buffer when
        // sending.
        const Encoded encoded(statements[i].params);
        sent = PQsendQueryPrepared(conn_, names[i].c_str(), static_cast<int>(statements[i].params.size()),
                                   encoded.values.data(), encoded.lengths.data(), encoded.formats.data(), 0) != 0;
    }
    sent = sent && PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0 &&
           PQpipelineSync(conn_) != 0;
    if (!sent) {
        // Nothing reached the database that could commit: the COMMIT was
        // never handed over.
        auto failed = check(Result());
        (void)PQexitPipelineMode(conn_);
        return std::unexpected(std::move(failed.error()));
    }
    std::vector<Result> results;
    results.reserve(statements.size());
    std::optional<DbError> failure;
    std::string commit_status;
    // Each command's result is followed by a null; the sync's ends it all.
    for (std::size_t command = 0; !lost() && command <= commands;) {
        // command is the index of the answer being read. With 5 statements commands is 8: 0 is
        // BEGIN, 1 the timeout, 2 to 6 the statements, 7 the COMMIT, and the sync comes after.
        Result result{PQgetResult(conn_)};
        if (!result) {
            ++command;
            continue;
        }
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        // After a failed command the server skips the rest up to the sync and marks them aborted.
        // They carry no cause of their own, so only the real error is kept.
        if (status == PGRES_PIPELINE_ABORTED || command >= commands) continue;
        auto checked = check(std::move(result));
        if (!checked) {
            if (!failure) failure = std::move(checked.error());
        } else if (command == commands - 1) {
            commit_status = PQcmdStatus(checked->get());
        } else if (command >= 2) {
            // Answers arrive in the order sent, so results[i] belongs to statements[i].
            results.push_back(std::move(*checked));
        }
    }
    // A statement the database failed leaves the transaction failed, its
    // COMMIT skipped, whatever became of the connection after.
    if (failure && !failure->connection_lost) {
        (void)PQexitPipelineMode(conn_);
        return std::unexpected(std::move(*failure));
    }
    if (lost() || failure) {
        return std::unexpected(
            DbError::outcome_unknown("the connection broke under a batch's COMMIT: " + one_line(PQerrorMessage(conn_))));
    }
    (void)PQexitPipelineMode(conn_);
    // PostgreSQL answers a COMMIT in a failed transaction with the tag ROLLBACK and no error, so
    // success of the command alone does not prove the commit.
    if (commit_status != "COMMIT") {
        return std::unexpected(DbError::engine(0, "COMMIT ended as " + commit_status));
    }
    return results;
}

DbResult<std::string> PgConnection::prepared(const char* sql) {
    if (auto found = names_.find(sql); found != names_.end()) return found->second;
    // Names run q0, q1 and so on with the size of the map. Entries are never removed, so a name is
    // not given twice; after a failed prepare the size is unchanged and the name is free for the
    // next try.
    std::string name = "q" + std::to_string(names_.size());
    if (auto made = check(Result(PQprepare(conn_, name.c_str(), sql, 0, nullptr))); !made) {
        return std::unexpected(std::move(made.error()));
    }
    names_.emplace(sql, name);
    return name;
}

// Takes the result over and gives it back only on success. A null result counts as a failure,
// which lets callers pass an empty one to collect the error of a failed send.
DbResult<Result> PgConnection::check(Result result) {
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
    // A lost connection outranks the SQLSTATE: a deadlock error on a dead connection is
    // Unavailable, not Conflict.
    error.connection_lost = lost();
    // A statement whose connection broke is gone with whatever its
    // transaction had not committed; a COMMIT, or a booking once sent, may
    // have committed all the same (outcome_unknown, pg_transaction.hpp).
    if (error.connection_lost) {
        error.kind = DbError::Kind::Unavailable;
    } else if (retryable(error)) {
        error.kind = DbError::Kind::Conflict;
    }
    return std::unexpected(std::move(error));
}

}  // namespace quorsa::server::database::pg
