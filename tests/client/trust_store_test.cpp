// Trust on first use: the store of known servers and the decision for a
// certificate a server offers.
#include "client/trust_store.hpp"

#include "client/temp_dir.hpp"

using namespace quorsa::client;
using quorsa::kit::read_file;
using quorsa::kit::write_file;
using quorsa::testing::TempDirTest;

namespace {

// Both are 32 bytes long and differ only in the last one, so a comparison that stopped early would
// take fp_b for fp_a.
const std::string fp_a = fingerprint_hex(std::string(32, '\x3f'));
const std::string fp_b = fingerprint_hex(std::string(31, '\x3f') + "\x11");

}  // namespace

TEST(TrustDecision, NewKnownChangedAndAcceptNew) {
    struct Case {
        std::optional<std::string> known;
        std::string offered;
        bool accept_new;
        Trust expected;
    };
    const Case cases[] = {
        {std::nullopt, fp_a, false, Trust::Ask},      // new: the player decides
        {std::nullopt, fp_a, true, Trust::TrustNew},  // new with --accept-new
        {fp_a, fp_a, false, Trust::Known},            // known: silently on
        {fp_a, fp_a, true, Trust::Known},
        {fp_a, fp_b, false, Trust::Changed},  // changed: refused
        {fp_a, fp_b, true, Trust::Changed},   // --accept-new never takes a changed one
    };
    // With no known fingerprint the flag picks between Ask and TrustNew. Once one is known, only
    // equality counts, which is why both flag values appear for the same pair and give the same
    // result.
    for (const auto& c : cases) {
        EXPECT_EQ(decide_trust(c.known, c.offered, c.accept_new), c.expected)
            << c.known.value_or("none") << " " << c.offered;
    }
}

TEST(TrustDecision, FingerprintsAreUpperCaseHexPairs) {
    // The length is passed because the literal starts with a zero byte, which would otherwise end
    // the string at once.
    EXPECT_EQ(fingerprint_hex(std::string_view("\x00\xab\x3f", 3)), "00:AB:3F");
    // 32 pairs of digits and 31 colons: 64 + 31 = 95.
    EXPECT_EQ(fp_a.size(), 95u);
    EXPECT_EQ(normalise_fingerprint(std::string(fp_b).replace(0, 2, "3f")), fp_b);
    // Dropping the first three characters removes one pair and its colon, leaving 31 well-formed
    // pairs, which is still refused.
    EXPECT_FALSE(normalise_fingerprint(fp_a.substr(3)));
    // Index 2 holds the first colon, so here only the separator is wrong.
    EXPECT_FALSE(normalise_fingerprint(std::string(fp_a).replace(2, 1, "-")));
    EXPECT_FALSE(normalise_fingerprint(std::string(fp_a).replace(0, 1, "G")));
}

class KnownServersTest : public TempDirTest {};

TEST_F(KnownServersTest, RememberedServersAreKnownAfterALoadAndOthersAreNot) {
    const auto file = dir_ / "home" / "known_servers";  // the directory does not exist yet
    // A missing file loads as an empty store, not as an error; remember() then creates the
    // directory as well as the file.
    auto store = KnownServers::load(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE(store->fingerprint_of("127.0.0.1:11525"));
    ASSERT_TRUE(store->remember("127.0.0.1:11525", fp_a));
    ASSERT_TRUE(store->remember("[::1]:11525", fp_b));
    EXPECT_EQ(read_file(file), "127.0.0.1:11525 " + fp_a + "\n[::1]:11525 " + fp_b + "\n");

    auto again = KnownServers::load(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->fingerprint_of("127.0.0.1:11525"), fp_a);
    EXPECT_EQ(again->fingerprint_of("[::1]:11525"), fp_b);
    // The key is the address as written, port included: another port or another name for the same
    // host counts as an unknown server.
    EXPECT_FALSE(again->fingerprint_of("127.0.0.1:11526"));
    EXPECT_FALSE(again->fingerprint_of("localhost:11525"));
}

TEST_F(KnownServersTest, CommentsAndLowerCaseAreReadAndALineIsAddedAfterThem) {
    const auto file = dir_ / "known_servers";
    std::string lower = fp_a;
    // The inner cast matters because std::tolower is undefined for negative values, which a plain
    // char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The last line has no newline, so remember() has to add one first or the new entry would run
    // into this one.
    write_file(file, "# my servers\n\nexample.org:443 " + lower);
    auto store = KnownServers::load(file);
    ASSERT_TRUE(store) << store.error();
    // Lookups return the upper-case form, while the file keeps the player's own spelling, comment
    // and blank line, as the last check shows.
    EXPECT_EQ(store->fingerprint_of("example.org:443"), fp_a);
    ASSERT_TRUE(store->remember("127.0.0.1:11525", fp_b));
    EXPECT_EQ(read_file(file), "# my servers\n\nexample.org:443 " + lower + "\n127.0.0.1:11525 " + fp_b + "\n");
}

// One bad line fails the whole load, so no store with some entries silently dropped is handed
// back. The error has to name the file, so that the player knows which one to mend.
TEST_F(KnownServersTest, AStoreThatCannotBeReadTrustsNothing) {
    struct Case {
        const char* what;
        std::string text;  // empty: the path is a directory
    };
    const Case cases[] = {
        {"unreadable file", ""},
        {"line without fingerprint", "127.0.0.1:11525\n"},
        {"short fingerprint", "127.0.0.1:11525 3F:A2\n"},
        {"no address", " " + fp_a + "\n"},
    };
    for (const auto& c : cases) {
        const auto file = dir_ / (std::string("store-") + c.what);
        if (c.text.empty()) {
            std::filesystem::create_directory(file);
        } else {
            write_file(file, c.text);
        }
        auto store = KnownServers::load(file);
        ASSERT_FALSE(store) << c.what;
        EXPECT_NE(store.error().find(file.string()), std::string::npos) << store.error();
    }
}

TEST(TrustTexts, TheChangedWarningShowsBothFingerprintsAndTheFileToEdit) {
    const std::string text =
        changed_certificate_text("127.0.0.1:11525", fp_a, fp_b, "/home/p/.config/quorsa/known_servers");
    EXPECT_TRUE(text.starts_with("!! THE CERTIFICATE OF 127.0.0.1:11525 HAS CHANGED !!\n")) << text;
    // 16 pairs with 15 colons take 47 characters. The colon at index 47 gives way to the line
    // break, and the second half starts at 48.
    for (const auto& fp : {fp_a, fp_b}) {
        // Each fingerprint on two lines of 16 bytes, so that it fits 80 columns.
        EXPECT_NE(text.find(fp.substr(0, 47) + "\n    " + fp.substr(48) + "\n"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("line for 127.0.0.1:11525 in\n  /home/p/.config/quorsa/known_servers\n"), std::string::npos);
    const std::string first = first_contact_text("127.0.0.1:11525", fp_a);
    EXPECT_TRUE(first.ends_with("Trust this server from now on? [y/N] "));
    EXPECT_NE(first.find("  " + fp_a.substr(0, 47) + "\n  " + fp_a.substr(48) + "\n"), std::string::npos);
}
