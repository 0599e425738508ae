/*
 * Collects counts, gauges and timings in relaxed atomics and renders them as text on demand. The
 * event methods each touch a few values and return; exposition() later loads those values and
 * passes them through Text, which writes the header lines and samples in order. Histograms keep
 * separate bucket counts that become cumulative only when a snapshot is taken. The set of games is
 * fixed at construction, so looking one up needs no lock.
 */
#include "server/metrics.hpp"

#include <charconv>
#include <type_traits>

namespace quorsa::server::metrics {

namespace {

// Commits take a sync of the disk: milliseconds, tens of them under load.
const std::vector<double> commit_bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                           0.1,    0.25,  0.5,    1.0,   2.5,  5.0};
// Busts are due to the millisecond; a bust behind a queue of commits is late
// by tens of milliseconds.
const std::vector<double> lateness_bounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0};
// Operations per batch of the SQLite writer (it takes at most 256 at a time).
const std::vector<double> batch_bounds = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// Relaxed order is enough because each value stands alone and no other data is published through
// it. A rendering may therefore catch one value of an event before another.
constexpr auto relaxed = std::memory_order_relaxed;

// A sample value in its shortest round-trip form, fixed down to 1e-4
// ("0.0005", "2.5", "1e-05").
std::string number(double value) {
    // The shortest round-trip form of a double takes at most 24 characters, so 32 leaves room.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
    return ec == std::errc{} ? std::string(text, end) : std::string("NaN");
}

// A counter of units that cannot go below zero: a negative amount adds nothing.
void add_units(std::atomic<std::uint64_t>& counter, std::int64_t amount) {
    // Without the test, the cast would turn -1 into 2^64 - 1 and wreck the counter.
    if (amount > 0) counter.fetch_add(static_cast<std::uint64_t>(amount), relaxed);
}

// Builds the text: a metric's HELP and TYPE lines, then its samples.
class Text {
public:
    // Returns the builder so that samples can be chained straight after the header lines they
    // belong to.
    Text& metric(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
        return *this;
    }
    // `labels` is empty or `key="value"`.
    template <class Value>
    Text& sample(std::string_view name, std::string_view labels, Value value) {
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ");
        // Floating-point samples share number() with the bucket bounds, so both are written alike;
        // integer counts keep all their digits.
        if constexpr (std::is_floating_point_v<Value>) {
            text_.append(number(value));
        } else {
            text_.append(std::to_string(value));
        }
        text_.append("\n");
        return *this;
    }
    Text& histogram(std::string_view name, std::string_view help, const Histogram& histogram) {
        metric(name, "histogram", help);
        // One snapshot serves all the lines below, so the +Inf bucket and _count agree even while
        // other threads are observing.
        const auto snapshot = histogram.snapshot();
        const std::string bucket = std::string(name) + "_bucket";
        for (std::size_t i = 0; i < histogram.bounds().size(); ++i) {
            sample(bucket, "le=\"" + number(histogram.bounds()[i]) + "\"", snapshot.cumulative[i]);
        }
        sample(bucket, "le=\"+Inf\"", snapshot.count());
        sample(std::string(name) + "_sum", "", snapshot.sum);
        sample(std::string(name) + "_count", "", snapshot.count());
        return *this;
    }
    // Moves the text out, so this is the last call on a builder.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

std::string game_label(const std::string& game) { return "game=\"" + game + "\""; }

}  // namespace

// The size is read from bounds_ after the move, which relies on bounds_ being declared before
// counts_. make_unique value-initialises the array, so the counts start at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

// Picks the first bound not below the value, so a value equal to a bound belongs to that bound's
// bucket. With commit_bounds, 0.003 passes 0.0005, 0.001 and 0.0025 and stops at index 3 (0.005);
// 7.0 passes all 13 bounds and lands at index 13, the extra slot.
void Histogram::observe(double seconds) {
    // Written as a negated comparison because comparisons with NaN are false. A single NaN added
    // to sum_ would make it NaN for good.
    if (!(seconds > 0.0)) seconds = 0.0;  // negative or NaN
    std::size_t bucket = 0;
    while (bucket < bounds_.size() && seconds > bounds_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, relaxed);
    sum_.fetch_add(seconds, relaxed);
}

// Adds up the separate buckets as it goes: counts of 2, 0 and 1 become 2, 2 and 3. The sum is
// loaded after the counts, so an observation made meanwhile may show in one and not the other.
Histogram::Snapshot Histogram::snapshot() const {
    Snapshot snapshot;
    snapshot.cumulative.reserve(bounds_.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        total += counts_[i].load(relaxed);
        snapshot.cumulative.push_back(total);
    }
    snapshot.sum = sum_.load(relaxed);
    return snapshot;
}

std::vector<std::string> default_games() { return {"blackjack", "crash", "roulette", "slots"}; }

// The counters live in an array sized once, because atomics cannot be moved as a growing vector
// would require. Only the names are moved out of `games`, so its size still holds in the loop.
Metrics::Metrics(std::vector<std::string> games)
    : games_(std::make_unique<GameCounters[]>(games.size())),
      game_count_(games.size()),
      play_commit_(commit_bounds),
      crash_push_lateness_(lateness_bounds),
      ledger_batches_(batch_bounds) {
    for (std::size_t i = 0; i < games.size(); ++i) games_[i].name = std::move(games[i]);
}

// Returns null for an unknown name. The array is never resized, so a returned pointer stays valid
// as long as the Metrics object.
Metrics::GameCounters* Metrics::find_game(std::string_view game) {
    for (std::size_t i = 0; i < game_count_; ++i) {
        if (games_[i].name == game) return &games_[i];
    }
    return nullptr;
}

// Each opening needs exactly one closing, or the gauge drifts; the type is signed, so an extra
// closing shows as -1 instead of wrapping.
void Metrics::connection_opened() { connections_open_.fetch_add(1, relaxed); }
void Metrics::connection_closed() { connections_open_.fetch_sub(1, relaxed); }

void Metrics::login(bool ok) { (ok ? logins_ok_ : logins_failed_).fetch_add(1, relaxed); }

void Metrics::play_recorded(std::string_view game, std::int64_t bet, std::int64_t winnings,
                            std::chrono::steady_clock::duration commit) {
    // The lookup comes first so that an unknown game leaves the commit histogram untouched too.
    GameCounters* counters = find_game(game);
    if (counters == nullptr) return;
    counters->plays.fetch_add(1, relaxed);
    add_units(counters->wagered, bet);
    add_units(counters->paid, winnings);
    // Converts to seconds, the unit of commit_bounds: 3 ms is observed as 0.003.
    play_commit_.observe(std::chrono::duration<double>(commit).count());
}

void Metrics::reservation_opened() { reservations_open_.fetch_add(1, relaxed); }
void Metrics::reservation_settled() { reservations_open_.fetch_sub(1, relaxed); }
// Leaves reservations_open_ alone, so the stake that stays parked still shows in the gauge.
void Metrics::settlement_failed() { settlement_failures_.fetch_add(1, relaxed); }

void Metrics::crash_push_late(double seconds) { crash_push_lateness_.observe(seconds); }

void Metrics::ledger_batch(std::size_t operations) { ledger_batches_.observe(static_cast<double>(operations)); }

std::string Metrics::exposition() const {
    Text text;
    text.metric("quorsa_connections_open", "gauge", "Connections admitted and not yet closed, handshakes included.")
        .sample("quorsa_connections_open", "", connections_open_.load(relaxed));
    text.metric("quorsa_logins_total", "counter", "AUTH commands checked against an account, by result.")
        .sample("quorsa_logins_total", "result=\"ok\"", logins_ok_.load(relaxed))
        .sample("quorsa_logins_total", "result=\"failed\"", logins_failed_.load(relaxed));
    // Takes a pointer to the counter's member so that one loop serves three metrics. Each call
    // writes all the games' samples under a single header, as the format wants a metric's lines
    // kept together.
    const auto per_game = [&](std::string_view name, std::string_view help,
                              std::atomic<std::uint64_t> GameCounters::*field) {
        text.metric(name, "counter", help);
        for (std::size_t i = 0; i < game_count_; ++i) {
            text.sample(name, game_label(games_[i].name), (games_[i].*field).load(relaxed));
        }
    };
    per_game("quorsa_plays_total", "Plays recorded in the ledger, by game.", &GameCounters::plays);
    per_game("quorsa_wagered_units_total", "Stakes of the plays recorded, by game.", &GameCounters::wagered);
    per_game("quorsa_paid_units_total", "Winnings of the plays recorded, stakes paid back included, by game.",
             &GameCounters::paid);
    text.metric("quorsa_reservations_open", "gauge",
                "Stakes parked by this process for crash rounds and blackjack hands and not yet settled.")
        .sample("quorsa_reservations_open", "", reservations_open_.load(relaxed));
    text.metric("quorsa_settlement_failures_total", "counter",
                "Settlements the ledger refused; each leaves its stake parked until the next start.")
        .sample("quorsa_settlement_failures_total", "", settlement_failures_.load(relaxed));
    text.histogram("quorsa_play_commit_seconds", "Time of the ledger transaction that recorded a play.", play_commit_);
    text.histogram("quorsa_crash_push_lateness_seconds",
                   "Time from a crash round's crash point to its bust being ready to push.", crash_push_lateness_);
    text.histogram("quorsa_ledger_batch_operations",
                   "Writes committed together by one COMMIT of the ledger (one sync each); on PostgreSQL, bookings of plays.",
                   ledger_batches_);
    return text.take();
}

}  // namespace quorsa::server::metrics
