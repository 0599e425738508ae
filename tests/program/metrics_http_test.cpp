// The answers of the metrics listener to the requests a scraper, a browser or
// a stray client may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/server/metrics_http.hpp"

using quorsa::bin::metrics_http::respond;

// Whole responses are compared, headers and body, so the order of the headers matters too. The
// status line says HTTP/1.1 even when the request was HTTP/1.0.
TEST(MetricsHttp, AnswersGetMetricsAndNothingElse) {
    quorsa::server::metrics::Metrics metrics({"slots"});
    metrics.login(true);
    // The body is taken after the login is recorded. Nothing may change the metrics after this,
    // because respond reads the same object and its text must match.
    const std::string body = metrics.exposition();
    struct Case {
        std::string request;
        std::string response;
    };
    // Lines may end in a bare LF, as the second row shows. The path must match exactly, so
    // /metrics/ is not found. Content-Length counts the line end of the body: "404 Not Found" is
    // 13 bytes and the line end makes 14. The 405 answer also names the allowed method.
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body},
        {"GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body},
        {"GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
         "404 Not Found\n"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
         "404 Not Found\n"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nAllow: GET\r\n"
         "Connection: close\r\n\r\n405 Method Not Allowed\n"},
        {"PING\n\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
         "400 Bad Request\n"},
        {"GET /metrics SSH-2.0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
         "400 Bad Request\n"},
        {"GET /metrics HTTP/2.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n"
         "Connection: close\r\n\r\n505 HTTP Version Not Supported\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(respond(c.request, metrics), c.response) << c.request;
}

// A well-formed version other than 1.0 and 1.1 gets 505, and a last word that isn't a version gets
// 400. "HTTP/1." still counts as an unsupported version, while "HTTP/", "HTTP/1.1x" and the
// lower-case form are bad requests.
TEST(MetricsHttp, OnlyHttp10And11AreServed) {
    quorsa::server::metrics::Metrics metrics({"slots"});
    const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
    const std::string unsupported = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    struct Case {
        std::string line;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.0", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics HTTP/2.0", unsupported},
        {"GET /metrics HTTP/1.2", unsupported},
        {"GET /metrics HTTP/0.9", unsupported},
        {"GET /metrics HTTP/1.1x", bad},
        {"GET /metrics HTTP/1.", unsupported},
        {"GET /metrics HTTP/", bad},
        {"GET /metrics HTTP/1.1 extra", bad},
        {"GET /metrics http/1.1", bad},
        {"GET /metrics \x01\x02garbage", bad},
        {"GET /metrics ", bad},
    };
    for (const auto& c : cases) {
        // Comparing the start is enough here, as the test above covers the rest of each response.
        // The blank line added to the request ends its head.
        EXPECT_TRUE(respond(c.line + "\r\n\r\n", metrics).starts_with(c.status)) << c.line;
    }
}
