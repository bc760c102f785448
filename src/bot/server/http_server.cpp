// Accepting connections and serving each one: reading requests within the
// limits, answering through the handler, closing gently.
#include "bot/server/http_server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "hostkit/log_text.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// What the server asks of a connection when it stops: each is called from
// any thread and does its work on the connection's own strand.
class Connection {
public:
    virtual ~Connection() = default;
    // Closes the connection if it waits for a request; one being read or
    // answered is answered, with Connection: close.
    virtual void stopGently() = 0;
    virtual void stopNow() = 0;
};

// What every connection shares; kept alive by the connections themselves.
struct ServerCore {
    ServerCore(const ServerLimits& limits, const HttpHandler& handler, BufferedLog& log,
               ssl::context* tls)
        : limits(limits), handler(handler), log(log), tls(tls), limiter(limits.rate) {}

    // Takes a place for a connection from `address` (a rateLimitKey) unless
    // that address holds its share already.
    bool admitFrom(const std::string& address) {
        const std::lock_guard lock(mutex);
        std::size_t& count = perAddress[address];
        if (count >= limits.maxConnectionsPerAddress) return false;
        ++count;
        return true;
    }

    void leave(const std::string& address) {
        const std::lock_guard lock(mutex);
        const auto found = perAddress.find(address);
        if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
    }

    // Whether the server is stopping: then the connection closes at once.
    bool enroll(Connection* connection, std::weak_ptr<Connection> handle) {
        const std::lock_guard lock(mutex);
        connections.emplace(connection, std::move(handle));
        return stopping;
    }

    void withdraw(Connection* connection) {
        const std::lock_guard lock(mutex);
        connections.erase(connection);
    }

    std::vector<std::shared_ptr<Connection>> liveConnections() {
        const std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Connection>> live;
        for (const auto& [key, handle] : connections) {
            if (auto connection = handle.lock()) live.push_back(std::move(connection));
        }
        return live;
    }

    std::size_t connectionCount() {
        const std::lock_guard lock(mutex);
        return connections.size();
    }

    const ServerLimits limits;
    const HttpHandler& handler;
    BufferedLog& log;
    ssl::context* tls;
    RateLimiter limiter;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> shedding{0};
    std::function<void(unsigned)> refused;  // see HttpServer::onRefusal
    std::atomic<bool> stopping{false};
    std::mutex mutex;                                         // guards what follows
    std::unordered_map<std::string, std::size_t> perAddress;  // open connections by address
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What a buffer may hold: a whole request (and the start of a pipelined one).
constexpr std::size_t kBufferLimit = kHeaderLimit + kBodyLimit + 1024;
// The first read of a request, which waits out the idle time.
constexpr std::size_t kFirstReadBytes = 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a while, so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::chrono::seconds kBusyRetryAfter{1};
constexpr auto kLogFlushInterval = std::chrono::milliseconds(100);
// How often a stopping server looks whether its last connection is gone.
constexpr auto kDrainCheckInterval = std::chrono::milliseconds(20);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool isHttpError(const beast::error_code& error) {
    return error.category() == beast::http::make_error_code(http::error::bad_target).category();
}

// How many elements of `elements` (comma-separated, as in a list-valued
// header) are `wanted`, ignoring case; the other non-empty ones are added to
// `others`.
std::size_t countListElements(std::string_view elements, std::string_view wanted,
                              std::size_t& others) {
    std::size_t found = 0;
    while (!elements.empty()) {
        const std::size_t comma = elements.find(',');
        const std::string_view element = hostkit::trimBlanks(elements.substr(0, comma), " \t");
        if (beast::iequals(element, wanted)) {
            ++found;
        } else if (!element.empty()) {
            ++others;
        }
        if (comma == std::string_view::npos) break;
        elements.remove_prefix(comma + 1);
    }
    return found;
}

// Why a request's header cannot be served, or empty. A body is framed by
// Content-Length or by Transfer-Encoding: chunked alone, never both: a
// proxy in front that reads the framing another way would otherwise let a
// second request ride in the body.
std::string_view headerProblem(const Request& request) {
    std::size_t chunked = 0;
    std::size_t otherCodings = 0;
    bool transferEncoding = false;
    const auto [first, last] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        transferEncoding = true;
        chunked += countListElements(field->value(), "chunked", otherCodings);
    }
    if (transferEncoding) {
        if (request.count(http::field::content_length) > 0) {
            return "Transfer-Encoding and Content-Length together";
        }
        if (chunked != 1 || otherCodings > 0) return "a Transfer-Encoding other than chunked";
    }
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
        return "an HTTP/1.1 request needs exactly one Host header";
    }
    return {};
}

// "http://host:8080/v2/version?x" -> "/v2/version?x"; empty for a target
// in origin form (or any other).
std::string originFormOf(std::string_view target) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || target.front() == '/') return {};
    const std::string_view name = target.substr(0, scheme);
    if (!beast::iequals(name, "http") && !beast::iequals(name, "https")) return {};
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) return "/";
    const std::string_view path = rest.substr(pathStart);
    return path.front() == '?' ? "/" + std::string(path) : std::string(path);
}

// The Origin header of a header the parser did not finish (too long, or
// malformed further on), for the CORS header of the error answer: the
// handler only echoes an origin it allows, so a wrong guess costs nothing.
std::string_view rawOrigin(std::string_view header) {
    constexpr std::string_view kName = "origin:";
    for (std::size_t at = 0;;) {
        const std::size_t end = header.find('\n', at);
        const std::string_view line =
            header.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.size() >= kName.size() && beast::iequals(line.substr(0, kName.size()), kName)) {
            return hostkit::trimBlanks(line.substr(kName.size()), " \t\r");
        }
        if (end == std::string_view::npos) return {};
        at = end + 1;
    }
}

enum class Admission { serve, busy, addressFull };

// One connection. Every step sets the stream's deadline before it waits.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, std::shared_ptr<ServerCore> core, tcp::endpoint peer,
            Admission admission, std::string address)
        : stream_(std::move(stream)),
          core_(std::move(core)),
          peer_(peer),
          admission_(admission),
          address_(std::move(address)),
          buffer_(kBufferLimit),
          waitTimer_(stream_.get_executor()) {}

    ~Session() override {
        core_->withdraw(this);
        if (admission_ == Admission::serve) {
            --core_->open;
            core_->leave(address_);
        } else {
            --core_->shedding;
        }
    }

    void start() {
        const bool stopping = core_->enroll(this, this->weak_from_this());
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this(), stopping] {
            if (stopping) return self->closeNow();
            self->handshake();
        });
    }

    void stopGently() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->idle_) self->closeNow();
        });
    }

    void stopNow() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->waitTimer_.cancel();
            self->closeNow();
        });
    }

private:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void handshake() {
        if constexpr (kTls) {
            lowest().expires_after(core_->limits.requestTimeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (error) return self->closeNow();
                                        self->begin();
                                    });
        } else {
            begin();
        }
    }

    void begin() {
        if (admission_ == Admission::busy) {
            return turnAway(http::status::service_unavailable,
                            "the server has too many open connections; try again shortly");
        }
        if (admission_ == Admission::addressFull) {
            return turnAway(http::status::too_many_requests,
                            "too many open connections from this address");
        }
        awaitRequest();
    }

    void turnAway(http::status status, std::string_view reason) {
        Response refusal = core_->handler.errorResponse(status, reason, {}, 11, false);
        refusal.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
        countRefusal(refusal);
        respond(std::move(refusal));
    }

    // Idle until the next request starts; its own deadline runs from there.
    // A new connection is given the request's time, not the idle time: one
    // that says nothing holds a place for no longer than a slow request.
    void awaitRequest() {
        if (buffer_.size() > 0) return startRequest();
        if (core_->stopping) return closeNow();
        buffer_.shrink_to_fit();  // an idle connection holds no buffer
        idle_ = true;
        lowest().expires_after(answered_ ? core_->limits.idleTimeout
                                         : core_->limits.requestTimeout);
        stream_.async_read_some(
            buffer_.prepare(kFirstReadBytes),
            [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                self->idle_ = false;
                if (error) return self->closeNow();
                self->buffer_.commit(bytes);
                self->startRequest();
            });
    }

    void startRequest() {
        requestDeadline_ = std::chrono::steady_clock::now() + core_->limits.requestTimeout;
        skippedBlanks_ = 0;
        skipBlankLines();
    }

    // Empty lines before a request line are skipped (CR LF or a bare LF),
    // as a client may send one after a body; no more of them than a header
    // may hold.
    void skipBlankLines() {
        const std::string_view bytes(static_cast<const char*>(buffer_.data().data()),
                                     buffer_.size());
        std::size_t blanks = 0;
        while (blanks < bytes.size()) {
            if (bytes[blanks] == '\n') {
                ++blanks;
            } else if (bytes.substr(blanks, 2) == "\r\n") {
                blanks += 2;
            } else {
                break;
            }
        }
        buffer_.consume(blanks);
        skippedBlanks_ += blanks;
        if (skippedBlanks_ > kHeaderLimit) {
            parser_.emplace();
            return refuse(http::status::bad_request, "malformed HTTP request");
        }
        // A CR alone waits for the byte after it.
        if (buffer_.size() > 1 || (buffer_.size() == 1 && bytes[blanks] != '\r')) {
            return readHeader();
        }
        lowest().expires_at(requestDeadline_);
        stream_.async_read_some(
            buffer_.prepare(kFirstReadBytes),
            [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                if (error) return self->closeNow();
                self->buffer_.commit(bytes);
                self->skipBlankLines();
            });
    }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // The body's size is weighed once the header is read, so that a 413
        // can carry the header's Origin.
        // (The largest number rather than none, which this Beast compares
        // as smaller than any length.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest().expires_at(requestDeadline_);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                self->onHeader(error);
            });
    }

    // What a request's bytes can go wrong with, answered and the connection
    // closed; true when there was such an error.
    bool refusedFor(const beast::error_code& error) {
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            refuse(http::status::request_header_fields_too_large,
                   "the request line and headers exceed 8 KiB");
            return true;
        }
        if (error == http::error::body_limit) {
            refuse(http::status::payload_too_large, "the body exceeds 8 KiB");
            return true;
        }
        if (error && isHttpError(error) && error != http::error::end_of_stream &&
            error != http::error::partial_message) {
            refuse(http::status::bad_request, "malformed HTTP request");
            return true;
        }
        // A timeout, the client gone, or a reset: nothing to answer.
        if (error) closeNow();
        return static_cast<bool>(error);
    }

    void onHeader(beast::error_code error) {
        if (refusedFor(error)) return;
        auto& header = parser_->get();
        if (const std::string_view problem = headerProblem(header); !problem.empty()) {
            return refuse(http::status::bad_request, problem);
        }
        if (const auto length = parser_->content_length(); length && *length > kBodyLimit) {
            return refuse(http::status::payload_too_large, "the body exceeds 8 KiB");
        }
        parser_->body_limit(kBodyLimit);
        if (std::string target = originFormOf(header.target()); !target.empty()) {
            header.target(target);
        }
        if (!parser_->is_done() && header.version() >= 11 &&
            beast::iequals(header[http::field::expect], "100-continue")) {
            lowest().expires_after(core_->limits.writeTimeout);
            return net::async_write(
                stream_, net::buffer(kContinue.data(), kContinue.size()),
                [self = this->shared_from_this()](beast::error_code written, std::size_t) {
                    if (written) return self->closeNow();
                    self->readBody();
                });
        }
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) return onRequest({});
        lowest().expires_at(requestDeadline_);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                             self->onRequest(error);
                         });
    }

    void refuse(http::status status, std::string_view reason) {
        const bool parsed = parser_->is_header_done();
        const auto& partial = parser_->get();
        // The fields read before a header was cut short are in the message;
        // a header too long for the parser to start on is in the buffer.
        std::string_view origin = partial[http::field::origin];
        if (origin.empty() && !parsed) {
            origin = rawOrigin({static_cast<const char*>(buffer_.data().data()),
                                std::min(buffer_.size(), kHeaderLimit)});
        }
        Response response = core_->handler.errorResponse(status, reason, origin,
                                                         parsed ? partial.version() : 11, false);
        countRefusal(response);
        respond(std::move(response));
    }

    void countRefusal(const Response& response) {
        if (core_->refused) core_->refused(response.result_int());
    }

    void onRequest(beast::error_code error) {
        if (refusedFor(error)) return;
        Request request = parser_->release();
        const auto now = RateLimiter::Clock::now();
        client_ = rateLimitKey(clientAddress(request));
        if (const auto wait = core_->limiter.take(client_, now)) {
            Response response = core_->handler.errorResponse(
                http::status::too_many_requests, "too many requests from this address",
                request[http::field::origin], request.version(), request.keep_alive());
            response.set(http::field::retry_after, std::to_string(wait->count()));
            countRefusal(response);
            return respond(std::move(response));
        }
        request_ = std::move(request);
        answer([this] { return core_->handler.handle(request_, client_); });
    }

    // Runs one step of the handler and answers, or waits for the moment the
    // handler asks for and runs the next step then.
    void answer(const std::function<Handled()>& step) {
        Handled handled;
        try {
            handled = step();
        } catch (const std::exception& failure) {
            core_->log.warning(std::string("a request failed: ") + failure.what());
            return respond(core_->handler.errorResponse(
                http::status::internal_server_error, "the server failed to answer",
                request_[http::field::origin], request_.version(), false));
        }
        for (const std::string& line : handled.logLines) core_->log.info(line);
        if (!handled.problem.empty()) core_->log.warning(handled.problem);
        if (!handled.resumeAt) return respond(std::move(handled.response));
        waitTimer_.expires_at(*handled.resumeAt);
        waitTimer_.async_wait([self = this->shared_from_this(),
                               pending = std::move(handled.pending)](beast::error_code error) {
            if (error) return self->closeNow();
            self->answer([&self, &pending] { return self->core_->handler.resume(pending); });
        });
    }

    // The client's address: the peer's, or with a trusted proxy the last
    // X-Forwarded-For entry of the last such header, the address the proxy
    // itself saw (what came before it is the client's own word).
    net::ip::address clientAddress(const Request& request) const {
        if (!core_->limits.trustProxy) return peer_.address();
        std::string_view forwarded;
        const auto [first, end] = request.equal_range("X-Forwarded-For");
        for (auto field = first; field != end; ++field) forwarded = field->value();
        const std::size_t comma = forwarded.rfind(',');
        const std::string_view last = hostkit::trimBlanks(
            comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1), " \t");
        beast::error_code error;
        const auto address = net::ip::make_address(std::string(last), error);
        return error ? peer_.address() : address;
    }

    void respond(Response&& response) {
        response_ = std::move(response);
        if (core_->stopping) response_.keep_alive(false);
        lowest().expires_after(core_->limits.writeTimeout);
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->closeNow();
                              if (!self->response_.keep_alive()) return self->closeGently();
                              self->response_ = {};
                              self->answered_ = true;
                              self->awaitRequest();
                          });
    }

    void closeGently() {
        lowest().expires_after(kLingerTime);
        if constexpr (kTls) {
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            buffer_.consume(buffer_.size());
            drain(0);
        }
    }

    void drain(std::size_t drained) {
        if (drained > kLingerBytes) return closeNow();
        stream_.async_read_some(
            buffer_.prepare(kFirstReadBytes),
            [self = this->shared_from_this(), drained](beast::error_code error, std::size_t bytes) {
                if (error) return self->closeNow();
                self->buffer_.consume(bytes);
                self->drain(drained + bytes);
            });
    }

    void closeNow() { lowest().close(); }

    Stream stream_;
    std::shared_ptr<ServerCore> core_;
    tcp::endpoint peer_;
    Admission admission_;
    std::string address_;  // the peer's rateLimitKey, for the count per address
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::chrono::steady_clock::time_point requestDeadline_;
    std::size_t skippedBlanks_ = 0;
    bool idle_ = false;      // waiting for a request's first byte
    bool answered_ = false;  // a request was answered: the idle time applies
    Request request_;
    std::string client_;           // whom the request counts against
    net::system_timer waitTimer_;  // a roll waiting for a second of its own
    Response response_;
};

}  // namespace

// Accepts one connection at a time and hands it to a session.
class HttpServer::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& io, const tcp::endpoint& endpoint, std::shared_ptr<ServerCore> core)
        : io_(io),
          acceptor_(net::make_strand(io)),
          retry_(acceptor_.get_executor()),
          logFlush_(acceptor_.get_executor()),
          drain_(acceptor_.get_executor()),
          core_(std::move(core)) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        if (endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

    void start() {
        flushLogLater();
        accept();
    }

    void accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

    void stop() {
        net::dispatch(acceptor_.get_executor(),
                      [self = shared_from_this()] { self->stopAccepting(); });
    }

    void shutdown(std::chrono::milliseconds grace) {
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this(), grace] {
            self->stopAccepting();
            {
                const std::lock_guard lock(self->core_->mutex);
                self->core_->stopping = true;
            }
            for (const auto& connection : self->core_->liveConnections()) {
                connection->stopGently();
            }
            self->awaitDrained(std::chrono::steady_clock::now() + grace);
        });
    }

private:
    void stopAccepting() {
        stopped_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        logFlush_.cancel();
        core_->log.flush();
    }

    // Until the last connection is gone, or closes what is left at `deadline`.
    void awaitDrained(std::chrono::steady_clock::time_point deadline) {
        if (core_->connectionCount() == 0) return core_->log.flush();
        if (std::chrono::steady_clock::now() >= deadline) {
            core_->log.warning("closing " + std::to_string(core_->connectionCount()) +
                               " connections still busy");
            for (const auto& connection : core_->liveConnections()) connection->stopNow();
            return core_->log.flush();
        }
        drain_.expires_after(kDrainCheckInterval);
        drain_.async_wait([self = shared_from_this(), deadline](beast::error_code error) {
            if (!error) self->awaitDrained(deadline);
        });
    }

    void flushLogLater() {
        logFlush_.expires_after(kLogFlushInterval);
        logFlush_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || self->stopped_) return;
            self->core_->log.flush();
            self->flushLogLater();
        });
    }

    void onAccept(beast::error_code error, tcp::socket socket) {
        if (stopped_ || error == net::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, most often: wait a little rather than spin.
            if (!acceptFailing_) {
                core_->log.warning("cannot accept connections: " + error.message());
            }
            acceptFailing_ = true;
            retry_.expires_after(kAcceptRetryDelay);
            retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
                if (!waited) self->accept();
            });
            return;
        }
        acceptFailing_ = false;
        serve(std::move(socket));
        accept();
    }

    void serve(tcp::socket socket) {
        beast::error_code error;
        const tcp::endpoint peer = socket.remote_endpoint(error);
        if (error) return;
        const ServerLimits& limits = core_->limits;
        std::string address = rateLimitKey(peer.address());
        Admission admission = Admission::serve;
        if (core_->open.load() >= limits.maxConnections) {
            admission = Admission::busy;
        } else if (!core_->admitFrom(address)) {
            admission = Admission::addressFull;
        }
        if (admission == Admission::serve) {
            ++core_->open;
        } else if (core_->shedding.load() < limits.sheddingConnections) {
            ++core_->shedding;
        } else {
            return;  // the socket closes as it goes out of scope
        }
        socket.set_option(tcp::no_delay(true), error);
        if (core_->tls != nullptr) {
            std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *core_->tls), core_,
                                                 peer, admission, std::move(address))
                ->start();
        } else {
            std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), core_, peer,
                                                   admission, std::move(address))
                ->start();
        }
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    net::steady_timer logFlush_;
    net::steady_timer drain_;
    std::shared_ptr<ServerCore> core_;
    bool stopped_ = false;
    bool acceptFailing_ = false;
};

HttpServer::HttpServer(net::io_context& io, const tcp::endpoint& listen, const ServerLimits& limits,
                       const HttpHandler& handler, BufferedLog& log, ssl::context* tls)
    : core_(std::make_shared<ServerCore>(limits, handler, log, tls)),
      listener_(std::make_shared<Listener>(io, listen, core_)) {}

HttpServer::~HttpServer() { stop(); }

tcp::endpoint HttpServer::localEndpoint() const { return listener_->localEndpoint(); }

void HttpServer::start() { listener_->start(); }

void HttpServer::stop() { listener_->stop(); }

void HttpServer::shutdown(std::chrono::milliseconds grace) { listener_->shutdown(grace); }

std::size_t HttpServer::openConnections() const { return core_->open.load(); }

void HttpServer::onRefusal(std::function<void(unsigned status)> observer) {
    core_->refused = std::move(observer);
}

}  // namespace zvdice::bot::server
