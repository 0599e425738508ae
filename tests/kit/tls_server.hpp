#pragma once
// A server end for the client's tests: it listens on 127.0.0.1 (a port of
// its own), accepts one connection, completes the TLS handshake with the
// certificate and key it was given and then plays the script the test wrote
// (a hostile server's replies, a silent one, a flood). Every wait has a
// deadline; the destructor stops listening and waits for the script, so a
// test that fails leaves no thread behind.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace quorsa::kit {

// The accepted connection, as the script sees it. Each call waits at most
// its `timeout` (a socket time-out, applied per system call).
class FakePeer {
public:
    // The next line from the client without its "\n"; nothing at the end of
    // the stream, on an error or a time-out.
    std::optional<std::string> read_line();
    // Writes all of `bytes`: the number written, fewer when the client went
    // away (or stopped reading for longer than the time-out) first.
    std::size_t send(std::string_view bytes);
    // The bytes this end wrote that the kernel still holds: not yet taken
    // into the client's receive queue (SIOCOUTQ).
    std::size_t unsent() const;

    FakePeer(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}

private:
    ssl_st* ssl_;
    int fd_;
    std::string received_;
};

class FakeTlsServer {
public:
    using Script = std::function<void(FakePeer&)>;

    // Listens at once; serves the first connection with `script`. The key and
    // certificate are PEM files. `send_buffer`, when above 0, is forced as
    // the connection's send buffer (SO_SNDBUFFORCE, which needs root), so
    // that the script can write about that much before the client reads any.
    FakeTlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, Script script,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10), int send_buffer = 0);
    ~FakeTlsServer();
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    // 0 when the server could not be set up; error() says why.
    std::uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // True once the script has run to its end.
    bool finished() const { return finished_; }
    // Waits (at most `timeout`) until the script has run to its end.
    bool wait_finished(std::chrono::milliseconds timeout) const;

private:
    void serve(const Script& script, std::chrono::milliseconds timeout);

    ssl_ctx_st* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace quorsa::kit
