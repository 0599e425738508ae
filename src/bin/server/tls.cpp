/*
 * Turns accepted sockets into TLS connections that carry lines of text. TlsServer::from_pkcs12
 * builds one context from the identity, and accept uses it to run the handshake and hand out a
 * TlsStream that owns the session and the descriptor. Handshake, read and write all go through
 * drive, which repeats a non-blocking library call and sleeps in wait_for between attempts,
 * against one fixed deadline. The flag failed_ links these steps to close: once it is set, the
 * session ends without a close_notify. The library's error queue belongs to the thread, so it is
 * emptied around operations to keep one connection's errors out of another's.
 */
#include "bin/server/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorsa::bin::tls {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// "<library>: <reason>" for a packed TLS library error.
std::string describe(unsigned long code) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    // The library has no text for some codes; its generic rendering of the number is used then.
    if (reason == nullptr) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        return buffer;
    }
    return lib ? std::string(lib) + ": " + reason : std::string(reason);
}

// Lets a packed library code travel as the int of a std::error_code and casts it back for the
// text. System errors never get here from take_queued_error, which sorts them out first, so the
// codes it passes fit an int.
class TlsCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int value) const override { return describe(static_cast<unsigned long>(value)); }
};

// The most relevant error of this thread's TLS error queue, which is cleared.
// A system error recorded by the library keeps its errno.
std::error_code take_queued_error() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // An empty code converts to false, which is how callers learn that the queue held nothing and
    // choose their own fallback.
    if (code == 0) return {};
    if (ERR_SYSTEM_ERROR(code)) return {ERR_GET_REASON(code), std::system_category()};
    return {static_cast<int>(code), tls_category()};
}

std::string queued_error_text(std::string_view fallback) {
    const std::error_code error = take_queued_error();
    return error ? error.message() : std::string(fallback);
}

// Call it directly after the failed system call, before anything else can change errno.
std::error_code last_system_error() { return {errno, std::system_category()}; }

bool is_cancel(const std::error_code& error) { return error == std::errc::operation_canceled; }

// Waits until `fd` is ready for `events`: true when ready, false when the
// deadline passed first; std::errc::operation_canceled once `cancel_fd`
// (when not -1) is readable.
std::expected<bool, std::error_code> wait_for(int fd, short events, Deadline deadline, int cancel_fd = -1) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // The time left is computed afresh in each round, so interrupted polls do not extend
            // the deadline. Rounding up matters at the end: 0.4 ms left becomes a poll of 1 ms,
            // where rounding down would give 0 and report the time-out early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            timeout_ms = static_cast<int>(left.count());
        }
        pollfd entries[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
        const int ready = ::poll(entries, cancel_fd < 0 ? 1 : 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        // Cancellation is looked at first, so it wins when the socket is ready as well.
        if (cancel_fd >= 0 && entries[1].revents != 0) {
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        }
        // Ready also covers a hang-up or socket error; the TLS call that follows then meets it and
        // reports the cause. When poll returned 0, the loop goes round and the deadline test above
        // ends the wait.
        if (ready > 0) return true;
    }
}

// Runs one TLS operation (SSL_accept, SSL_read_ex, ...; `op` returns its
// result, > 0 on success) on the non-blocking socket until it completes,
// fails, or the deadline passes (or `cancel_fd` becomes readable, as
// wait_for). Returns 0 when the peer closed the session cleanly. `failed` is
// set on a fatal error.
template <class Op>
std::expected<int, std::error_code> drive(ssl_st* ssl, int fd, Deadline deadline, bool& failed, Op op,
                                          int cancel_fd = -1) {
    for (;;) {
        // SSL_get_error also consults the thread's queue, so a stale entry would make a mere "try
        // again" look fatal. Zeroing errno lets the code below tell a real system error from none
        // at all.
        ERR_clear_error();
        errno = 0;
        const int result = op();
        const int saved_errno = errno;
        if (result > 0) return result;
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            // The direction to wait for comes from the library, not from the operation: a read may
            // have to send protocol data first, and a write may have to receive some.
            auto ready = wait_for(fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, cancel_fd);
            if (!ready) {
                // A cancelled wait leaves the session intact, so close may still say goodbye; a
                // failing poll does not.
                failed = !is_cancel(ready.error());
                return std::unexpected(ready.error());
            }
            // A time-out leaves `failed` alone, because the operation can be tried again later.
            // Callers for which it is final set the flag themselves.
            if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
            continue;
        }
        if (reason == SSL_ERROR_ZERO_RETURN) return 0;
        failed = true;
        // The cause is taken from the most specific source available: the library's queue, then
        // the errno saved right after the call, then a plain "connection aborted".
        if (std::error_code queued = take_queued_error()) return std::unexpected(queued);
        if (reason == SSL_ERROR_SYSCALL && saved_errno != 0) {
            return std::unexpected(std::error_code(saved_errno, std::system_category()));
        }
        return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
}

// Fixes a point in time rather than a duration, so several waits in one operation share a single
// allowance; no time-out gives no deadline.
Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

}  // namespace

const std::error_category& tls_category() {
    // Error categories are compared by address, so there must be exactly one instance.
    static const TlsCategory category;
    return category;
}

std::string PeerAddress::label() const {
    // Without brackets the port could not be told from the address: "::1" with port 443 becomes
    // "[::1]:443".
    const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    return host + ":" + std::to_string(port);
}

std::expected<PeerAddress, std::error_code> peer_address_of(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return PeerAddress{text, ntohs(v4->sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return PeerAddress{text, ntohs(v6->sin6_port)};
    }
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
}

// ---- TlsStream ----

TlsStream::TlsStream(ssl_st* ssl, int fd, std::chrono::milliseconds write_timeout)
    : ssl_(ssl), fd_(fd), write_timeout_(write_timeout) {}

// Leaves `other` with no session and descriptor -1, so that its destructor releases nothing. The
// cancel descriptor is merely copied, as the stream does not own it.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)),
      read_timeout_(other.read_timeout_),
      cancel_fd_(other.cancel_fd_),
      write_timeout_(other.write_timeout_) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
    if (this != &other) {
        // The session and socket held so far must be released before they are overwritten, or both
        // would leak.
        close();
        ssl_ = std::exchange(other.ssl_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        failed_ = other.failed_;
        buffer_ = std::move(other.buffer_);
        read_timeout_ = other.read_timeout_;
        cancel_fd_ = other.cancel_fd_;
        write_timeout_ = other.write_timeout_;
    }
    return *this;
}

TlsStream::~TlsStream() { close(); }

void TlsStream::close() {
    if (ssl_ != nullptr) {
        // Best effort, without waiting: the peer may already be gone.
        if (!failed_) SSL_shutdown(ssl_);
        // Freeing the session does not close a descriptor given with SSL_set_fd, hence the
        // separate close below. Resetting both members makes a second call, such as the
        // destructor's, do nothing.
        SSL_free(ssl_);
        ssl_ = nullptr;
        // A failed SSL_shutdown may leave entries that the next connection on this thread would
        // otherwise find.
        ERR_clear_error();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::expected<std::size_t, std::error_code> TlsStream::read_some(std::span<char> out) {
    if (ssl_ == nullptr) return std::unexpected(std::make_error_code(std::errc::not_connected));
    // The same deadline serves the wait below and the waits inside drive, so a peer that sends a
    // record in small pieces cannot stretch the time-out.
    const Deadline deadline = deadline_after(read_timeout_);
    // With nothing buffered in the TLS layer, wait for the socket first: an
    // idle connection then costs one poll(2) per time-out and nothing more.
    if (SSL_has_pending(ssl_) == 0) {
        auto ready = wait_for(fd_, POLLIN, deadline, cancel_fd_);
        if (!ready) {
            // As in drive, a cancelled read keeps the session fit for close_notify. The time-out
            // below does not touch the flag either, so the caller may read again.
            failed_ = !is_cancel(ready.error());
            return std::unexpected(ready.error());
        }
        if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::size_t count = 0;
    auto done = drive(
        ssl_, fd_, deadline, failed_, [&] { return SSL_read_ex(ssl_, out.data(), out.size(), &count); }, cancel_fd_);
    if (!done) return std::unexpected(done.error());
    return *done == 0 ? 0 : count;
}

std::expected<std::size_t, std::error_code> TlsStream::read_line(std::string& target) {
    auto line = buffer_.read_line([this](std::span<char> out) { return read_some(out); });
    if (!line) return std::unexpected(line.error());
    // The end of the stream returns 0, which cannot be confused with an empty line: that one
    // returns 1 for its line break. `target` is unchanged here and on an error.
    if (!*line) return 0;
    target += **line;
    target += '\n';
    return (*line)->size() + 1;
}

std::expected<void, std::error_code> TlsStream::write_line(std::string_view text) {
    if (ssl_ == nullptr) return std::unexpected(std::make_error_code(std::errc::not_connected));
    // Text and line break are joined first so that one write call carries both. The buffer also
    // has to stay in place while drive repeats the call, since the library expects a retry with
    // the same data.
    std::string record;
    record.reserve(text.size() + 1);
    record.append(text);
    record += '\n';
    // Without partial writes SSL_write_ex reports success only once all of the
    // record is handed to the socket; nothing stays buffered in the TLS layer.
    std::size_t written = 0;
    // No cancel descriptor is passed, so a write under way is finished or times out even after
    // cancellation.
    auto done = drive(ssl_, fd_, Clock::now() + write_timeout_, failed_,
                      [&] { return SSL_write_ex(ssl_, record.data(), record.size(), &written); });
    if (!done) {
        failed_ = true;  // a half-written record cannot be continued
        return std::unexpected(done.error());
    }
    if (*done == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return {};
}

std::expected<void, std::error_code> TlsStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    // A refused value leaves the previous time-out in force.
    if (timeout && timeout->count() <= 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    read_timeout_ = timeout;
    return {};
}

std::expected<PeerAddress, std::error_code> TlsStream::peer() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(last_system_error());
    }
    return peer_address_of(address);
}

std::expected<std::string, std::error_code> TlsStream::peer_addr() const {
    auto address = peer();
    if (!address) return std::unexpected(address.error());
    return address->label();
}

// ---- TlsServer ----

std::expected<std::shared_ptr<const TlsServer>, std::string> TlsServer::from_pkcs12(std::string_view der,
                                                                                    TlsOptions options) {
    ERR_clear_error();
    // d2i_PKCS12 advances the pointer it is given, so it gets a copy.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* bundle = d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
    if (bundle == nullptr) return std::unexpected(queued_error_text("not a PKCS#12 identity"));

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = PKCS12_parse(bundle, "", &key, &cert, &chain) == 1;
    PKCS12_free(bundle);
    std::string error;
    if (!parsed) {
        error = queued_error_text("could not decode the PKCS#12 identity");
    } else if (key == nullptr || cert == nullptr) {
        error = "the PKCS#12 identity holds no private key and certificate";
    }

    SSL_CTX* ctx = nullptr;
    if (error.empty()) {
        ctx = SSL_CTX_new(TLS_server_method());
        // The chain of conditions stops at the first failing step, so the error read from the
        // queue below belongs to that step.
        bool built = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                     SSL_CTX_check_private_key(ctx) == 1;
        for (int i = 0; built && chain != nullptr && i < sk_X509_num(chain); ++i) {
            // The add1 form takes a reference of its own, which is why the whole chain can be
            // freed below.
            built = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) == 1;
        }
        if (built) {
            // Idle connections give their record buffers back.
            SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
            // A record in one read(2) rather than its header and its body in
            // two; what arrives beyond it waits in the TLS layer, which
            // read_some looks at before it waits for the socket.
            SSL_CTX_set_read_ahead(ctx, 1);
        } else {
            error = queued_error_text("could not build the TLS acceptor");
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    // The context holds its own references by now, and these functions accept null, so success and
    // every failure share this cleanup.
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    if (ctx == nullptr) return std::unexpected(error);
    return std::shared_ptr<const TlsServer>(new TlsServer(ctx, options));
}

// Each session holds a reference to the context, so streams may outlive the server object.
TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

std::expected<TlsStream, std::string> TlsServer::accept(int fd) const {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // The text is taken before the close, which could overwrite errno.
        std::string error = last_system_error().message();
        ::close(fd);
        return std::unexpected(error);
    }
    // Replies are single small records: send each at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        std::string error = queued_error_text("could not create the TLS session");
        SSL_free(ssl);
        ::close(fd);
        return std::unexpected(error);
    }
    // From here on the stream owns session and descriptor, and its destructor cleans up on the
    // failure path.
    TlsStream stream(ssl, fd, options_.write_timeout);
    auto done =
        drive(ssl, fd, Clock::now() + options_.handshake_timeout, stream.failed_, [&] { return SSL_accept(ssl); });
    if (!done || *done == 0) {
        stream.failed_ = true;  // close the socket without a close_notify
        return std::unexpected(done ? std::string("the peer closed the connection") : done.error().message());
    }
    return stream;
}

}  // namespace quorsa::bin::tls
