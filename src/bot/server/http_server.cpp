// Accepting connections and serving each one: reading requests within the
// limits, answering through the handler, closing gently.
#include "bot/server/http_server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <optional>
#include <type_traits>

#include "hostkit/log_text.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// What every connection shares; kept alive by the connections themselves.
struct ServerCore {
    ServerCore(const ServerLimits& limits, const HttpHandler& handler, BufferedLog& log,
               ssl::context* tls)
        : limits(limits), handler(handler), log(log), tls(tls), limiter(limits.rate) {}

    const ServerLimits limits;
    const HttpHandler& handler;
    BufferedLog& log;
    ssl::context* tls;
    RateLimiter limiter;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> shedding{0};
    std::function<void(unsigned)> refused;  // see HttpServer::onRefusal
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

bool isHttpError(const beast::error_code& error) {
    return error.category() == beast::http::make_error_code(http::error::bad_target).category();
}

// One connection. Every step sets the stream's deadline before it waits.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, std::shared_ptr<ServerCore> core, tcp::endpoint peer, bool turnAway)
        : stream_(std::move(stream)),
          core_(std::move(core)),
          peer_(peer),
          turnAway_(turnAway),
          buffer_(kBufferLimit),
          waitTimer_(stream_.get_executor()) {}

    ~Session() { (turnAway_ ? core_->shedding : core_->open)--; }

    void start() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&Session::handshake, this->shared_from_this()));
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
        if (turnAway_) {
            Response busy = core_->handler.errorResponse(
                http::status::service_unavailable,
                "the server has too many open connections; try again shortly", {}, 11, false);
            busy.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
            countRefusal(busy);
            return respond(std::move(busy));
        }
        awaitRequest();
    }

    // Idle until the next request starts; its own deadline runs from there.
    void awaitRequest() {
        if (buffer_.size() > 0) return readRequest();
        buffer_.shrink_to_fit();  // an idle connection holds no buffer
        lowest().expires_after(core_->limits.idleTimeout);
        stream_.async_read_some(
            buffer_.prepare(kFirstReadBytes),
            [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                if (error) return self->closeNow();
                self->buffer_.commit(bytes);
                self->readRequest();
            });
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        lowest().expires_after(core_->limits.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                             self->onRequest(error);
                         });
    }

    void refuse(http::status status, std::string_view reason) {
        const auto& partial = parser_->get();
        Response response = core_->handler.errorResponse(
            status, reason, parser_->is_header_done() ? partial[http::field::origin] : "",
            parser_->is_header_done() ? partial.version() : 11, false);
        countRefusal(response);
        respond(std::move(response));
    }

    void countRefusal(const Response& response) {
        if (core_->refused) core_->refused(response.result_int());
    }

    void onRequest(beast::error_code error) {
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return refuse(http::status::request_header_fields_too_large,
                          "the request line and headers exceed 8 KiB");
        }
        if (error == http::error::body_limit) {
            return refuse(http::status::payload_too_large, "the body exceeds 8 KiB");
        }
        if (error && isHttpError(error) && error != http::error::end_of_stream &&
            error != http::error::partial_message) {
            return refuse(http::status::bad_request, "malformed HTTP request");
        }
        // A timeout, the client gone, or a reset: nothing to answer.
        if (error) return closeNow();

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
            return respond(core_->handler.errorResponse(http::status::internal_server_error,
                                                       "the server failed to answer", "",
                                                       request_.version(), false));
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
    // X-Forwarded-For entry, the address the proxy itself saw.
    net::ip::address clientAddress(const Request& request) const {
        if (!core_->limits.trustProxy) return peer_.address();
        const std::string_view forwarded = request["X-Forwarded-For"];
        const std::size_t comma = forwarded.rfind(',');
        const std::string_view last = hostkit::trimBlanks(
            comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1), " \t");
        beast::error_code error;
        const auto address = net::ip::make_address(std::string(last), error);
        return error ? peer_.address() : address;
    }

    void respond(Response&& response) {
        response_ = std::move(response);
        lowest().expires_after(core_->limits.writeTimeout);
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->closeNow();
                              if (!self->response_.keep_alive()) return self->closeGently();
                              self->response_ = {};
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
    bool turnAway_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::string client_;  // whom the request counts against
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
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
            self->logFlush_.cancel();
            self->core_->log.flush();
        });
    }

private:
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
        bool turnAway = false;
        if (core_->open.load() < limits.maxConnections) {
            ++core_->open;
        } else if (core_->shedding.load() < limits.sheddingConnections) {
            ++core_->shedding;
            turnAway = true;
        } else {
            return;  // the socket closes as it goes out of scope
        }
        socket.set_option(tcp::no_delay(true), error);
        if (core_->tls != nullptr) {
            std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *core_->tls), core_,
                                                 peer, turnAway)
                ->start();
        } else {
            std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), core_, peer,
                                                   turnAway)
                ->start();
        }
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    net::steady_timer logFlush_;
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

std::size_t HttpServer::openConnections() const { return core_->open.load(); }

void HttpServer::onRefusal(std::function<void(unsigned status)> observer) {
    core_->refused = std::move(observer);
}

}  // namespace zvdice::bot::server
