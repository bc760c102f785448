// The HTTP server of zvdice-bot's HTTP modes: connections, limits and
// timeouts around an HttpHandler, over plain TCP or TLS.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "bot/server/buffered_log.h"
#include "bot/server/http_handler.h"
#include "bot/server/rate_limiter.h"

namespace zvdice::bot::server {

// The request line and headers, and the body, each at most this long; more
// is answered with 431 or 413 and the connection closed.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 8 * 1024;

struct ServerLimits {
    // Connections served at once. Past the cap a connection is answered
    // 503 at once and closed; past the cap and `sheddingConnections` more,
    // it is closed without a word.
    std::size_t maxConnections = 1024;
    std::size_t sheddingConnections = 64;
    // Connections one client address (a rateLimitKey: an IPv6 /64 as one)
    // may hold open; past it a connection is answered 429 and closed, and
    // counts among the shedding ones.
    std::size_t maxConnectionsPerAddress = 32;
    // From a request's first byte (or the TLS handshake's) to its end: a
    // client that sends its headers slowly is closed when it runs out. A
    // new connection has this long to send its first byte.
    std::chrono::milliseconds requestTimeout{5000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds writeTimeout{10000};
    RateLimit rate;
    // Count requests by the last X-Forwarded-For address, which the proxy in
    // front adds; without it the header is ignored, as anyone can send it.
    bool trustProxy = false;
};

struct ServerCore;

// Lifecycle: the constructor opens the listening socket (and throws
// boost::system::system_error when it cannot); start() accepts on the
// io_context, whose threads run every connection, each on a strand of its
// own; stop() closes the listening socket; shutdown() ends the connections
// too. A request's header is weighed before its body is read: a body framed
// both by Transfer-Encoding and Content-Length, or by a coding other than
// chunked, an HTTP/1.1 request without one Host, or a Content-Length past the
// body limit is answered at once and the connection closed; Expect:
// 100-continue is answered before the body is read. An absolute-form target
// reaches the handler as its path and query. Each connection reads one request
// at a time (a pipelined one waits in its buffer, at most 8 KiB + 8 KiB),
// answers it and reads the next until the client closes, a timeout or an
// error ends it. Connections share the server's counters, which outlive the
// server object until the last connection is gone, so destroying the
// io_context after the server is safe. `handler` and `log` must outlive the
// io_context's handlers. The log is flushed every 100 ms while the server
// runs, and by stop().
class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
               const ServerLimits& limits, const HttpHandler& handler, BufferedLog& log,
               boost::asio::ssl::context* tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void start();
    // Stops accepting; the connections go on.
    void stop();
    // Stops accepting, closes the connections that wait for a request, and
    // answers those that are reading or answering one, with Connection:
    // close; at `grace`, closes whatever is left. The io_context runs out of
    // work once the last connection is gone.
    void shutdown(std::chrono::milliseconds grace);

    // Connections served now (not counting those being turned away).
    std::size_t openConnections() const;

    // Called, from any of the io_context's threads, with the status of each
    // answer the server gives on its own (431, 413, 400, 429, 503), for the
    // metrics. Set before start().
    void onRefusal(std::function<void(unsigned status)> observer);

private:
    class Listener;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace zvdice::bot::server
