// Fuzz target: ServerCore::handle_message, poll and disconnect, driven the
// way the connection loop drives them.
//
// The core works on a real database file in a temporary directory (on tmpfs
// when there is one), where a player "fuzz" with the password "fuzz" was
// registered at start-up; every input starts as that player, logged in, with
// the starting balance and no plays. The input is the byte stream a client
// sends: it is framed by LineBuffer and trimmed like the connection loop does,
// and every non-empty line goes to handle_message, followed by poll. Lines
// that begin with "~" steer the run instead of going to the core:
//   ~t<seconds>    advances the core's clock (crash rounds run on it)
//   ~d             disconnect: the player's open games are forfeited
//   ~u<uniform>    the first crash round's draw (read before the run starts)
//   ~k<c1>,<c2>..  the preset blackjack deck (read before the run starts)
// In the other lines "$S" stands for the last session id the core replied.
//
// Checked on every line: one reply without a line break, starting with the
// command's own tag or "ERROR " (an unknown word comes back unchanged), no
// internal failure; every pushed line is a CRASH_BUSTED; a reply or pushed
// line that shows a balance shows the one the ledger holds. At the end of every
// input, after the disconnect: the player has no open session and no parked
// stake, and for every account the balance is the starting balance plus all
// recorded winnings minus all recorded and parked stakes.
//
// With QUORSA_FUZZ_TRACE set in the environment, the dialogue is printed on
// standard error (for reading what a saved input does).
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "server/database/sqlite.hpp"
#include "server/database/sqlite_engine.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = quorsa::server::core;
namespace db = quorsa::server::database;
namespace games = quorsa::server::games;

constexpr std::string_view player = "fuzz";
constexpr std::uint32_t bcrypt_cost = 4;
constexpr std::size_t max_deck = 64;
constexpr double max_step_seconds = 1.0e6;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "handle_message: %s\n", what.c_str());
    std::abort();
}

fs::path database_dir;
std::string database_path;
// The test's own connection (resetting and checking the books), and the
// writer and reads every input's core uses, kept from run to run: opening
// them for every input would cost more than the input.
std::optional<db::Connection> connection;
db::SqliteAccess sqlite;
bool trace = false;

void remove_database() {
    connection.reset();
    sqlite = {};
    std::error_code ignored;
    if (!database_dir.empty()) fs::remove_all(database_dir, ignored);
}

db::Connection open_connection() {
    auto conn = db::Connection::open(database_path);
    if (!conn) fail("cannot open " + database_path + ": " + conn.error().text());
    // Durability is no concern of this test database; speed is.
    if (auto off = conn->exec("PRAGMA synchronous=OFF"); !off) fail("PRAGMA synchronous: " + off.error().text());
    return std::move(*conn);
}

void exec_or_fail(db::Connection& conn, std::string_view sql) {
    if (auto done = conn.exec(sql); !done) fail(std::string(sql) + ": " + done.error().text());
}

// The database's directory is made under QUORSA_FUZZ_DIR when it is set
// (scripts/fuzz.sh removes that one afterwards, even after a crash), else
// under /dev/shm, else under the temporary directory.
fs::path base_directory() {
    if (const char* dir = std::getenv("QUORSA_FUZZ_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (fs::is_directory("/dev/shm")) return "/dev/shm";
    return fs::temp_directory_path();
}

void set_up() {
    const fs::path base = base_directory();
    std::string pattern = (base / "quorsa-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a directory under " + base.string());
    database_dir = pattern;
    database_path = (database_dir / "fuzz.db").string();
    std::atexit(remove_database);

    auto conn = open_connection();
    if (auto schema = db::init_db(conn); !schema) fail("init_db: " + schema.error().text());
    std::vector<db::Connection> reads;
    reads.push_back(open_connection());
    sqlite = {std::make_shared<db::Writer>(open_connection()), std::make_shared<db::ReadPool>(std::move(reads))};
    auto server = core::ServerCore::with_registry(std::make_unique<db::Ledger>(db::sqlite_ledger(sqlite)),
                                                  games::registry::GameRegistry::with_defaults(), bcrypt_cost);
    core::CurrentUser user;
    const std::string name(player);
    if (server.handle_message(user, "REGISTER " + name + " " + name) != "REGISTERED " + name) fail("REGISTER failed");
    if (server.handle_message(user, "AUTH " + name + " " + name) != "OK " + name) fail("AUTH failed");
    connection.emplace(std::move(conn));
}

// Back to the state after set_up: the one account with the starting balance,
// no plays and no parked stakes.
void reset(db::Connection& conn) {
    exec_or_fail(conn, "BEGIN IMMEDIATE");
    exec_or_fail(conn, "DELETE FROM plays");
    exec_or_fail(conn, "DELETE FROM pending_plays");
    exec_or_fail(conn, "DELETE FROM users WHERE username <> 'fuzz'");
    exec_or_fail(conn, "UPDATE users SET balance = 1000");
    exec_or_fail(conn, "COMMIT");
}

// The directives read before the run: the crash draw and the deck.
struct Presets {
    std::optional<double> uniform;
    std::optional<std::vector<std::string>> deck;
};

Presets presets_of(const std::vector<std::string>& lines) {
    Presets presets;
    for (const auto& line : lines) {
        if (line.starts_with("~u")) {
            double u = 0.0;
            const char* begin = line.data() + 2;
            const char* end = line.data() + line.size();
            if (std::from_chars(begin, end, u).ec == std::errc{}) presets.uniform = u;
        } else if (line.starts_with("~k")) {
            std::vector<std::string> deck;
            std::string_view rest = std::string_view(line).substr(2);
            for (;;) {
                const auto comma = rest.find(',');
                deck.emplace_back(rest.substr(0, comma));
                if (comma == std::string_view::npos || deck.size() == max_deck) break;
                rest.remove_prefix(comma + 1);
            }
            presets.deck = std::move(deck);
        }
    }
    return presets;
}

std::optional<double> seconds_of(std::string_view text) {
    double seconds = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || !std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
    return seconds < max_step_seconds ? seconds : max_step_seconds;
}

std::string with_session(std::string_view line, const std::string& session) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!session.empty() && line.compare(i, 2, "$S") == 0) {
            out += session;
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

// The session id a reply names, if any.
std::optional<std::string> session_of(std::string_view reply) {
    constexpr std::string_view key = "\"session_id\":\"";
    if (const auto at = reply.find(key); at != std::string_view::npos) {
        const auto begin = at + key.size();
        const auto end = reply.find('"', begin);
        if (end != std::string_view::npos) return std::string(reply.substr(begin, end - begin));
    }
    if (reply.starts_with("GAME_RESULT ") || reply.starts_with("ROULETTE_RESULT ")) {
        const auto begin = reply.find(' ') + 1;
        return std::string(reply.substr(begin, reply.find(' ', begin) - begin));
    }
    return std::nullopt;
}

// The balance a reply shows, if it shows one: the "balance" of a game
// state, the fifth word of GAME_RESULT and ROULETTE_RESULT, the fourth of INFO.
std::optional<std::int64_t> balance_of(std::string_view reply) {
    std::string_view text;
    constexpr std::string_view key = "\"balance\":";
    if (const auto at = reply.find(key); reply.ends_with('}') && at != std::string_view::npos) {
        text = reply.substr(at + key.size());
    } else {
        const int word = reply.starts_with("INFO ")                                                   ? 3
                         : reply.starts_with("GAME_RESULT ") || reply.starts_with("ROULETTE_RESULT ") ? 4
                                                                                                      : -1;
        if (word < 0) return std::nullopt;
        for (int i = 0; i < word; ++i) {
            const auto space = reply.find(' ');
            if (space == std::string_view::npos) return std::nullopt;
            reply.remove_prefix(space + 1);
        }
        text = reply;
    }
    std::int64_t balance = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), balance).ec != std::errc{}) return std::nullopt;
    return balance;
}

// A reply that shows a balance shows the player's balance after the command.
void check_balance(core::ServerCore& server, const core::CurrentUser& user, std::string_view reply) {
    const auto shown = balance_of(reply);
    if (!shown || !user) return;
    const auto held = server.balance(*user);
    if (!held || *held != *shown) {
        fail("reply shows balance " + std::to_string(*shown) + ", the ledger holds " +
             (held ? std::to_string(*held) : std::string("none")) + ": " + std::string(reply));
    }
}

bool starts_with_any(std::string_view reply, std::initializer_list<std::string_view> tags) {
    for (auto tag : tags) {
        if (reply.starts_with(tag)) return true;
    }
    return false;
}

void check_reply(std::string_view line, std::string_view reply) {
    if (reply.find('\n') != std::string_view::npos) fail("reply with a line break to: " + std::string(line));
    const std::string_view word = line.substr(0, line.find(' '));
    bool ok = true;
    if (word == "PING") {
        ok = reply == "PONG";
    } else if (word == "AUTH") {
        ok = starts_with_any(reply, {"OK ", "ERROR "});
    } else if (word == "REGISTER") {
        ok = starts_with_any(reply, {"REGISTERED ", "ERROR "});
    } else if (word == "INFO") {
        ok = starts_with_any(reply, {"INFO ", "ERROR "});
    } else if (word == "GAME_LIST") {
        ok = reply.starts_with("GAME_LIST ");
    } else if (word == "GAME_INFO") {
        ok = starts_with_any(reply, {"GAME_INFO ", "ERROR "});
    } else if (word == "PLAY_START") {
        ok = starts_with_any(reply, {"GAME_RESULT ", "ROULETTE_RESULT ", "CRASH_START ", "BLACKJACK_STATE ", "ERROR "});
    } else if (word == "CRASH_CASHOUT" || word == "CRASH_FORFEIT") {
        ok = starts_with_any(reply, {"CRASH_STATE ", "ERROR "});
    } else if (word == "BLACKJACK_ACTION") {
        ok = starts_with_any(reply, {"BLACKJACK_STATE ", "ERROR "});
    } else {
        ok = reply == line;
    }
    if (!ok) fail("reply \"" + std::string(reply) + "\" to: " + std::string(line));
    if (reply == line) return;  // an unknown word, echoed
    // A password holding a NUL character is refused by the hasher on purpose.
    if (reply == "ERROR Could not hash password" && line.find('\0') != std::string_view::npos) return;
    for (std::string_view internal :
         {"ERROR Failed to update balance", "ERROR Could not retrieve balance", "ERROR Invalid balance",
          "ERROR Missing round", "ERROR Invalid round", "ERROR Missing hand", "ERROR Invalid hand",
          "ERROR Error retrieving user info", "ERROR Could not hash password"}) {
        if (reply == internal) fail("internal failure \"" + std::string(reply) + "\" for: " + std::string(line));
    }
}

// Every account's balance is the starting balance plus its recorded winnings
// minus its recorded and parked stakes.
void check_books(db::Connection& conn, const core::CurrentUser& user) {
    auto stmt = conn.prepare(
        "SELECT username, balance, 1000"
        " + COALESCE((SELECT SUM(winnings - bet_amount) FROM plays p WHERE p.username = u.username), 0)"
        " - COALESCE((SELECT SUM(bet_amount) FROM pending_plays q WHERE q.username = u.username), 0),"
        " (SELECT COUNT(*) FROM pending_plays q WHERE q.username = u.username) FROM users u");
    if (!stmt) fail("books query: " + stmt.error().text());
    for (;;) {
        auto step = stmt->step();
        if (!step) fail("books query: " + step.error().text());
        if (*step == db::Step::Done) break;
        const auto name = stmt->column_text(0).value_or("?");
        const auto balance = stmt->column_int64(1);
        const auto expected = stmt->column_int64(2);
        const auto parked = stmt->column_int64(3);
        if (!balance || *balance < 0) fail("balance of " + name + " is not a non-negative integer");
        if (!expected || *balance != *expected) {
            fail("books of " + name + " do not balance: " + std::to_string(*balance) + " held, " +
                 (expected ? std::to_string(*expected) : std::string("?")) + " accounted for");
        }
        if (user && name == *user && parked.value_or(1) != 0) fail("a stake stays parked after the disconnect");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    trace = std::getenv("QUORSA_FUZZ_TRACE") != nullptr;
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The lines as the connection loop sees them.
    quorsa::protocol::LineBuffer buffer;
    buffer.push(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> lines;
    while (auto line = buffer.next_line()) lines.push_back(std::move(*line));
    if (auto rest = buffer.take_rest()) lines.push_back(std::move(*rest));

    reset(*connection);
    const Presets presets = presets_of(lines);
    auto clock = std::make_shared<games::crash::ManualClock>();
    auto server = core::ServerCore::with_registry(std::make_unique<db::Ledger>(db::sqlite_ledger(sqlite)),
                                                  games::registry::GameRegistry::with_defaults(), bcrypt_cost)
                      .with_clock(clock);
    if (presets.uniform) server = std::move(server).with_crash_uniform(*presets.uniform);
    if (presets.deck) server = std::move(server).with_blackjack_deck(*presets.deck);

    core::CurrentUser user = std::string(player);
    std::string session;
    for (const auto& raw : lines) {
        const std::string_view line = quorsa::protocol::trim(raw);
        if (trace && line.starts_with("~")) std::fprintf(stderr, "%s\n", std::string(line).c_str());
        if (line.starts_with("~t")) {
            if (auto step = seconds_of(line.substr(2))) clock->advance(*step);
        } else if (line == "~d") {
            server.disconnect(user);
        } else if (!line.empty() && !line.starts_with("~")) {
            const std::string command = with_session(line, session);
            const std::string reply = server.handle_message(user, command);
            if (trace) std::fprintf(stderr, "> %s\n< %s\n", command.c_str(), reply.c_str());
            check_reply(command, reply);
            if (reply != command) check_balance(server, user, reply);
            if (auto named = session_of(reply)) session = std::move(*named);
        }
        for (const auto& pushed : server.poll(user)) {
            if (trace) std::fprintf(stderr, "<< %s\n", pushed.c_str());
            if (!pushed.starts_with("CRASH_BUSTED {")) fail("pushed \"" + pushed + "\"");
            check_balance(server, user, pushed);
        }
    }

    server.disconnect(user);
    if (user && !server.sessions().get_user_sessions(*user).empty()) fail("sessions stay open after the disconnect");
    check_books(*connection, user);
    return 0;
}
