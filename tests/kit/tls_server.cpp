/*
 * Plays the server side of one TLS connection on a background thread. The constructor loads the
 * certificate and key and opens the listener on the caller's thread; only when all of it worked
 * does it publish the port and start serve, which accepts one client, completes the handshake and
 * hands a FakePeer to the script. The two sides talk through atomics: stop_ ends the wait for a
 * client, and finished_ tells wait_finished that the connection is over.
 */
#include "kit/tls_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorsa::kit {

std::optional<std::string> FakePeer::read_line() {
    for (;;) {
        if (const auto end = received_.find('\n'); end != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        std::size_t count = 0;
        // The socket is blocking, so this waits for data until SO_RCVTIMEO expires. End of stream,
        // error and time-out all come back as a result other than 1, and an unfinished line stays
        // in received_.
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &count) != 1) return std::nullopt;
        received_.append(chunk, count);
    }
}

std::size_t FakePeer::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &written) != 1) break;
        sent += written;
    }
    return sent;
}

// Counts bytes of the TCP stream, which are encrypted records and so somewhat more than the script
// passed to send. A failed ioctl reads as 0.
std::size_t FakePeer::unsent() const {
    int queued = 0;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

FakeTlsServer::FakeTlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, Script script,
                             std::chrono::milliseconds timeout, int send_buffer) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error_ = "cannot load " + certificate.string() + " and " + key.string();
        return;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error_ = std::string("cannot listen: ") + std::strerror(errno);
        return;
    }
    // The accepted socket inherits the listener's send buffer.
    if (send_buffer > 0 && ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0) {
        error_ = std::string("cannot force the send buffer (needs root): ") + std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the context and the listener. The closure owns the script,
    // so the caller's copy may go away.
    thread_ = std::thread([this, script = std::move(script), timeout] { serve(script, timeout); });
}

// The order matters: the thread must have ended before the listener and context it uses are
// released. Once a client was accepted, the join lasts until the script returns.
FakeTlsServer::~FakeTlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool FakeTlsServer::wait_finished(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void FakeTlsServer::serve(const Script& script, std::chrono::milliseconds timeout) {
    // Accepts with short polls, so that the destructor is heard.
    int fd = -1;
    while (fd < 0 && !stop_) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 20) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // A timeval wants whole seconds and the remainder apart: 1500 ms are 1,500,000 µs, hence 1 s
    // and 500,000 µs. The limits are set before SSL_accept, so they bound the handshake too.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval limit{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        FakePeer peer(ssl, fd);
        script(peer);
        (void)SSL_shutdown(ssl);
    }
    ERR_clear_error();
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    // Set after the socket is closed, and after a failed handshake as well; a stop before any
    // client came leaves it false.
    finished_ = true;
}

}  // namespace quorsa::kit
