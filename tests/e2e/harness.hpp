#pragma once
// End-to-end harness: the real server binary in a temporary directory of its
// own, and a TLS client that speaks to it.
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

struct ssl_st;
struct ssl_ctx_st;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

// identity.p12 made once per test process by `server --init` in a cache
// directory; copied into each server's directory.
const fs::path& cached_identity();

struct ServerConfig {
    std::vector<std::string> args = {"-p", "0"};
    // SERVER_DB for the process; nullopt leaves it unset.
    std::optional<std::string> server_db = std::string("server.db");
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

// A TLS client without certificate checks. Each send is one TLS record.
class TlsClient {
public:
    TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient();

    // Connects from `source`, an address of this machine (another loopback
    // address than 127.0.0.1 is another peer for the server), or from the
    // system's choice when it is empty.
    bool connect(std::uint16_t port, std::chrono::milliseconds timeout = 10s, const std::string& source = "");
    bool send_raw(std::string_view bytes);
    bool send_line(std::string_view line);
    // The next line without its "\n", or nothing at the end of the stream, on
    // an error or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // send_line, then read_line.
    std::optional<std::string> request(std::string_view line);
    // True once a read met the server's close_notify (an orderly end of the
    // TLS session, not a dropped connection).
    bool saw_close_notify() const { return saw_close_notify_; }
    // Sends close_notify and ends the sending side; replies can still be read.
    void finish();
    void close();
    // Vanishes like a crashed peer: no close_notify, and a reset instead of
    // an orderly end of the TCP stream.
    void drop();
    // This end's address as the server logs its peer: "127.0.0.1:port".
    std::string local_address() const;

private:
    // One TLS operation on the non-blocking socket, waiting up to the deadline.
    template <class Op>
    int drive(std::chrono::steady_clock::time_point deadline, Op op);

    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    std::string received_;
    bool saw_close_notify_ = false;
};

// A plain TCP connection to 127.0.0.1:`port` from `source` (empty: the
// system's choice); -1 when it cannot be made.
int connect_tcp(std::uint16_t port, const std::string& source = "", int receive_buffer = 0);

// REGISTER then AUTH; true when both succeed.
bool register_and_login(TlsClient& client, const std::string& user, const std::string& password);

}  // namespace e2e
