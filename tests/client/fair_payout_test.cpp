// The fairness check recomputes a play to what it paid: records of every
// game made by the server's own core (wins, busts, cash-outs, doubles,
// forfeits, plays voided by a stopping server) all match, and each record
// tampered with is a mismatch; and the check of a revealed seed holds every
// input to what the client saw before the reveal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <utility>
#include <roulette.hpp>

#include "client/client_state.hpp"
#include "client/fair_check.hpp"
#include "core/fixture.hpp"
#include "fairness.hpp"
#include "kit/text.hpp"
#include "replies.hpp"

namespace quorsa::testing {
namespace {

using client::FairWatch;
using client::SeedCheck;
using nlohmann::json;

// A reply is its tag, one space and JSON, so the cut is at the first space and later spaces stay
// in the JSON. A line without a space is parsed whole, as npos + 1 is 0. Text that is not JSON,
// such as an ERROR reply, makes parse throw and so ends the test.
json record_of_line(const std::string& line) { return json::parse(line.substr(line.find(' ') + 1)); }

// One account's plays on a real core under one seed, then its reveal.
struct Session {
    std::string fairness;  // the FAIRNESS line before the plays
    std::vector<std::string> replies;  // every reply of the plays, in order
    std::string reveal;    // the FAIRNESS_REVEAL line
    json plays;            // the history, newest first, with each play's nonce and seed hash
    std::map<std::string, std::string> verify;  // each play's VERIFY line after the reveal, by session
};

// The real core comes from CoreTest, and play_everything makes one finished session on it. Both
// TEST_F cases below start from such a session and alter copies of its records.
class FairPayoutTest : public CoreTest {
protected:
    // Books 12 slots, 8 roulette, 8 crash and 10 blackjack plays, then one more crash and at least
    // one more hand: 40 or more. HISTORY 50 below has to list them all, so there is room for ten
    // further hands that end on the deal. Raising a count here means looking at that limit again.
    Session play_everything() {
        Session s;
        auto c = make_core();
        auto user = login(c, "alice");
        // Keeps each play's reply in the order it came, because checked() later feeds them to a
        // FairWatch as the client would have seen them. FAIRNESS, FAIRNESS_SEED, HISTORY and
        // VERIFY go to the core directly and so stay out of that list.
        const auto ask = [&](const std::string& line) {
            std::string reply = c.handle_message(user, line);
            s.replies.push_back(reply);
            return reply;
        };
        // Asked before the first play: the commitment and client seed in this line are what the
        // later checks hold the reveal to.
        s.fairness = c.handle_message(user, "FAIRNESS");
        for (int i = 0; i < 12; ++i) ask("PLAY_START slots 10");
        roulette::Bets bets;
        // The three chips add up to 5 + 3 + 2 = 10, the stake named in the PLAY_START line.
        bets.add(roulette::BetTarget::outside(roulette::Outside::Red), 5);
        bets.add(roulette::BetTarget::straight(17), 3);
        bets.add(roulette::BetTarget::dozen(2), 2);
        for (int i = 0; i < 8; ++i) ask("PLAY_START roulette 10 " + bets.to_json());
        for (int i = 0; i < 8; ++i) {
            const std::string sid = session_of(ask("PLAY_START crash 10"));
            // Moves the test clock by 0, 0.3, 0.6 and so on up to 2.1 seconds after the start of
            // each round, so the cash-outs are tried at different multipliers. A round whose crash
            // point has been passed by then ends as a bust instead.
            clock_->advance(0.3 * i);
            ask((i == 7 ? "CRASH_FORFEIT " : "CRASH_CASHOUT ") + sid);
        }
        for (int i = 0; i < 10; ++i) {
            std::string reply = ask("PLAY_START blackjack 10");
            const std::string sid = session_of(reply);
            // Ten hands give stand three times, double three times, hit twice and forfeit twice,
            // unless the deal itself ends a hand.
            const std::string how = i % 4 == 0 ? "stand" : i % 4 == 1 ? "double" : i % 4 == 2 ? "hit" : "forfeit";
            // A hand can be done on the deal, and then no action is sent for it.
            while (record_of_line(reply)["phase"] != "done") {
                reply = ask("BLACKJACK_ACTION " + sid + " " + how);
                // A hit may leave the hand open, so a stand follows at once. Without it the loop
                // would go on hitting until the hand ended by itself.
                if (how == "hit" && record_of_line(reply)["phase"] != "done") reply = ask("BLACKJACK_ACTION " + sid + " stand");
            }
        }
        // Open when the server stops: voided, the stakes paid back.
        ask("PLAY_START crash 10");
        std::string hand;
        // Deals until a hand is still open, since one finished on the deal would leave nothing to
        // void.
        do {
            hand = ask("PLAY_START blackjack 20");
        } while (record_of_line(hand)["phase"] == "done");
        // Voiding comes before the seed change, so that the open games are settled under the seed
        // about to be revealed and appear in the history with their payouts.
        EXPECT_GE(c.void_open_games(), 1u);
        s.reveal = c.handle_message(user, "FAIRNESS_SEED next-seed");
        s.plays = record_of_line(c.handle_message(user, "HISTORY 50"));
        for (auto& play : s.plays) {
            const std::string sid = play["session_id"];
            // Fetched for each play, also when the history already holds its nonce, because
            // verify_plays looks up the session's VERIFY line with at() and would throw without
            // it.
            s.verify[sid] = c.handle_message(user, "VERIFY " + sid);
            // The key alone decides: an entry that has "nonce", even a null one, is left as the
            // server wrote it.
            if (play.contains("nonce")) continue;
            const auto verify = record_of_line(s.verify[sid]);
            play["nonce"] = verify["nonce"];
            play["server_seed_hash"] = verify["server_seed_hash"];
        }
        return s;
    }
};

// scripts/verify_play.py on each play's VERIFY line and HISTORY entry, with
// the commitment and client seed, all at once: each one's output and
// whether it passed.
std::vector<std::pair<std::string, bool>> verify_plays(const Session& s, const std::vector<json>& plays) {
    const json shown = record_of_line(s.fairness);
    std::vector<FILE*> pipes;
    for (const json& play : plays) {
        // The two JSON arguments stand in single quotes for the shell, as they are full of double
        // quotes and spaces, so no value in them may hold a single quote. Error output is joined
        // to the normal output, which puts a Python traceback into the test's failure message.
        const std::string command = "python3 -S " QUORSA_SOURCE_DIR "/scripts/verify_play.py --commitment " +
                                    shown["server_seed_hash"].get<std::string>() + " --client-seed " +
                                    shown["client_seed"].get<std::string>() + " '" +
                                    s.verify.at(play["session_id"]) + "' '" + play.dump() + "' 2>&1";
        // All the scripts are started before the first is read, so they run side by side and the
        // test waits about as long as the slowest takes.
        pipes.push_back(::popen(command.c_str(), "r"));
    }
    std::vector<std::pair<std::string, bool>> results;
    for (FILE* pipe : pipes) {
        std::string out = pipe == nullptr ? "popen failed" : "";
        char chunk[4096];
        while (pipe != nullptr) {
            // Reads until fread returns 0, at the end of the output, so that the script can write
            // all it has before pclose waits for it to exit.
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe);
            if (got == 0) break;
            out.append(chunk, got);
        }
        // Passed means exit status 0. A pipe that did not open still adds an entry, which keeps
        // results[i] the answer for plays[i]; the caller relies on that.
        results.emplace_back(out, pipe != nullptr && ::pclose(pipe) == 0);
    }
    return results;
}

// Wraps the play in a HISTORY reply of one entry and reads it with the client's own parser, so an
// altered JSON record reaches check_play in the same form as one from the server.
replies::PlayRecord play_record(const json& play) {
    auto parsed = replies::parse_reply("HISTORY " + json::array({play}).dump());
    EXPECT_TRUE(parsed) << parsed.error();
    return std::get<replies::History>(*parsed).plays.at(0);
}

TEST_F(FairPayoutTest, EveryGamesRecordRecomputesToItsPayoutAndATamperedOneDoesNot) {
    const Session s = play_everything();
    const auto revealed = std::get<replies::FairnessReveal>(*replies::parse_reply(s.reveal));
    const std::string client_seed = record_of_line(s.fairness)["client_seed"];
    // Takes the server seed from the reveal, the client seed from the FAIRNESS line shown before
    // the plays, and just the nonce from the record itself.
    const auto inputs = [&](const json& play) {
        return fairness::Inputs{revealed.server_seed, client_seed, play["nonce"].get<std::uint64_t>()};
    };
    // One map holds three sorts of key: a game ("slots"), a kind ("crash cashed paid") and a
    // tampered game ("tampered crash"). A losing play without a result has the kind "slots " with
    // a space at its end, so it is not counted as the game "slots".
    std::map<std::string, int> seen;  // the kinds of records checked
    std::vector<json> honest;         // one of each game, for the script
    for (const auto& play : s.plays) {
        const auto& details = play["details"];
        const std::string kind = play["game_type"].get<std::string>() + " " + details.value("result", "") +
                                 (play["winnings"] > 0 ? " paid" : "");
        EXPECT_EQ(client::check_play(play_record(play), inputs(play)), std::nullopt) << play.dump();
        ++seen[kind];
        // The count reaches 1 just once for each game, so its first play in the list, the newest,
        // is the one handed to the script.
        if (++seen[play["game_type"]] == 1) honest.push_back(play);
    }
    // The reveal's nonce is the number of plays drawn from the seed: 41 plays have nonces 0 to 40
    // and a reveal with nonce 41. Equal sizes also show that the limit of 50 did not cut the
    // history short.
    EXPECT_EQ(s.plays.size(), record_of_line(s.reveal)["nonce"].get<std::size_t>());
    EXPECT_GT(seen["crash voided paid"] + seen["blackjack voided paid"], 0) << json(seen).dump();
    // The key has no " paid" at its end, so this asks for a forfeited hand that won nothing.
    EXPECT_GT(seen["blackjack forfeit"], 0) << json(seen).dump();

    // The first play of `game` for which `pick` holds, tampered with by `change`.
    struct Case {
        const char* name;
        std::string game;
        std::function<bool(const json&)> pick;
        std::function<void(json&, const fairness::Inputs&)> change;
    };
    const auto any = [](const json&) { return true; };
    const auto result_is = [](const char* result) {
        // A play whose details have no result reads as "" and is passed over, where at() would
        // throw.
        return [result](const json& play) { return play["details"].value("result", "") == result; };
    };
    // Each change breaks one rule and tries to leave the rest of the record in agreement, so that
    // a mismatch comes from the rule named and not from a side effect.
    const Case cases[] = {
        {"slots paid one more", "slots", any, [](json& p, const auto&) { p["winnings"] = p["winnings"].get<int>() + 1; }},
        {"slots lines", "slots", any, [](json& p, const auto&) { p["details"]["win_lines"] = "1,2,3,4,5"; }},
        {"a roulette chip on the number not paid", "roulette", any,
         [](json& p, const fairness::Inputs& in) {
             // A chip of 10 on the number really drawn would pay 360, but the winnings stay as
             // they were for the chips of 5, 3 and 2, which cannot reach that. The bets and the
             // payout then contradict each other whatever number came up.
             roulette::Bets bets;
             bets.add(roulette::BetTarget::straight(fairness::roulette_number(in)), 10);
             p["details"]["bets"] = bets.to_json();
         }},
        {"roulette paid another amount", "roulette", any,
         [](json& p, const auto&) { p["winnings"] = p["winnings"].get<int>() == 0 ? 20 : 0; }},
        {"a cash-out above the crash point", "crash", any,
         [](json& p, const auto&) {
             auto& d = p["details"];
             d["phase"] = d["result"] = "cashed";
             // One and a half times the crash point is out of reach for a real cash-out. With a
             // crash point of 1.98 the record claims 2.97.
             d["multiplier"] = d["crash_point"].get<double>() * 1.5;
             // The payout is worked out from the false multiplier, 29 for a stake of 10 at 2.97,
             // so the sum is right and only the crash point can show the record to be wrong.
             p["winnings"] = crash::payout(10, d["multiplier"].get<double>());
         }},
        {"a bust paid", "crash", result_is("cashed"),
         [](json& p, const auto&) { p["details"]["phase"] = p["details"]["result"] = "crashed"; }},
        {"a cash-out paid more", "crash", result_is("cashed"),
         [](json& p, const auto&) { p["winnings"] = p["winnings"].get<int>() + 1; }},
        {"a void not paid back", "crash", result_is("voided"), [](json& p, const auto&) { p["winnings"] = 0; }},
        {"the dealer's cards differ", "blackjack", result_is("lose"),
         [](json& p, const auto&) { p["details"]["dealer"].push_back("2C"); }},
        {"a dealer's card swapped", "blackjack", any,
         [](json& p, const auto&) { std::swap(p["details"]["dealer"][0], p["details"]["player"][0]); }},
        {"a hand paid as a push", "blackjack", result_is("win"),
         [](json& p, const auto&) {
             p["details"]["result"] = "push";
             // The winnings stand both in the play and in its details. Both are set, together with
             // the result, so that the record agrees with itself and the mismatch has to come from
             // the cards.
             p["winnings"] = p["details"]["winnings"] = 10;
         }},
        {"a voided hand with another card", "blackjack", result_is("voided"),
         [](json& p, const auto&) { p["details"]["player"].back() = p["details"]["player"].back() == "AS" ? "KS" : "AS"; }},
    };
    std::vector<json> tampered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(s.plays.begin(), s.plays.end(),
                                        [&](const json& p) { return p["game_type"] == c.game && c.pick(p); });
        // Every kind picked comes up in a session this long but a won hand,
        // which a run of bad draws can leave out.
        if (found == s.plays.end() && c.game == "blackjack") continue;
        ASSERT_NE(found, s.plays.end());
        // A copy, so the next case again starts from the honest history.
        json play = *found;
        c.change(play, inputs(play));
        const auto wrong = client::check_play(play_record(play), inputs(play));
        EXPECT_NE(wrong, std::nullopt) << play.dump();
        // Keeps the first tampered record of each game. With the honest ones that is at most eight
        // runs of the script.
        if (++seen["tampered " + c.game] == 1) tampered.push_back(play);
    }
    // The script agrees, on one of each game.
    std::vector<json> all = honest;
    all.insert(all.end(), tampered.begin(), tampered.end());
    const auto results = verify_plays(s, all);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [out, passed] = results[i];
        // The honest plays were put in first, so an index below honest.size() must pass and the
        // others must fail.
        if (i < honest.size()) {
            EXPECT_TRUE(passed && out.ends_with("\nOK\n")) << out << all[i].dump();
        } else {
            EXPECT_FALSE(passed) << out << all[i].dump();
            // The exit status alone is not enough, as a script that could not start or read its
            // arguments fails too. The word shows that it did recompute the play and found a
            // difference.
            EXPECT_NE(out.find("MISMATCH: "), std::string::npos) << out;
        }
    }
}

// The reply lines of a session fed to a watch, the check's pages served from
// `plays`; the check's status at its end.
std::string checked(const Session& s, const json& plays, const std::string& reveal, const std::string& fairness) {
    // The order is the client's own: the commitment shown, the plays made, the new seed sent, then
    // the reveal, which starts the check. The watch can hold the reveal only to what it was given
    // before it.
    FairWatch watch;
    std::optional<SeedCheck> check;
    for (const auto& line : std::vector<std::string>{fairness}) watch.on_reply(*replies::parse_reply(line), line);
    for (const auto& line : s.replies) {
        auto reply = replies::parse_reply(line);
        EXPECT_TRUE(reply) << line;
        if (reply) watch.on_reply(*reply, line);
    }
    // The same text as in play_everything's FAIRNESS_SEED line, since the reveal being replayed
    // answers that request.
    watch.on_seed_sent("next-seed");
    check = watch.on_reply(*replies::parse_reply(reveal), reveal);
    EXPECT_TRUE(check);
    if (!check) return "no check";
    // The bound ends a check that keeps asking for pages; done() below then reports it as a
    // failure instead of the test hanging.
    for (std::size_t pages = 0; pages < 100; ++pages) {
        const auto words = kit::split_words(check->next_request());
        // The third word of the request is the offset, and a request without one starts at 0. An
        // offset past the last play gives an empty page.
        const std::size_t offset = words.size() > 2 ? std::stoul(words[2]) : 0;
        json page = json::array();
        for (std::size_t i = offset; i < plays.size() && i < offset + client::history_page; ++i) page.push_back(plays[i]);
        if (!check->on_history(std::get<replies::History>(*replies::parse_reply("HISTORY " + page.dump())))) break;
    }
    EXPECT_TRUE(check->done());
    return check->status();
}

TEST_F(FairPayoutTest, TheCheckOfARevealHoldsEveryInputToWhatTheClientSaw) {
    const Session s = play_everything();
    const json fairness = record_of_line(s.fairness);
    const json reveal = record_of_line(s.reveal);
    const std::string hash = reveal["server_seed_hash"];
    // The record is taken by value, so the reveal and the commitment shared by the cases stay as
    // the server sent them.
    const auto with = [](const char* tag, json record, const std::function<void(json&)>& change) {
        change(record);
        return std::string(tag) + " " + record.dump();
    };
    struct Case {
        const char* name;
        std::function<void(json&)> plays;
        std::function<void(json&)> reveal;
        std::function<void(json&)> fairness;
        std::string problem;  // in the failure shown; empty: all match
    };
    const auto same = [](json&) {};
    // An honest session comes first, then sessions with one lie each. Plays are altered by their
    // place in the history, so the expected texts name the play from s.plays at that same place.
    const Case cases[] = {
        {"honest", same, same, same, ""},
        {"a play drawn with another client seed", same, [](json& r) { r["client_seed"] = "other"; }, same,
         "the reveal names client seed other, not this client's "},
        {"another commitment shown", same, same, [](json& f) { f["server_seed_hash"] = std::string(64, 'f'); },
         "the revealed seed is not the one this client was shown"},
        {"a seed that does not hash to its commitment", same, [](json& r) { r["server_seed"] = std::string(64, '0'); },
         same, "the revealed seed does not hash to its commitment"},
        {"a reveal with nonce 0", same, [](json& r) { r["nonce"] = 0; }, same,
         "not below the 0 play(s) the reveal names"},
        {"a play of the session hidden", [](json& p) { p.erase(p.begin() + 3); }, same, same,
         "play " + s.plays[3]["session_id"].get<std::string>() + " of this session is not among the seed's plays"},
        {"a duplicate nonce",
         [](json& p) {
             json copy = p[3];
             // Under another session id the entry counts as a different play, so what repeats is
             // the nonce alone.
             copy["session_id"] = "copy";
             p.insert(p.begin() + 4, copy);
         },
         same, same, "(nonce " + std::to_string(s.plays[3]["nonce"].get<int>()) + "): a nonce listed twice"},
        {"a play listed again, differently",
         [](json& p) {
             json copy = p[3];
             // Here the session id stays and the winnings differ by one. An exact repeat would not
             // do, because overlapping pages of an honest history can list a play twice.
             copy["winnings"] = copy["winnings"].get<int>() + 1;
             p.insert(p.begin() + 4, copy);
         },
         same, same, "the history lists play " + s.plays[3]["session_id"].get<std::string>() + " twice, differently"},
        {"a play listed under another hash", [](json& p) { p[0]["server_seed_hash"] = std::string(64, 'e'); }, same,
         same, "play " + s.plays[0]["session_id"].get<std::string>() + " of this session is not among"},
        {"the next commitment changed", same, [](json& r) { r["next_server_seed_hash"] = std::string(64, 'd'); },
         [](json& f) { f["next_server_seed_hash"] = std::string(64, 'c'); },
         "the next seed's commitment is not the one shown before the reveal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json plays = s.plays;
        c.plays(plays);
        const std::string status = checked(s, plays, with("FAIRNESS_REVEAL", reveal, c.reveal),
                                           with("FAIRNESS", fairness, c.fairness));
        if (c.problem.empty()) {
            EXPECT_EQ(status, "Seed " + hash.substr(0, 16) + ": all " + std::to_string(s.plays.size()) +
                                  " play(s) recomputed and matched");
        } else {
            // The prefix shows that the check failed, and the text looked for next that it failed
            // for the reason this case planted.
            EXPECT_TRUE(status.starts_with("!! FAIRNESS CHECK FAILED: ")) << status;
            EXPECT_NE(status.find(c.problem), std::string::npos) << status;
        }
    }
}

// The terminal's state against a real core, each request answered in turn:
// the check after a reveal reads the history in pages, shows its progress and
// passes over sixty honest plays. Plays booked on another connection while it
// reads (after its first page) move the older plays down, so that a page
// starts with plays the one before ended with: still all match.
TEST_F(FairPayoutTest, TheTerminalChecksEveryPlayOfARevealedSeedPageByPage) {
    // With 3 booked after the first page, the plays at places 47 to 49 move to 50 to 52. A second
    // page from offset 50 then starts with these three again, followed by the ten not yet seen.
    for (const int booked_meanwhile : {0, 3}) {
        SCOPED_TRACE(booked_meanwhile);
        auto c = make_core();
        // Another account in each round, so the second does not start with the plays and seed of
        // the first.
        const std::string name = "bob" + std::to_string(booked_meanwhile);
        auto user = login(c, name);
        auto other = make_core();  // the player's other connection
        core::CurrentUser on_other = name;
        client::ClientState state("server", name);
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> shown;  // the messages after each reply
        bool first_page = true;
        const auto answer = [&](client::Requests requests) {
            // Requests are answered first in, first out, and those the state makes in return go to
            // the back, until none is left. Each call of answer() thus runs a whole exchange to
            // its end.
            while (!requests.empty()) {
                const std::string request = requests.front();
                requests.erase(requests.begin());
                std::string reply = c.handle_message(user, request);
                // A server that does not list the fairness inputs of a play yet:
                // they are added from VERIFY.
                if (reply.starts_with("HISTORY ")) {
                    json plays = record_of_line(reply);
                    for (auto& play : plays) {
                        if (play.contains("nonce")) continue;
                        const auto verify =
                            record_of_line(c.handle_message(user, "VERIFY " + play["session_id"].get<std::string>()));
                        play["nonce"] = verify["nonce"];
                        play["server_seed_hash"] = verify["server_seed_hash"];
                    }
                    reply = "HISTORY " + plays.dump();
                }
                const auto more = state.on_line(reply, now);
                shown.push_back(state.view().message);
                const bool checking = state.view().audit && !state.view().audit->done();
                // The flag is exchanged only when the first two conditions hold, so the bookings
                // happen once, after the check's first page. A HISTORY 50 asked for outside a
                // check leaves the flag alone.
                if (checking && request == "HISTORY 50" && std::exchange(first_page, false)) {
                    for (int i = 0; i < booked_meanwhile; ++i) other.handle_message(on_other, "PLAY_START slots 10");
                }
                requests.insert(requests.end(), more.begin(), more.end());
            }
        };
        answer(state.on_connected());
        state.open(client::Screen::Slots);
        // Sixty plays are more than one page of 50, so the check needs a second.
        for (int i = 0; i < 60; ++i) answer(state.spin_slots());
        // Drops the messages of the spins, so the progress text searched for below must come from
        // the reveal.
        shown.clear();
        answer(state.reveal_seed("next-seed"));
        ASSERT_TRUE(state.view().audit);
        EXPECT_TRUE(state.view().audit->done());
        // Shows that the check's first page did pass through answer(), without which the round
        // with 3 bookings would test nothing more than the round with none.
        EXPECT_FALSE(first_page);
        // The total is 60 in both rounds: the plays booked meanwhile come after the reveal and
        // belong to the next seed.
        EXPECT_NE(
            std::find_if(shown.begin(), shown.end(),
                         [](const std::string& m) { return m.ends_with("revealed: checking 50 of 60 play(s)..."); }),
            shown.end())
            << json(shown).dump();
        EXPECT_TRUE(state.view().message.ends_with(": all 60 play(s) recomputed and matched")) << state.view().message;
    }
}

}  // namespace
}  // namespace quorsa::testing
