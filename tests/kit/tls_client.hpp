#pragma once
// The client end used by the end-to-end tests and the load benchmark: a TLS
// connection to a server on 127.0.0.1 without certificate checks, over a
// non-blocking socket whose every wait has a deadline, so that a stuck server
// fails a test or ends a run instead of hanging it; and plain TCP sockets for
// what is not TLS.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

namespace quorsa::kit {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// When a wait gives up: a point in time, or a time from now.
class Deadline {
public:
    Deadline(Clock::time_point at) : at_(at) {}  // NOLINT: implicit by design
    template <class Rep, class Period>
    Deadline(std::chrono::duration<Rep, Period> after)  // NOLINT: implicit by design
        : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(after)) {}
    Clock::time_point at() const { return at_; }

private:
    Clock::time_point at_;
};

// Each send is one TLS record.
class TlsClient {
public:
    TlsClient() = default;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient();

    // Connects from `source`, an address of this machine (another loopback
    // address than 127.0.0.1 is another peer for the server), or from the
    // system's choice when it is empty; `preface` is sent in plain TCP
    // before the handshake (a load balancer's PROXY protocol header).
    bool connect(std::uint16_t port, Deadline deadline = 10s, const std::string& source = "",
                 std::string_view preface = {});
    bool send_raw(std::string_view bytes, Deadline deadline = 10s);
    bool send_line(std::string_view line, Deadline deadline = 10s);
    // The next line without its "\n"; nothing at the end of the stream, on an
    // error, or once the deadline has passed.
    std::optional<std::string> read_line(Deadline deadline = 10s);
    // send_line, then read_line, both by the one deadline.
    std::optional<std::string> request(std::string_view line, Deadline deadline = 10s);
    // True once a read met the server's close_notify (an orderly end of the
    // TLS session, not a dropped connection).
    bool saw_close_notify() const { return saw_close_notify_; }
    // Sends close_notify and ends the sending side; replies can still be read.
    void finish();
    // A close_notify without waiting for the answer (the server sees the end
    // of the stream rather than a read error), then the socket is closed.
    void close();
    // Vanishes like a crashed peer: no close_notify, and a reset instead of
    // an orderly end of the TCP stream.
    void drop();
    // This end's address as the server logs its peer: "127.0.0.1:port".
    std::string local_address() const;

private:
    // Runs one TLS operation until it completes: its result (> 0), 0 when the
    // peer closed the session, -1 on an error or when the deadline passed.
    template <class Op>
    int drive(Deadline deadline, Op op);

    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    std::string received_;
    bool saw_close_notify_ = false;
};

// A TCP socket (with `flags` such as SOCK_NONBLOCK) bound to the IPv4 address
// `source`, or left to the system's choice when it is empty; -1 on failure.
// On this machine every 127.x.y.z address is the loopback: a client from
// 127.0.0.2 is another peer address for a server on 127.0.0.1.
int tcp_socket_from(const std::string& source, int flags = 0);

// A plain, blocking TCP connection to 127.0.0.1:`port` from `source` (empty:
// the system's choice), with a receive buffer of `receive_buffer` bytes when
// it is above 0; -1 when it cannot be made.
int tcp_connect(std::uint16_t port, const std::string& source = "", int receive_buffer = 0);

// The whole response to `request` sent in plain TCP to 127.0.0.1:`port`,
// read until the server closes the connection (or 5 s pass without a byte);
// empty when no connection can be made.
std::string tcp_exchange(std::uint16_t port, const std::string& request);

}  // namespace quorsa::kit
