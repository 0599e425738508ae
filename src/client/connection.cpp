/*
 * Carries the client's line protocol over one TLS connection on a non-blocking socket. Opening
 * runs in a fixed order under one deadline: a TLS context, a TCP connection, the handshake, then
 * the fingerprint of the peer's certificate. After that, lines go out whole with a newline added,
 * and incoming bytes pass through a buffer that cuts them into lines; lines read but not yet asked
 * for are kept and handed out first. Two flags steer what comes later: one marks the TLS session
 * as unusable after an error or the end, the other records that the server's stream ended, which
 * is reported as an end and not as an error.
 */
#include "client/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "client/trust_store.hpp"

namespace quorsa::client {

namespace {

using Clock = std::chrono::steady_clock;

// Replies of the server can be long (HISTORY 50); no line it sends comes near.
constexpr std::size_t max_reply_bytes = 1024 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The TLS library's description of the most recent error of this thread;
// the queue is cleared.
std::string tls_error_text(std::string_view fallback) {
    // Peeks at the newest entry, since ERR_get_error would hand out the oldest one. A code of 0
    // means the queue was empty, for example when the peer just closed, and the caller's fallback
    // text is used.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Rounds up, so that 0.4 ms left becomes a wait of 1 ms and not a busy loop of zero waits. A
// deadline already past gives 0, which lets poll check once without blocking; a negative value
// would make it wait forever.
int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, milliseconds_left(deadline));
        if (ready > 0) return true;
        // A signal only interrupts the wait: the loop goes on with the time still left, computed
        // afresh from the deadline. A result of 0 is the timeout. An error on the socket also
        // counts as ready, and the operation that follows then reports it.
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Closed is the peer's end of the stream, Failed a TLS or socket error, and TimedOut comes only
// from the wait between two attempts.
enum class Outcome { Done, Closed, Failed, TimedOut };

// Runs one TLS operation (`op` returns its result, > 0 on success) on the
// non-blocking socket until it completes or the deadline passes.
template <class Op>
Outcome run_tls(ssl_st* ssl, int fd, Clock::time_point deadline, Op op) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry left there could
        // make a mere "try again" look like a failure.
        ERR_clear_error();
        const int result = op();
        if (result > 0) return Outcome::Done;
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_ZERO_RETURN) return Outcome::Closed;
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return Outcome::Failed;
        // The direction comes from what the library asks for, not from the kind of operation: a
        // TLS write may first need to read, and a read may need to write.
        if (!wait_ready(fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Outcome::TimedOut;
    }
}

// Tells an IPv4 or IPv6 address from a host name, because the two are checked against a
// certificate in different ways and only a name may be sent as SNI.
bool is_ip_literal(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A connected non-blocking TCP socket, or the reason there is none.
std::expected<int, std::string> connect_tcp(const Endpoint& endpoint, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::string reason = "no address";
    int fd = -1;
    // Tries the addresses in the order the resolver gave them and stops at the first that
    // connects. They share one deadline, so a slow address leaves less time for the next.
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            reason = errno_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                socklen_t length = sizeof error;
                // A non-blocking connect that is under way turns writable both on success and on
                // failure, so SO_ERROR has to be read to tell them apart; it writes 0 into `error`
                // for a connected socket.
                error = !wait_ready(fd, POLLOUT, deadline)                             ? ETIMEDOUT
                        : ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ? errno
                                                                                       : error;
            }
        }
        if (error != 0) {
            reason = errno_text(error);
            ::close(fd);
            // Back to -1, or the loop would take the closed descriptor for a connection and stop.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    // With several addresses, the reason reported is that of the last one tried.
    if (fd < 0) return std::unexpected(reason);
    return fd;
}

// The SHA-256 fingerprint of the peer's certificate, or nothing.
std::optional<std::string> peer_fingerprint(ssl_st* ssl) {
    // This call returns a reference of its own, which must be freed on every path; the digest is
    // therefore taken first and its success tested after the free.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
    X509_free(certificate);
    if (!done) return std::nullopt;
    return fingerprint_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A client context: TLS 1.2 at least; with a CA file, peers must verify
// against it.
std::expected<ssl_ctx_st*, std::string> make_context(const std::optional<std::filesystem::path>& ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return std::unexpected(tls_error_text("could not create a TLS context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A server that vanishes without close_notify has ended the stream all the same.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!ca_file) {
        // Without a CA file the handshake goes through whatever certificate the server shows; the
        // fingerprint stored by `open` then tells which one it was.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    if (SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        return std::unexpected("Could not read certificates from " + ca_file->string() + ": " +
                               tls_error_text("no certificate"));
    }
    // A certificate of the file is trusted as it is, the server's own
    // self-signed one included.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

}  // namespace

std::string Endpoint::address() const {
    // Only an IPv6 address holds a colon, so it gets brackets to keep the port apart: "::1" with
    // port 7000 becomes "[::1]:7000", a form that `parse_endpoint` reads back.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port". For "[::1]:7000" the bracket closes at
// index 4, the host is the 3 characters "::1" and the port text is "7000". Without a port the
// endpoint keeps its default one.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    Endpoint endpoint;
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // "::1" splits at its last colon into ":" and "1"; the colon left in the host gives it
        // away.
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address needs brackets
    }
    if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(host);
    if (port) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The whole text must be a number from 1 to 65535: "80x" stops before the end, "70000" is
        // out of range, a longer number overflows and sets `ec`, and "host:" has an empty port.
        if (port->empty() || ec != std::errc{} || end != port->data() + port->size() || value < 1 || value > 65535) {
            return std::nullopt;
        }
        endpoint.port = static_cast<std::uint16_t>(value);
    }
    return endpoint;
}

std::expected<Connection, std::string> Connection::open(const Endpoint& endpoint,
                                                        const std::optional<std::filesystem::path>& ca_file) {
    // A server that goes away must not end the client with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // One deadline covers both the TCP connection and the handshake, so the time spent on the
    // first is taken from the second.
    const auto deadline = Clock::now() + connect_timeout;
    auto ctx = make_context(ca_file);
    if (!ctx) return std::unexpected(ctx.error());
    auto fd = connect_tcp(endpoint, deadline);
    if (!fd) {
        SSL_CTX_free(*ctx);
        return std::unexpected("Could not connect to " + endpoint.address() + ": " + fd.error());
    }
    SSL* ssl = SSL_new(*ctx);
    // From here on the object owns the context, the session and the socket, and every early return
    // below releases them through its destructor. Before this point the context has to be freed by
    // hand. A null session is fine, as `close` tests each handle.
    Connection connection(*ctx, ssl, *fd, "");
    if (ssl == nullptr || SSL_set_fd(ssl, *fd) != 1) {
        return std::unexpected("Could not start TLS: " + tls_error_text("out of memory"));
    }
    const bool ip_address = is_ip_literal(endpoint.host);
    if (!ip_address) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    // Verified against a CA, the certificate must also be for this server:
    // name this address (an IP address SAN) or host name (a DNS SAN, or the
    // common name of a certificate without DNS SANs).
    if (ca_file && (ip_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str())
                               : SSL_set1_host(ssl, endpoint.host.c_str())) != 1) {
        return std::unexpected("Could not start TLS: " + tls_error_text("cannot check the name " + endpoint.host));
    }
    const Outcome shaken = run_tls(ssl, *fd, deadline, [&] { return SSL_connect(ssl); });
    if (shaken != Outcome::Done) {
        // Keeps `close` from sending a close_notify on a session whose handshake never completed.
        connection.failed_ = true;
        // The verification result is more telling than the error queue, so it is asked first; a
        // wrong name is told apart from a certificate that does not verify at all.
        const long verified = SSL_get_verify_result(ssl);
        const bool misnamed = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH;
        std::string reason =
            shaken == Outcome::TimedOut ? std::string("timed out")
            : misnamed ? "the certificate verifies against " + ca_file.value_or("").string() + " but is not for " +
                             endpoint.host + " (" + X509_verify_cert_error_string(verified) + ")"
            : verified != X509_V_OK ? "the certificate does not verify against " + ca_file.value_or("").string() +
                                          " (" + X509_verify_cert_error_string(verified) + ")"
                                    : tls_error_text("the server closed the connection");
        return std::unexpected("TLS handshake with " + endpoint.address() + " failed: " + reason);
    }
    auto fingerprint = peer_fingerprint(ssl);
    if (!fingerprint) return std::unexpected("The server " + endpoint.address() + " offered no certificate");
    connection.fingerprint_ = std::move(*fingerprint);
    return connection;
}

Connection::Connection(ssl_ctx_st* ctx, ssl_st* ssl, int fd, std::string fingerprint)
    : ctx_(ctx), ssl_(ssl), fd_(fd), fingerprint_(std::move(fingerprint)), buffer_(max_reply_bytes) {}

// Takes the handles and leaves null and -1 behind, so that the destructor of the moved-from object
// releases nothing.
Connection::Connection(Connection&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      ended_(other.ended_),
      fingerprint_(std::move(other.fingerprint_)),
      buffer_(std::move(other.buffer_)),
      ready_(std::move(other.ready_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Moving onto itself must do nothing, since `close` would release the very handles about to be
    // taken. Otherwise the old connection is closed before its handles are overwritten.
    if (this != &other) {
        close();
        ctx_ = std::exchange(other.ctx_, nullptr);
        ssl_ = std::exchange(other.ssl_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        failed_ = other.failed_;
        ended_ = other.ended_;
        fingerprint_ = std::move(other.fingerprint_);
        buffer_ = std::move(other.buffer_);
        ready_ = std::move(other.ready_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// May be called more than once, as each handle is reset once released. The order matters: the
// shutdown message still needs the open socket, and SSL_free does not close a descriptor given
// with SSL_set_fd, so that is done here.
void Connection::close() {
    if (ssl_ != nullptr) {
        if (!failed_) {
            // Best effort: the peer may already be gone, and the socket closes anyway.
            (void)SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (ctx_ != nullptr) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

std::expected<void, std::string> Connection::send_line(std::string_view line) {
    if (ssl_ == nullptr || failed_) return std::unexpected(std::string("the connection is closed"));
    // Line and newline go out in one buffer that outlives the retries in `run_tls`: after a "try
    // again" the library expects the same write to be repeated with the same data.
    const std::string record = std::string(line) + "\n";
    std::size_t written = 0;
    const Outcome sent = run_tls(ssl_, fd_, Clock::now() + write_timeout,
                                 [&] { return SSL_write_ex(ssl_, record.data(), record.size(), &written); });
    if (sent == Outcome::Done) return {};
    // Part of the line may already have left, so nothing can follow it on this connection: any
    // failed write, a timeout included, is final.
    failed_ = true;
    return std::unexpected(sent == Outcome::TimedOut ? std::string("the server takes no data")
                                                     : tls_error_text("the server closed the connection"));
}

// Appends the lines that have arrived to `lines`. True means the connection is still open, even
// when no line came; false means the server ended it; an error means it broke. Lines may have been
// appended in all three cases, so callers should look at them before the result.
std::expected<bool, std::string> Connection::receive(std::vector<std::string>& lines, std::chrono::milliseconds wait) {
    for (auto& line : ready_) lines.push_back(std::move(line));
    // Must be read before the clear: the moved strings are still elements of `ready_` until then.
    const bool had_ready = !ready_.empty();
    ready_.clear();
    // Tested before `failed_`, because an orderly end sets both flags and must go on being
    // reported as an end.
    if (ended_) return false;
    if (ssl_ == nullptr || failed_) return std::unexpected(std::string("the connection is closed"));
    // Bytes the library already holds need no wait; nor does a caller that has lines.
    if (!had_ready && SSL_pending(ssl_) == 0) {
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
        // The time ran out or a signal arrived: the connection is still open and there is just
        // nothing new.
        if (ready <= 0) return true;
    }
    for (;;) {
        char chunk[16 * 1024];
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(ssl_, chunk, sizeof chunk, &count);
        if (result > 0) {
            // The lines of every chunk are taken as it arrives (the buffer
            // splits in time linear in the bytes received), and the cap is
            // checked after every chunk: no more than the cap and one chunk
            // is ever held.
            buffer_.push(std::string_view(chunk, count));
            while (auto line = buffer_.next_line()) lines.push_back(std::move(*line));
            if (buffer_.size() > max_reply_bytes) {
                failed_ = true;
                return std::unexpected(std::string("the server sent a line that never ends"));
            }
            continue;
        }
        const int reason = SSL_get_error(ssl_, result);
        bool open = true;
        if (reason == SSL_ERROR_ZERO_RETURN) {
            // Wanting to read or write means that everything available has been taken, so this is
            // the normal way out of the loop, with `open` still true.
            open = false;
        } else if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            failed_ = true;
            return std::unexpected(tls_error_text("read failed"));
        }
        if (!open) {
            // The last line may lack its newline; what is left in the buffer is delivered as a
            // line before the end is reported.
            ended_ = true;
            failed_ = true;  // no close_notify back
            if (auto rest = buffer_.take_rest()) lines.push_back(std::move(*rest));
        }
        return open;
    }
}

// Returns one line, an empty optional when the server has ended the stream, or an error when the
// connection breaks or the time runs out.
std::expected<std::optional<std::string>, std::string> Connection::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        auto open = receive(lines, std::chrono::milliseconds(milliseconds_left(deadline)));
        // Lines come before the result of `receive`: if the server sent three lines and then
        // closed, three calls return them and the fourth reports the end. The rest goes back to
        // `ready_`, which `receive` has just emptied, so the order is kept.
        if (!lines.empty()) {
            std::string first = std::move(lines.front());
            ready_.insert(ready_.end(), std::make_move_iterator(lines.begin() + 1),
                          std::make_move_iterator(lines.end()));
            return std::optional(std::move(first));
        }
        if (!open) return std::unexpected(open.error());
        if (!*open) return std::optional<std::string>{};
        // Checked only after an attempt, so a timeout of 0 still picks up a line that is already
        // there. A wait cut short by a signal comes back here too and goes on until the deadline.
        if (Clock::now() >= deadline) return std::unexpected(std::string("no reply from the server in time"));
    }
}

}  // namespace quorsa::client
