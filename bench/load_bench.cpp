// The load benchmark (`make bench`): the real server binary in a fresh
// directory, driven over TLS, measured against the disk's own limit.
//
//   1. limit       the slots booking transaction of the ledger in a tight loop
//                  on one connection, beside the server's database
//   2. throughput  N clients sending PLAY_START slots 1 as fast as replies come
//   3. lateness    200 clients with crash rounds running: how late each
//                  CRASH_BUSTED arrives after its crash point is due
//   4. idle        1000 logged-in idle connections: memory and CPU
//   5. logins      AUTH per second with 8 clients, beside bcrypt's own bound
//   6. flood       an honest login's latency while 16 connections from
//                  another address send wrong passwords back to back
//   7. postgres    the limit and the throughput of 1 and 2 servers against a
//                  ledger in one local PostgreSQL (a private one, syncing its
//                  commits), with PostgreSQL's own CPU per play
//   8. history     a HISTORY page of an account with 10,000 plays on SQLite
//                  and on PostgreSQL (when one can be started), at offset 0
//                  and far back, through the core
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash.hpp"
#include "fairness.hpp"
#include "kit/temp_dir.hpp"
#include "kit/tls_client.hpp"
#include "server/core/password.hpp"
#include "server/core/server_core.hpp"
#include "server/database/accounts.hpp"
#include "kit/postgres_server.hpp"
#include "server/database/sqlite_steps.hpp"
#include "server/database/postgres.hpp"
#include "server/database/sqlite.hpp"
#include "server/database/store.hpp"
#include "server_process.hpp"

namespace quorsa::bench {
namespace {

namespace db = quorsa::server::database;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using kit::Clock;
using kit::TlsClient;

constexpr int player_count = 1000;  // bench0000 ... bench0999, password "pw"
constexpr int login_count = 8;      // login0 ... login7 at bcrypt cost 12
constexpr const char* player_password = "pw";
constexpr const char* login_password = "cost-twelve";
constexpr std::int64_t player_balance = 1'000'000'000;
constexpr std::uint32_t login_cost = 12;

struct Options {
    fs::path server = QUORSA_SERVER_BINARY;
    fs::path base = fs::temp_directory_path();
    bool keep = false;
    bool quick = false;  // shorter windows, for a smoke run
    std::set<std::string> steps = {"throughput", "lateness", "idle", "logins", "flood", "postgres", "history"};
    std::vector<int> client_counts = {1, 8, 32, 128, 512};
    std::vector<int> postgres_client_counts = {32, 128};
    int crash_clients = 200;
    int idle_connections = 1000;
    int login_clients = 8;
    int flood_clients = 16;
};

struct Windows {
    int cycles;  // limit and throughput take turns this many times per client count
    Seconds limit;
    Seconds warm_up;
    Seconds throughput;
    Seconds crash;
    Seconds idle_settle;
    Seconds idle;
    Seconds logins;
};

Windows windows_for(const Options& options) {
    if (options.quick) return {1, 0.5s, 0.2s, 1.5s, 4s, 1s, 2s, 3s};
    return {3, 0.5s, 0.5s, 4.5s, 15s, 2s, 10s, 6s};
}

std::string player(int i) {
    char name[24];
    std::snprintf(name, sizeof name, "bench%04d", i);
    return name;
}

std::string login(int i) { return "login" + std::to_string(i); }

// "AUTH user password" on a fresh connection; true on "OK user".
bool connect_and_login(TlsClient& client, std::uint16_t port, const std::string& user, const std::string& password,
                       Clock::time_point deadline) {
    if (!client.connect(port, deadline)) return false;
    return client.request("AUTH " + user + " " + password, deadline) == "OK " + user;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile of unsorted samples.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return std::nan("");
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

template <class T>
T need(std::expected<T, db::DbError> value, const char* what) {
    if (!value) fail(std::string(what) + ": " + value.error().text());
    return std::move(*value);
}

void need(std::expected<void, db::DbError> value, const char* what) {
    if (!value) fail(std::string(what) + ": " + value.error().text());
}

// The accounts, written straight into the database before the server starts:
// registering them over the wire would spend minutes in bcrypt. The players
// get a cheap cost-4 hash; the login accounts a real cost-12 one.
void prepare_accounts(const fs::path& database) {
    auto conn = need(db::Connection::open(database.string()), "open the server database");
    need(db::init_db(conn), "create the schema");
    auto cheap = server::core::hash_password(player_password, 4);
    auto dear = server::core::hash_password(login_password, login_cost);
    if (!cheap || !dear) fail("bcrypt failed");
    need(db::transaction(conn,
                         [&]() -> db::DbResult<void> {
                             auto insert = [&](const std::string& name, const std::string& hash,
                                               std::int64_t id) -> db::DbResult<void> {
                                 auto stmt = conn.prepare(
                                     "INSERT INTO users (username, hashed_password, account_id, balance) "
                                     "VALUES (?1, ?2, ?3, ?4)");
                                 if (!stmt) return std::unexpected(stmt.error());
                                 if (auto bound = stmt->bind_all(name, hash, id, player_balance); !bound) {
                                     return bound;
                                 }
                                 return stmt->run();
                             };
                             for (int i = 0; i < player_count; ++i) {
                                 if (auto done = insert(player(i), *cheap, i); !done) return done;
                             }
                             for (int i = 0; i < login_count; ++i) {
                                 if (auto done = insert(login(i), *dear, player_count + i); !done) return done;
                             }
                             return {};
                         }),
         "insert the accounts");
}

// The same accounts in the PostgreSQL database `name` of `pg`, the schema
// made by the ledger's own start-up.
void prepare_postgres_accounts(kit::PostgresServer& pg, const std::string& name) {
    need(db::open_ledger(pg.uri(name)), "create the PostgreSQL schema");
    auto cheap = server::core::hash_password(player_password, 4);
    auto dear = server::core::hash_password(login_password, login_cost);
    if (!cheap || !dear) fail("bcrypt failed");
    // The hashes are of bcrypt's alphabet: no quote to escape.
    std::string sql = "INSERT INTO users (username, hashed_password, account_id, balance) VALUES ";
    for (int i = 0; i < player_count + login_count; ++i) {
        const bool is_player = i < player_count;
        sql += (i > 0 ? ", ('" : "('") + (is_player ? player(i) : login(i - player_count)) + "', '" +
               (is_player ? *cheap : *dear) + "', " + std::to_string(i) + ", " + std::to_string(player_balance) + ")";
    }
    if (auto done = pg.run(name, sql); !done) fail("insert the accounts: " + done.error());
}

// ---- 1. the limit ----

struct LedgerMode {
    std::string journal;
    std::string synchronous;
};

LedgerMode ledger_mode(db::Connection& conn) {
    auto text = [&](const char* sql) {
        auto stmt = conn.prepare(sql);
        if (!stmt || !stmt->step()) return std::string("?");
        if (auto value = stmt->column_text(0)) return *value;
        if (auto value = stmt->column_int64(0)) {
            static const char* const names[] = {"off", "normal", "full", "extra"};
            return *value >= 0 && *value < 4 ? std::string(names[*value]) : std::to_string(*value);
        }
        return std::string("?");
    };
    return {text("PRAGMA journal_mode"), text("PRAGMA synchronous")};
}

// apply_fair_play, exactly as a slots play books it (the account's nonce
// taken, the play and its fairness inputs recorded), on one connection to a
// database of its own in the server's directory: bookings per second.
//
// The connection stays open for the whole run, as the server's do, so that
// its write-ahead log is reused from the start rather than grown: while the
// log file grows, every commit also syncs the file system's metadata, which
// on this kind of disk costs several times more than the sync of the data.
class LimitProbe {
public:
    // One transaction per booking, committed on its own (the rules on a
    // connection, as no server writes any more): the single-commit limit.
    explicit LimitProbe(const fs::path& dir)
        : conn_(need(db::Connection::open((dir / "limit.db").string()), "open the limit database")) {
        need(db::init_db(*conn_), "create the limit schema");
        if (!db::add_user(*conn_, "limit", "x")) fail("could not add the limit account");
        auto fund = conn_->prepare("UPDATE users SET balance = ?1 WHERE username = 'limit'");
        if (!fund || !fund->bind(1, player_balance) || !fund->run()) fail("could not fund the limit account");
        need(db::in_transaction(*conn_,
                                [&](db::Steps& steps) { return db::rules::fairness_seed(steps, "limit", seeds_); }),
             "store the limit account's fairness seed");
        warm_up();
    }

    // The same on the PostgreSQL database `name` of `pg`, through the
    // ledger's pool (one connection, since one thread books).
    LimitProbe(kit::PostgresServer& pg, const std::string& name)
        : ledger_(need(db::open_ledger(pg.uri(name)), "open the PostgreSQL limit database")) {
        if (!ledger_->add_user("limit", "x")) fail("could not add the limit account");
        if (!pg.run(name,
                    "UPDATE users SET balance = " + std::to_string(player_balance) + " WHERE username = 'limit'")) {
            fail("could not fund the limit account");
        }
        need(ledger_->fairness_seed("limit", seeds_), "store the limit account's fairness seed");
        warm_up();
    }

    // With `busy_core`, another thread keeps one core busy meanwhile. On a
    // virtual machine a core that idles while its thread waits for the disk
    // wakes up late when the sync completes, which can cost more than the
    // sync itself; a server under load never lets its cores idle, so this is
    // the disk's limit as the server meets it.
    double measure(Seconds window, bool busy_core) {
        std::atomic<bool> spinning{busy_core && std::thread::hardware_concurrency() >= 2};
        std::thread spinner([&] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
        const double rate = measure_loop(window);
        spinning = false;
        spinner.join();
        return rate;
    }

    LedgerMode mode() { return ledger_mode(*conn_); }

private:
    static constexpr int warm_up_bookings = 700;

    // Past the first growth of SQLite's log: a few times its 1000 pages.
    void warm_up() {
        const auto until = Clock::now() + 1s;
        for (int i = 0; i < warm_up_bookings || Clock::now() < until; ++i) book();
    }

    double measure_loop(Seconds window) {
        std::uint64_t booked = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(window);
        Clock::time_point now = start;
        while (now < end) {
            book();
            ++booked;
            now = Clock::now();
        }
        return static_cast<double>(booked) / Seconds(now - start).count();
    }

    void book() {
        static const std::string details =
            R"({"reels":"CHERRY,BELL,SEVEN;LEMON,BAR,CHERRY;BELL,BELL,LEMON","win_cells":"","win_lines":"",)"
            R"("win_type":"none"})";
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(serial_++));
        const db::FairnessUse use{seed_.server_seed_hash, seed_.client_seed, nonce_, quorsa::fairness::version};
        auto play = conn_ ? db::in_transaction(*conn_,
                                               [&](db::Steps& steps) {
                                                   return db::rules::apply_fair_play(steps, use, id, "limit", "slots",
                                                                                     1, 0, details);
                                               })
                          : ledger_->apply_fair_play(use, id, "limit", "slots", 1, 0, details);
        if (!play) fail("limit booking failed: " + play.error().text());
        ++nonce_;
    }

    std::optional<db::Connection> conn_;     // SQLite
    std::unique_ptr<db::Ledger> ledger_;  // PostgreSQL
    std::uint64_t serial_ = 0;
    static db::FairnessSeed new_seed() {
        db::FairnessSeed seed{quorsa::fairness::new_server_seed(), "", quorsa::fairness::new_client_seed(), 0};
        seed.server_seed_hash = quorsa::fairness::server_seed_hash(seed.server_seed);
        return seed;
    }
    const db::FairnessSeed seed_ = new_seed();
    // The account's seeds: seed_ current, and a committed next one.
    const db::FreshSeeds seeds_{seed_, new_seed()};
    std::int64_t nonce_ = 0;
};

// ---- shared client plumbing ----

// Starts `count` client threads; each runs `body(index)`.
template <class Body>
void run_clients(int count, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto& thread : threads) thread.join();
}

// Holds the clients until all have logged in, then lets them go together.
class StartLine {
public:
    explicit StartLine(int count) : waiting_(count) {}
    void arrive() { waiting_.fetch_sub(1); }
    bool all_arrived() const { return waiting_.load() <= 0; }
    void wait_all() const {
        while (!all_arrived()) std::this_thread::sleep_for(5ms);
    }

private:
    std::atomic<int> waiting_;
};

// ---- 2. throughput ----

// The CPU ticks of all `servers`; nothing when one cannot be read.
std::optional<std::uint64_t> cpu_ticks(const std::vector<const ServerProcess*>& servers) {
    std::uint64_t ticks = 0;
    for (const ServerProcess* server : servers) {
        const auto sample = server->sample();
        if (!sample) return std::nullopt;
        ticks += sample->cpu_ticks;
    }
    return ticks;
}

struct ThroughputRow {
    int clients = 0;
    double plays_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double plain_limit = 0;  // the tight loop, mean over the cycles
    double busy_limit = 0;   // the same with the other core kept busy
    double limit = 0;        // the higher of the two: the base of the ratio
    std::uint64_t errors = 0;
    double server_cpu_us = 0;  // server CPU time per play
    double client_cpu_us = 0;  // this process's CPU time per play (the clients)
    double machine_busy = 0;   // share of all cores' time not idle, every process counted
    double batch_mean = std::nan("");  // writes per COMMIT of the server's ledger
    double batch_p90 = std::nan("");   // bucket bound of the 90th percentile of the batch sizes
    double database_cpu_us = std::nan("");  // CPU time per play of PostgreSQL (postmaster and backends)
};

// The server's batch-size histogram (quorsa_ledger_batch_operations): the
// cumulative count of each bucket by its bound, the sum and the count.
struct Batches {
    std::vector<std::pair<double, double>> buckets;  // (le, cumulative count); +Inf as infinity
    double sum = 0;
    double count = 0;
};

Batches batches_of(const std::vector<const ServerProcess*>& servers) {
    static const std::string name = "quorsa_ledger_batch_operations";
    Batches total;
    for (const ServerProcess* server : servers) {
        const auto text = server->metrics();
        if (!text) continue;
        std::istringstream lines(*text);
        std::size_t bucket = 0;
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with(name)) continue;
            const double value = std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
            if (line.starts_with(name + "_bucket{le=\"")) {
                const std::string le = line.substr(name.size() + 12, line.find('"', name.size() + 12) - name.size() - 12);
                const double bound = le == "+Inf" ? INFINITY : std::strtod(le.c_str(), nullptr);
                if (total.buckets.size() <= bucket) total.buckets.emplace_back(bound, 0);
                total.buckets[bucket++].second += value;
            } else if (line.starts_with(name + "_sum ")) {
                total.sum += value;
            } else if (line.starts_with(name + "_count ")) {
                total.count += value;
            }
        }
    }
    return total;
}

// Adds the batches between the readings `from` and `to` to `total`.
void add_batches(Batches& total, const Batches& from, const Batches& to) {
    if (from.buckets.size() != to.buckets.size()) return;  // a server without the metric
    if (total.buckets.empty()) {
        for (const auto& [bound, count] : to.buckets) total.buckets.emplace_back(bound, 0);
    }
    if (total.buckets.size() != to.buckets.size()) return;
    for (std::size_t i = 0; i < to.buckets.size(); ++i) total.buckets[i].second += to.buckets[i].second - from.buckets[i].second;
    total.sum += to.sum - from.sum;
    total.count += to.count - from.count;
}

// The mean of `batches` and the bound of the bucket that holds their 90th percentile.
void batch_figures(const Batches& batches, ThroughputRow& row) {
    if (batches.count <= 0) return;
    row.batch_mean = batches.sum / batches.count;
    for (const auto& [bound, count] : batches.buckets) {
        if (count >= 0.9 * batches.count) {
            row.batch_p90 = bound;
            return;
        }
    }
}

// Jiffies of all cores since boot: {busy, total} from the first line of /proc/stat.
std::pair<std::uint64_t, std::uint64_t> machine_jiffies() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    std::uint64_t value = 0;
    for (int field = 0; field < 10 && in >> value; ++field) {
        total += value;
        if (field == 3 || field == 4) idle += value;  // idle, iowait
    }
    return {total - idle, total};
}

// CPU time of this process so far, in microseconds.
double own_cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

double ticks_to_us(std::uint64_t ticks) {
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// N clients play slots as fast as their replies come back. The run is cut
// into `cycles` windows; before each, the clients pause and the limit is
// measured (when a probe is given), so that the ratio compares figures of the
// same few seconds on a machine whose disk and cores are shared.
// With several servers, client i plays on server i % count, and the server CPU
// is the sum of theirs. With `database`, the pid of a PostgreSQL postmaster,
// the CPU of that cluster is measured too.
ThroughputRow measure_throughput(const std::vector<const ServerProcess*>& servers,
                                 const std::vector<std::uint16_t>& ports, int clients, const Windows& w,
                                 LimitProbe* probe, pid_t database = -1) {
    struct Sample {
        Clock::time_point sent;
        Clock::time_point answered;
    };
    std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<int> in_flight{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<int> failed_logins{0};
    StartLine ready(clients);

    std::thread driver([&] {
        run_clients(clients, [&](int i) {
            TlsClient client;
            const auto port = ports[static_cast<std::size_t>(i) % ports.size()];
            const bool in = connect_and_login(client, port, player(i), player_password, Clock::now() + 60s);
            if (!in) ++failed_logins;
            ready.arrive();
            if (!in) return;
            auto& mine = samples[static_cast<std::size_t>(i)];
            mine.reserve(4096);
            while (!stop.load()) {
                if (paused.load()) {
                    paused.wait(true);  // asleep while the limit is measured
                    continue;
                }
                ++in_flight;
                const auto sent = Clock::now();
                auto reply = client.request("PLAY_START slots 1", sent + 30s);
                const auto answered = Clock::now();
                --in_flight;
                if (!reply) {
                    ++errors;
                    return;
                }
                if (!reply->starts_with("GAME_RESULT ")) {
                    ++errors;
                    continue;
                }
                mine.push_back({sent, answered});
            }
        });
    });
    ready.wait_all();
    std::this_thread::sleep_for(w.warm_up);

    ThroughputRow row;
    row.clients = clients;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    std::uint64_t server_ticks = 0;
    std::uint64_t database_ticks = 0;
    bool database_read = database > 0;
    double own_us = 0;
    double machine_busy = 0;
    double machine_total = 0;
    const int cycles = probe != nullptr ? w.cycles : 1;
    Batches batches;  // those of the windows
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (probe != nullptr) {
            paused = true;
            while (in_flight.load() > 0) std::this_thread::sleep_for(1ms);
            row.plain_limit += probe->measure(w.limit, false) / cycles;
            row.busy_limit += probe->measure(w.limit, true) / cycles;
            paused = false;
            paused.notify_all();
        }
        const auto batches_from = batches_of(servers);
        const auto server_from = cpu_ticks(servers);
        const auto database_from = database > 0 ? process_tree_ticks(database) : std::nullopt;
        const double own_from = own_cpu_us();
        const auto machine_from = machine_jiffies();
        const auto from = Clock::now();
        std::this_thread::sleep_for(w.throughput / cycles);
        const auto to = Clock::now();
        const auto server_to = cpu_ticks(servers);
        const auto database_to = database > 0 ? process_tree_ticks(database) : std::nullopt;
        const auto machine_to = machine_jiffies();
        add_batches(batches, batches_from, batches_of(servers));
        own_us += own_cpu_us() - own_from;
        machine_busy += static_cast<double>(machine_to.first - machine_from.first);
        machine_total += static_cast<double>(machine_to.second - machine_from.second);
        if (server_from && server_to) server_ticks += *server_to - *server_from;
        if (database_from && database_to) {
            database_ticks += *database_to - *database_from;
        } else {
            database_read = false;
        }
        windows.emplace_back(from, to);
    }
    stop = true;
    driver.join();
    if (failed_logins > 0) fail(std::to_string(failed_logins.load()) + " clients could not log in");
    row.limit = std::max(row.plain_limit, row.busy_limit);
    batch_figures(batches, row);
    row.machine_busy = machine_total > 0 ? machine_busy / machine_total : 0;

    std::vector<double> latencies;
    double seconds = 0;
    for (const auto& [from, to] : windows) {
        seconds += Seconds(to - from).count();
        for (const auto& mine : samples) {
            for (const auto& s : mine) {
                if (s.answered >= from && s.answered < to) latencies.push_back(ms(s.answered - s.sent));
            }
        }
    }
    row.plays_per_second = static_cast<double>(latencies.size()) / seconds;
    row.p50_ms = percentile(latencies, 0.50);
    row.p99_ms = percentile(latencies, 0.99);
    row.errors = errors.load();
    if (!latencies.empty()) {
        const auto plays = static_cast<double>(latencies.size());
        row.server_cpu_us = ticks_to_us(server_ticks) / plays;
        row.client_cpu_us = own_us / plays;
        if (database_read) row.database_cpu_us = ticks_to_us(database_ticks) / plays;
    }
    return row;
}

// ---- 3. push lateness ----

struct LatenessResult {
    std::vector<double> lateness_ms;
    std::vector<double> start_ms;  // reply time of PLAY_START crash: a commit and its queue
    std::uint64_t unfinished = 0;  // rounds still running at the end, forfeited
    std::uint64_t errors = 0;
};

// Each client runs crash rounds back to back (stake 1, never cashing out)
// until the window closes, so that `clients` rounds run at once throughout.
// A round is due to bust ln(crash_point) / growth_rate seconds after its
// CRASH_START reply; its CRASH_BUSTED line is late by the difference.
LatenessResult measure_lateness(std::uint16_t port, int clients, const Windows& w) {
    LatenessResult result;
    std::mutex lock;
    std::atomic<int> failed_logins{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> unfinished{0};
    StartLine ready(clients);
    std::atomic<bool> go{false};
    Clock::time_point end;

    std::thread driver([&] {
        run_clients(clients, [&](int i) {
            TlsClient client;
            const bool in = connect_and_login(client, port, player(i), player_password, Clock::now() + 60s);
            if (!in) ++failed_logins;
            ready.arrive();
            if (!in) return;
            while (!go.load()) std::this_thread::sleep_for(1ms);
            std::vector<double> mine;
            std::vector<double> starts;
            while (Clock::now() < end) {
                const auto sent = Clock::now();
                auto started = client.request("PLAY_START crash 1", sent + 30s);
                const auto started_at = Clock::now();
                starts.push_back(ms(started_at - sent));
                if (!started || !started->starts_with("CRASH_START ")) {
                    ++errors;
                    return;
                }
                auto busted = client.read_line(end);
                if (!busted) {
                    // Still running at the end of the window: forfeit it. The
                    // bust may have been pushed just before the forfeit.
                    ++unfinished;
                    (void)client.request(
                        "CRASH_FORFEIT " + nlohmann::json::parse(started->substr(12)).value("session_id", ""),
                        Clock::now() + 30s);
                    break;
                }
                const auto arrived = Clock::now();
                if (!busted->starts_with("CRASH_BUSTED ")) {
                    ++errors;
                    return;
                }
                const auto state = nlohmann::json::parse(busted->substr(13), nullptr, false);
                if (state.is_discarded() || !state.contains("crash_point") || !state["crash_point"].is_number()) {
                    ++errors;
                    return;
                }
                const double point = state["crash_point"].get<double>();
                const double due_s = std::log(point) / quorsa::crash::growth_rate;
                mine.push_back(ms(arrived - started_at) - due_s * 1000.0);
            }
            std::lock_guard guard(lock);
            result.lateness_ms.insert(result.lateness_ms.end(), mine.begin(), mine.end());
            result.start_ms.insert(result.start_ms.end(), starts.begin(), starts.end());
        });
    });
    ready.wait_all();
    end = Clock::now() + std::chrono::duration_cast<Clock::duration>(w.crash);
    go = true;
    driver.join();
    if (failed_logins > 0) fail(std::to_string(failed_logins.load()) + " crash clients could not log in");
    result.errors = errors.load();
    result.unfinished = unfinished.load();
    return result;
}

// ---- 4. idle cost ----

struct IdleResult {
    int connections = 0;
    ProcessSample before;
    ProcessSample loaded;
    double cpu_percent = 0;  // of one core, over the idle window
    double kib_per_connection = 0;
};

IdleResult measure_idle(const Options& options, const fs::path& dir, const fs::path& database, const Windows& w) {
    ServerProcess server(options.server, dir, database, "idle-server");
    const auto port = server.wait_listening();
    if (!port) fail("idle server: " + server.error());
    std::this_thread::sleep_for(500ms);
    IdleResult result;
    result.connections = options.idle_connections;
    auto before = server.sample();
    if (!before) fail("cannot read /proc of the idle server");
    result.before = *before;

    std::vector<std::unique_ptr<TlsClient>> clients(static_cast<std::size_t>(options.idle_connections));
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    run_clients(4, [&](int) {
        for (int i = next++; i < options.idle_connections; i = next++) {
            auto client = std::make_unique<TlsClient>();
            if (!connect_and_login(*client, *port, player(i), player_password, Clock::now() + 60s)) ++failed;
            clients[static_cast<std::size_t>(i)] = std::move(client);
        }
    });
    if (failed > 0) fail(std::to_string(failed.load()) + " idle connections could not log in");

    std::this_thread::sleep_for(w.idle_settle);
    auto first = server.sample();
    std::this_thread::sleep_for(w.idle);
    auto last = server.sample();
    if (!first || !last) fail("cannot read /proc of the idle server");
    result.loaded = *last;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    result.cpu_percent = 100.0 * static_cast<double>(last->cpu_ticks - first->cpu_ticks) / ticks / w.idle.count();
    result.kib_per_connection = (static_cast<double>(last->rss_kib) - static_cast<double>(before->rss_kib)) /
                                static_cast<double>(options.idle_connections);
    if (options.keep) {
        // Where the memory is, for a closer look afterwards.
        std::ifstream smaps(fs::path("/proc") / std::to_string(server.pid()) / "smaps");
        std::ofstream copy(dir / "idle-server.smaps");
        copy << smaps.rdbuf();
    }
    clients.clear();
    server.stop();
    return result;
}

// ---- 5. logins ----

struct LoginResult {
    double per_second = 0;
    double verify_ms = 0;  // one cost-12 verification on one core
    double bound = 0;      // cores / verify time
    std::uint64_t errors = 0;
};

LoginResult measure_logins(std::uint16_t port, int clients, const Windows& w) {
    LoginResult result;
    // bcrypt's own pace: cost-12 verifications one after another here.
    auto hash = server::core::hash_password(login_password, login_cost);
    if (!hash) fail("bcrypt failed");
    const auto t0 = Clock::now();
    constexpr int rounds = 3;
    for (int i = 0; i < rounds; ++i) (void)server::core::verify_password(login_password, *hash);
    result.verify_ms = ms(Clock::now() - t0) / rounds;
    result.bound = static_cast<double>(std::thread::hardware_concurrency()) * 1000.0 / result.verify_ms;

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> errors{0};
    std::vector<std::vector<Clock::time_point>> answered(static_cast<std::size_t>(clients));
    StartLine ready(clients);
    std::thread driver([&] {
        run_clients(clients, [&](int i) {
            TlsClient client;
            const bool connected = client.connect(port, Clock::now() + 60s);
            ready.arrive();
            if (!connected) {
                ++errors;
                return;
            }
            const std::string user = login(i);
            while (!stop.load()) {
                auto reply = client.request("AUTH " + user + " " + login_password, Clock::now() + 60s);
                if (!reply) {
                    ++errors;
                    return;
                }
                if (*reply != "OK " + user) {
                    ++errors;
                    continue;
                }
                answered[static_cast<std::size_t>(i)].push_back(Clock::now());
            }
        });
    });
    ready.wait_all();
    std::this_thread::sleep_for(w.warm_up);
    const auto from = Clock::now();
    std::this_thread::sleep_for(w.logins);
    const auto to = Clock::now();
    stop = true;
    driver.join();
    std::uint64_t count = 0;
    for (const auto& mine : answered) {
        count += static_cast<std::uint64_t>(
            std::count_if(mine.begin(), mine.end(), [&](auto t) { return t >= from && t < to; }));
    }
    result.per_second = static_cast<double>(count) / Seconds(to - from).count();
    result.errors = errors.load();
    return result;
}

// ---- 6. a login flood ----

struct FloodResult {
    std::vector<double> quiet_ms;  // the honest AUTH alone
    std::vector<double> flood_ms;  // the same beside the flood
    std::uint64_t wrong = 0;       // wrong passwords answered during the flood
    std::uint64_t errors = 0;
};

// The player of login0 logs in again and again from 127.0.0.1, at a person's
// pace, first alone and then while `attackers` connections from 127.0.0.2
// send AUTH with wrong passwords for the other login accounts back to back.
FloodResult measure_flood(std::uint16_t port, int attackers, const Windows& w) {
    FloodResult result;
    std::atomic<std::uint64_t> errors{0};
    const auto honest = [&](std::vector<double>& samples) {
        TlsClient client;
        if (!client.connect(port, Clock::now() + 60s)) {
            ++errors;
            return;
        }
        const std::string user = login(0);
        for (const auto end = Clock::now() + w.logins; Clock::now() < end;) {
            const auto sent = Clock::now();
            if (client.request("AUTH " + user + " " + login_password, Clock::now() + 60s) != "OK " + user) {
                ++errors;
                return;
            }
            samples.push_back(ms(Clock::now() - sent));
            std::this_thread::sleep_for(200ms);
        }
    };
    honest(result.quiet_ms);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> wrong{0};
    StartLine ready(attackers);
    std::thread driver([&] {
        run_clients(attackers, [&](int i) {
            TlsClient client;
            const bool connected = client.connect(port, Clock::now() + 60s, "127.0.0.2");
            ready.arrive();
            if (!connected) {
                ++errors;
                return;
            }
            const std::string line = "AUTH " + login(1 + i % (login_count - 1)) + " wrong-" + std::to_string(i);
            while (!stop.load()) {
                auto reply = client.request(line, Clock::now() + 60s);
                if (!reply) {
                    ++errors;
                    return;
                }
                if (*reply == "ERROR Invalid credentials") ++wrong;
            }
        });
    });
    ready.wait_all();
    std::this_thread::sleep_for(w.warm_up);
    honest(result.flood_ms);
    stop = true;
    driver.join();
    result.wrong = wrong.load();
    result.errors = errors.load();
    return result;
}

// ---- the run ----

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

std::string pad(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// One line of a throughput table, after `lead`.
// With `database`, the database's CPU per play follows, and the plays one of
// its cores books at that cost.
void print_row(const std::string& lead, const ThroughputRow& row, bool database = false) {
    std::printf("%s%7d %8.1f %7.1f %7.1f %8.1f %7.1f %7.1f %6.2f %6llu %9.0f %9.0f %7.0f %9.1f %9.0f", lead.c_str(),
                row.clients, row.plays_per_second, row.p50_ms, row.p99_ms, row.limit, row.plain_limit, row.busy_limit,
                row.plays_per_second / row.limit, static_cast<unsigned long long>(row.errors), row.server_cpu_us,
                row.client_cpu_us, 100 * row.machine_busy, row.batch_mean, row.batch_p90);
    if (database) std::printf(" %7.0f %9.0f", row.database_cpu_us, 1e6 / row.database_cpu_us);
    std::printf("\n");
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--server") {
            options.server = value();
        } else if (arg == "--dir") {
            options.base = value();
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--only") {
            options.steps.clear();
            std::istringstream list(value());
            for (std::string step; std::getline(list, step, ',');) {
                if (step != "throughput" && step != "lateness" && step != "idle" && step != "logins" &&
                    step != "flood" && step != "postgres" && step != "history") {
                    fail("unknown step " + step);
                }
                options.steps.insert(step);
            }
        } else if (arg == "-h" || arg == "--help") {
            std::printf(
                "Usage: quorsa-bench [--server PATH] [--dir BASE] [--keep] [--quick] [--only STEPS]\n"
                "  --server  the server binary (default %s)\n"
                "  --dir     where the run's temporary directory is made (default %s)\n"
                "  --keep    keep that directory (databases and server logs) afterwards\n"
                "  --quick   short measuring windows, for a smoke run\n"
                "  --only    some of throughput,lateness,idle,logins,flood,postgres,history (comma-separated;\n"
                "            the limit is measured with throughput, and with postgres)\n",
                QUORSA_SERVER_BINARY, fs::temp_directory_path().c_str());
            std::exit(0);
        } else {
            fail("unknown argument " + arg + " (see --help)");
        }
    }
    options.server = fs::absolute(options.server);
    return options;
}

// ---- 8. history ----

constexpr int history_plays = 10'000;

struct HistoryResult {
    double first_page_us = 0;  // median time of one HISTORY page at offset 0
    double last_page_us = 0;   // ... at offset plays - 10, the oldest page
    double far_page_us = 0;    // ... at offset `plays`, past the oldest
};

// What every play of the history ledgers holds: a losing spin.
constexpr const char* history_details =
    R"({"reels":"CLOGDSCLOGDSCLO","win_cells":"","win_lines":"","win_type":"none"})";

// An account with `plays` slots plays (each with its fairness inputs kept by
// row, as a booking keeps them), beside as many of another account, in a
// SQLite ledger of its own written in one transaction: its path.
std::string write_sqlite_history(const fs::path& dir, int plays) {
    const std::string path = (dir / "history.db").string();
    auto conn = need(db::Connection::open(path), "open the history database");
    need(db::init_db(conn), "create the history schema");
    if (!db::add_user(conn, "reader", "x")) fail("could not add the history account");
    const std::string hash = quorsa::fairness::server_seed_hash(quorsa::fairness::new_server_seed());
    need(db::transaction(conn,
                         [&]() -> db::DbResult<void> {
                             for (int n = 0; n < plays; ++n) {
                                 // Another account's play beside each, as on a shared server.
                                 for (const std::string user : {"reader", "other"}) {
                                     char id[48];
                                     std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d-%s", n,
                                                   user.c_str());
                                     // Prepared for each row: a statement goes back to the
                                     // connection's cache, reset, when it goes out of scope.
                                     auto insert = conn.prepare(
                                         "INSERT INTO plays (session_id, username, game_type, bet_amount, "
                                         "winnings, balance_after, details) "
                                         "VALUES (?1, ?2, 'slots', 1, 0, 1000, ?3)");
                                     if (!insert) return std::unexpected(insert.error());
                                     auto done = insert->bind_all(std::string_view(id), std::string_view(user),
                                                                  std::string_view(history_details));
                                     if (done) done = insert->run();
                                     if (!done) return done;
                                 }
                             }
                             return {};
                         }),
         "write the history plays");
    need(conn.exec("INSERT INTO fairness_play_rows (play_row, session_id, server_seed_hash, nonce, version) "
                   "SELECT rowid, session_id, '" + hash + "', rowid / 2, 1 FROM plays WHERE username = 'reader'"),
         "write the history plays' inputs");
    return path;
}

// The same plays in the new PostgreSQL database `name` of `pg`, the fairness
// inputs kept by session id, as a booking there keeps them: its URI. The
// tables are then vacuumed, as autovacuum does soon after so many inserts:
// until then the visibility map is empty, the page's ids cannot be read from
// the index alone, and every play the offset skips is read from the table.
std::string write_postgres_history(kit::PostgresServer& pg, const std::string& name, int plays) {
    if (auto made = pg.run("postgres", "CREATE DATABASE " + name); !made) fail(made.error());
    const std::string uri = pg.uri(name);
    {
        auto ledger = need(db::open_ledger(uri), "create the PostgreSQL history schema");
        if (!ledger->add_user("reader", "x")) fail("could not add the PostgreSQL history account");
    }
    const std::string hash = quorsa::fairness::server_seed_hash(quorsa::fairness::new_server_seed());
    // The hash is hex and the details hold no quote: nothing to escape.
    for (const std::string& sql :
         {"INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details) "
          "SELECT format('00000000-0000-4000-8000-%s-%s', lpad(n::text, 12, '0'), u), u, 'slots', 1, 0, 1000, '" +
              std::string(history_details) + "' FROM generate_series(0, " + std::to_string(plays - 1) +
              ") AS n, (VALUES (0, 'reader'), (1, 'other')) AS users (k, u) ORDER BY n, k",
          "INSERT INTO fairness_plays (session_id, username, game_type, server_seed_hash, client_seed, nonce, "
          "version) SELECT session_id, username, game_type, '" +
              hash + "', 'client', row_number() OVER (ORDER BY created_at, session_id), 1 FROM plays "
                     "WHERE username = 'reader'",
          std::string("VACUUM ANALYZE")}) {
        if (auto done = pg.run(name, sql); !done) fail("write the PostgreSQL history plays: " + done.error());
    }
    return uri;
}

// HISTORY 10 through a core on the ledger at `location` (a path or a URI)
// holding write_*_history's plays, each page timed many times: a page should
// cost the same however far back it starts.
HistoryResult time_history(const std::string& location, int plays) {
    auto core = need(server::core::ServerCore::open(location), "open a core on the history ledger");
    server::core::CurrentUser user = std::string("reader");
    const auto time_page = [&](int offset) {
        const std::string line = "HISTORY 10 " + std::to_string(offset);
        std::vector<double> us;
        for (int i = 0; i < 300; ++i) {
            const auto start = Clock::now();
            const std::string reply = core.handle_message(user, line);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (!reply.starts_with("HISTORY [")) fail("HISTORY failed: " + reply.substr(0, 200));
        }
        return percentile(us, 0.5);
    };
    (void)time_page(plays - 10);  // the ledger's pages in the cache
    HistoryResult result;
    result.first_page_us = time_page(0);
    result.last_page_us = time_page(plays - 10);
    result.far_page_us = time_page(plays);
    return result;
}

int run(const Options& options) {
    raise_fd_limit();
    const Windows w = windows_for(options);
    auto wanted = [&](const char* step) { return options.steps.contains(step); };
    kit::TempDir run_dir("quorsa-bench", options.base);
    if (options.keep) run_dir.keep();
    const fs::path dir = run_dir.path();
    const fs::path database = dir / "server.db";

    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("Quorsa load benchmark: %u cores, server %s\n", cores, options.server.c_str());
    std::printf("directory %s%s\n", dir.c_str(), options.keep ? " (kept)" : "");
    std::fflush(stdout);
    if (wanted("history")) {
        // On SQLite, then on a PostgreSQL of its own when one can be started.
        std::vector<std::pair<std::string, HistoryResult>> history;
        history.emplace_back("SQLite", time_history(write_sqlite_history(dir, history_plays), history_plays));
        std::string postgres_missing;
        if (auto pg = kit::PostgresServer::start(/*durable=*/true)) {
            history.emplace_back("PostgreSQL",
                                 time_history(write_postgres_history(**pg, "history", history_plays), history_plays));
        } else {
            postgres_missing = pg.error();
        }
        std::printf("8. History: HISTORY 10 of an account with %d plays (through the core), median of 300\n",
                    history_plays);
        for (const auto& [engine, result] : history) {
            std::printf("   %-10s offset 0: %.0f us; offset %d (the oldest page): %.0f us; offset %d (past the end): "
                        "%.0f us\n",
                        engine.c_str(), result.first_page_us, history_plays - 10, result.last_page_us, history_plays,
                        result.far_page_us);
        }
        if (!postgres_missing.empty()) std::printf("   PostgreSQL not run: %s\n", postgres_missing.c_str());
        std::printf("\n");
        std::fflush(stdout);
        if (options.steps.size() == 1) return 0;
    }
    if (auto failed = init_identity(options.server, dir)) fail("server --init failed: " + *failed);
    prepare_accounts(database);

    LimitProbe limit_probe(dir);
    const LedgerMode mode = limit_probe.mode();

    // 1 and 2: the limit right before each throughput run, so that each ratio
    // compares figures of the same minute.
    std::vector<ThroughputRow> rows;
    std::optional<LatenessResult> lateness;
    std::optional<LoginResult> logins;
    std::optional<IdleResult> idle;
    std::optional<FloodResult> flood;
    if (wanted("throughput") || wanted("lateness") || wanted("logins") || wanted("flood")) {
        ServerProcess server(options.server, dir, database, "server");
        const auto port = server.wait_listening();
        if (!port) fail("server: " + server.error());
        if (wanted("throughput")) {
            // Past the first growth of the server's write-ahead log too.
            Windows warm = w;
            warm.throughput = 2s;
            (void)measure_throughput({&server}, {*port}, 8, warm, nullptr);
            for (int clients : options.client_counts) {
                rows.push_back(measure_throughput({&server}, {*port}, clients, w, &limit_probe));
                std::fprintf(stderr, "  throughput with %d clients done\n", clients);
            }
        }
        if (wanted("lateness")) {
            lateness = measure_lateness(*port, options.crash_clients, w);
            std::fprintf(stderr, "  push lateness done\n");
        }
        if (wanted("logins")) {
            logins = measure_logins(*port, options.login_clients, w);
            std::fprintf(stderr, "  logins done\n");
        }
        if (wanted("flood")) {
            flood = measure_flood(*port, options.flood_clients, w);
            std::fprintf(stderr, "  login flood done\n");
        }
        server.stop();
    }
    if (wanted("idle")) {
        idle = measure_idle(options, dir, database, w);
        std::fprintf(stderr, "  idle cost done\n");
    }
    // 7: the same against PostgreSQL, with one server and with two.
    std::vector<std::pair<int, ThroughputRow>> postgres_rows;  // servers, row
    if (wanted("postgres")) {
        auto pg = kit::PostgresServer::start(/*durable=*/true);
        if (!pg) fail("PostgreSQL: " + pg.error());
        for (const std::string name : {"bench", "booking_limit"}) {
            if (auto made = (*pg)->run("postgres", "CREATE DATABASE " + name); !made) fail(made.error());
        }
        prepare_postgres_accounts(**pg, "bench");
        const pid_t postmaster = [&] {
            std::ifstream in((*pg)->socket_dir() / "data" / "postmaster.pid");
            pid_t pid = -1;
            if (!(in >> pid)) fail("PostgreSQL: no postmaster.pid");
            return pid;
        }();
        LimitProbe postgres_limit(**pg, "booking_limit");
        for (int count : {1, 2}) {
            std::vector<std::unique_ptr<ServerProcess>> servers;
            std::vector<const ServerProcess*> running;
            std::vector<std::uint16_t> ports;
            for (int i = 0; i < count; ++i) {
                servers.push_back(std::make_unique<ServerProcess>(options.server, dir, fs::path((*pg)->uri("bench")),
                                                                  "postgres-server" + std::to_string(i)));
                const auto port = servers.back()->wait_listening();
                if (!port) fail("server on PostgreSQL: " + servers.back()->error());
                running.push_back(servers.back().get());
                ports.push_back(*port);
            }
            Windows warm = w;
            warm.throughput = 2s;
            (void)measure_throughput(running, ports, 8, warm, nullptr);
            for (int clients : options.postgres_client_counts) {
                postgres_rows.emplace_back(
                    count, measure_throughput(running, ports, clients, w, &postgres_limit, postmaster));
                std::fprintf(stderr, "  PostgreSQL throughput with %d server(s) and %d clients done\n", count, clients);
            }
            for (auto& server : servers) server->stop();
        }
    }

    std::printf("ledger: journal_mode=%s synchronous=%s\n\n", mode.journal.c_str(), mode.synchronous.c_str());
    if (!rows.empty()) {
        std::printf(
            "1. Limit: the slots booking transaction in a tight loop on one connection, bookings/s,\n"
            "   measured in turns with the throughput windows (the clients paused meanwhile): plain,\n"
            "   and with the other core kept busy; limit/s is the higher of the two\n");
        std::printf("2. Throughput: N clients sending PLAY_START slots 1\n");
        std::printf("   %7s %8s %7s %7s %8s %7s %7s %6s %6s %9s %9s %7s %9s %9s\n", "clients", "plays/s", "p50 ms",
                    "p99 ms", "limit/s", "plain", "busy", "ratio", "errors", "server us", "client us", "cpu %",
                    "ops/batch", "batch p90");
        for (const auto& row : rows) print_row("   ", row);
        std::printf(
            "   (ratio = plays/s / limit/s; server us, client us: CPU time per play of the server and\n"
            "   of the benchmark's clients; cpu %%: busy share of all cores, every process counted;\n"
            "   ops/batch: writes per COMMIT of the server's ledger writer, batch p90: the bucket bound\n"
            "   under which 90 %% of the batches fell)\n");
        std::printf("\n");
    }
    double late99 = std::nan("");
    if (lateness) {
        const double late50 = percentile(lateness->lateness_ms, 0.50);
        late99 = percentile(lateness->lateness_ms, 0.99);
        const double late_max = percentile(lateness->lateness_ms, 1.0);
        std::printf("3. Push lateness: %d clients with crash rounds running for %.0f s\n", options.crash_clients,
                    w.crash.count());
        std::printf("   busts %zu (rounds still running at the end %llu, errors %llu)\n", lateness->lateness_ms.size(),
                    static_cast<unsigned long long>(lateness->unfinished),
                    static_cast<unsigned long long>(lateness->errors));
        std::printf("   lateness ms: p50 %.1f  p99 %.1f  max %.1f\n", late50, late99, late_max);
        std::printf("   (PLAY_START crash reply ms, one commit: p50 %.1f  p99 %.1f  max %.1f)\n\n",
                    percentile(lateness->start_ms, 0.5), percentile(lateness->start_ms, 0.99),
                    percentile(lateness->start_ms, 1.0));
    }
    if (idle) {
        std::printf("4. Idle cost: %d logged-in idle TLS connections (fresh server)\n", idle->connections);
        std::printf("   resident %llu KiB before, %llu KiB with them; threads %llu\n",
                    static_cast<unsigned long long>(idle->before.rss_kib),
                    static_cast<unsigned long long>(idle->loaded.rss_kib),
                    static_cast<unsigned long long>(idle->loaded.threads));
        std::printf("   per connection %.1f KiB; CPU while idle %.2f %% of one core (over %.0f s)\n\n",
                    idle->kib_per_connection, idle->cpu_percent, w.idle.count());
    }
    if (logins) {
        std::printf("5. Logins: AUTH with %d clients at bcrypt cost %u\n", options.login_clients, login_cost);
        std::printf("   AUTH/s %.2f; one verification %.0f ms, bound on %u cores %.2f/s; ratio %.2f; errors %llu\n\n",
                    logins->per_second, logins->verify_ms, cores, logins->bound, logins->per_second / logins->bound,
                    static_cast<unsigned long long>(logins->errors));
    }

    if (flood) {
        std::printf("6. Login flood: %d connections from another address sending wrong passwords\n",
                    options.flood_clients);
        std::printf("   honest AUTH ms alone: p50 %.0f  max %.0f; beside the flood: p50 %.0f  max %.0f\n",
                    percentile(flood->quiet_ms, 0.5), percentile(flood->quiet_ms, 1.0),
                    percentile(flood->flood_ms, 0.5), percentile(flood->flood_ms, 1.0));
        std::printf("   wrong passwords answered during the flood %llu; errors %llu\n\n",
                    static_cast<unsigned long long>(flood->wrong), static_cast<unsigned long long>(flood->errors));
    }

    if (!postgres_rows.empty()) {
        std::printf(
            "7. PostgreSQL: one local PostgreSQL 15 (a private server, commits synced), the ledger in it;\n"
            "   limit as in 1 (the booking transaction in a tight loop on one connection), throughput as\n"
            "   in 2 against one server, and the same load spread over two servers sharing the database\n"
            "   (SERVER_DB_POOL %zu connections each)\n",
            db::default_pool_size);
        std::printf("   %7s %7s %8s %7s %7s %8s %7s %7s %6s %6s %9s %9s %7s %9s %9s %7s %9s\n", "servers", "clients",
                    "plays/s", "p50 ms", "p99 ms", "limit/s", "plain", "busy", "ratio", "errors", "server us",
                    "client us", "cpu %", "ops/batch", "batch p90", "db us", "db core/s");
        for (const auto& [servers, row] : postgres_rows) {
            print_row("   " + pad(std::to_string(servers), 7) + " ", row, /*database=*/true);
        }
        std::printf(
            "   (db us: CPU time per play of PostgreSQL, its postmaster and every backend; db core/s:\n"
            "   the plays one core of the database books at that cost; ops/batch: the bookings each\n"
            "   COMMIT of the servers booked together)\n");
        std::printf("\n");
    }

    auto row_at = [&](int clients) -> const ThroughputRow* {
        for (const auto& row : rows) {
            if (row.clients == clients) return &row;
        }
        return nullptr;
    };
    std::printf("Targets\n");
    // A disk so fast that the cores are the bound: the clients and the
    // server cannot do more plays than the cores give them CPU time for.
    for (const auto& [clients, target] : {std::pair{32, 1.0}, std::pair{128, 1.5}}) {
        if (const ThroughputRow* row = row_at(clients)) {
            const double ratio = row->plays_per_second / row->limit;
            const double cpu_bound = cores * 1e6 / (row->server_cpu_us + row->client_cpu_us);
            if (target * row->limit <= cpu_bound) {
                std::printf("   ratio at %3d clients >= %.1f (disk bound): %.2f  %s  (%.2f against the plain loop)\n",
                            clients, target, ratio, verdict(ratio >= target), row->plays_per_second / row->plain_limit);
            } else {
                const double share = row->plays_per_second / cpu_bound;
                std::printf("   at %3d clients >= 0.80 of the CPU bound %.0f/s: %.2f  %s  (ratio to the limit %.2f)\n",
                            clients, cpu_bound, share, verdict(share >= 0.8), ratio);
            }
        }
    }
    if (const ThroughputRow* row = row_at(32)) {
        std::printf("   p99 at 32 clients <= 50 ms:            %.1f  %s\n", row->p99_ms, verdict(row->p99_ms <= 50.0));
        std::printf("   server CPU per play <= 120 us:         %.0f  %s\n", row->server_cpu_us,
                    verdict(row->server_cpu_us <= 120.0));
    }
    // PostgreSQL against SQLite, at 32 clients on one server, in this run.
    const ThroughputRow* postgres_32 = nullptr;
    for (const auto& [servers, row] : postgres_rows) {
        if (servers == 1 && row.clients == 32) postgres_32 = &row;
    }
    if (postgres_32 != nullptr) {
        if (const ThroughputRow* row = row_at(32)) {
            const double share = postgres_32->plays_per_second / row->plays_per_second;
            const double cpu = postgres_32->server_cpu_us / row->server_cpu_us;
            std::printf("   PostgreSQL plays/s >= 0.6 of SQLite's:  %.2f  %s\n", share, verdict(share >= 0.6));
            std::printf("   its server CPU <= 1.4 x SQLite's:       %.2f  %s\n", cpu, verdict(cpu <= 1.4));
        }
        std::printf("   PostgreSQL CPU per play <= 200 us:      %.0f  %s\n", postgres_32->database_cpu_us,
                    verdict(postgres_32->database_cpu_us <= 200.0));
    }
    if (lateness) std::printf("   push lateness p99 <= 20 ms:            %.1f  %s\n", late99, verdict(late99 <= 20.0));
    if (idle) {
        std::printf("   idle memory <= 128 KiB per connection: %.1f  %s\n", idle->kib_per_connection,
                    verdict(idle->kib_per_connection <= 128.0));
        std::printf("   idle CPU < 10 %% of one core:           %.2f  %s\n", idle->cpu_percent,
                    verdict(idle->cpu_percent < 10.0));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace quorsa::bench

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return quorsa::bench::run(quorsa::bench::parse(argc, argv));
}
