// The Asio side of the IRC mode: sockets, TLS, the write queue and the timer.
#include "bot/irc/transport/irc_transport.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

#include "hostkit/irc_message.h"

namespace zvdice::bot::irc {

using hostkit::LineFramer;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Tags may add up to 8191 bytes before the 512 of the message proper.
constexpr std::size_t kMaxIncomingLineBytes = 8191 + 512;
// How long a closing connection may take to write its last lines (QUIT).
constexpr auto kCloseGrace = std::chrono::seconds(2);

bool isIpAddress(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

struct IrcTransport::Connection {
    explicit Connection(asio::io_context& io) : socket(io), closeTimer(io) {}

    template <typename Handler>
    void readSome(asio::mutable_buffer buffer, Handler&& handler) {
        if (tls) {
            tls->async_read_some(buffer, std::forward<Handler>(handler));
        } else {
            socket.async_read_some(buffer, std::forward<Handler>(handler));
        }
    }

    template <typename Handler>
    void write(asio::const_buffer buffer, Handler&& handler) {
        if (tls) {
            asio::async_write(*tls, buffer, std::forward<Handler>(handler));
        } else {
            asio::async_write(socket, buffer, std::forward<Handler>(handler));
        }
    }

    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer closeTimer;  // bounds the last writes of a closing connection
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    std::array<char, 4096> readBuffer{};
    LineFramer framer{kMaxIncomingLineBytes};
    bool open = false;
    bool writing = false;
    bool closeAfterWrites = false;
    std::deque<std::string> toWrite;
};

IrcTransport::IrcTransport(asio::io_context& io, IrcClient& client, const IrcConfig& config,
                           BotLog& log, const ClientCertificate* certificate)
    : io_(io),
      client_(client),
      log_(log),
      tlsInsecure_(config.tlsInsecure),
      tlsContext_(asio::ssl::context::tls_client),
      resolver_(io),
      wakeTimer_(io) {
    tlsContext_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    if (certificate != nullptr) certificate->applyTo(tlsContext_.native_handle());
    if (config.tlsInsecure) {
        tlsContext_.set_verify_mode(asio::ssl::verify_none);
        return;
    }
    if (config.tlsCaFile.empty()) {
        tlsContext_.set_default_verify_paths();
    } else {
        tlsContext_.load_verify_file(config.tlsCaFile);
    }
    tlsContext_.set_verify_mode(asio::ssl::verify_peer);
}

IrcTransport::~IrcTransport() = default;

void IrcTransport::start() { apply(client_.start(Clock::now())); }

void IrcTransport::stop(const std::string& reason) { apply(client_.stop(reason, Clock::now())); }

void IrcTransport::reload(IrcConfig config) {
    apply(client_.reload(std::move(config), Clock::now()));
}

void IrcTransport::apply(Actions actions) {
    if (current_) {
        for (auto& line : actions.lines) current_->toWrite.push_back(std::move(line));
        if (!current_->writing && current_->open) startWrite(current_);
    }
    if (actions.close) closeCurrent();
    if (actions.connect) startConnect(*actions.connect);
    if (actions.finished) {
        finished_ = true;
        wakeTimer_.cancel();
        resolver_.cancel();
        return;
    }
    armWakeTimer(actions.wakeAt);
}

void IrcTransport::armWakeTimer(const std::optional<Clock::time_point>& wakeAt) {
    if (!wakeAt) {
        wakeTimer_.cancel();
        return;
    }
    wakeTimer_.expires_at(*wakeAt);
    wakeTimer_.async_wait([this](const error_code& error) {
        if (!error && !finished_) apply(client_.tick(Clock::now()));
    });
}

void IrcTransport::closeCurrent() {
    const auto connection = std::exchange(current_, nullptr);
    resolver_.cancel();
    if (!connection) return;
    if (!connection->open || (!connection->writing && connection->toWrite.empty())) {
        return connection->close();
    }
    // Let the last lines go out, but not for ever.
    connection->closeAfterWrites = true;
    connection->closeTimer.expires_after(kCloseGrace);
    connection->closeTimer.async_wait([connection](const error_code& error) {
        if (!error) connection->close();
    });
}

void IrcTransport::startConnect(const ConnectTarget& target) {
    auto connection = std::make_shared<Connection>(io_);
    current_ = connection;
    resolver_.async_resolve(
        target.host, std::to_string(target.port),
        [this, connection, target](const error_code& error, tcp::resolver::results_type endpoints) {
            if (connection != current_) return;
            if (error) {
                return handleLoss(connection,
                                  "cannot resolve " + target.host + ": " + error.message());
            }
            asio::async_connect(
                connection->socket, endpoints,
                [this, connection, target](const error_code& error, const tcp::endpoint& endpoint) {
                    if (connection != current_) return;
                    if (error) return handleLoss(connection, "cannot connect: " + error.message());
                    log_.info("connected to " + endpoint.address().to_string() + " port " +
                              std::to_string(endpoint.port()));
                    // A reply's second line must not wait for the server's
                    // delayed ACK of the first.
                    error_code ignored;
                    connection->socket.set_option(tcp::no_delay(true), ignored);
                    if (!target.tls) return handleConnected(connection, false);
                    connection->tls.emplace(connection->socket, tlsContext_);
                    auto* ssl = connection->tls->native_handle();
                    if (!isIpAddress(target.host))
                        SSL_set_tlsext_host_name(ssl, target.host.c_str());
                    if (!tlsInsecure_) {
                        connection->tls->set_verify_callback(
                            asio::ssl::host_name_verification(target.host));
                    }
                    connection->tls->async_handshake(
                        asio::ssl::stream_base::client,
                        [this, connection](const error_code& error) {
                            if (connection != current_) return;
                            if (error) {
                                const long verify =
                                    SSL_get_verify_result(connection->tls->native_handle());
                                std::string reason = "TLS handshake failed: " + error.message();
                                if (verify != X509_V_OK) {
                                    reason += std::string(" (certificate: ") +
                                              X509_verify_cert_error_string(verify) + ")";
                                }
                                return handleLoss(connection, reason);
                            }
                            log_.info(std::string("TLS established (") +
                                      SSL_get_version(connection->tls->native_handle()) + ")");
                            handleConnected(connection, true);
                        });
                });
        });
}

void IrcTransport::handleConnected(const ConnectionPtr& connection, bool tls) {
    connection->open = true;
    startRead(connection);
    apply(client_.connected(Clock::now(), ConnectionInfo{tls, tls && !tlsInsecure_}));
}

void IrcTransport::startRead(const ConnectionPtr& connection) {
    connection->readSome(asio::buffer(connection->readBuffer),
                         [this, connection](const error_code& error, std::size_t bytes) {
                             if (connection != current_) return;
                             if (error) {
                                 return handleLoss(connection,
                                                   error == asio::error::eof
                                                       ? "server closed the connection"
                                                       : "connection lost: " + error.message());
                             }
                             handleRead(connection, bytes);
                         });
}

void IrcTransport::handleRead(const ConnectionPtr& connection, std::size_t bytes) {
    connection->framer.feed(std::string_view(connection->readBuffer.data(), bytes));
    const std::size_t discardedBefore = connection->framer.discardedLines();
    while (auto line = connection->framer.nextLine()) {
        apply(client_.received(*line, Clock::now()));
        // The line may have ended this connection (ERROR, a stop).
        if (connection != current_) return;
    }
    if (connection->framer.discardedLines() != discardedBefore) {
        log_.warning("ignored an over-long line from the server");
    }
    startRead(connection);
}

void IrcTransport::handleLoss(const ConnectionPtr& connection, const std::string& reason) {
    if (connection != current_) return;
    current_.reset();
    connection->close();
    apply(client_.disconnected(reason, Clock::now()));
}

void IrcTransport::startWrite(const ConnectionPtr& connection) {
    if (connection->toWrite.empty()) {
        if (connection->closeAfterWrites) {
            connection->close();
            connection->closeTimer.cancel();
        }
        return;
    }
    connection->writing = true;
    connection->write(asio::buffer(connection->toWrite.front()),
                      [this, connection](const error_code& error, std::size_t) {
                          connection->writing = false;
                          connection->toWrite.pop_front();
                          if (error) {
                              if (connection != current_) return connection->close();
                              return handleLoss(connection, "write failed: " + error.message());
                          }
                          startWrite(connection);
                      });
}

}  // namespace zvdice::bot::irc
