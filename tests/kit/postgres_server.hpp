#pragma once
// A private PostgreSQL server: its own data directory in a temporary
// directory, its own port and unix socket directory, run as the unprivileged
// `postgres` user when the program runs as root (as CI does). It is stopped
// when its object goes; should the program die first, a watcher process that
// waits on a pipe from the program stops it and removes the directory.
//
// The data directory is copied from a template that initdb made once for
// this machine (initdb costs seconds; the copy does not). A standby's is
// taken from its primary with pg_basebackup -R (start_replicated).
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quorsa::kit {

// The first directory of PostgreSQL 15 programs found (Debian's layout).
inline std::filesystem::path postgres_bin_dir() {
    for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / "pg_ctl")) return dir;
    }
    return {};
}

// Runs `script` with /bin/sh, standard input from `input` (or /dev/null);
// its pid, or -1.
inline pid_t spawn_shell(const std::string& script, int input = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string body = script;
    char* argv[] = {shell.data(), dash_c.data(), body.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes for the shell.
inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port that was free a moment ago on 127.0.0.1.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class PostgresServer {
public:
    // initdb (once per machine, into the template), then a copy of the
    // template started with pg_ctl; the reason when any step fails.
    // For tests the server skips every sync (they stop processes, never the
    // machine); a `durable` one syncs its commits as a production server
    // does (for the benchmark).
    static std::expected<std::unique_ptr<PostgresServer>, std::string> start(bool durable = false) {
        return launch(durable ? Role::Durable : Role::Plain, nullptr);
    }

    // A primary and its synchronous standby, as in production: the primary
    // commits only once the standby has the commit (synchronous_commit on,
    // synchronous_standby_names '*' once the standby streams); the standby
    // is a pg_basebackup -R copy of it on a port of its own, read-only until
    // promote().
    struct Replicated {
        std::unique_ptr<PostgresServer> primary;
        std::unique_ptr<PostgresServer> standby;
    };
    static std::expected<Replicated, std::string> start_replicated() {
        auto primary = launch(Role::Primary, nullptr);
        if (!primary) return std::unexpected(primary.error());
        auto standby = launch(Role::Standby, primary->get());
        if (!standby) return std::unexpected(standby.error());
        for (const char* sql : {"ALTER SYSTEM SET synchronous_standby_names = '*'", "SELECT pg_reload_conf()"}) {
            if (auto done = (*primary)->run("postgres", sql); !done) return std::unexpected(done.error());
        }
        return Replicated{std::move(*primary), std::move(*standby)};
    }

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    ~PostgresServer() { shut_down(); }

    int port() const { return port_; }
    const std::filesystem::path& socket_dir() const { return dir_; }

    // The URI of `database` over the unix socket.
    std::string uri(const std::string& database) const {
        return std::string("postgresql://") + user + "@/" + database + "?host=" + dir_.string() +
               "&port=" + std::to_string(port_);
    }
    // The same over TCP on 127.0.0.1.
    std::string tcp_uri(const std::string& database) const {
        return std::string("postgresql://") + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // Runs one statement on `database`; the server's message on failure.
    std::expected<void, std::string> run(const std::string& database, const std::string& sql) const {
        PGconn* conn = PQconnectdb(uri(database).c_str());
        std::string error;
        if (PQstatus(conn) != CONNECTION_OK) {
            error = PQerrorMessage(conn);
        } else {
            PGresult* result = PQexec(conn, sql.c_str());
            const auto status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
            PQclear(result);
        }
        PQfinish(conn);
        if (!error.empty()) return std::unexpected(sql + ": " + error);
        return {};
    }

    // A new empty database; its URI.
    std::expected<std::string, std::string> fresh_database() {
        const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
        if (auto made = run("postgres", "CREATE DATABASE " + name); !made) return std::unexpected(made.error());
        return uri(name);
    }

    // pg_ctl stop (-m fast: the clients are told) or start again on the same
    // data, port and socket: a restart of the database under its clients.
    std::expected<void, std::string> stop() { return pg_ctl("-m fast stop"); }
    std::expected<void, std::string> restart() { return pg_ctl("-w start"); }
    // Stops at once, as a crash of the machine would (pg_ctl -m immediate).
    std::expected<void, std::string> crash() { return pg_ctl("-m immediate stop"); }
    // Makes a standby the primary (pg_ctl promote, waiting until it is).
    std::expected<void, std::string> promote() { return pg_ctl("-w promote"); }
    // Ends every client connection (as a crash of their backends would).
    std::expected<void, std::string> cut_connections(const std::string& database) const {
        return run("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                                   "' AND pid <> pg_backend_pid()");
    }

    static constexpr const char* user = "quorsa";

private:
    // Plain: for tests, no syncs; Durable: syncs as in production; Primary:
    // no syncs but synchronous commits; Standby: a copy of a primary.
    enum class Role { Plain, Durable, Primary, Standby };

    PostgresServer(std::filesystem::path dir, std::filesystem::path bin) : dir_(std::move(dir)), bin_(std::move(bin)) {}

    static std::expected<std::unique_ptr<PostgresServer>, std::string> launch(Role role,
                                                                              const PostgresServer* primary) {
        const auto bin = postgres_bin_dir();
        if (bin.empty()) return std::unexpected("no PostgreSQL programs under /usr/lib/postgresql/*/bin");
        char pattern[] = "/tmp/quorsa-pg-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return std::unexpected("mkdtemp failed");
        auto server = std::unique_ptr<PostgresServer>(new PostgresServer(pattern, bin));
        server->role_ = role;
        if (auto started = server->boot(primary); !started) return std::unexpected(started.error());
        return server;
    }

    bool root() const { return ::geteuid() == 0; }
    // A command of PostgreSQL's, as `postgres` when we are root.
    std::string as_owner(const std::string& command) const {
        return (root() ? "runuser -u postgres -- " : "") + command;
    }

    std::expected<void, std::string> script(const std::string& text, const std::string& what) const {
        const pid_t pid = spawn_shell("exec >>" + shell_quoted((dir_ / "kit.log").string()) + " 2>&1\n" + text);
        if (pid < 0) return std::unexpected("could not start /bin/sh to " + what);
        if (wait_exit(pid) != 0) {
            return std::unexpected("could not " + what + ":\n" + read_file(dir_ / "kit.log") +
                                   read_file(dir_ / "server.log"));
        }
        return {};
    }

    std::expected<void, std::string> pg_ctl(const std::string& action) const {
        return script(
            "cd " + shell_quoted(dir_.string()) + " && " +
                as_owner(shell_quoted((bin_ / "pg_ctl").string()) + " -D " + shell_quoted((dir_ / "data").string()) +
                         " -l " + shell_quoted((dir_ / "server.log").string()) + " -o " +
                         shell_quoted(server_options()) + " " + action),
            "run pg_ctl " + action);
    }

    // Private port and socket directory, TCP on the loopback only; no syncs
    // unless durable.
    std::string server_options() const {
        return "-p " + std::to_string(port_) + " -k " + dir_.string() + " -c listen_addresses=127.0.0.1" +
               (role_ == Role::Durable ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off") +
               (role_ == Role::Primary ? " -c synchronous_commit=on" : "") + " -c max_connections=300";
    }

    // The data directory (a copy of the template, or of `primary` taken
    // with pg_basebackup -R), the watcher, then the server.
    std::expected<void, std::string> boot(const PostgresServer* primary) {
        port_ = free_port();
        if (port_ < 0) return std::unexpected("no free port");
        const std::string owner = root() ? "chown postgres " : "true ";
        const std::string version = bin_.parent_path().filename().string();
        const std::string uid = std::to_string(::geteuid());
        const std::string tmpl = "/tmp/quorsa-pg" + version + "-template-" + uid;
        const std::string initdb = shell_quoted((bin_ / "initdb").string());
        // The template is made in a directory of its own and renamed into
        // place once complete, so that a concurrent program either uses a
        // complete one or makes its own.
        const std::string text =
            "set -e\n"
            "cd /tmp\n" +
            owner + shell_quoted(dir_.string()) + "\n" + "if [ ! -d " + tmpl +
            " ]; then\n"
            "  t=$(mktemp -d " +
            tmpl +
            ".XXXXXX)\n"
            "  " +
            owner +
            "\"$t\"\n"
            "  " +
            as_owner(initdb + " -D \"$t/data\" -U " + user + " --auth=trust --no-sync -E UTF8 --locale=C") +
            "\n"
            "  mv -T \"$t\" " +
            tmpl +
            " 2>/dev/null || rm -rf \"$t\"\n"
            "fi\n" +
            (primary == nullptr
                 ? as_owner("cp -a " + tmpl + "/data " + shell_quoted((dir_ / "data").string()))
                 : as_owner(shell_quoted((bin_ / "pg_basebackup").string()) + " -R -c fast -U " + user + " -h " +
                            shell_quoted(primary->dir_.string()) + " -p " + std::to_string(primary->port_) + " -D " +
                            shell_quoted((dir_ / "data").string()))) +
            "\n";
        if (auto made = script(text, "make the data directory"); !made) return made;
        if (auto watched = watch(); !watched) return watched;
        return pg_ctl("-w start");
    }

    // The watcher: a shell that reads its standard input, the read end of a
    // pipe whose write end only this program holds, until the end of the
    // input, which comes when this program closes it or dies. Then it stops
    // the server and removes the directory.
    std::expected<void, std::string> watch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
        const std::string stop = as_owner(shell_quoted((bin_ / "pg_ctl").string()) + " -D " +
                                          shell_quoted((dir_ / "data").string()) + " -m immediate stop");
        const std::string text =
            "cat >/dev/null; cd /tmp; " + stop + " >/dev/null 2>&1; rm -rf " + shell_quoted(dir_.string());
        watcher_ = spawn_shell(text, fds[0]);
        ::close(fds[0]);
        if (watcher_ < 0) {
            ::close(fds[1]);
            return std::unexpected("could not start the watcher");
        }
        lifeline_ = fds[1];
        return {};
    }

    void shut_down() {
        if (lifeline_ >= 0) {
            ::close(lifeline_);
            lifeline_ = -1;
        }
        if (watcher_ > 0) {
            (void)wait_exit(watcher_);
            watcher_ = -1;
        } else {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    std::filesystem::path dir_;
    std::filesystem::path bin_;
    int port_ = -1;
    Role role_ = Role::Plain;
    int lifeline_ = -1;
    pid_t watcher_ = -1;
    std::atomic<int> databases_{0};
};

}  // namespace quorsa::kit
