#pragma once
// The lines a client sends, each request's writer beside its reader: the
// client writes every request through a writer here, and parse reads a line
// back to the request it asks for, with the server's own reading of its
// shape (the command word and the single spaces between the parts,
// split_parts and command_of, which the server's dispatcher uses too). A
// line that is no well-formed request is an error value naming the problem;
// nothing here throws.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorsa::requests {

// "PING"
struct Ping {
    bool operator==(const Ping&) const = default;
};

// "AUTH <user> <password>"
struct Auth {
    std::string user;
    std::string password;
    bool operator==(const Auth&) const = default;
};

// "REGISTER <user> <password>"
struct Register {
    std::string user;
    std::string password;
    bool operator==(const Register&) const = default;
};

// "INFO"
struct Info {
    bool operator==(const Info&) const = default;
};

// "GAME_LIST"
struct GameList {
    bool operator==(const GameList&) const = default;
};

// "GAME_INFO <game_type>"
struct GameInfo {
    std::string game_type;
    bool operator==(const GameInfo&) const = default;
};

// "PLAY_START <game_type> <bet> [payload]"; the payload is roulette's chips
// as JSON, one word like the others.
struct PlayStart {
    std::string game_type;
    std::uint64_t bet = 0;
    std::optional<std::string> payload;
    bool operator==(const PlayStart&) const = default;
};

// "CRASH_CASHOUT <session>"
struct CrashCashout {
    std::string session_id;
    bool operator==(const CrashCashout&) const = default;
};

// "CRASH_FORFEIT <session>"
struct CrashForfeit {
    std::string session_id;
    bool operator==(const CrashForfeit&) const = default;
};

// "BLACKJACK_ACTION <session> <action>"
struct BlackjackAction {
    std::string session_id;
    std::string action;
    bool operator==(const BlackjackAction&) const = default;
};

// "HISTORY [count] [offset]": an offset is written only after a count.
struct History {
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> offset;
    bool operator==(const History&) const = default;
};

// "FAIRNESS"
struct Fairness {
    bool operator==(const Fairness&) const = default;
};

// "FAIRNESS_SEED <client_seed>"
struct FairnessSeed {
    std::string client_seed;
    bool operator==(const FairnessSeed&) const = default;
};

// "FAIRNESS_SEEDS [count]"
struct FairnessSeeds {
    std::optional<std::uint64_t> count;
    bool operator==(const FairnessSeeds&) const = default;
};

// "VERIFY <session>"
struct Verify {
    std::string session_id;
    bool operator==(const Verify&) const = default;
};

using Request = std::variant<Ping, Auth, Register, Info, GameList, GameInfo, PlayStart, CrashCashout, CrashForfeit,
                             BlackjackAction, History, Fairness, FairnessSeed, FairnessSeeds, Verify>;

// Each returns the whole line, without its line ending, which parse reads
// back to the same value when every word in it (user, password, game type,
// payload, session, action, seed) is one part: not empty, without a space.
std::string write(const Ping&);
std::string write(const Auth&);
std::string write(const Register&);
std::string write(const Info&);
std::string write(const GameList&);
std::string write(const GameInfo&);
std::string write(const PlayStart&);
std::string write(const CrashCashout&);
std::string write(const CrashForfeit&);
std::string write(const BlackjackAction&);
std::string write(const History&);
std::string write(const Fairness&);
std::string write(const FairnessSeed&);
std::string write(const FairnessSeeds&);
std::string write(const Verify&);
std::string write(const Request&);

// The request a line (without its line ending, trimmed) asks for, or what
// keeps it from being one: an unknown command word, a count of parts the
// command does not take, or a number (bet, count, offset) that is not plain
// decimal digits within 64 bits. The parts are read as the server reads
// them: PING, INFO, GAME_LIST and FAIRNESS take any parts after the word
// and ignore them. The server answers each of the errors with its own reply.
std::expected<Request, std::string> parse(std::string_view line);

// The command words, as the line's first part names them.
enum class Command {
    Unknown,
    Ping,
    Auth,
    Register,
    Info,
    GameList,
    GameInfo,
    PlayStart,
    CrashCashout,
    CrashForfeit,
    BlackjackAction,
    History,
    Fairness,
    FairnessSeed,
    FairnessSeeds,
    Verify,
};

// The command a word names; Unknown for any other word (the match is exact,
// case included).
Command command_of(std::string_view word);

// The parts of a line split at single spaces, at most five; the fifth keeps
// the rest of the line, spaces included. Two spaces in a row make an empty
// part; an empty line is one empty part.
std::vector<std::string> split_parts(std::string_view line);

}  // namespace quorsa::requests
