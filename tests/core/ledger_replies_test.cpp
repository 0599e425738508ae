// The reply and the log line of each request whose ledger operation fails,
// for every kind of failure: what the player asked for decides the line, so
// a conflict or an unreachable engine is answered as any engine failure.
#include "core/fixture.hpp"

#include "json_record.hpp"

using namespace quorsa::testing;

namespace {

using Kind = db::DbError::Kind;

// A ledger that fails one operation, named, with a set error; the others are
// those of the SQLite ledger it was made from.
class FailingLedger final : public db::Ledger {
public:
    // Moves the state of the given ledger into this object's base, so the operations that are not
    // overridden work on the real database.
    FailingLedger(std::unique_ptr<db::Ledger> inner, std::string operation, db::DbError error)
        : db::Ledger(std::move(*inner)), operation_(std::move(operation)), error_(std::move(error)) {}

    // The qualified call to db::Ledger matters here and in the other overrides: an unqualified one
    // would come back to the override and never end.
    db::DbResult<std::int64_t> apply_play(std::string_view s, std::string_view u, std::string_view g, std::int64_t bet,
                                          std::int64_t won, std::string_view d) override {
        return failing<std::int64_t>("apply_play", [&] { return db::Ledger::apply_play(s, u, g, bet, won, d); });
    }
    db::DbResult<std::int64_t> reserve_play(std::string_view s, std::string_view u, std::string_view g,
                                            std::int64_t bet, std::string_view d) override {
        return failing<std::int64_t>("reserve_play", [&] { return db::Ledger::reserve_play(s, u, g, bet, d); });
    }
    db::DbResult<std::int64_t> settle_play(std::string_view s, std::string_view u, std::string_view g,
                                           std::int64_t bet, std::int64_t won, std::string_view d,
                                           db::Urgency urgency) override {
        return failing<std::int64_t>("settle_play",
                                     [&] { return db::Ledger::settle_play(s, u, g, bet, won, d, urgency); });
    }
    db::DbResult<std::int64_t> apply_fair_play(const db::FairnessUse& use, std::string_view s, std::string_view u,
                                               std::string_view g, std::int64_t bet, std::int64_t won,
                                               std::string_view d) override {
        // Shares its name with the plain variant, as reserve_fair_play does below, so a case need
        // not know which of the two the core calls.
        return failing<std::int64_t>("apply_play",
                                     [&] { return db::Ledger::apply_fair_play(use, s, u, g, bet, won, d); });
    }
    db::DbResult<std::int64_t> reserve_fair_play(const db::FairnessUse& use, std::string_view s, std::string_view u,
                                                 std::string_view g, std::int64_t bet, std::string_view d) override {
        return failing<std::int64_t>("reserve_play",
                                     [&] { return db::Ledger::reserve_fair_play(use, s, u, g, bet, d); });
    }
    db::DbResult<db::Rotation> rotate_fairness(std::string_view u, std::string_view client_seed,
                                               const db::FairnessSeed& next) override {
        return failing<db::Rotation>("rotate_fairness",
                                     [&] { return db::Ledger::rotate_fairness(u, client_seed, next); });
    }

private:
    // The real operation is passed as a callable and run only when the names differ, so a failing
    // one leaves the database untouched. The error is copied, so repeated calls fail alike.
    template <class T, class Run>
    db::DbResult<T> failing(std::string_view operation, Run run) {
        if (operation == operation_) return std::unexpected(error_);
        return run();
    }

    std::string operation_;
    db::DbError error_;
};

}  // namespace

class LedgerRepliesTest : public CoreTest {};

// Each pair of case and kind gets a new core over a new failing ledger, then one request whose
// reply and stderr output are checked.
TEST_F(LedgerRepliesTest, EachKindOfFailureGetsTheLineOfTheRequest) {
    struct Case {
        std::string request;  // after a crash round started; {sid} is its session id
        std::string operation;
        std::vector<Kind> kinds;
        std::string reply;
        std::string logged;  // the start of the log line; empty: none
    };
    // The kinds that are logged for every request below. Others depend on the request:
    // InsufficientFunds is an ordinary, unlogged answer to a stake but a logged failure of a
    // settlement.
    const std::vector<Kind> failures = {Kind::Conflict, Kind::Unavailable, Kind::Engine};
    const auto with = [](std::vector<Kind> kinds, std::vector<Kind> more) {
        kinds.insert(kinds.end(), more.begin(), more.end());
        return kinds;
    };
    // The same reply can come with or without a log line: a crash stake refused by Conflict and
    // one refused by InsufficientFunds both say "Insufficient balance", but only the first is
    // logged.
    const std::vector<Case> cases = {
        {"PLAY_START slots 10", "apply_play", with(failures, {Kind::NotFound}), "ERROR Failed to update balance",
         "Balance transaction failed for alice: "},
        {"PLAY_START crash 10", "reserve_play", failures, "ERROR Insufficient balance",
         "Stake could not be taken for alice: "},
        {"PLAY_START crash 10", "reserve_play", {Kind::InsufficientFunds, Kind::NotFound},
         "ERROR Insufficient balance", ""},
        {"FAIRNESS_SEED mine", "rotate_fairness", with(failures, {Kind::NotFound}),
         "ERROR Could not read the fairness state", "Fairness seed not rotated for alice: "},
        {"FAIRNESS_SEED mine", "rotate_fairness", {Kind::OpenGames}, "ERROR Finish open games first", ""},
        {"CRASH_CASHOUT {sid}", "settle_play", with(failures, {Kind::NotFound, Kind::InsufficientFunds}),
         "ERROR Failed to update balance", "Crash settlement failed for alice: "},
    };
    // Inserted once for all cases, with a placeholder hash because nobody logs in by password.
    // Only the cash-out case takes stakes, at most 5 * 10 = 50 of the 1000.
    exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('alice', 'h', 1, 1000)");
    for (const Case& c : cases) {
        for (const Kind kind : c.kinds) {
            SCOPED_TRACE(c.request + " failing with kind " + std::to_string(static_cast<int>(kind)));
            // The text is what the log line must end up quoting.
            const db::DbError error{kind, 0, "the engine gave up", {}, false};
            auto failing = std::make_unique<FailingLedger>(ledger(), c.operation, error);
            // The clock is never advanced here and the crash draw is fixed, so every round runs
            // under the same conditions.
            auto core =
                core::ServerCore::with_registry(std::move(failing), games::registry::GameRegistry::with_defaults(), 4)
                    .with_clock(clock_)
                    .with_crash_uniform(0.5);
            // Setting the user directly stands for a login. The variable named core does not get
            // in the way, since a name before :: is looked up only among namespaces and types.
            core::CurrentUser user = std::string("alice");
            std::string request = c.request;
            if (const auto at = request.find("{sid}"); at != std::string::npos) {
                // The round can start because only settle_play fails in this case. It starts
                // before the capture, so its own output is not counted.
                const auto start = core.handle_message(user, "PLAY_START crash 10");
                auto parsed = quorsa::json_record::parse_object(record_of(start));
                ASSERT_TRUE(parsed) << start;
                // 5 is the length of "{sid}".
                request.replace(at, 5, parsed->value("session_id", ""));
            }
            ::testing::internal::CaptureStderr();
            // EXPECT rather than ASSERT, so that a mismatch does not leave the test with stderr
            // still captured.
            EXPECT_EQ(core.handle_message(user, request), c.reply);
            const std::string logged = ::testing::internal::GetCapturedStderr();
            if (c.logged.empty()) {
                // Nothing at all may be written, not just no ledger line.
                EXPECT_EQ(logged, "");
            } else {
                // Searches instead of comparing, so the log may put something before the message,
                // but the prefix and the error text must be adjacent.
                EXPECT_NE(logged.find(c.logged + "the engine gave up"), std::string::npos) << logged;
            }
        }
    }
}
