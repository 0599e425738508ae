/*
 * Drives an OpenSSL client over a non-blocking loopback socket, so that each wait happens in poll
 * under a deadline. The connect call makes the socket, completes the TCP connection, sends the
 * preface and runs the TLS handshake; sends and reads then pass through drive, which repeats one
 * OpenSSL call until it completes. Bytes that arrive behind a newline stay in received_ for the
 * next read_line. A null ssl_ means that no session was begun, and the sending and reading calls
 * then fail at once. The plain TCP functions at the end keep no state between calls.
 */
#include "kit/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorsa::kit {

namespace {

// The process-wide client context: TLS 1.2 at least, no verification. A
// server that went away must not end the process when it is written to.
SSL_CTX* client_context() {
    // Built once, on first use, even when several threads connect together. OpenSSL writes to the
    // socket without MSG_NOSIGNAL, hence the process-wide SIG_IGN. A null context makes SSL_new
    // fail, which connect reports as false.
    static SSL_CTX* const ctx = [] {
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made != nullptr) {
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        }
        return made;
    }();
    return ctx;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Rounds up, so 0.3 ms left becomes 1 and poll still sleeps instead of spinning at 0. A passed
// deadline gives 0 or less; callers must test for that first, as poll takes a negative time as no
// limit.
int milliseconds_until(Clock::time_point deadline) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

}  // namespace

TlsClient::~TlsClient() { close(); }

// The operation is tried before the deadline is looked at, so one that can complete at once
// succeeds even when time is up. It must be repeatable with the same arguments, which OpenSSL
// requires when a write is retried.
template <class Op>
int TlsClient::drive(Deadline deadline, Op op) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue; an old entry there would turn a
        // plain "want read" into a failure.
        ERR_clear_error();
        const int result = op();
        if (result > 0) return result;
        const int reason = SSL_get_error(ssl_, result);
        if (reason == SSL_ERROR_ZERO_RETURN) return 0;
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) return -1;
        const int left = milliseconds_until(deadline.at());
        if (left <= 0) return -1;
        // The direction comes from OpenSSL, not from the operation: a handshake, for instance,
        // waits for both in turn.
        pollfd entry{fd_, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // A time-out or an interrupted poll leads to one more try, after which the deadline check
        // decides.
        if (::poll(&entry, 1, left) < 0 && errno != EINTR) return -1;
    }
}

bool TlsClient::connect(std::uint16_t port, Deadline deadline, const std::string& source, std::string_view preface) {
    close();
    fd_ = tcp_socket_from(source, SOCK_NONBLOCK);
    if (fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The usual answer of a non-blocking connect: the attempt goes on in the background.
        if (errno != EINPROGRESS) return false;
        const int left = milliseconds_until(deadline.at());
        pollfd entry{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // The socket turns writable when the attempt ends either way, so a refused connection
        // wakes poll too, and only SO_ERROR tells the two apart.
        if (left <= 0 || ::poll(&entry, 1, left) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    // A few dozen bytes on a fresh connection: the socket takes them at once.
    if (!preface.empty() &&
        ::send(fd_, preface.data(), preface.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(preface.size())) {
        return false;
    }
    ssl_ = SSL_new(client_context());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    return drive(deadline, [&] { return SSL_connect(ssl_); }) > 0;
}

bool TlsClient::send_raw(std::string_view bytes, Deadline deadline) {
    if (ssl_ == nullptr) return false;
    std::size_t written = 0;
    // Partial writes are not enabled on the context, so success means that all the bytes were
    // taken and `written` need not be checked.
    return drive(deadline, [&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written); }) > 0;
}

bool TlsClient::send_line(std::string_view line, Deadline deadline) {
    std::string record(line);
    record += '\n';
    return send_raw(record, deadline);
}

std::optional<std::string> TlsClient::read_line(Deadline deadline) {
    if (ssl_ == nullptr) return std::nullopt;
    for (;;) {
        // The buffer is searched before the socket is read: after "OK\nBA" arrives, "OK" is
        // returned and "BA" waits for its rest. Lines already held are returned even after the
        // peer has closed.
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

std::optional<std::string> TlsClient::request(std::string_view line, Deadline deadline) {
    if (!send_line(line, deadline)) return std::nullopt;
    // Takes the oldest unread line, so a line the server pushed earlier would be returned in place
    // of the reply.
    return read_line(deadline);
}

void TlsClient::finish() {
    if (ssl_ == nullptr) return;
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
}

void TlsClient::close() {
    if (ssl_ != nullptr) {
        // OpenSSL treats a shutdown during the handshake as an error, so close_notify is tried
        // only on an established session.
        if (SSL_is_init_finished(ssl_) == 1) (void)SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // SSL_set_fd leaves the descriptor with its caller, so freeing the session does not close it.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    received_.clear();
    saw_close_notify_ = false;
}

void TlsClient::drop() {
    // Makes the SSL_shutdown inside close() send nothing.
    if (ssl_ != nullptr) SSL_set_quiet_shutdown(ssl_, 1);
    if (fd_ >= 0) {
        // Lingering for 0 seconds makes the kernel discard unsent data and send a reset on close.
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

int tcp_socket_from(const std::string& source, int flags) {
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

int tcp_connect(std::uint16_t port, const std::string& source, int receive_buffer) {
    const int fd = tcp_socket_from(source);
    if (fd < 0) return -1;
    // Set before connecting, because TCP agrees on the window scale during its handshake.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string tcp_exchange(std::uint16_t port, const std::string& request) {
    const int fd = tcp_connect(port);
    if (fd < 0) return "";
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            // The 5000 ms start anew for each chunk; whatever arrived before a time-out is still
            // returned.
            if (::poll(&entry, 1, 5000) <= 0) break;
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) break;
            response.append(chunk, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return response;
}

}  // namespace quorsa::kit
