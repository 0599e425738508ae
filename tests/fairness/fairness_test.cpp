// The provably fair derivation against an independent one: the HMAC-SHA256
// blocks and the commitment come from the openssl command-line tool, and the
// draws over them are recomputed here from the rules a verifier follows (4 or
// 8 bytes big-endian, rejection at the limit, the backward Fisher-Yates). Also
// the rejection step on words chosen to hit the limit, the seeds, and the
// distributions of the four outcomes.
#include "fairness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <blackjack.hpp>
#include <crash.hpp>
#include <roulette.hpp>
#include <slots.hpp>

#include "kit/chi_square.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fairness = quorsa::fairness;

// ---- The independent derivation ----

// The output of `command` (run by the shell) up to its end.
std::string shell_output(const std::string& command) {
    // Returns the text the command wrote to its standard output. Error output is left out unless
    // the command redirects it, as run_verifier does with 2>&1. When no pipe can be opened the
    // result is empty, which the callers see as a text that matches nothing.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    // fgets stores at most 255 characters and the terminator per call, so a longer line is joined
    // from several chunks.
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) out += chunk.data();
    pclose(pipe);
    return out;
}

// The hex digest the openssl tool prints after "= ", of `text` fed to it.
// The texts used here hold no quote.
std::string openssl_digest(const std::string& arguments, const std::string& text) {
    // printf '%s' adds no newline, so the digest covers exactly the bytes of `text`. With echo the
    // extra newline would change every digest.
    const std::string line = shell_output("printf '%s' '" + text + "' | openssl " + arguments);
    const auto equals = line.find("= ");
    // Without the "= " there is no digest to cut out. The returned message equals no digest, so a
    // direct comparison fails and prints what the tool said, while from_hex throws on its first
    // pair, "op".
    if (equals == std::string::npos) return "openssl failed: " + line;
    std::string hex = line.substr(equals + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return hex;
}

// The "key:" form takes the key as literal text, so a server seed enters the HMAC as its 64 hex
// characters and not as the 32 bytes they encode.
std::string tool_hmac(const std::string& key, const std::string& message) {
    return openssl_digest("dgst -sha256 -mac HMAC -macopt key:" + key, message);
}

// Decodes two digits at a time, so "0aff" gives 10 and 255. A single digit left at the end is
// dropped, and stoul throws on a pair that does not start with a number.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The stream of one play, block by block from the openssl tool, read the way
// a verifier of version 1 reads it.
class ToolStream {
public:
    // The message of each block is client:nonce:block. The constructor fixes the first two fields
    // and byte() appends the block number, so "player-one" with nonce 0 starts with the message
    // "player-one:0:0".
    ToolStream(std::string seed, std::string client, std::uint64_t nonce)
        : seed_(std::move(seed)), prefix_(client + ":" + std::to_string(nonce) + ":") {}

    // Hands out the next byte and asks the tool for another block only once the previous one is
    // used up. The block number goes up after use, so blocks are numbered from 0.
    std::uint8_t byte() {
        if (bytes_.empty()) {
            const auto block = from_hex(tool_hmac(seed_, prefix_ + std::to_string(round_++)));
            // An empty or short block must stop here, since front() on an empty deque is
            // undefined.
            if (block.size() != 32) throw std::runtime_error("openssl gave no HMAC block");
            bytes_.assign(block.begin(), block.end());
        }
        const std::uint8_t b = bytes_.front();
        bytes_.pop_front();
        return b;
    }
    // The first byte read ends up highest: 01 02 03 04 becomes 0x01020304. The bytes come through
    // byte(), so a word may begin in one block and end in the next.
    std::uint64_t big_endian(int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 8) | byte();
        return v;
    }
    // `limit` is the largest multiple of m that is not above 2^32, which gives each remainder the
    // same number of accepted words. For m = 37, 2^32 mod 37 is 7, so the limit is 4294967289 and
    // the top seven words are drawn again. The arithmetic is 64-bit because a power of two gives a
    // limit of 2^32 itself, which 32 bits cannot hold. m must not be 0.
    std::uint64_t integer_below(std::uint64_t m) {
        const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % m);
        for (;;) {
            const std::uint64_t v = big_endian(4);
            if (v < limit) return v % m;
        }
    }
    // Keeps the top 53 bits of the 64-bit word and scales them by 2^-53. A double holds 53 bits
    // exactly, so nothing is rounded and the result stays below 1.
    double unit() { return static_cast<double>(big_endian(8) >> 11) * 0x1.0p-53; }

private:
    std::string seed_;
    std::string prefix_;
    // Number of the next block to request.
    std::uint64_t round_ = 0;
    // Bytes of the current block that have not been read yet.
    std::deque<std::uint8_t> bytes_;
};

struct Play {
    const char* server_seed;
    const char* client_seed;
    std::uint64_t nonce;
};

// The nonces include 0 and the largest 64-bit value, which a signed or narrower type would not
// carry through the message. Tests also pick entries by index, so a change of order changes which
// play gives the full shoe and which seeds the mismatch check pairs.
const Play plays[] = {
    {"3f2a9c0d5e71b8a4c6d0e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5", "player-one", 0},
    {"0000000000000000000000000000000000000000000000000000000000000000", "a", 1},
    {"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", "Seed_With.All-Kinds_0123456789", 41},
    {"9b1d64f0e2c35a7788aa01bc2de3f4051627384950a6b7c8d9eaf0b1c2d3e4f5", "e3b0c44298fc1c14", 18446744073709551615u},
};

fairness::Inputs inputs_of(const Play& play) { return {play.server_seed, play.client_seed, play.nonce}; }

TEST(FairnessDerivation, TheStreamIsTheHmacBlocksOfTheOpensslTool) {
    for (const Play& play : plays) {
        fairness::Stream stream(inputs_of(play));
        // 96 bytes are three blocks of 32, enough to see the block number move from 0 to 2.
        std::vector<std::uint8_t> ours(96);
        stream.take(ours.data(), ours.size());
        std::string expected;
        for (int r = 0; r < 3; ++r) {
            expected += tool_hmac(play.server_seed, std::string(play.client_seed) + ":" + std::to_string(play.nonce) +
                                                        ":" + std::to_string(r));
        }
        EXPECT_EQ(ours, from_hex(expected)) << play.client_seed << ":" << play.nonce;
        // Compares the hex text itself, so the case of the digits counts here too, unlike in the
        // decoded comparison above.
        EXPECT_EQ(fairness::hmac_sha256_hex(play.server_seed, std::string(play.client_seed) + ":0:0"),
                  tool_hmac(play.server_seed, std::string(play.client_seed) + ":0:0"));
    }
}

TEST(FairnessDerivation, WordsAreReadBigEndianAcrossBlocks) {
    const Play& play = plays[0];
    ToolStream tool(play.server_seed, play.client_seed, play.nonce);
    fairness::Stream stream(inputs_of(play));
    // 7 words of 4 bytes, then 8-byte words straddling the first block's end.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(stream.next_u32(), tool.big_endian(4)) << i;
    // 28 bytes are gone by now, so the first of these words joins bytes 28 to 31 of block 0 with
    // bytes 0 to 3 of block 1. The fifth covers bytes 60 to 67 of the stream and crosses into
    // block 2.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.next_u64(), tool.big_endian(8)) << i;
}

TEST(FairnessDerivation, TheCommitmentIsTheSha256OfTheSeedText) {
    for (const Play& play : plays) {
        // Both sides hash the 64 characters of the seed as text. Hashing the decoded 32 bytes
        // would give another commitment.
        EXPECT_EQ(fairness::server_seed_hash(play.server_seed), openssl_digest("dgst -sha256", play.server_seed));
    }
}

// Every outcome reads its stream from block 0, so each block below opens a new ToolStream. Sharing
// one would start the next game after the bytes the previous one used.
TEST(FairnessDerivation, EveryOutcomeFollowsFromTheToolsBytes) {
    for (const Play& play : plays) {
        SCOPED_TRACE(std::string(play.client_seed) + ":" + std::to_string(play.nonce));
        {
            ToolStream tool(play.server_seed, play.client_seed, play.nonce);
            // The position in this list is the number drawn: 0 is 'C' and 5 is 'S'. Reordering it
            // changes every grid.
            const char order[] = {'C', 'L', 'O', 'G', 'D', 'S'};
            std::array<char, 15> grid{};
            for (char& cell : grid) cell = order[tool.integer_below(6)];
            EXPECT_EQ(fairness::slots_grid(inputs_of(play)), grid);
        }
        {
            ToolStream tool(play.server_seed, play.client_seed, play.nonce);
            EXPECT_EQ(fairness::roulette_number(inputs_of(play)), tool.integer_below(37));
        }
        {
            ToolStream tool(play.server_seed, play.client_seed, play.nonce);
            // u = 0.5 gives 0.99 / 0.5 = 1.98. For u below 0.01 the quotient is under 1 and is
            // raised to 1.0. At the cap of 0.999999999 it is about 990 million and is cut to 1000.
            // The comparison below is exact, so both sides must round alike.
            const double u = std::min(tool.unit(), 0.999999999);
            const double point = std::clamp(0.99 / (1 - u), 1.0, 1000.0);
            EXPECT_EQ(fairness::crash_point(inputs_of(play)), point);
        }
    }
    // One shoe in full: 311 draws from about 40 blocks of the tool.
    const Play& play = plays[2];
    ToolStream tool(play.server_seed, play.client_seed, play.nonce);
    std::vector<std::string> shoe = quorsa::blackjack::fresh_shoe();
    // The shuffle indexes up to 311, so a shoe of another size has to stop the test first.
    ASSERT_EQ(shoe.size(), 312u);
    // Position i is swapped with one of 0 to i, itself included, hence the bound i + 1. The loop
    // ends at 1 because position 0 has nothing left to swap with. 311 draws of 4 bytes are 1244
    // bytes, a little under 39 blocks, plus any rejected words.
    for (std::size_t i = 311; i >= 1; --i) std::swap(shoe[i], shoe[tool.integer_below(i + 1)]);
    EXPECT_EQ(fairness::blackjack_shoe(inputs_of(play)), shoe);
}

// ---- The rejection step ----

// Words a test chooses, in order.
struct FedWords {
    // Read from the front and never refilled. A test must supply at least as many words as the
    // code under test reads, because front() on an empty deque is undefined.
    std::deque<std::uint32_t> words;
    std::uint32_t next_u32() {
        const std::uint32_t w = words.front();
        words.pop_front();
        return w;
    }
    std::uint64_t next_u64() { return (std::uint64_t{next_u32()} << 32) | next_u32(); }
};

TEST(FairnessDerivation, AWordAtOrAboveTheLimitIsSkipped) {
    struct Case {
        std::uint64_t m;
        std::uint32_t limit;  // 2^32 - (2^32 mod m)
    };
    // 2^32 is 4294967296. It leaves 4 for m = 6, 7 for m = 37 and 256 for m = 312, and each limit
    // is 2^32 less that remainder. For m = 2 the limit is 2^32, which does not fit in 32 bits, so
    // 0 marks the case without rejection.
    const Case cases[] = {{6, 4294967292u}, {37, 4294967289u}, {312, 4294967040u}, {2, 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        if (c.limit != 0) {
            // The limit itself and the largest word are both passed over, and 12345 is the first
            // one accepted: 3 for m = 6, 24 for m = 37. The empty queue afterwards shows that all
            // three were read.
            FedWords at_limit{{c.limit, 0xffffffffu, 12345}};
            EXPECT_EQ(quorsa::random::uniform_from(at_limit, 0, c.m - 1), 12345 % c.m);
            EXPECT_TRUE(at_limit.words.empty());
            // One below the limit is the last word accepted and gives m - 1. The 7 stays in the
            // queue, so no second word was drawn.
            FedWords below{{c.limit - 1, 7}};
            EXPECT_EQ(quorsa::random::uniform_from(below, 0, c.m - 1), (c.limit - 1) % c.m);
            EXPECT_EQ(below.words.size(), 1u);
        } else {
            // m divides 2^32: nothing is ever rejected.
            FedWords top{{0xffffffffu, 7}};
            EXPECT_EQ(quorsa::random::uniform_from(top, 0, c.m - 1), 1u);
            EXPECT_EQ(top.words.size(), 1u);
        }
    }
    // Inside an outcome: a rejected word in the middle of a grid shifts the
    // rest of the grid by one word.
    FedWords grid_words;
    for (std::uint32_t i = 0; i < 15; ++i) {
        // 4294967292 is the limit for six symbols, so it is the smallest word the grid must
        // refuse. The 16 words then fill 15 cells, and cell 4 takes the word 4 that follows.
        if (i == 4) grid_words.words.push_back(4294967292u);
        grid_words.words.push_back(i);
    }
    EXPECT_EQ(quorsa::slots::draw_grid(grid_words),
              (std::array<char, 15>{'C', 'L', 'O', 'G', 'D', 'S', 'C', 'L', 'O', 'G', 'D', 'S', 'C', 'L', 'O'}));
}

// ---- The verifier for players (scripts/verify_play.py, shown in docs/provably-fair.md) ----

const std::string source_dir = QUORSA_SOURCE_DIR;

// Writes the fields into the JSON as they are, without escaping, so they must hold no quote or
// backslash. The hash is a separate argument so that a test can pair a seed with a commitment that
// is not its own.
std::string verify_line(const Play& play, const std::string& game, const std::string& hash) {
    return std::string("VERIFY {\"session_id\":\"s\",\"game_type\":\"") + game + "\",\"server_seed_hash\":\"" + hash +
           "\",\"client_seed\":\"" + play.client_seed + "\",\"nonce\":" + std::to_string(play.nonce) +
           ",\"version\":1,\"server_seed\":\"" + play.server_seed + "\"}";
}

std::string run_verifier(const std::string& line) {
    // 2>&1 puts a Python error into the returned text, so a script that breaks shows its message
    // in the failed comparison.
    std::string out = shell_output("python3 " + source_dir + "/scripts/verify_play.py '" + line + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(FairnessVerifier, ThePythonVerifierRecomputesEveryGame) {
    for (const Play& play : plays) {
        SCOPED_TRACE(std::string(play.client_seed) + ":" + std::to_string(play.nonce));
        const std::string hash = fairness::server_seed_hash(play.server_seed);
        const auto grid = fairness::slots_grid(inputs_of(play));
        EXPECT_EQ(run_verifier(verify_line(play, "slots", hash)), std::string(grid.begin(), grid.end()));
        EXPECT_EQ(run_verifier(verify_line(play, "roulette", hash)),
                  std::to_string(fairness::roulette_number(inputs_of(play))));
        const std::string point = run_verifier(verify_line(play, "crash", hash));
        // Compared as a number because the two languages may write the same double differently.
        // The parsed value must still be exactly equal.
        EXPECT_EQ(std::strtod(point.c_str(), nullptr), fairness::crash_point(inputs_of(play))) << point;
        std::string shoe;
        for (const auto& card : fairness::blackjack_shoe(inputs_of(play))) shoe += (shoe.empty() ? "" : " ") + card;
        EXPECT_EQ(run_verifier(verify_line(play, "blackjack", hash)), shoe);
    }
    // A seed that is not the one committed to is called out.
    const std::string other_hash = fairness::server_seed_hash(plays[1].server_seed);
    EXPECT_TRUE(run_verifier(verify_line(plays[0], "slots", other_hash)).starts_with("MISMATCH"));
}

TEST(FairnessVerifier, ThePlayersPageShowsTheVerifierAsItIs) {
    const std::string page = quorsa::kit::read_file(source_dir + "/docs/provably-fair.md");
    const std::string script = quorsa::kit::read_file(source_dir + "/scripts/verify_play.py");
    // With an empty script the search below would look for an empty python block and compare
    // nothing.
    ASSERT_FALSE(script.empty());
    EXPECT_NE(page.find("```python\n" + script + "```\n"), std::string::npos)
        << "docs/provably-fair.md must show scripts/verify_play.py in full, in a python block";
}

// ---- Seeds ----

TEST(FairnessSeeds, ServerAndClientSeedsAreFreshLowercaseHex) {
    // Uppercase digits do not count. The commitment is taken over the seed as text, so the same
    // digits in another case would hash differently.
    auto is_hex = [](const std::string& text) {
        return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string seed = fairness::new_server_seed();
        EXPECT_EQ(seed.size(), 64u);
        EXPECT_TRUE(is_hex(seed)) << seed;
        const std::string client = fairness::new_client_seed();
        EXPECT_EQ(client.size(), 16u);
        EXPECT_TRUE(is_hex(client)) << client;
        EXPECT_TRUE(fairness::valid_client_seed(client));
        seen.insert(seed);
        seen.insert(client);
    }
    // 50 rounds add two seeds each, so 100 entries mean that none came up twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(FairnessSeeds, ClientSeedsAreOneTo64OfTheAllowedCharacters) {
    struct Case {
        std::string seed;
        bool valid;
    };
    // The length edge is 64 against 65. A colon must be refused because it separates the fields of
    // the HMAC message. The last case passes its length of 4, since without it the string would
    // end at the NUL and become the valid "nul".
    const Case cases[] = {
        {"a", true},
        {std::string(64, 'Z'), true},
        {"AZaz09_.-", true},
        {"", false},
        {std::string(65, 'a'), false},
        {"with space", false},
        {"colon:", false},
        {"slash/", false},
        {"plus+", false},
        {"\xc3\xa9", false},
        {std::string("nul\0", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(fairness::valid_client_seed(c.seed), c.valid) << c.seed;
}

// ---- Distributions ----

// Each check fails a correct derivation with probability 1e-6 (the seed is
// fresh for every run).
constexpr double SIGNIFICANCE = 1e-6;

// Pearson's statistic of `counts` against `expected` counts.
double pearson(const std::vector<double>& counts, const std::vector<double>& expected) {
    // Both vectors must have the same length and no expected count may be 0. Counts of 12 and 8
    // against 10 and 10 give 0.4 + 0.4 = 0.8.
    double sum = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double d = counts[i] - expected[i];
        sum += d * d / expected[i];
    }
    return sum;
}

void expect_fits(const std::vector<double>& counts, const std::vector<double>& probabilities, double n,
                 const char* what) {
    std::vector<double> expected;
    for (double p : probabilities) expected.push_back(p * n);
    const double statistic = pearson(counts, expected);
    // The counts add up to n, so the last one follows from the others and the degrees of freedom
    // are one less than the number of bins.
    const double critical = quorsa::kit::chi_square_critical(static_cast<double>(counts.size() - 1), SIGNIFICANCE);
    EXPECT_LE(statistic, critical) << what;
}

TEST(FairnessDistributions, OutcomesKeepTheirDistributions) {
    const std::string seed = fairness::new_server_seed();
    const std::string client = fairness::new_client_seed();
    // One pair of seeds serves the whole test and the nonce alone tells the plays apart.
    auto at = [&](std::uint64_t nonce) { return fairness::Inputs{seed, client, nonce}; };

    // 400 expected hits for each of the 37 numbers. The 15 cells per spin give 222000 symbols,
    // 37000 of each kind.
    constexpr int spins = 37 * 400;
    std::vector<double> numbers(37);
    std::vector<double> symbols(6);
    const std::string order = "CLOGDS";
    for (int n = 0; n < spins; ++n) {
        numbers[fairness::roulette_number(at(n))] += 1;
        for (char cell : fairness::slots_grid(at(n))) symbols[order.find(cell)] += 1;
    }
    expect_fits(numbers, std::vector<double>(37, 1.0 / 37), spins, "roulette numbers");
    expect_fits(symbols, std::vector<double>(6, 1.0 / 6), spins * 15.0, "slots symbols");

    // P(crash point < x) = 1 - 0.99 / x for x from 1 to 1000.
    const std::vector<double> edges = {1.5, 2, 3, 5, 10, 100};
    // Six edges make seven bins, the first below 1.5 and the last from 100 up.
    std::vector<double> points(edges.size() + 1);
    constexpr int rounds = 20000;
    for (int n = 0; n < rounds; ++n) {
        const double point = fairness::crash_point(at(n));
        // upper_bound finds the first edge above the point, so a point equal to an edge goes into
        // the higher bin: 1.7 lands in bin 1, and exactly 2 in bin 2, which covers 2 up to 3.
        points[std::ranges::upper_bound(edges, point) - edges.begin()] += 1;
    }
    std::vector<double> point_probabilities;
    double below = 0;
    for (double edge : edges) {
        // The probability of a bin is the difference of two cumulative values: 0.34 below 1.5,
        // then 0.505 - 0.34 = 0.165 up to 2. What remains from 100 up is 0.0099, about 198 of the
        // 20000 rounds.
        point_probabilities.push_back(1 - 0.99 / edge - below);
        below = 1 - 0.99 / edge;
    }
    point_probabilities.push_back(1 - below);
    expect_fits(points, point_probabilities, rounds, "crash points");

    // The first card dealt: its rank and its suit.
    std::map<std::string, int> rank_index;
    std::vector<double> ranks(13);
    std::vector<double> suits(4);
    constexpr int shoes = 2000;
    for (int n = 0; n < shoes; ++n) {
        const std::string first = fairness::blackjack_shoe(at(n)).front();
        // The suit is the last character, so "10H" splits into "10" and "H".
        const std::string rank = first.substr(0, first.size() - 1);
        // Ranks are numbered in the order they turn up, which is enough since all have the same
        // probability. emplace changes nothing for a rank already known.
        rank_index.emplace(rank, static_cast<int>(rank_index.size()));
        // A fourteenth rank would be counted past the end of `ranks`, so the test stops before
        // that.
        ASSERT_LT(rank_index.size(), 14u);
        ranks[rank_index[rank]] += 1;
        suits[std::string("CDHS").find(first.back())] += 1;
    }
    expect_fits(ranks, std::vector<double>(13, 1.0 / 13), shoes, "first card ranks");
    expect_fits(suits, std::vector<double>(4, 0.25), shoes, "first card suits");
}

}  // namespace
