#pragma once
// The TLS transport: TlsServer, the acceptor built from the server's identity
// and shared read-only by every connection thread, and TlsStream, one
// connection with its line buffer.
//
// Sockets are non-blocking under the hood; every wait is a poll(2) with a
// deadline, so reads honour their time-out exactly, a partly received TLS
// record is kept for the next read, and neither a handshake nor a write can
// hang a connection thread for ever.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct sockaddr_storage;

namespace quorsa::bin::tls {

// The time limits of a TlsServer and of the streams it accepts; the defaults
// are the server's own (SERVER_HANDSHAKE_SECONDS sets its handshake limit).
struct TlsOptions {
    // Time for the TLS handshake of an accepted socket.
    std::chrono::milliseconds handshake_timeout{5'000};
    // Time a write may wait for the peer to take data.
    std::chrono::milliseconds write_timeout{10'000};
};

// Errors reported by the TLS library, with its reason text as message.
const std::error_category& tls_category();

// A socket address as the log shows it.
struct PeerAddress {
    std::string ip;  // "127.0.0.1", "::1"
    std::uint16_t port = 0;
    // "ip:port", an IPv6 address in square brackets.
    std::string label() const;
};

// The address of an IPv4 or IPv6 socket; the error for any other family.
std::expected<PeerAddress, std::error_code> peer_address_of(const sockaddr_storage& address);

class TlsStream {
public:
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    // Appends the next line and one "\n" to `target` and returns the line's
    // length plus one; returns 0 at the end of the stream. A read time-out is
    // the error std::errc::timed_out; a line longer than
    // protocol::max_line_bytes is std::errc::message_size.
    std::expected<std::size_t, std::error_code> read_line(std::string& target);
    // Writes the text and one "\n" as one record; fails with
    // std::errc::timed_out when the peer takes no data for the server's
    // TlsOptions::write_timeout.
    std::expected<void, std::error_code> write_line(std::string_view text);
    // No time-out (nullopt) waits for ever; a zero duration is refused.
    std::expected<void, std::error_code> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    // From now on a read that has to wait ends with the error
    // std::errc::operation_canceled once `fd` is readable (the stream stays
    // sound: close() still sends close_notify). -1, the default, waits for
    // the peer alone. The descriptor stays the caller's.
    void set_cancel_fd(int fd) { cancel_fd_ = fd; }
    // "ip:port", an IPv6 address in square brackets.
    std::expected<std::string, std::error_code> peer_addr() const;
    // The same, with the IP and the port apart.
    std::expected<PeerAddress, std::error_code> peer() const;
    // Sends close_notify when the session is still sound and closes the socket.
    void close();

private:
    friend class TlsServer;
    TlsStream(ssl_st* ssl, int fd, std::chrono::milliseconds write_timeout);
    std::expected<std::size_t, std::error_code> read_some(std::span<char> out);

    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    bool failed_ = false;  // a fatal TLS or socket error happened: no close_notify
    protocol::LineBuffer buffer_{protocol::max_line_bytes};
    std::optional<std::chrono::milliseconds> read_timeout_;
    int cancel_fd_ = -1;
    std::chrono::milliseconds write_timeout_;
};

class TlsServer {
public:
    // An acceptor from a DER PKCS#12 bundle protected by the empty password,
    // TLS 1.2 at least, with the time limits of `options`. The error is the
    // TLS library's description.
    static std::expected<std::shared_ptr<const TlsServer>, std::string> from_pkcs12(std::string_view der,
                                                                                    TlsOptions options = {});

    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer();

    // Performs the server handshake on the accepted socket `fd`, whose
    // ownership it takes, within the handshake time-out; on failure the
    // socket is closed and the library's handshake error returned
    // ("Connection timed out" when the time ran out). Safe to call from
    // several threads at once.
    std::expected<TlsStream, std::string> accept(int fd) const;

private:
    TlsServer(ssl_ctx_st* ctx, TlsOptions options) : ctx_(ctx), options_(options) {}
    ssl_ctx_st* ctx_;
    const TlsOptions options_;
};

}  // namespace quorsa::bin::tls
