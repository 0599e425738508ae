#pragma once
// Typed readings of the lines the server sends: one parse for every reply
// and pushed line. A line that does not read as its tag promises is an error
// value naming the problem; nothing here throws. Clients use it; the server
// never does.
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
