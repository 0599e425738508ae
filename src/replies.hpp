#pragma once
// The lines the server sends, each reply's writer beside its reader: the
// server writes every line that answers with data through a writer here, and
// clients read every reply and pushed line with one parse. A line that does
// not read as its tag promises is an error value naming the problem; nothing
// here throws.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blackjack.hpp"
#include "crash.hpp"
#include "json_record.hpp"
#include "roulette.hpp"
#include "slots.hpp"

namespace quorsa::replies {

// "PONG"
struct Pong {
    bool operator==(const Pong&) const = default;
};

// "REGISTERED <user>"
struct Registered {
    std::string user;
    bool operator==(const Registered&) const = default;
};

// "OK <user>": the connection is now logged in as user.
struct LoggedIn {
    std::string user;
    bool operator==(const LoggedIn&) const = default;
};

// "INFO <user> <account_id> <balance>"
struct Info {
    std::string user;
    std::int64_t account_id = 0;
    std::int64_t balance = 0;
    bool operator==(const Info&) const = default;
};

struct GameEntry {
    std::string game_type;
    std::string name;
    bool operator==(const GameEntry&) const = default;
};

// "GAME_LIST <type>:<name>,<type>:<name>,..."
struct GameList {
    std::vector<GameEntry> games;
    bool operator==(const GameList&) const = default;
};

// "GAME_INFO <type> <name> <description to the end of the line>"
struct GameInfo {
    std::string game_type;
    std::string name;
    std::string description;
    bool operator==(const GameInfo&) const = default;
};

// "GAME_RESULT <session> <winnings> <bet> <balance> <reels> <win_type>
// <win_lines> <win_cells>"; "-" for no lines or cells reads as an empty list.
struct GameResult {
    std::string session_id;
    std::uint64_t winnings = 0;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    std::string reels;
    std::string win_type;
    std::vector<unsigned> win_lines;
    std::vector<unsigned> win_cells;
    bool operator==(const GameResult&) const = default;
};

// "ROULETTE_RESULT <session> <winnings> <bet> <balance> <number> <color> <bets>"
struct RouletteResult {
    std::string session_id;
    std::uint64_t winnings = 0;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    std::uint8_t number = 0;
    std::string color;
    roulette::Bets bets;
    bool operator==(const RouletteResult&) const = default;
};

// "CRASH_START {...}", "CRASH_STATE {...}" and the pushed "CRASH_BUSTED {...}".
struct CrashUpdate {
    enum class Kind { Start, State, Busted };
    Kind kind = Kind::Start;
    crash::CrashState state;
    bool operator==(const CrashUpdate&) const = default;
};

// "BLACKJACK_STATE {...}"
struct BlackjackUpdate {
    blackjack::BlackjackState state;
    bool operator==(const BlackjackUpdate&) const = default;
};

// One recorded play of the player, as HISTORY lists it.
struct PlayRecord {
    std::string session_id;
    std::string game_type;
    std::int64_t bet_amount = 0;
    std::int64_t winnings = 0;
    std::int64_t balance_after = 0;
    json_record::Json details;  // always an object
    std::string created_at;     // "YYYY-MM-DD HH:MM:SS", UTC
    // The play's fairness inputs: absent for a play without them (null) and
    // from a server that does not list them.
    std::optional<std::uint64_t> nonce;
    std::optional<std::string> server_seed_hash;
    bool operator==(const PlayRecord&) const = default;
};

// "HISTORY [...]": the most recent plays, newest first.
struct History {
    std::vector<PlayRecord> plays;
    bool operator==(const History&) const = default;
};

// "FAIRNESS {...}": the commitment to the current server seed, and to the
// one the next reveal starts (absent from an older server, which does not
// send it).
struct Fairness {
    std::string server_seed_hash;
    std::string client_seed;
    std::uint64_t nonce = 0;  // the next play's
    std::uint64_t version = 0;
    std::optional<std::string> next_server_seed_hash;

    bool operator==(const Fairness&) const = default;
};

// "FAIRNESS_REVEAL {...}": the seed revealed (nonce: the plays made with it)
// and the next one's commitment.
struct FairnessReveal {
    std::string server_seed;
    std::string server_seed_hash;
    std::string client_seed;
    std::uint64_t nonce = 0;
    std::string next_server_seed_hash;
    std::string next_client_seed;

    bool operator==(const FairnessReveal&) const = default;
};

// "VERIFY {...}": one play's fairness inputs; server_seed absent until revealed.
struct Verify {
    std::string session_id;
    std::string game_type;
    std::string server_seed_hash;
    std::string client_seed;
    std::uint64_t nonce = 0;
    std::uint64_t version = 0;
    std::optional<std::string> server_seed;

    bool operator==(const Verify&) const = default;
};

// "ERROR <message>"
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// A line whose first word is no reply tag: the server gives back a line whose
// first word is no command unchanged.
struct Echo {
    std::string line;
    bool operator==(const Echo&) const = default;
};

using Reply = std::variant<Pong, Registered, LoggedIn, Info, GameList, GameInfo, GameResult, RouletteResult,
                           CrashUpdate, BlackjackUpdate, History, Fairness, FairnessReveal, Verify, Error, Echo>;

// Reads one line (without its line ending). The first word picks the reply;
// a line with a reply tag that does not read as that reply is an error that
// starts with the tag. A line whose first word is no tag is an Echo. Never
// throws.
std::expected<Reply, std::string> parse_reply(std::string_view line);

// True for the lines the server sends without being asked (CRASH_BUSTED):
// they answer no request.
bool is_push(const Reply& reply);
// The same for a raw line: its first word is the tag of a pushed line.
bool is_push_line(std::string_view line);

// ---- Writers ----
// Each returns the whole line, without its line ending, which parse_reply
// reads back as the value written, provided the value fits the line: the
// words between spaces (a user, a game's type and name, a session id, the
// reels) hold no space, and a user no control character. The user names of
// REGISTERED, OK and INFO have their control characters escaped
// (json_record::append_escaped), so that the line stays one line.
std::string write(const Pong&);
std::string write(const Registered&);
std::string write(const LoggedIn&);
std::string write(const Info&);
// Entries in the order given; an empty list does not read back (the server
// answers an error instead).
std::string write(const GameList&);
std::string write(const GameInfo&);
std::string write(const GameResult&);
std::string write(const RouletteResult&);
std::string write(const CrashUpdate&);
std::string write(const BlackjackUpdate&);
std::string write(const History&);
// next_server_seed_hash is left out when absent.
std::string write(const Fairness&);
std::string write(const FairnessReveal&);
std::string write(const Verify&);

// The writers of the lines whose fields the server holds as text already in
// the wire's form. The views point into the caller's strings.
//
// The fields both one-shot results begin with.
struct ResultHead {
    std::string_view session_id;
    std::uint64_t winnings = 0;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
};
// "GAME_RESULT ...": win_lines and win_cells are numbers joined with ",", or
// "-" for none.
std::string write_game_result(const ResultHead& head, std::string_view reels, std::string_view win_type,
                              std::string_view win_lines, std::string_view win_cells);
// "ROULETTE_RESULT ...": bets is the bets' JSON (roulette::Bets::to_json).
std::string write_roulette_result(const ResultHead& head, std::string_view number, std::string_view color,
                                  std::string_view bets);

// One play as HISTORY lists it, its details already written as one JSON
// object on one line.
struct PlayEntry {
    std::string_view session_id;
    std::string_view game_type;
    std::int64_t bet_amount = 0;
    std::int64_t winnings = 0;
    std::int64_t balance_after = 0;
    std::string_view details;
    std::string_view created_at;
    std::optional<std::uint64_t> nonce;               // null when absent
    std::optional<std::string_view> server_seed_hash;  // null when absent
};
// The play's JSON object, as one item of HISTORY's list.
std::string write_play(const PlayEntry& play);

// "HISTORY [...]" written one play at a time, for a line that must stay
// within a size: size() is the line so far, without its closing bracket.
class HistoryLine {
public:
    std::size_t size() const { return line_.size(); }
    // Appends a play's JSON (write_play), after a "," unless it is the first.
    void add(std::string_view play);
    // The line, closed.
    std::string close() &&;

private:
    std::string line_ = "HISTORY [";
    bool empty_ = true;
};

// The balance a reply reports, when it carries one.
std::optional<std::int64_t> balance_of(const Reply& reply);

// The grid of a slots result, when reels holds exactly 15 known symbols.
std::optional<std::array<slots::SymbolValue, slots::GRID_CELLS>> slots_grid(std::string_view reels);

// A payline the server reported as winning, read off the grid by the game's
// own rule (slots::line_win): the symbol its run is made of, the run's length
// from the leftmost reel (at least 3) and what it paid for `bet` (saturating). Absent for a line number that is
// not a payline or a line whose run is shorter than three.
struct LineWin {
    const slots::Payline* line = nullptr;
    slots::SymbolValue symbol{};
    std::size_t run = 0;
    std::uint64_t paid = 0;
};
std::optional<LineWin> line_win(const std::array<slots::SymbolValue, slots::GRID_CELLS>& grid, unsigned line_number,
                                std::uint64_t bet);

}  // namespace quorsa::replies
