/*
 * Opens a TLS session to a loopback port and exchanges newline-terminated lines over it. `connect`
 * sets up the socket and the handshake, after which `send_line` and `read_line` run their OpenSSL
 * calls through `drive`. Deadlines are points in time rather than durations, so one value can
 * bound a whole chain of steps, as in `connect_and_login`. Bytes read past the end of a line wait
 * in `received_` for the next read.
 */
#include "client.hpp"

#include "kit/process_kit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorsa::bench {

ssl_ctx_st* client_context() {
    // Built once, even when several threads make the first call, and shared from then on. A failed
    // creation is kept as null too.
    static SSL_CTX* const ctx = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made != nullptr) {
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        }
        return made;
    }();
    return ctx;
}

TlsClient::~TlsClient() { close(); }

void TlsClient::close() {
    if (ssl_ != nullptr) {
        // A close_notify without waiting for the answer: the server sees the
        // end of the stream rather than a read error.
        if (SSL_is_init_finished(ssl_) == 1) (void)SSL_shutdown(ssl_);
        // Freed before the descriptor is closed, since SSL_shutdown still writes to it. SSL_set_fd
        // leaves the descriptor's ownership here, so SSL_free does not close it.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Leftover bytes of this session must not be taken for replies in the next one.
    received_.clear();
}

// Runs one TLS operation until it completes: its result (> 0), 0 when the peer
// closed the session, -1 on an error or when the deadline passed.
template <class Op>
int TlsClient::drive(Clock::time_point deadline, Op op) {
    return kit::drive_tls(ssl_, fd_, deadline, op);
}

bool TlsClient::connect(std::uint16_t port, Clock::time_point deadline, const std::string& source) {
    close();
    fd_ = kit::tcp_socket_from(source, SOCK_NONBLOCK);
    // The failure returns from here on clean nothing up: the next `close`, `connect` or the
    // destructor does.
    if (fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return false;
        // Rounded up, so that 0.3 ms left polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A negative timeout would make poll wait forever, hence the test of `left` first. A
        // refused connection also makes the socket ready, so only SO_ERROR tells success from
        // failure.
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    ssl_ = SSL_new(client_context());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    return drive(deadline, [&] { return SSL_connect(ssl_); }) > 0;
}

bool TlsClient::send_line(std::string_view line, Clock::time_point deadline) {
    if (ssl_ == nullptr) return false;
    // Declared outside the lambda because OpenSSL expects a retried write to pass the same buffer
    // again.
    std::string record(line);
    record += '\n';
    std::size_t written = 0;
    return drive(deadline, [&] { return SSL_write_ex(ssl_, record.data(), record.size(), &written); }) > 0;
}

std::optional<std::string> TlsClient::read_line(Clock::time_point deadline) {
    if (ssl_ == nullptr) return std::nullopt;
    for (;;) {
        // The buffer is searched before the socket is read, as one read can bring several lines.
        // With "OK a\nGA" buffered, `end` is 4: "OK a" is returned and "GA" stays for the next
        // call.
        const std::size_t end = received_.find('\n');
        if (end != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        std::size_t count = 0;
        if (drive(deadline, [&] { return SSL_read_ex(ssl_, chunk, sizeof chunk, &count); }) <= 0) {
            return std::nullopt;
        }
        received_.append(chunk, count);
    }
}

// Returns the next unread line, so a line pushed earlier and not yet read would be taken for the
// reply.
std::optional<std::string> TlsClient::request(std::string_view line, Clock::time_point deadline) {
    if (!send_line(line, deadline)) return std::nullopt;
    return read_line(deadline);
}

bool connect_and_login(TlsClient& client, std::uint16_t port, const std::string& user, const std::string& password,
                       Clock::time_point deadline) {
    if (!client.connect(port, deadline)) return false;
    auto reply = client.request("AUTH " + user + " " + password, deadline);
    return reply && *reply == "OK " + user;
}

}  // namespace quorsa::bench
