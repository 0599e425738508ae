// The request writers and their reader: every request written reads back to
// the values that were written, each command's line has its exact bytes, a
// line of the wrong shape reads as an error, and the server's dispatcher
// takes every line the writers write.
#include "requests.hpp"

#include <limits>

#include "core/fixture.hpp"
#include "replies.hpp"

using namespace quorsa::testing;
namespace requests = quorsa::requests;
namespace replies = quorsa::replies;

namespace {

// The largest bet a line can carry, 18446744073709551615. The table below writes and reads it
// back, while the error table holds the number one above it, which must be refused rather than
// wrap round to 0.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The first word of a line.
std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace

TEST(Requests, EveryRequestHasItsLineAndReadsBack) {
    struct Case {
        requests::Request request;
        const char* line;
    };
    // Optional fields are written by presence, not by value: History{50, 0} keeps its offset and
    // gives "HISTORY 50 0", while History{10, std::nullopt} stops after the count. The chips
    // travel as one part, so their JSON has no spaces in it; a space would split them and make the
    // number of parts wrong.
    const Case cases[] = {
        {requests::Ping{}, "PING"},
        {requests::Auth{"alice", "pw-alice"}, "AUTH alice pw-alice"},
        {requests::Register{"bob", "s3cr\xc3\xa9t"}, "REGISTER bob s3cr\xc3\xa9t"},
        {requests::Info{}, "INFO"},
        {requests::GameList{}, "GAME_LIST"},
        {requests::GameInfo{"slots"}, "GAME_INFO slots"},
        {requests::PlayStart{"slots", 10, std::nullopt}, "PLAY_START slots 10"},
        {requests::PlayStart{"crash", u64_max, std::nullopt}, "PLAY_START crash 18446744073709551615"},
        {requests::PlayStart{"roulette", 9, R"({"chips":[{"target":{"bet":"straight","number":1},"amount":9}]})"},
         R"(PLAY_START roulette 9 {"chips":[{"target":{"bet":"straight","number":1},"amount":9}]})"},
        {requests::CrashCashout{"c-1"}, "CRASH_CASHOUT c-1"},
        {requests::CrashForfeit{"c-2"}, "CRASH_FORFEIT c-2"},
        {requests::BlackjackAction{"b-1", "double"}, "BLACKJACK_ACTION b-1 double"},
        {requests::History{}, "HISTORY"},
        {requests::History{10, std::nullopt}, "HISTORY 10"},
        {requests::History{50, 0}, "HISTORY 50 0"},
        {requests::History{50, 150}, "HISTORY 50 150"},
        {requests::Fairness{}, "FAIRNESS"},
        {requests::FairnessSeed{"my-seed_1.x"}, "FAIRNESS_SEED my-seed_1.x"},
        {requests::FairnessSeeds{}, "FAIRNESS_SEEDS"},
        {requests::FairnessSeeds{5}, "FAIRNESS_SEEDS 5"},
        {requests::Verify{"s-9"}, "VERIFY s-9"},
    };
    // Every command is in the table.
    std::vector<bool> seen(std::variant_size_v<requests::Request>, false);
    // Each row is checked in both directions against the same literal, so a mistake shared by
    // writer and reader cannot cancel itself out as it could in a bare round trip.
    for (const auto& test : cases) {
        // index() is the position of the held alternative in the variant, which is also its slot
        // in `seen`.
        seen[test.request.index()] = true;
        EXPECT_EQ(requests::write(test.request), test.line);
        const auto read = requests::parse(test.line);
        // An ASSERT, since the next line dereferences the result and needs a parsed value there.
        ASSERT_TRUE(read) << test.line << ": " << read.error();
        EXPECT_EQ(*read, test.request) << test.line;
    }
    // `seen` takes its size from the variant, so an alternative added to Request without a row in
    // the table fails here by its index.
    for (std::size_t index = 0; index < seen.size(); ++index) EXPECT_TRUE(seen[index]) << "alternative " << index;
}

TEST(Requests, ALineOfTheWrongShapeIsAnError) {
    struct Case {
        const char* line;
        const char* error;
    };
    // The number of parts is judged before their content. Two spaces in a row enclose an empty
    // part, so "AUTH  alice pw" has four parts and fails on the count; "PLAY_START slots " has the
    // right three, the last one empty, and fails on the bet instead. Numbers are plain digits: a
    // sign, a fraction or a value past 64 bits is refused, and the error repeats the text as it
    // came.
    const Case cases[] = {
        {"", "unknown command: "},
        {"ping", "unknown command: ping"},
        {"PINGS", "unknown command: PINGS"},
        {"AUTH alice", "wrong number of parts for AUTH"},
        {"AUTH  alice pw", "wrong number of parts for AUTH"},
        {"REGISTER bob pw extra", "wrong number of parts for REGISTER"},
        {"GAME_INFO", "wrong number of parts for GAME_INFO"},
        {"PLAY_START slots", "wrong number of parts for PLAY_START"},
        {"PLAY_START roulette 10 a b", "wrong number of parts for PLAY_START"},
        {"PLAY_START slots +10", "invalid bet: +10"},
        {"PLAY_START slots -1", "invalid bet: -1"},
        {"PLAY_START slots 1.5", "invalid bet: 1.5"},
        {"PLAY_START slots ", "invalid bet: "},
        {"PLAY_START slots 18446744073709551616", "invalid bet: 18446744073709551616"},
        {"CRASH_CASHOUT", "wrong number of parts for CRASH_CASHOUT"},
        {"CRASH_FORFEIT a b", "wrong number of parts for CRASH_FORFEIT"},
        {"BLACKJACK_ACTION b-1", "wrong number of parts for BLACKJACK_ACTION"},
        {"HISTORY 1 2 3", "wrong number of parts for HISTORY"},
        {"HISTORY ten", "invalid count: ten"},
        {"HISTORY 10 x", "invalid offset: x"},
        {"FAIRNESS_SEED", "wrong number of parts for FAIRNESS_SEED"},
        {"FAIRNESS_SEEDS 1 2", "wrong number of parts for FAIRNESS_SEEDS"},
        {"FAIRNESS_SEEDS all", "invalid count: all"},
        {"VERIFY", "wrong number of parts for VERIFY"},
    };
    for (const auto& test : cases) {
        const auto read = requests::parse(test.line);
        // Stops the test when a line is accepted, because error() may be read only from a failed
        // parse.
        ASSERT_FALSE(read) << test.line;
        EXPECT_EQ(read.error(), test.error) << test.line;
    }
}

// The server answers these words whatever follows them; so does the reader.
TEST(Requests, WordsWithoutArgumentsIgnoreWhatFollows) {
    // The PING row has six words, more than split_parts separates, so it also covers a line whose
    // last part still contains a space.
    const std::pair<const char*, requests::Request> cases[] = {
        {"PING a b c d e", requests::Ping{}},
        {"INFO extra words", requests::Info{}},
        {"GAME_LIST more", requests::GameList{}},
        {"FAIRNESS now", requests::Fairness{}},
    };
    for (const auto& [line, request] : cases) {
        const auto read = requests::parse(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(*read, request) << line;
    }
}

// At most five parts come out: in the last case four spaces split the line and the later ones stay
// inside "e f g". Empty parts are kept, not skipped, which is what lets the reader notice a
// doubled space.
TEST(Requests, SplitKeepsTheRestInTheFifthPart) {
    EXPECT_EQ(requests::split_parts(""), std::vector<std::string>{""});
    EXPECT_EQ(requests::split_parts("A  b"), (std::vector<std::string>{"A", "", "b"}));
    EXPECT_EQ(requests::split_parts("A b c d e f g"), (std::vector<std::string>{"A", "b", "c", "d", "e f g"}));
}

// Adds nothing to CoreTest; it gives these tests a suite name of their own.
class RequestsDispatcherTest : public CoreTest {};

// A session of the written requests, each answered by the reply it asks for
// (never a shape error, never the echo of an unknown word).
TEST_F(RequestsDispatcherTest, TakesEveryWrittenRequest) {
    // The crash draw and the cards are fixed so that the replies do not vary between runs. None of
    // the five cards is an ace, so no two of them make 21 and the hand is still open for the
    // "stand" below.
    auto c = make_core().with_crash_uniform(0.5).with_blackjack_deck({"9H", "KS", "7C", "5D", "2C"});
    core::CurrentUser user;
    // Sends one request as its written line, compares only the first word of the answer, and
    // returns the whole reply so that a session id can be taken from it. EXPECT is needed here: a
    // gtest ASSERT returns without a value, which does not compile in a lambda that returns a
    // string.
    const auto ask = [&](const requests::Request& request, const char* tag) {
        const std::string line = requests::write(request);
        const std::string reply = c.handle_message(user, line);
        EXPECT_EQ(tag_of(reply), tag) << line << " -> " << reply;
        return reply;
    };
    // Crash and blackjack replies hold the id inside their state, a game result holds it directly.
    // A reply that does not parse, or is of another kind, takes a fallback return and is never
    // dereferenced.
    const auto session_of = [](const std::string& reply) -> std::string {
        const auto read = replies::parse_reply(reply);
        if (!read) return "";
        if (const auto* crash = std::get_if<replies::CrashUpdate>(&*read)) return crash->state.session_id;
        if (const auto* hand = std::get_if<replies::BlackjackUpdate>(&*read)) return hand->state.session_id;
        if (const auto* result = std::get_if<replies::GameResult>(&*read)) return result->session_id;
        return "";
    };

    ask(requests::Ping{}, "PONG");
    // The account has to exist before AUTH can name it, and the login comes before the requests
    // that play.
    ask(requests::Register{"alice", "pw-alice"}, "REGISTERED");
    ask(requests::Auth{"alice", "pw-alice"}, "OK");
    ask(requests::Info{}, "INFO");
    ask(requests::GameList{}, "GAME_LIST");
    ask(requests::GameInfo{"roulette"}, "GAME_INFO");
    // The id is kept for the VERIFY further down.
    const auto spin = session_of(ask(requests::PlayStart{"slots", 10, std::nullopt}, "GAME_RESULT"));
    ask(requests::PlayStart{"roulette", 9, R"({"chips":[{"target":{"bet":"straight","number":1},"amount":9}]})"},
        "ROULETTE_RESULT");
    const auto cashed = session_of(ask(requests::PlayStart{"crash", 10, std::nullopt}, "CRASH_START"));
    ask(requests::CrashCashout{cashed}, "CRASH_STATE");
    // The first round was ended by its cashout, so the forfeit needs a round of its own.
    const auto forfeited = session_of(ask(requests::PlayStart{"crash", 10, std::nullopt}, "CRASH_START"));
    ask(requests::CrashForfeit{forfeited}, "CRASH_STATE");
    const auto hand = session_of(ask(requests::PlayStart{"blackjack", 20, std::nullopt}, "BLACKJACK_STATE"));
    ask(requests::BlackjackAction{hand, "stand"}, "BLACKJACK_STATE");
    ask(requests::History{}, "HISTORY");
    // Five games have been started by now, so an offset of 2 stays below their number.
    ask(requests::History{50, 2}, "HISTORY");
    ask(requests::Verify{spin}, "VERIFY");
    ask(requests::Fairness{}, "FAIRNESS");
    // The one request in this session about fairness whose answer has a tag unlike its command: a
    // new client seed is answered by a reveal.
    ask(requests::FairnessSeed{"next-seed"}, "FAIRNESS_REVEAL");
    ask(requests::FairnessSeeds{}, "FAIRNESS_SEEDS");
    ask(requests::FairnessSeeds{5}, "FAIRNESS_SEEDS");
}
