// One connection of the HTTP server: reading each request within the limits,
// answering it through the handler, closing gently.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "bot/server/request_front.h"
#include "bot/server/server_core.h"

namespace zvdice::bot::server {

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
constexpr std::chrono::seconds kBusyRetryAfter{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool isHttpError(const beast::error_code& error) {
    return error.category() == beast::http::make_error_code(http::error::bad_target).category();
}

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

    // The client's address: the peer's, or the one a trusted proxy saw.
    net::ip::address clientAddress(const Request& request) const {
        return core_->limits.trustProxy ? forwardedClient(request, peer_.address())
                                        : peer_.address();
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

void startSession(tcp::socket socket, std::shared_ptr<ServerCore> core, const tcp::endpoint& peer,
                  Admission admission, std::string address) {
    if (core->tls != nullptr) {
        std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *core->tls), core, peer,
                                             admission, std::move(address))
            ->start();
    } else {
        std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), std::move(core),
                                               peer, admission, std::move(address))
            ->start();
    }
}

}  // namespace zvdice::bot::server
