#include "e2e/harness.hpp"

#include "kit/process_kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The sanitizer builds of scripts/ci-checks.sh end a program at its first
// report with this status; the report is on its standard error (or in the
// sanitizer's log directory), which no test reads: the run fails here.
constexpr int sanitizer_status = 86;

void check_no_sanitizer_report(std::string_view what, int status, const std::string& err) {
    if (status == sanitizer_status || err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << what << " ended with status " << status << " after a sanitizer report:\n" << err;
    }
}

// Polls `done` every 10 ms until it holds or the time is up.
template <class Done>
bool wait_until(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Starts `program` in `dir` with stdin from /dev/null and stdout and stderr
// into files of `dir`; -1 when it cannot be started.
pid_t spawn(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
            const std::optional<std::string>& server_db, const quorsa::kit::EnvList& env) {
    return quorsa::kit::spawn_logged(program, args, dir, server_db, dir / "stdout.log", dir / "stderr.log", env);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

// ---- TempDir ----

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorsa-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

// ---- runs of the binary ----

RunResult run_server_binary(const fs::path& dir, const std::vector<std::string>& args) {
    return run_program(QUORSA_SERVER_BINARY, dir, args, std::nullopt);
}

RunResult run_program(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                      const std::optional<std::string>& server_db, const quorsa::kit::EnvList& env) {
    RunResult result;
    const pid_t pid = spawn(program, dir, args, server_db, env);
    if (pid < 0) return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status(status);
    result.out = read_file(dir / "stdout.log");
    result.err = read_file(dir / "stderr.log");
    check_no_sanitizer_report(program, result.status, result.err);
    return result;
}

const fs::path& cached_identity() {
    static TempDir cache;
    static const fs::path identity = [] {
        RunResult init = run_server_binary(cache.path(), {"--init"});
        if (init.status != 0) std::fprintf(stderr, "server --init failed:\n%s\n", init.err.c_str());
        return cache.path() / "identity.p12";
    }();
    return identity;
}

// ---- ServerProcess ----

ServerProcess::ServerProcess(ServerConfig config) {
    if (config.with_identity) {
        std::error_code ignored;
        fs::copy_file(cached_identity(), dir() / "identity.p12", ignored);
    }
    if (config.prepare) config.prepare(dir());
    pid_ = spawn(QUORSA_SERVER_BINARY, dir(), config.args, config.server_db, config.env);
}

ServerProcess::~ServerProcess() {
    kill();
    check_no_sanitizer_report("the server", status_.value_or(-1), err());
}

bool ServerProcess::started() {
    if (port_ != 0) return true;
    static const std::regex listening(R"(Server listening on [0-9.]+:([0-9]+) \(TLS enabled\)[^\n]*\n)");
    std::smatch match;
    std::string text;
    wait_until(30s, [&] {
        text = out();
        return std::regex_search(text, match, listening) || wait_exit(0ms).has_value();
    });
    if (match.empty()) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    return true;
}

std::string ServerProcess::out() const { return read_file(dir() / "stdout.log"); }
std::string ServerProcess::err() const { return read_file(dir() / "stderr.log"); }

bool ServerProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return out().find(text) != std::string::npos; });
}

bool ServerProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return err().find(text) != std::string::npos; });
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_ || pid_ < 0) return status_;
    wait_until(timeout, [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = exit_status(status);
        return status_.has_value();
    });
    return status_;
}

void ServerProcess::kill() {
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = exit_status(status);
}

// ---- TlsClient ----

TlsClient::TlsClient() {
    ::signal(SIGPIPE, SIG_IGN);  // a server that went away must not end the tests
    ctx_ = SSL_CTX_new(TLS_client_method());
}

TlsClient::~TlsClient() {
    close();
    SSL_CTX_free(ctx_);
}

template <class Op>
int TlsClient::drive(Clock::time_point deadline, Op op) {
    return quorsa::kit::drive_tls(ssl_, fd_, deadline, op);
}

bool TlsClient::connect(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& source) {
    close();
    const auto deadline = Clock::now() + timeout;
    fd_ = quorsa::kit::tcp_socket_from(source, SOCK_NONBLOCK);
    if (fd_ < 0) return false;
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd entry{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return drive(deadline, [&] { return SSL_connect(ssl_); }) > 0;
}

bool TlsClient::send_raw(std::string_view bytes) {
    if (ssl_ == nullptr) return false;
    std::size_t written = 0;
    return drive(Clock::now() + 10s, [&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written); }) > 0;
}

bool TlsClient::send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }

std::optional<std::string> TlsClient::read_line(std::chrono::milliseconds timeout) {
    if (ssl_ == nullptr) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = received_.find('\n');
        if (end != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        std::size_t count = 0;
        const int read = drive(deadline, [&] { return SSL_read_ex(ssl_, chunk, sizeof chunk, &count); });
        if (read == 0) saw_close_notify_ = true;
        if (read <= 0) return std::nullopt;
        received_.append(chunk, count);
    }
}

std::optional<std::string> TlsClient::request(std::string_view line) {
    if (!send_line(line)) return std::nullopt;
    return read_line();
}

void TlsClient::finish() {
    if (ssl_ == nullptr) return;
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
}

void TlsClient::close() {
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    received_.clear();
    saw_close_notify_ = false;
}

void TlsClient::drop() {
    if (ssl_ != nullptr) SSL_set_quiet_shutdown(ssl_, 1);
    if (fd_ >= 0) {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close();
}

std::string TlsClient::local_address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

int connect_tcp(std::uint16_t port, const std::string& source, int receive_buffer) {
    const int fd = quorsa::kit::tcp_socket_from(source, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool register_and_login(TlsClient& client, const std::string& user, const std::string& password) {
    return client.request("REGISTER " + user + " " + password) == "REGISTERED " + user &&
           client.request("AUTH " + user + " " + password) == "OK " + user;
}

}  // namespace e2e
