// What the HTTP server asks of the mode it serves: an answer for each request,
// perhaps in steps that wait for a moment, and the error answers it gives on
// its own. The handler owns the endpoints; the server owns connections.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::bot::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Work a request still has to do after a wait; what it holds is the handler's.
struct PendingWork {
    virtual ~PendingWork() = default;
};

// A response, and for the log what it did and any trouble. When `resumeAt` is
// set there is no response yet: the server calls resume() with `pending` once
// the system clock has reached `resumeAt`.
struct Handled {
    Response response;
    std::vector<std::string> logLines;
    std::string problem;
    std::optional<std::chrono::system_clock::time_point> resumeAt;
    std::shared_ptr<PendingWork> pending;
};

// Called from any of the server's threads at once: keeps nothing per request
// outside what it returns.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;

    // `client` names the client's address (rateLimitKey) for what is counted
    // per client.
    virtual Handled handle(const Request& request, const std::string& client) const = 0;
    virtual Handled resume(std::shared_ptr<PendingWork> pending) const = 0;

    // An answer the server gives without the handler's endpoints (431, 413,
    // 429, 503, 500): the handler's error body and headers. `origin` is the
    // request's Origin header when it was read, else empty.
    virtual Response errorResponse(http::status status, std::string_view reason,
                                   std::string_view origin, unsigned httpVersion,
                                   bool keepAlive) const = 0;
};

}  // namespace zvdice::bot::server
