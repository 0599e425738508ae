#pragma once
// Pieces shared by the end-to-end harness and the load benchmark: starting the
// server binary with its output in files, a client socket with the source
// address of one's choice, and driving one TLS operation on a non-blocking
// socket up to a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace quorsa::kit {

// Environment variables to set for a program, on top of the caller's own.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// `program` with `args`, in `dir`, stdin from /dev/null, standard output and
// standard error into the files `out` and `err`, SERVER_DB set to `server_db`
// (or left out) and the variables of `extra` set; -1 when it could not be
// started.
inline pid_t spawn_logged(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const std::optional<std::string>& server_db,
                          const std::filesystem::path& out, const std::filesystem::path& err,
                          const EnvList& extra = {}) {
    const auto replaced = [&](std::string_view entry) {
        const auto named = [&](std::string_view name) {
            return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
        };
        if (named("SERVER_DB")) return true;
        for (const auto& [name, value] : extra) {
            if (named(name)) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) env.emplace_back(*entry);
    }
    if (server_db) env.push_back("SERVER_DB=" + *server_db);
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// A TCP socket (with `flags` such as SOCK_NONBLOCK) bound to the IPv4 address
// `source`, or left to the system's choice when it is empty; -1 on failure.
// On this machine every 127.x.y.z address is the loopback: a client from
// 127.0.0.2 is another peer address for a server on 127.0.0.1.
inline int tcp_socket_from(const std::string& source, int flags) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0 || source.empty()) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs one TLS operation on `ssl` (over the non-blocking socket `fd`) until it
// completes: its result (> 0), 0 when the peer closed the session, -1 on an
// error or when the deadline passed.
template <class Op>
int drive_tls(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline, Op op) {
    for (;;) {
        ERR_clear_error();
        const int result = op();
        if (result > 0) return result;
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_ZERO_RETURN) return 0;
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return -1;
        pollfd entry{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    }
}

}  // namespace quorsa::kit
