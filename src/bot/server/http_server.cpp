// Accepting the HTTP server's connections, within the limits on how many are
// open, and draining them when it stops. Each connection is served by
// http_session.cpp.
#include "bot/server/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "bot/server/server_core.h"

namespace zvdice::bot::server {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kLogFlushInterval = std::chrono::milliseconds(100);
// How often a stopping server looks whether its last connection is gone.
constexpr auto kDrainCheckInterval = std::chrono::milliseconds(20);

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
        startSession(std::move(socket), core_, peer, admission, std::move(address));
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
