/*
 * Relays TCP connections between a server and a database on the loopback interface, and lets a
 * test delay, hold or break them on demand. One thread accepts connections, and each accepted one
 * gets a Link and two pump threads, one for each direction. The control methods change the shared
 * State under its lock, and the pumps read it again for each chunk they receive. A hook can look
 * at a chunk and cut the connection instead of forwarding it. Destruction stops the acceptor
 * first, then cuts the links and joins the pumps.
 */
#include "kit/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorsa::kit {

namespace {

enum class Mode { Pass, Stall, Partition };

// One proxied connection: the server's socket and the database's. Closed
// (both sockets shut down, which ends both of its threads) at a cut; the
// descriptors go with the last thread.
struct Link {
    int server_fd = -1;
    int database_fd = -1;
    std::atomic<bool> closed{false};

    ~Link() {
        ::close(server_fd);
        ::close(database_fd);
    }
    // Shutting down wakes a thread blocked on either socket but keeps both descriptors reserved.
    // Closing them here could let the system give the same numbers to a new connection while a
    // pump still uses them. Repeated calls are expected, since both pumps make one when they end.
    void close() {
        closed = true;
        ::shutdown(server_fd, SHUT_RDWR);
        ::shutdown(database_fd, SHUT_RDWR);
    }
};

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; otherwise SIGPIPE could end the test
// program.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1, in which case nothing is left
// open.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds a PostgreSQL message: a type byte, a big-endian 32-bit length and the body. The length
// counts itself but not the type, so the 7-byte body "COMMIT\0" has length 11 and makes 12 bytes
// in all.
std::string message(char type, std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size() + 4);
    std::string out(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    out += body;
    return out;
}

}  // namespace

struct FaultProxy::State {
    int listen_fd = -1;
    int port = 0;
    int target_port = 0;

    // Guards the mode, delay, hook, counters and both lists. The ports and the listening
    // descriptor are set before the acceptor starts, so they are read without it.
    std::mutex lock;
    std::condition_variable changed;
    Mode mode = Mode::Pass;
    std::chrono::milliseconds delay{0};
    Hook hook;
    std::size_t hook_cuts = 0;
    bool stopping = false;
    // Weak, so that this list does not keep the descriptors of an ended connection open; the pump
    // threads hold the owning references.
    std::vector<std::weak_ptr<Link>> links;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void cut_all() {
        std::vector<std::shared_ptr<Link>> live;
        {
            std::lock_guard guard(lock);
            for (auto& weak : links) {
                // The strong reference keeps the link alive until it is closed after the lock is
                // released. Links that have already ended are skipped.
                if (auto link = weak.lock()) live.push_back(std::move(link));
            }
            links.clear();
            changed.notify_all();
        }
        for (auto& link : live) link->close();
    }

    // Forwards what `from` sends to `to` until either side ends or the link
    // is cut.
    void pump(const std::shared_ptr<Link>& link, int from, int to, Toward toward) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero is an orderly end and a negative value an error. Either one ends both
            // directions, because the link is closed after the loop.
            if (n <= 0) break;
            Hook seen;
            std::chrono::milliseconds wait{0};
            {
                std::unique_lock guard(lock);
                // A stall holds the chunk already read instead of dropping it, so it is still
                // forwarded once pass or delay ends the stall.
                changed.wait(guard, [&] { return mode != Mode::Stall || stopping || link->closed; });
                if (stopping || link->closed) break;
                // The hook and delay are copied so that sleeping and calling the hook happen
                // without the lock. A change made meanwhile applies from the next chunk.
                seen = hook;
                wait = delay;
            }
            // The wait applies to each chunk in each direction: with 50 ms, a one-chunk request
            // and its one-chunk reply take at least 100 ms together.
            if (wait.count() > 0) std::this_thread::sleep_for(wait);
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            // A cut drops the chunk that triggered it, so the receiving side never sees those
            // bytes.
            if (seen && seen(toward, chunk) == Verdict::Cut) {
                std::lock_guard guard(lock);
                ++hook_cuts;
                break;
            }
            // Checked again because the link may have been cut during the delay.
            if (link->closed || !write_all(to, chunk.data(), chunk.size())) break;
        }
        link->close();
    }

    void accept_loop() {
        for (;;) {
            pollfd waiting{listen_fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice a stop request even when nobody connects.
            const int ready = ::poll(&waiting, 1, 50);
            {
                std::lock_guard guard(lock);
                if (stopping) return;
            }
            if (ready <= 0) continue;
            const int server_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (server_fd < 0) continue;
            bool refused = false;
            {
                std::lock_guard guard(lock);
                // During a partition the connection is accepted and closed at once, so the client
                // sees it end rather than being refused. An unreachable database looks the same.
                refused = mode == Mode::Partition;
            }
            const int database_fd = refused ? -1 : connect_loopback(target_port);
            if (database_fd < 0) {
                ::close(server_fd);
                continue;
            }
            // Turns off the batching of small writes, which would otherwise add delays that the
            // test did not ask for.
            const int on = 1;
            ::setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(database_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto link = std::make_shared<Link>();
            link->server_fd = server_fd;
            link->database_fd = database_fd;
            std::lock_guard guard(lock);
            links.push_back(link);
            threads.emplace_back([this, link] { pump(link, link->server_fd, link->database_fd, Toward::Database); });
            threads.emplace_back([this, link] { pump(link, link->database_fd, link->server_fd, Toward::Server); });
        }
    }
};

std::expected<std::unique_ptr<FaultProxy>, std::string> FaultProxy::start(int target_port) {
    auto state = std::make_shared<State>();
    state->target_port = target_port;
    state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0) return std::unexpected(std::string("socket failed"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one and getsockname reads it back after the
    // bind.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listen_fd, 128) != 0 ||
        ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(state->listen_fd);
        return std::unexpected(std::string("the proxy could not listen on 127.0.0.1"));
    }
    state->port = ntohs(address.sin_port);
    // The raw pointer stays valid because the destructor joins this thread before the state is
    // released.
    state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
    return std::unique_ptr<FaultProxy>(new FaultProxy(std::move(state)));
}

FaultProxy::FaultProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // The acceptor must end first: it uses the listening socket, and it could otherwise add links
    // and threads after the cut below.
    state_->acceptor.join();
    ::close(state_->listen_fd);
    state_->cut_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(state_->lock);
        // The threads are moved out so that joining happens without the lock, which a pump may
        // still need in order to finish.
        threads.swap(state_->threads);
    }
    for (auto& thread : threads) thread.join();
}

int FaultProxy::port() const { return state_->port; }

// Ends a stall, delay or partition and releases held chunks. The hook stays set, and connections
// already cut are not restored.
void FaultProxy::pass() {
    std::lock_guard guard(state_->lock);
    state_->mode = Mode::Pass;
    state_->delay = std::chrono::milliseconds(0);
    state_->changed.notify_all();
}

void FaultProxy::delay(std::chrono::milliseconds delay) {
    std::lock_guard guard(state_->lock);
    state_->mode = Mode::Pass;
    state_->delay = delay;
    state_->changed.notify_all();
}

// Nobody needs waking here, because a stall only makes pumps wait. Connections stay open and new
// ones are still accepted.
void FaultProxy::stall() {
    std::lock_guard guard(state_->lock);
    state_->mode = Mode::Stall;
}

void FaultProxy::cut() { state_->cut_all(); }

void FaultProxy::partition() {
    {
        std::lock_guard guard(state_->lock);
        // Set before the cut, so that a client reconnecting straight after losing its link already
        // meets the partition.
        state_->mode = Mode::Partition;
    }
    state_->cut_all();
}

void FaultProxy::set_hook(Hook hook) {
    std::lock_guard guard(state_->lock);
    state_->hook = std::move(hook);
}

FaultProxy::Hook FaultProxy::cut_once_at(Toward toward, std::string needle) {
    // Shared by all copies of the hook, since each pump copies it for each chunk, and atomic
    // because pumps may call it at the same time. The exchange comes last in the condition, so
    // only a real match uses up the single cut.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [toward, needle = std::move(needle), fired](Toward seen, std::string_view chunk) {
        if (seen == toward && chunk.find(needle) != std::string_view::npos && !fired->exchange(true)) {
            return Verdict::Cut;
        }
        return Verdict::Forward;
    };
}

std::size_t FaultProxy::hook_cuts() const {
    std::lock_guard guard(state_->lock);
    return state_->hook_cuts;
}

// The explicit length keeps the terminating zero byte in the body; without it the view would stop
// before that byte. Cutting on this message toward the database loses the commit before it is
// carried out.
std::string FaultProxy::commit_query() { return message('Q', std::string_view("COMMIT\0", 7)); }

// Cutting on this reply toward the server gives the opposite case: the database has committed, but
// the server does not learn of it.
std::string FaultProxy::commit_done() { return message('C', std::string_view("COMMIT\0", 7)); }

}  // namespace quorsa::kit
