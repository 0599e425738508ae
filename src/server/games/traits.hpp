#pragma once
// The uniform face every game shows to the server core, and the plain records
// that pass through it.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorsa::server::games::traits {

enum class GamePhase : std::uint8_t { Ready = 0, InProgress = 1, Finished = 2 };

using GameData = std::map<std::string, std::string>;

struct GameState {
    std::string session_id;
    std::string game_type;
    GameData data;
    std::uint64_t bet = 0;
    GamePhase phase = GamePhase::Ready;

    bool operator==(const GameState&) const = default;
};

struct GameResult {
    std::string session_id;
    std::string game_type;
    GameData data;
    std::uint64_t bet = 0;
    std::uint64_t payout = 0;

    bool operator==(const GameResult&) const = default;
};

struct GameError {
    enum class Kind : std::uint8_t {
        InvalidAction = 0,  // carries a message
        InsufficientBalance = 1,
        InvalidBet = 2,
        GameOver = 3,
        SessionNotFound = 4,
        InvalidState = 5,  // carries a message
    };
    Kind kind;
    std::string message;  // empty for the kinds that carry none

    static GameError invalid_action(std::string m) { return {Kind::InvalidAction, std::move(m)}; }
    static GameError invalid_state(std::string m) { return {Kind::InvalidState, std::move(m)}; }
    static GameError of(Kind k) { return {k, {}}; }

    bool operator==(const GameError&) const = default;
};

template <typename T>
using GameOutcome = std::expected<T, GameError>;

// A source of the random words an outcome is drawn from (a
// random::WordSource): the secure generator (SecureDraws), or a play's
// provably fair stream, which the server core supplies.
class Draws {
public:
    virtual ~Draws() = default;
    virtual std::uint32_t next_u32() = 0;
    virtual std::uint64_t next_u64() = 0;
};

// The thread's secure generator as Draws.
class SecureDraws final : public Draws {
public:
    std::uint32_t next_u32() override;
    std::uint64_t next_u64() override;
};

// Every operation of this interface is const: through it a game changes
// nothing, so the registry shares its games between threads as
// std::shared_ptr<const Game>. (The crash and blackjack games also hold test
// presets, private and set only through their own calls before any use, and
// never on the registry's shared instances.)
class Game {
public:
    virtual ~Game() = default;

    virtual std::string_view game_type() const = 0;
    virtual std::string_view get_name() const = 0;
    virtual std::string_view get_description() const = 0;

    // One shared rule for every game: a bet of 0 is invalid, a bet above the
    // balance is refused, a bet equal to the balance is accepted.
    GameOutcome<void> validate_bet(std::uint64_t bet, std::uint64_t balance) const {
        if (bet == 0) return std::unexpected(GameError::of(GameError::Kind::InvalidBet));
        if (balance < bet) return std::unexpected(GameError::of(GameError::Kind::InsufficientBalance));
        return {};
    }

    virtual GameState prepare_state(std::string_view username, std::uint64_t bet) const = 0;
    virtual GameOutcome<GameState> process_action(const GameState& state, std::string_view action,
                                                  const std::vector<std::string>& args) const = 0;
    // As process_action, with whatever the action draws at random taken from
    // `draws` (a test preset of the game still takes precedence). A game that
    // draws nothing in its actions keeps this default: process_action.
    virtual GameOutcome<GameState> process_action_drawn(const GameState& state, std::string_view action,
                                                        const std::vector<std::string>& args, Draws& draws) const;
    virtual GameOutcome<GameResult> calculate_result(const GameState& state) const = 0;
};

// The state every game prepares: empty session id, the game's type, the bet,
// phase Ready and "status" "ready"; the one-shot games also record "username".
GameState prepared_state(std::string_view game_type, std::string_view username, std::uint64_t bet,
                         bool record_username);

}  // namespace quorsa::server::games::traits
