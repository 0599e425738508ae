/*
 * Runs one server as a child process for the benchmark and measures it from outside. The
 * constructor starts it with its output going to files; wait_listening polls that log for the
 * port, metrics finds the metrics port in the same log and asks over TCP, and sample reads /proc.
 * They share pid_: a value of 0 or more means a child not yet reaped, while -1 makes sample and
 * stop return at once. The free functions work without a ServerProcess: process_tree_ticks adds up
 * the CPU time of a process and its children, and init_identity runs the binary once and waits for
 * its end.
 */
#include "server_process.hpp"

#include "kit/process_kit.hpp"
#include "kit/temp_dir.hpp"
#include "kit/tls_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quorsa::bench {

namespace {

using namespace std::chrono_literals;
using kit::read_file;

// The program with `args`, in `dir`, stdin from /dev/null and the two output
// streams into files; -1 when it could not be started.
pid_t spawn(const fs::path& binary, const std::vector<std::string>& args, const fs::path& dir,
            const std::optional<fs::path>& database, const fs::path& out, const fs::path& err,
            const kit::EnvList& env = {}) {
    return kit::spawn_logged(binary.string(), args, dir,
                             database ? std::optional<std::string>(database->string()) : std::nullopt, out, err, env);
}

// The number after `key` in /proc/<pid>/status ("VmRSS:\t  1234 kB").
std::optional<std::uint64_t> status_field(const std::string& status, std::string_view key) {
    const auto at = status.find(std::string(key) + ":");
    if (at == std::string::npos) return std::nullopt;
    // Extraction skips the tab and blanks after the colon and stops at the unit, so "VmRSS:\t
    // 1234 kB" gives 1234.
    std::istringstream in(status.substr(at + key.size() + 1));
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The fields of /proc/<pid>/stat from the third (state) on, numbered as in
// proc(5) from index 3; nothing when the process is gone. The command name
// before them is in parentheses and may hold spaces.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The last parenthesis is the one that counts, because the command name may itself contain
    // ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(close + 2));
    // Three empty places stand for indexes 0 to 2, so the state lands at index 3, the parent's pid
    // at 4 and utime at 14.
    std::vector<std::string> fields(3);
    for (std::string field; in >> field;) fields.push_back(std::move(field));
    // Callers index up to 17 (cstime) without a check of their own, so a shorter line counts as no
    // reading.
    if (fields.size() <= 17) return std::nullopt;
    return fields;
}

std::uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

}  // namespace

std::optional<std::uint64_t> process_tree_ticks(pid_t root) {
    const auto own = stat_fields(root);
    if (!own) return std::nullopt;
    // utime, stime, cutime, cstime.
    std::uint64_t ticks = number((*own)[14]) + number((*own)[15]) + number((*own)[16]) + number((*own)[17]);
    std::error_code error;
    // If /proc cannot be opened, the iterator starts at its end and the result is the root's own
    // ticks.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; it is then skipped.
        const auto child = stat_fields(static_cast<pid_t>(std::stol(name)));
        // Field 4 is the parent's pid, so direct children count and grandchildren do not.
        if (child && number((*child)[4]) == static_cast<std::uint64_t>(root)) {
            ticks += number((*child)[14]) + number((*child)[15]);
        }
    }
    return ticks;
}

std::optional<std::string> init_identity(const fs::path& binary, const fs::path& dir) {
    const pid_t pid = spawn(binary, {"--init"}, dir, std::nullopt, dir / "init.out", dir / "init.err");
    if (pid < 0) return "could not start " + binary.string();
    // Success is the empty optional. A failed run returns a string even when init.err is empty, so
    // callers must test for a value, not for text.
    if (kit::wait_exit_status(pid) == 0) return std::nullopt;
    return read_file(dir / "init.err");
}

ServerProcess::ServerProcess(const fs::path& binary, const fs::path& dir, const fs::path& database,
                             const std::string& log_name)
    : out_(dir / (log_name + ".out")), err_(dir / (log_name + ".err")) {
    // Every client of the benchmark comes from 127.0.0.1 (but the flood's
    // from 127.0.0.2), over a thousand at once in the idle step: the caps
    // on connections are raised as for a server behind a load balancer.
    const kit::EnvList limits = {{"SERVER_MAX_CONNECTIONS", "2048"},
                                 {"SERVER_MAX_CONNECTIONS_PER_ADDRESS", "2048"},
                                 {"SERVER_METRICS", "127.0.0.1:0"}};
    // Port 0 lets the system choose, which is why the real port has to be read from the log.
    pid_ = spawn(binary, {"-p", "0"}, dir, database, out_, err_, limits);
    if (pid_ < 0) error_ = "could not start " + binary.string();
}

ServerProcess::~ServerProcess() { stop(); }

std::optional<std::uint16_t> ServerProcess::wait_listening() {
    // The space after the digits is part of the match: a line caught half written, such as ":80"
    // of ":8080", does not match yet and is read again on the next round.
    static const std::regex listening(R"(Server listening on [0-9.]+:([0-9]+) )");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pid_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string out = read_file(out_);
        std::smatch match;
        if (std::regex_search(out, match, listening)) return static_cast<std::uint16_t>(std::stoi(match[1].str()));
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its id may be reused; forgetting it keeps stop from
            // signalling a stranger.
            pid_ = -1;
            error_ = "the server ended before listening: " + read_file(err_);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A failed start skips the loop and has already left its reason in error_, which must not be
    // overwritten.
    if (error_.empty()) error_ = "no listening line within 30 s";
    return std::nullopt;
}

std::optional<std::uint16_t> ServerProcess::metrics_port() const {
    static const std::regex serving(R"(Metrics on http://[0-9.]+:([0-9]+)/metrics)");
    const std::string out = read_file(out_);
    std::smatch match;
    if (!std::regex_search(out, match, serving)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

std::optional<std::string> ServerProcess::metrics() const {
    const auto port = metrics_port();
    if (!port) return std::nullopt;
    const std::string response = kit::tcp_exchange(*port, "GET /metrics HTTP/1.0\r\n\r\n");
    const auto body = response.find("\r\n\r\n");
    // An answer other than 200, or one without the blank line that ends the headers, counts as no
    // metrics.
    if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
    return response.substr(body + 4);
}

std::optional<ProcessSample> ServerProcess::sample() const {
    if (pid_ < 0) return std::nullopt;
    const fs::path proc = fs::path("/proc") / std::to_string(pid_);
    const std::string status = read_file(proc / "status");
    const auto rss = status_field(status, "VmRSS");
    const auto threads = status_field(status, "Threads");
    const auto stat = stat_fields(pid_);
    // A server that has ended but is not yet reaped still has a status file, but one without
    // VmRSS, so it gives no sample.
    if (!rss || !threads || !stat) return std::nullopt;
    return ProcessSample{*rss, *threads, number((*stat)[14]) + number((*stat)[15])};
}

void ServerProcess::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    // Zero means the child still runs; its pid (now reaped) or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it is repeated when a signal
            // interrupts it, or the child would stay a zombie.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    pid_ = -1;
}

}  // namespace quorsa::bench
