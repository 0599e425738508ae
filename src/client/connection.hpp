#pragma once
// One TLS connection to the server, owned by the client: the TCP connect, the
// handshake, the SHA-256 fingerprint of the certificate the server offered,
// and line framing both ways. The socket is non-blocking; every wait is a
// poll(2) with a deadline, so nothing here blocks for ever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace quorsa::client {

inline constexpr std::uint16_t default_port = 11525;
inline constexpr std::string_view default_host = "127.0.0.1";
inline constexpr std::chrono::milliseconds connect_timeout{10'000};
inline constexpr std::chrono::milliseconds write_timeout{10'000};

// Where the server is: a host name or address and a port. An IPv6 address is
// written in square brackets in the "host:port" form.
struct Endpoint {
    std::string host = std::string(default_host);
    std::uint16_t port = default_port;

    std::string address() const;
    bool operator==(const Endpoint&) const = default;
};

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT" with a port from 1 to 65535;
// nothing for any other text.
std::optional<Endpoint> parse_endpoint(std::string_view text);

class Connection {
public:
    // Connects and completes the handshake within connect_timeout. Without
    // `ca_file` any certificate is accepted here and the caller decides on
    // its fingerprint before sending anything; with it, the certificate must
    // verify against the certificates in that file and be for the endpoint's
    // host (an IP address in its IP address SANs; a host name in its DNS
    // SANs, or its common name when it has none), else the handshake fails.
    // The error says what failed.
    static std::expected<Connection, std::string> open(const Endpoint& endpoint,
                                                       const std::optional<std::filesystem::path>& ca_file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The SHA-256 fingerprint of the server's certificate ("3F:A2:...").
    const std::string& fingerprint() const { return fingerprint_; }

    // Writes the line and one "\n" within write_timeout.
    std::expected<void, std::string> send_line(std::string_view line);

    // Reads what has arrived, waiting at most `wait` for the first bytes, and
    // appends the complete lines to `lines`. False once the server has ended
    // the stream (the lines before the end are still appended); an error for
    // a failed read, and for a line longer than the client's cap (1 MiB),
    // found as soon as the bytes read without a line end pass it.
    std::expected<bool, std::string> receive(std::vector<std::string>& lines, std::chrono::milliseconds wait);

    // The next line, waiting up to `timeout`: nothing when the stream ended,
    // an error on a failure or a time-out.
    std::expected<std::optional<std::string>, std::string> read_line(std::chrono::milliseconds timeout);

    // The socket, for a caller that waits on it together with other input.
    int fd() const { return fd_; }

    // Sends close_notify when the session is sound and closes the socket.
    void close();

private:
    Connection(ssl_ctx_st* ctx, ssl_st* ssl, int fd, std::string fingerprint);

    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    bool failed_ = false;  // no close_notify is owed or possible any more
    bool ended_ = false;   // the server ended the stream
    std::string fingerprint_;
    protocol::LineBuffer buffer_;
    std::vector<std::string> ready_;  // complete lines read ahead by read_line
};

}  // namespace quorsa::client
