#pragma once
// A TCP proxy on the loopback between servers and a database, to cause the
// faults of a network by hand: it passes bytes through, delays them, stalls
// (holds them, with every connection kept open), cuts (closes every proxied
// connection at once) and partitions (cuts, and closes each new connection
// as soon as it is accepted, until it passes again). A hook sees every chunk
// of bytes read from either side before it is forwarded and may cut that
// connection instead, which places a cut exactly, at a COMMIT or at its
// answer. A server goes through the proxy when its database URI names the
// proxy's port.
//
// Threads: one accepts; each proxied connection has one per direction.
// Every method may be called from any thread. The destructor closes every
// connection and joins every thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorsa::kit {

class FaultProxy {
public:
    // Which way a chunk goes.
    enum class Toward { Database, Server };
    // What becomes of a chunk: forwarded, or its connection cut (the chunk
    // dropped, both sockets closed).
    enum class Verdict { Forward, Cut };
    using Hook = std::function<Verdict(Toward toward, std::string_view chunk)>;

    // Listening on 127.0.0.1 on a port of its own, forwarding to 127.0.0.1 at
    // `target_port`; the reason when it cannot listen.
    static std::expected<std::unique_ptr<FaultProxy>, std::string> start(int target_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const;

    // Forwards at once, releasing what a stall held; ends a partition.
    void pass();
    // Forwards each chunk `delay` after it was read.
    void delay(std::chrono::milliseconds delay);
    // Holds every chunk read from now on (and so, soon, everything: the
    // sockets' buffers fill) until pass(); connections stay open and new ones
    // are accepted.
    void stall();
    // Closes every proxied connection; new ones are proxied as before.
    void cut();
    // Closes every proxied connection, and each new one as soon as it comes,
    // until pass().
    void partition();

    // Every chunk goes through `hook` (from the threads of the connections)
    // until another is set; an empty one forwards everything.
    void set_hook(Hook hook);
    // A hook that cuts the first connection on which a chunk going `toward`
    // contains `needle`, and forwards everything else.
    static Hook cut_once_at(Toward toward, std::string needle);
    // The number of connections cut by a hook so far.
    std::size_t hook_cuts() const;

    // PostgreSQL's simple-query COMMIT, as a server sends it; and the
    // database's CommandComplete of a COMMIT that committed.
    static std::string commit_query();
    static std::string commit_done();

private:
    struct State;
    explicit FaultProxy(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorsa::kit
