#pragma once
// End-to-end harness: the real server binary in a temporary directory of its
// own; the TLS client that speaks to it is the kit's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kit/identity.hpp"
#include "kit/text.hpp"
#include "kit/temp_dir.hpp"
#include "kit/tls_client.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorsa::kit::read_file;
using quorsa::kit::split_words;
using quorsa::kit::tcp_connect;
using quorsa::kit::TempDir;
using quorsa::kit::TlsClient;
using quorsa::kit::write_file;

// A finished run of the server binary.
struct RunResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the server binary to its end in `dir` with `args`.
RunResult run_server_binary(const fs::path& dir, const std::vector<std::string>& args);
// Runs `program` to its end in `dir` with `args`, SERVER_DB set to
// `server_db` (unset for nullopt) and the variables of `env` set.
RunResult run_program(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                      const std::optional<std::string>& server_db,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

struct ServerConfig {
    std::vector<std::string> args = {"-p", "0"};
    // SERVER_DB for the process; nullopt leaves it unset.
    std::optional<std::string> server_db = std::string("server.db");
    // The tests' shared identity.p12, copied into the server's directory.
    bool with_identity = true;
    // Further environment variables for the process (SERVER_MAX_CONNECTIONS=...).
    std::vector<std::pair<std::string, std::string>> env = {};
    // Runs in the server's directory before the server starts (to prepare a
    // database, say).
    std::function<void(const fs::path&)> prepare = {};
};

// The server binary running in a temporary directory with its standard output
// and standard error captured in files.
class ServerProcess {
public:
    explicit ServerProcess(ServerConfig config = {});
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();  // kills it

    // True once the listening line was printed (waits for it, up to 30 s).
    bool started();
    std::uint16_t port() const { return port_; }
    // The process id, for a look into /proc.
    pid_t pid() const { return pid_; }
    const fs::path& dir() const { return dir_.path(); }

    std::string out() const;
    std::string err() const;
    // Waits up to `timeout` for the text to appear in standard output / error.
    bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    // The exit status once the process has ended (within `timeout`).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
    void kill();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::uint16_t port_ = 0;
};

// The port of the server's metrics listener, from its line "Metrics on
// http://127.0.0.1:PORT/metrics"; 0 when it printed none.
std::uint16_t metrics_port(const ServerProcess& server);

// REGISTER then AUTH; true when both succeed.
bool register_and_login(TlsClient& client, const std::string& user, const std::string& password);

// Starts blackjack hands of `bet` until one stays open (a natural is settled
// at once, a recorded play); the open hand's session id, or "" when none did.
std::string open_blackjack_hand(TlsClient& client, int bet = 10);

}  // namespace e2e
