/*
 * Turns client requests into protocol lines and reads such lines back into requests. Each write
 * overload puts out the command word with its arguments after single spaces, and the overload for
 * Request forwards to the one for the alternative it holds. parse goes the other way: split_parts
 * cuts the line, command_of maps the first part to a Command, and a switch checks the number of
 * parts before any argument is read. No state is kept between calls, and a failed read comes back
 * as a message inside std::expected.
 */
#include "requests.hpp"

#include <charconv>

namespace quorsa::requests {

namespace {

// A value read from part of a line, or the message that parse hands on as its own error.
template <class T>
using Read = std::expected<T, std::string>;

// A line of the command word and the given parts, joined by single spaces.
std::string line_of(std::string_view word, std::initializer_list<std::string_view> parts) {
    // Parts are copied as they stand, without quoting. A password "x y" gives "AUTH ann x y",
    // which parse counts as four parts and refuses.
    std::string line(word);
    for (const auto part : parts) {
        line += ' ';
        line += part;
    }
    return line;
}

// Plain decimal digits within 64 bits.
Read<std::uint64_t> number(std::string_view text, std::string_view what) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" stops at the x, "-5" and "+5" do not start with a
    // digit, and 18446744073709551616 is one past the largest value and sets ec. Leading zeros
    // pass, so "007" reads as 7.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected("invalid " + std::string(what) + ": " + std::string(text));
    }
    return value;
}

// The number in parts[at], absent when the line has no such part.
Read<std::optional<std::uint64_t>> optional_number(const std::vector<std::string>& parts, std::size_t at,
                                                    std::string_view what) {
    // A missing part is a success without a value. A part that is present but empty, as after the
    // trailing space of "HISTORY ", goes on to number and is an error.
    if (parts.size() <= at) return std::optional<std::uint64_t>{};
    auto value = number(parts[at], what);
    if (!value) return std::unexpected(value.error());
    return std::optional(*value);
}

std::string wrong_parts(std::string_view word) { return "wrong number of parts for " + std::string(word); }

}  // namespace

std::string write(const Ping&) { return "PING"; }
std::string write(const Auth& request) { return line_of("AUTH", {request.user, request.password}); }
std::string write(const Register& request) { return line_of("REGISTER", {request.user, request.password}); }
std::string write(const Info&) { return "INFO"; }
std::string write(const GameList&) { return "GAME_LIST"; }
std::string write(const GameInfo& request) { return line_of("GAME_INFO", {request.game_type}); }

std::string write(const PlayStart& request) {
    // The text from std::to_string is a temporary that line_of sees through a string_view. It
    // lives until the end of this statement, by which time line_of has copied it, so the call must
    // stay inside the list.
    std::string line = line_of("PLAY_START", {request.game_type, std::to_string(request.bet)});
    if (request.payload) line += ' ' + *request.payload;
    return line;
}

std::string write(const CrashCashout& request) { return line_of("CRASH_CASHOUT", {request.session_id}); }
std::string write(const CrashForfeit& request) { return line_of("CRASH_FORFEIT", {request.session_id}); }

std::string write(const BlackjackAction& request) {
    return line_of("BLACKJACK_ACTION", {request.session_id, request.action});
}

std::string write(const History& request) {
    std::string line = "HISTORY";
    // An offset without a count is dropped because the reader knows the two by position only: an
    // offset of 40 written alone would read back as a count of 40.
    if (!request.count) return line;
    line += ' ' + std::to_string(*request.count);
    if (request.offset) line += ' ' + std::to_string(*request.offset);
    return line;
}

std::string write(const Fairness&) { return "FAIRNESS"; }
std::string write(const FairnessSeed& request) { return line_of("FAIRNESS_SEED", {request.client_seed}); }

std::string write(const FairnessSeeds& request) {
    return request.count ? line_of("FAIRNESS_SEEDS", {std::to_string(*request.count)}) : "FAIRNESS_SEEDS";
}

std::string write(const Verify& request) { return line_of("VERIFY", {request.session_id}); }

std::string write(const Request& request) {
    // Overload resolution prefers the writer for the exact type. An alternative without its own
    // writer would still compile, by converting back to Request, and then call this function
    // without end.
    return std::visit([](const auto& alternative) { return write(alternative); }, request);
}

std::expected<Request, std::string> parse(std::string_view line) {
    const auto parts = split_parts(line);
    const auto arity = parts.size();
    // split_parts returns at least one part even for an empty line, so parts[0] exists; the empty
    // word then ends up as an unknown command.
    const std::string& word = parts[0];
    switch (command_of(word)) {
        case Command::Unknown:
            return std::unexpected("unknown command: " + word);
        case Command::Ping:
            return Ping{};
        case Command::Info:
            return Info{};
        case Command::GameList:
            return GameList{};
        case Command::Fairness:
            return Fairness{};
        case Command::Auth:
            if (arity != 3) return std::unexpected(wrong_parts(word));
            return Auth{parts[1], parts[2]};
        case Command::Register:
            if (arity != 3) return std::unexpected(wrong_parts(word));
            return Register{parts[1], parts[2]};
        case Command::GameInfo:
            if (arity != 2) return std::unexpected(wrong_parts(word));
            return GameInfo{parts[1]};
        case Command::PlayStart: {
            // The bounds check for parts[2] and parts[3] below. With four parts the last one is
            // kept as plain text; whether it is a usable payload is not looked at here.
            if (arity != 3 && arity != 4) return std::unexpected(wrong_parts(word));
            auto bet = number(parts[2], "bet");
            if (!bet) return std::unexpected(bet.error());
            return PlayStart{parts[1], *bet, arity == 4 ? std::optional(parts[3]) : std::nullopt};
        }
        case Command::CrashCashout:
            if (arity != 2) return std::unexpected(wrong_parts(word));
            return CrashCashout{parts[1]};
        case Command::CrashForfeit:
            if (arity != 2) return std::unexpected(wrong_parts(word));
            return CrashForfeit{parts[1]};
        case Command::BlackjackAction:
            if (arity != 3) return std::unexpected(wrong_parts(word));
            return BlackjackAction{parts[1], parts[2]};
        case Command::History: {
            // "HISTORY 20 40" gives count 20 and offset 40, and "HISTORY 20" leaves the offset
            // absent. The count is read first, so when both are bad the message names the count.
            if (arity > 3) return std::unexpected(wrong_parts(word));
            auto count = optional_number(parts, 1, "count");
            if (!count) return std::unexpected(count.error());
            auto offset = optional_number(parts, 2, "offset");
            if (!offset) return std::unexpected(offset.error());
            return History{*count, *offset};
        }
        case Command::FairnessSeed:
            if (arity != 2) return std::unexpected(wrong_parts(word));
            return FairnessSeed{parts[1]};
        case Command::FairnessSeeds: {
            if (arity > 2) return std::unexpected(wrong_parts(word));
            auto count = optional_number(parts, 1, "count");
            if (!count) return std::unexpected(count.error());
            return FairnessSeeds{*count};
        }
        case Command::Verify:
            if (arity != 2) return std::unexpected(wrong_parts(word));
            return Verify{parts[1]};
    }
    // Every enumerator returns inside the switch. This line keeps the function from running off
    // its end for a Command that has no case.
    return std::unexpected("unknown command: " + word);
}

// Command words are matched on their length first, then on their bytes.
Command command_of(std::string_view word) {
    // A new command word has to go under the case for its own length; under another one it can
    // never match and reads as Unknown.
    switch (word.size()) {
        case 4:
            if (word == "PING") return Command::Ping;
            if (word == "AUTH") return Command::Auth;
            if (word == "INFO") return Command::Info;
            break;
        case 6:
            if (word == "VERIFY") return Command::Verify;
            break;
        case 7:
            if (word == "HISTORY") return Command::History;
            break;
        case 8:
            if (word == "REGISTER") return Command::Register;
            if (word == "FAIRNESS") return Command::Fairness;
            break;
        case 9:
            if (word == "GAME_LIST") return Command::GameList;
            if (word == "GAME_INFO") return Command::GameInfo;
            break;
        case 10:
            if (word == "PLAY_START") return Command::PlayStart;
            break;
        case 13:
            if (word == "CRASH_CASHOUT") return Command::CrashCashout;
            if (word == "CRASH_FORFEIT") return Command::CrashForfeit;
            if (word == "FAIRNESS_SEED") return Command::FairnessSeed;
            break;
        case 14:
            if (word == "FAIRNESS_SEEDS") return Command::FairnessSeeds;
            break;
        case 16:
            if (word == "BLACKJACK_ACTION") return Command::BlackjackAction;
            break;
        default:
            break;
    }
    return Command::Unknown;
}

std::vector<std::string> split_parts(std::string_view line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Stopping at four cuts leaves room for a fifth part. No command takes more than four parts,
    // so a line with too many still shows a count that parse refuses.
    while (parts.size() < 4) {
        auto pos = line.find(' ', start);
        if (pos == std::string_view::npos) break;
        parts.emplace_back(line.substr(start, pos - start));
        start = pos + 1;
    }
    // Runs for every line, which is why the result is never empty. A line ending in a space gets
    // an empty last part here.
    parts.emplace_back(line.substr(start));
    return parts;
}

}  // namespace quorsa::requests
