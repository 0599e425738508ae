#pragma once
// The server binary under load: started in the benchmark's directory with its
// own SERVER_DB, standard output and standard error in files, and read from
// /proc while it runs.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorsa::bench {

namespace fs = std::filesystem;

struct ProcessSample {
    std::uint64_t rss_kib = 0;    // VmRSS
    std::uint64_t threads = 0;    // Threads
    std::uint64_t cpu_ticks = 0;  // utime + stime, in clock ticks
};

class ServerProcess {
public:
    // Starts `binary -p 0` in `dir` with SERVER_DB=`database`, the caps on
    // connections raised to 2048 (in all and per address) and the metrics
    // served on a port of the system's choice; the logs go to
    // `<dir>/<log_name>.out` and `.err`.
    ServerProcess(const fs::path& binary, const fs::path& dir, const fs::path& database, const std::string& log_name);
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();  // stops it

    // Waits up to 30 s for the listening line; the port, or nothing when the
    // server did not come up (the reason is then in error()).
    std::optional<std::uint16_t> wait_listening();
    // The text of the server's /metrics (it serves them on a port of its
    // own); nothing when it cannot be had.
    std::optional<std::string> metrics() const;
    std::optional<ProcessSample> sample() const;
    pid_t pid() const { return pid_; }
    std::string error() const { return error_; }
    // SIGTERM, then SIGKILL if it has not ended after a second.
    void stop();

private:
    std::optional<std::uint16_t> metrics_port() const;

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::string error_;
};

// The CPU ticks of `root` and its children (PostgreSQL's postmaster and its
// backends): utime + stime of `root` and of each child alive, with the times
// of the children `root` has already reaped (cutime + cstime); nothing when
// `root` is gone.
std::optional<std::uint64_t> process_tree_ticks(pid_t root);

// Runs `binary --init` in `dir` to give it a TLS identity; the error output on
// failure.
std::optional<std::string> init_identity(const fs::path& binary, const fs::path& dir);

}  // namespace quorsa::bench
