// The server program: `--init` creates the TLS identity; otherwise bind the
// port, take the database for this process alone, settle what an earlier run
// left open, load the identity and serve every connection on a thread of its
// own (after its PROXY protocol header, when it comes from a load balancer of
// SERVER_PROXY_PROTOCOL), until SIGTERM or SIGINT asks for a stop: then drain, void what is left
// open, close every connection and exit. An I/O error of the SQLite ledger's
// log ends the process at once with status 1 (stop_for_ledger).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "bin/server/admission.hpp"
#include "bin/server/args.hpp"
#include "bin/server/handler.hpp"
#include "bin/server/health.hpp"
#include "bin/server/metrics_http.hpp"
#include "bin/server/proxy_protocol.hpp"
#include "bin/server/shutdown.hpp"
#include "bin/server/tls.hpp"
#include "console.hpp"
#include "server/core/server_core.hpp"
#include "server/database/postgres.hpp"
#include "server/database/schema.hpp"
#include "server/database/sqlite.hpp"
#include "server/database/store.hpp"
#include "server/setup/identity.hpp"

namespace {

using namespace quorsa;
using console::print_error;
using console::print_line;

constexpr const char* identity_file = "identity.p12";

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string manual_setup_help() {
    return "\n"
           "First-time setup:\n"
           "  " +
           std::string(bin::args::init_command) +
           "\n"
           "\n"
           "Or generate it manually:\n" +
           server::setup::manual_commands("localhost");
}

int run_init() {
    auto report = server::setup::init_identity(".", "localhost");
    if (!report) {
        console::write_err("TLS setup failed:\n" + report.error() + "\n");
        return 1;
    }
    console::write_out(
        "TLS identity created:\n"
        "  " +
        report->bundle.string() +
        " (PKCS#12, empty password)\n"
        "  " +
        report->key.string() +
        " (private key)\n"
        "  " +
        report->certificate.string() +
        " (certificate)\n"
        "\n"
        "Start the server with:\n"
        "  " +
        std::string(bin::args::run_command) +
        "\n"
        "Clients will trust this certificate on first contact.\n");
    return 0;
}

// A non-blocking listening socket bound to ip:port, or the system's error number.
std::expected<int, int> bind_listener(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::unexpected(EINVAL);
    // Non-blocking: a connection gone between poll and accept must not block.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

std::string local_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count > 0) {
            bytes.append(chunk, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(system_error_text(error));
        }
    }
    ::close(fd);
    return bytes;
}

std::expected<std::shared_ptr<const bin::tls::TlsServer>, std::string> load_identity(
    const bin::tls::TlsOptions& options) {
    auto bytes = read_file(identity_file);
    if (!bytes) {
        return std::unexpected("Could not read TLS identity '" + std::string(identity_file) + "': " + bytes.error() +
                               "\n" + manual_setup_help());
    }
    return bin::tls::TlsServer::from_pkcs12(*bytes, options);
}

// Each connection holds its socket and the files of its database connection
// (the database and its write-ahead log), so a thousand connections need more
// descriptors than the usual soft limit of 1024: raise it to the hard limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Counts a connection as open in the metrics for as long as it lives.
class OpenConnection {
public:
    explicit OpenConnection(std::shared_ptr<server::metrics::Metrics> metrics) : metrics_(std::move(metrics)) {
        metrics_->connection_opened();
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    ~OpenConnection() { metrics_->connection_closed(); }

private:
    std::shared_ptr<server::metrics::Metrics> metrics_;
};

// Where a connection comes from, as the accepting thread saw it.
struct Arrival {
    bin::tls::PeerAddress peer;
    // The peer is a load balancer of SERVER_PROXY_PROTOCOL: the connection
    // begins with a PROXY protocol header, and its ticket counts in all only
    // until the header names the player.
    bool via_balancer = false;
    // SERVER_PROXY_PROTOCOL is set: a header from any other peer is refused.
    bool headers_expected = false;
};

// The line that logs a refused connection from `ip`.
std::string refusal_line(const bin::admission::Admission& admission, bin::admission::Refusal refusal,
                         const std::string& ip) {
    if (refusal == bin::admission::Refusal::Full) {
        return "Refused a connection: " + std::to_string(admission.max_connections()) + " connections already open";
    }
    return "Refused a connection from " + ip + ": " + std::to_string(admission.max_per_address()) +
           " connections from that address already open";
}

// The player's address of a connection: its peer's, or the one its PROXY
// protocol header names (counted under it in `admission` then); nothing when
// the connection must be closed (it is logged).
std::optional<bin::tls::PeerAddress> player_of(int fd, const Arrival& arrival, bin::admission::Admission& admission,
                                               bin::admission::Admission::Ticket& ticket,
                                               const bin::args::ConnectionLimits& limits) {
    if (arrival.via_balancer) {
        auto header = bin::proxy_protocol::read_header(fd, limits.handshake);
        if (!header) {
            print_error("Closed a connection from load balancer " + arrival.peer.label() + ": " + header.error());
            return std::nullopt;
        }
        // LOCAL and UNKNOWN name nobody: the balancer's own connection.
        bin::tls::PeerAddress player = arrival.peer;
        if (header->source) player = bin::tls::PeerAddress{header->source->ip, header->source->port};
        if (auto counted = admission.address(ticket, player.ip); !counted) {
            print_error(refusal_line(admission, counted.error(), player.ip));
            return std::nullopt;
        }
        return player;
    }
    if (arrival.headers_expected) {
        auto header = bin::proxy_protocol::begins_with_header(fd, limits.handshake);
        if (header && *header) {
            print_error("Closed a connection from " + arrival.peer.label() +
                        ": a PROXY protocol header from an address not in SERVER_PROXY_PROTOCOL");
            return std::nullopt;
        }
    }
    return arrival.peer;
}

// Runs on the connection's own thread; the ticket holds the connection's
// slot until the thread ends.
void connection_task(std::shared_ptr<const bin::tls::TlsServer> server, int fd,
                     bin::admission::Admission::Ticket ticket, Arrival arrival,
                     std::shared_ptr<bin::admission::Admission> admission, bin::args::ConnectionLimits limits,
                     bin::handler::Shared shared) {
    try {
        const OpenConnection counted(shared.metrics);
        const auto player = player_of(fd, arrival, *admission, ticket, limits);
        if (!player) {
            ::close(fd);
            return;
        }
        auto stream = server->accept(fd);
        if (!stream) {
            print_error("TLS handshake failed: " + stream.error() + " from " + player->label());
            return;
        }
        bin::handler::handle_client_tls(std::move(*stream), *player, limits.login, shared);
    } catch (const std::exception& error) {
        print_error(std::string("Connection task failed: ") + error.what());
    }
}

// A slot for the connection `fd` from `arrival`, or nothing when it was
// refused (the socket is then closed and the refusal logged).
std::optional<bin::admission::Admission::Ticket> admit(bin::admission::Admission& admission, int fd,
                                                       const Arrival& arrival) {
    auto ticket = arrival.via_balancer ? admission.admit_unaddressed() : admission.admit(arrival.peer.ip);
    if (ticket) return std::move(*ticket);
    ::close(fd);
    print_error(refusal_line(admission, ticket.error(), arrival.peer.ip));
    return std::nullopt;
}

// Accepts connections until a stop signal arrives; returns the signal.
int accept_loop(int listener, bin::shutdown::StopSignals& signals,
                const std::shared_ptr<bin::admission::Admission>& admission,
                const std::shared_ptr<const bin::tls::TlsServer>& server, const bin::args::ConnectionLimits& limits,
                const std::vector<std::string>& balancers, const bin::handler::Shared& shared) {
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            print_error("Failed to wait for a connection: " + system_error_text(error));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (entries[1].revents != 0) {
            if (auto signal = signals.take()) return *signal;
        }
        if (entries[0].revents == 0) continue;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Gone before it was taken.
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
            print_error("Failed to accept a connection: " + system_error_text(error));
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // A peer address the system cannot describe is counted as one address.
        Arrival arrival{.peer = bin::tls::peer_address_of(peer).value_or(bin::tls::PeerAddress{}),
                        .headers_expected = !balancers.empty()};
        arrival.via_balancer = std::ranges::find(balancers, arrival.peer.ip) != balancers.end();
        auto ticket = admit(*admission, fd, arrival);
        if (!ticket) continue;
        try {
            std::thread(connection_task, server, fd, std::move(*ticket), arrival, admission, limits, shared).detach();
        } catch (const std::exception& error) {
            // The ticket, moved into the thread's arguments, was released with them.
            ::close(fd);
            print_error(std::string("Could not start a thread for a connection: ") + error.what());
        }
    }
}

// Waits until `done` holds, up to `deadline`, checking every 50 ms; false
// when the deadline came first. A signal meanwhile ends the process at once,
// as a kill would, leaving the games still open to start-up recovery.
template <class Done>
bool wait_or_die(bin::shutdown::StopSignals& signals, const server::core::Drain& drain,
                 std::chrono::steady_clock::time_point deadline, Done done) {
    constexpr std::chrono::milliseconds step{50};
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto wait = std::min(step, left);
        if (auto signal = signals.wait(static_cast<int>(wait.count()))) {
            print_error("Stopped at once by a second signal: " + std::to_string(drain.open_games()) +
                        " open games left to start-up recovery");
            bin::shutdown::StopSignals::die_of(*signal);
        }
    }
    return true;
}

// The graceful stop: no new connection nor game; the games open may end
// within `grace`, then the rest are voided and every connection closed,
// within `closing`. False when connections were still open then.
//
// Once the close event is triggered, each connection answers the command it
// is serving, voids its games and closes, and every step of that is bounded:
// the bcrypt jobs still waiting for a slot and the failed-login delays end
// at once (their commands are answered "ERROR Server is shutting down"), a
// running bcrypt job takes a fraction of a second, and each write has its
// time-out. `closing` is that write time-out: a connection not closed by
// then has a peer that does not read, and is left to the end of the process.
bool drain(int listener, bin::shutdown::StopSignals& signals, const bin::admission::Admission& admission,
           const bin::handler::Shared& shared, bin::shutdown::CloseEvent& close_event, std::chrono::seconds grace,
           std::chrono::milliseconds closing) {
    ::close(listener);
    shared.drain->begin();
    print_line("Shutting down: " + std::to_string(admission.open()) + " connections, " +
               std::to_string(shared.drain->open_games()) + " open games; waiting up to " +
               std::to_string(grace.count()) + " s");
    (void)wait_or_die(signals, *shared.drain, std::chrono::steady_clock::now() + grace,
                [&] { return shared.drain->open_games() <= 0; });
    close_event.trigger();
    server::core::LoginGuard::process_guard()->stop();
    // Each connection voids its own games on its own thread, then closes.
    const bool closed = wait_or_die(signals, *shared.drain, std::chrono::steady_clock::now() + closing,
                                    [&] { return admission.open() == 0; });
    if (!closed) {
        print_error("Stopping with " + std::to_string(admission.open()) + " connection(s) still closing after " +
                    std::to_string(closing.count()) + " ms");
    }
    print_line("Stopped: " + std::to_string(shared.drain->finished()) + " games finished, " +
               std::to_string(shared.drain->voided()) + " voided");
    return closed;
}

// Takes the database for this process alone, for as long as it lives: a
// second server on the same file would otherwise settle the live games of the
// first as abandoned at its start. The error is the line to print.
//
// The lock is flock(2) on a side file "<database>.lock" beside the file that
// SQLite resolved (SERVER_DB may be a "file:" URI), which is never unlocked
// nor closed: the system drops the lock when the process dies, however it
// dies. A side file rather than the database itself, because
// - a descriptor of our own on the database file would take SQLite's POSIX
//   locks with it if it were ever closed (POSIX drops all of a process's
//   locks on a file when any of its descriptors of that file closes);
// - where flock(2) is emulated by a POSIX lock on the whole file (NFS, some
//   FUSE file systems), a lock on the database would collide with SQLite's
//   own byte-range locks and shut out the read-only tools; on a side file it
//   meets nothing;
// - SQLite itself pairs a database with its -wal and -shm files by name, and
//   the lock does the same.
// The cost is one empty file that stays beside the database. A database
// without a file (in memory, temporary) belongs to this process anyway.
std::expected<void, std::string> hold_database(const std::string& path) {
    std::string lock_path;
    {
        auto conn = server::database::Connection::open(path);
        // Not opened: the recovery that follows fails the same way and says why.
        if (!conn) return {};
        const char* file = sqlite3_db_filename(conn->handle(), "main");
        if (file == nullptr || *file == '\0') return {};
        lock_path = std::string(file) + ".lock";
    }
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("Failed to lock database " + path + ": " + lock_path + ": " + system_error_text(errno));
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return {};  // `fd` stays open, and the lock held, until the process ends
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        return std::unexpected("Failed to lock database " + path + ": another server process is using it");
    }
    return std::unexpected("Failed to lock database " + path + ": " + lock_path + ": " + system_error_text(error));
}

// A write or a sync of the ledger's write-ahead log failed with an I/O error:
// the system may have dropped what it had accepted, so nothing the process
// holds can be trusted (the writer has failed for good, writer.hpp). The
// process ends at once, without the drain, since nothing could be written;
// a restart recovers from what the disk holds.
[[noreturn]] void stop_for_ledger(const server::database::DbError& error) {
    print_error("Fatal: the ledger could not be synced (" + error.text() + ", SQLite code " +
                std::to_string(error.code) + "): stopping; a restart recovers from what the disk holds");
    ::_exit(1);
}

int run_server(const bin::args::ServerOptions& options) {
    const auto limits = bin::args::connection_limits();
    if (!limits) {
        print_error(limits.error());
        return 1;
    }
    const auto operations = bin::args::operations();
    if (!operations) {
        print_error(operations.error());
        return 1;
    }
    console::set_timestamps(operations->log_timestamps);
    // Before any other thread starts, so that every thread leaves the stop
    // signals to this descriptor.
    auto signals = bin::shutdown::StopSignals::open();
    if (!signals) {
        print_error("Could not take the stop signals: " + signals.error());
        return 1;
    }
    auto close_event = bin::shutdown::CloseEvent::create();
    if (!close_event) {
        print_error("Could not create the close event: " + close_event.error());
        return 1;
    }
    // The database, its -wal and -shm files and the lock file are for this
    // user's eyes only, like the key files: new files get no permission for
    // the group or others. (SQLite gives the -wal and -shm files the mode of
    // the database file, so an existing database keeps its mode throughout.)
    ::umask(S_IRWXG | S_IRWXO);

    const std::string bind_text = options.bind_ip + ":" + std::to_string(options.port);
    auto listener = bind_listener(options.bind_ip, options.port);
    if (!listener) {
        print_error("Failed to bind to " + bind_text + ": " + system_error_text(listener.error()));
        return 1;
    }

    std::optional<int> metrics_listener;
    if (operations->metrics) {
        auto bound = bind_listener(operations->metrics->ip, operations->metrics->port);
        if (!bound) {
            print_error("Failed to bind metrics to " + operations->metrics->text() + ": " +
                        system_error_text(bound.error()));
            return 1;
        }
        metrics_listener = *bound;
    }

    const auto metrics = std::make_shared<server::metrics::Metrics>();
    const std::string path = bin::args::database_path();
    const std::string shown = server::database::display_location(path);
    // Every write of the process to a SQLite ledger goes through its one
    // writer, which commits the writes of all connections together; the
    // reads share a pool of connections.
    server::database::SqliteAccess sqlite;
    // The ledger that the readiness checks read, one at a time.
    std::shared_ptr<server::database::Ledger> probed;
    if (server::database::is_postgres_uri(path)) {
        // Several servers may share a PostgreSQL ledger, so there is no lock
        // to take; the process's pool of connections is opened here, so that
        // a database that cannot be reached stops the start.
        auto opened = server::database::open_ledger(path);
        if (!opened) {
            print_error(server::database::failure_line("Failed to open database " + shown, opened.error()));
            return 1;
        }
        probed = std::move(*opened);
        server::database::observe_bookings(path, [metrics](std::size_t bookings) { metrics->ledger_batch(bookings); });
    } else if (auto held = hold_database(path); !held) {
        print_error(held.error());
        return 1;
    } else {
        auto opened = server::database::open_sqlite(
            path, [metrics](std::size_t operations) { metrics->ledger_batch(operations); },
            server::database::ReadPool::default_size, stop_for_ledger);
        if (!opened) {
            // The recovery below is the first to need the database.
            print_error(
                server::database::failure_line("Failed to settle orphaned reservations in " + shown, opened.error()));
            return 1;
        }
        sqlite = std::move(*opened);
        probed = std::make_shared<server::database::Ledger>(server::database::sqlite_ledger(sqlite));
    }
    auto settled = server::core::recover_orphaned_reservations(path, sqlite);
    if (!settled) {
        print_error("Failed to settle orphaned reservations in " + shown + ": " + settled.error().text());
        return 1;
    }
    if (*settled > 0) {
        print_line("Settled " + std::to_string(*settled) + " orphaned reservation(s) as abandoned after a restart");
    }

    const bin::tls::TlsOptions tls_options{.handshake_timeout = limits->handshake};
    auto acceptor = load_identity(tls_options);
    if (!acceptor) {
        // Several lines when the identity is missing: the setup help follows.
        console::write_err("Failed to initialize TLS: " + acceptor.error() + "\n");
        return 1;
    }

    // Read once now, then every few seconds on a thread of its own until the stop.
    const auto suspensions = std::make_shared<server::core::Suspensions>(server::database::suspended_reader(path));
    const bin::handler::Shared shared{
        .drain = std::make_shared<server::core::Drain>(),
        .metrics = metrics,
        .sqlite = sqlite,
        .suspensions = suspensions,
        .close = *close_event,
    };
    std::optional<std::thread> metrics_thread;
    if (metrics_listener) {
        print_line("Metrics on http://" + local_address(*metrics_listener) + "/metrics");
        try {
            auto readiness = std::make_shared<bin::health::Readiness>(
                [probed]() -> std::expected<void, std::string> {
                    if (auto answered = probed->ping(); !answered) return std::unexpected(answered.error().text());
                    return {};
                },
                shared.drain);
            metrics_thread.emplace(bin::metrics_http::serve, *metrics_listener, shared.metrics, shared.close->fd(),
                                   std::move(readiness));
        } catch (const std::exception& error) {
            print_error(std::string("Could not start the metrics thread: ") + error.what());
            return 1;
        }
    }
    print_line("Server listening on " + local_address(*listener) + " (TLS enabled)" +
               (options.unsafe_mode ? " [UNSAFE MODE]" : ""));
    const auto admission = bin::admission::Admission::create(limits->max_connections, limits->max_per_address);
    // SIGTERM and SIGINT stop alike.
    (void)accept_loop(*listener, *signals, admission, *acceptor, *limits, operations->proxy_sources, shared);  // SIGTERM and SIGINT stop alike
    if (!drain(*listener, *signals, *admission, shared, **close_event, operations->drain,
               tls_options.write_timeout)) {
        // Threads still serve connections: end here, without running the
        // destructors of what they use. The console is written unbuffered,
        // and the ledger is safe at any instant.
        std::_Exit(0);
    }
    // A clean stop: this server's lease on a shared ledger goes with it.
    if (server::database::is_postgres_uri(path)) {
        if (auto ended = server::database::end_lease(path); !ended) {
            print_error("Could not remove this server's lease: " + ended.error().text());
        }
    }
    if (metrics_thread) metrics_thread->join();  // it ends with the close event
    suspensions->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto parsed = bin::args::parse_args(arguments);
    if (const auto* exit = std::get_if<bin::args::Exit>(&parsed)) {
        console::write_err(exit->err);
        console::write_out(exit->out);
        return exit->status;
    }
    const auto& options = std::get<bin::args::ServerOptions>(parsed);
    if (options.init) return run_init();

    // A peer that vanishes must not end the process when it is written to.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    return run_server(options);
}
