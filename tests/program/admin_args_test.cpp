// quorsa-admin's command line and the texts of its export.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/admin/args.hpp"
#include "bin/admin/export.hpp"

namespace quorsa::admin {
namespace {

using server::database::ExportRow;

// An amount is read as digits alone, with no trimming, so a sign, a point, an exponent or a
// leading space makes it nothing. Leading zeros are accepted and "0500" is 500. The upper bound is
// the largest std::int64_t: 9223372036854775807 is read, and one more gives nullopt rather than a
// wrapped negative number.
TEST(AdminArgs, AmountsAreWholeNumbersFromOneToTheLargestBalance) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1", 1},
        {"500", 500},
        {"0500", 500},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_amount(text), want) << text;
}

// A day alone becomes its midnight, so both accepted forms end in the same 19-character text. The
// ranges are checked as well as the shape: month 13, day 32 and hour 24 are refused. Parts must be
// padded to two digits and a space, not a T, must stand between day and time.
TEST(AdminArgs, TimesAreADayOrASecondInUtc) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2026-12-16", "2026-12-16 00:00:00"}, {"2026-12-16 19:05:07", "2026-12-16 19:05:07"},
        {"2026-13-01", std::nullopt},          {"2026-12-32", std::nullopt},
        {"2026-12-16 24:00:00", std::nullopt}, {"2026-12-16T19:05:07", std::nullopt},
        {"2026-1-16", std::nullopt},           {"yesterday", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_time(text), want) << text;
}

TEST(AdminArgs, ReadsTheGlobalOptionsTheCommandAndItsArguments) {
    // The database path comes first and the operator's name second. They apply when the command
    // line names neither, as the plays command below shows.
    const Defaults defaults{"ledger.db", "alice"};
    const auto parse = [&](std::vector<std::string_view> args) { return parse_args(args, defaults); };

    // Global options stand before the command and may be written with a space or with an equals
    // sign. The reason is a single argument, so its space and comma belong to it.
    auto credit = parse({"--db", "other.db", "--operator=ops", "credit", "bob", "500", "deposit, 12"});
    ASSERT_TRUE(credit) << credit.error();
    // std::get throws if the parser returned Help instead of a Command. The reference points into
    // credit, which must stay alive while c is used.
    const Command& c = std::get<Command>(*credit);
    EXPECT_EQ(c.verb, Verb::credit);
    EXPECT_EQ(c.db, "other.db");
    EXPECT_EQ(c.operator_name, "ops");
    EXPECT_EQ(c.user, "bob");
    EXPECT_EQ(c.amount, 500);
    EXPECT_EQ(c.reason, "deposit, 12");

    // The options of a command follow its name, and --adjustments takes no value. With no global
    // option given, db and operator_name fall back to the defaults.
    auto plays = parse({"plays", "--user", "bob", "--since=2026-12-16", "--format", "json", "--adjustments"});
    ASSERT_TRUE(plays) << plays.error();
    const Command& p = std::get<Command>(*plays);
    EXPECT_EQ(p.db, "ledger.db");
    EXPECT_EQ(p.operator_name, "alice");
    EXPECT_EQ(p.filter.username, "bob");
    // The filter holds the normalised time, not the typed text: the day 2026-12-16 has become its
    // first second.
    EXPECT_EQ(p.filter.since, "2026-12-16 00:00:00");
    EXPECT_TRUE(p.filter.adjustments);
    EXPECT_EQ(p.format, Format::json);

    // A default database that is null or empty counts as not set, and server.db takes its place.
    EXPECT_EQ(std::get<Command>(*parse_args({"audit"}, Defaults{nullptr, "x"})).db, "server.db");
    EXPECT_EQ(std::get<Command>(*parse_args({"audit"}, Defaults{"", "x"})).db, "server.db");
    EXPECT_TRUE(std::holds_alternative<Help>(*parse({"--help"})));
    // Help wins even though credit lacks its three arguments here, so it must be recognised before
    // the arguments are counted.
    EXPECT_TRUE(std::holds_alternative<Help>(*parse({"credit", "--help"})));

    // Each row pairs a command line with the exact error text, so rewording a message means
    // changing it here too. The password row shows that a password typed as an argument is
    // refused, with a message that doesn't repeat it.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
        {{}, "no command given"},
        {{"credit", "bob", "0", "x"}, "invalid amount '0': a whole number from 1 to 9223372036854775807 is expected"},
        {{"debit", "bob", "5"}, "debit takes USER AMOUNT REASON"},
        {{"credit", "bob", "5", ""}, "credit: REASON is empty"},
        {{"password", "bob", "hunter2"}, "password takes USER"},
        {{"plays", "--since", "today"}, "invalid time 'today': YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS' (UTC) is expected"},
        {{"plays", "--format", "xml"}, "invalid format 'xml': csv or json is expected"},
        {{"--operator=", "audit"}, "--operator needs a name"},
        {{"--db"}, "--db needs a value"},
        {{"-x", "audit"}, "unknown option '-x'"},
        {{"drop"}, "unknown command 'drop'"},
    };
    for (const auto& [args, error] : refused) {
        auto parsed = parse(args);
        // The error may be read only when there is no value, so the test must stop here if the
        // parser accepted the line.
        ASSERT_FALSE(parsed) << error;
        EXPECT_EQ(parsed.error(), error);
    }
}

// The fields of CSV text as RFC 4180 reads them (CRLF line ends, quoted
// fields with doubled quotes).
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    // There is one record with one empty field from the start, so records.back().back() exists on
    // every pass, even for the first character.
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The reference is taken again for each character because adding a field or a record can
        // move the strings it would point to.
        std::string& field = records.back().back();
        if (quoted) {
            // This case must come before the closing quote: of two quotes in a row one is kept and
            // the other skipped, so "a""b" in quotes reads as a"b.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            records.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            records.emplace_back(1);
        } else {
            // A CR or LF that is not part of a CRLF pair lands here as data, so a wrong line end
            // in the export would show up in the comparison.
            field += c;
        }
    }
    // The last CRLF has opened a record that holds one empty field. If the export left out that
    // CRLF, this would drop a real row and the comparison would fail.
    records.pop_back();  // after the last line end
    return records;
}

TEST(AdminExport, CsvQuotesEveryFieldThatNeedsItSoThatItRoundTrips) {
    ExportRow adjustment;
    adjustment.kind = ExportRow::Kind::adjustment;
    adjustment.session_id = "a1";
    adjustment.username = "alice";
    adjustment.amount = -500;
    adjustment.reason = "withdrawal 12, \"urgent\"\r\nsee ticket";
    adjustment.operator_name = "o'neil";
    adjustment.created_at = "2026-12-16 19:05:07";
    // The kind is left at its default, which must be play for the expected row to match.
    ExportRow play;
    play.session_id = "s1";
    play.username = "bob";
    play.game_type = "slots";
    play.bet_amount = 30;
    play.winnings = 60;
    play.balance_after = 1030;

    // The pieces are joined in the order of an export: head, rows, tail. The last argument of
    // export_row is true for the first row and false for the next.
    const std::string text = export_head(Format::csv) + export_row(Format::csv, adjustment, true) +
                             export_row(Format::csv, play, false) + export_tail(Format::csv, true);
    // Both kinds of row have all eleven columns. A column that doesn't apply to the kind is empty,
    // not 0, such as bet_amount for the adjustment and amount for the play.
    EXPECT_EQ(read_csv(text), (std::vector<std::vector<std::string>>{
                                  {"kind", "session_id", "username", "game_type", "bet_amount", "winnings",
                                   "balance_after", "amount", "reason", "operator", "created_at"},
                                  {"adjustment", "a1", "alice", "", "", "", "", "-500",
                                   "withdrawal 12, \"urgent\"\r\nsee ticket", "o'neil", "2026-12-16 19:05:07"},
                                  {"play", "s1", "bob", "slots", "30", "60", "1030", "", "", "", ""},
                              }));
    // Reading the text back can't show needless quoting, so the raw bytes are checked too: the
    // reason is quoted with its inner quotes doubled, while the apostrophe in o'neil calls for no
    // quotes.
    EXPECT_NE(text.find(",\"withdrawal 12, \"\"urgent\"\"\r\nsee ticket\",o'neil,"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorsa::admin
