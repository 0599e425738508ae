#pragma once
// The benchmark's TLS client: one connection to the server on 127.0.0.1,
// without certificate checks, over a non-blocking socket whose every wait has
// a deadline, so that a stuck server ends a run with an error instead of a
// hang.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace quorsa::bench {

using Clock = std::chrono::steady_clock;

class TlsClient {
public:
    TlsClient() = default;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient();

    // From `source`, a loopback address (127.0.0.2 is another peer for the
    // server than 127.0.0.1), or from the system's choice when it is empty.
    bool connect(std::uint16_t port, Clock::time_point deadline, const std::string& source = "");
    bool send_line(std::string_view line, Clock::time_point deadline);
    // The next line without its "\n"; nothing at the end of the stream, on an
    // error, or once the deadline has passed.
    std::optional<std::string> read_line(Clock::time_point deadline);
    // send_line then read_line.
    std::optional<std::string> request(std::string_view line, Clock::time_point deadline);
    void close();

private:
    template <class Op>
    int drive(Clock::time_point deadline, Op op);

    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    std::string received_;
};

// The process-wide client context (TLS 1.2 at least, no verification).
ssl_ctx_st* client_context();

// "AUTH user password" on a fresh connection; true on "OK user".
bool connect_and_login(TlsClient& client, std::uint16_t port, const std::string& user, const std::string& password,
                       Clock::time_point deadline);

}  // namespace quorsa::bench
