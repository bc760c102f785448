// The transport of the IRC mode: sockets, TLS and one timer, moving lines
// and time between the network and the protocol core.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>

#include "bot/irc/config/irc_config.h"
#include "bot/irc/core/irc_client.h"
#include "bot/irc/login/client_certificate.h"
#include "bot/log/bot_log.h"

namespace zvdice::bot::irc {

// Lifecycle: start() hands the client's first Actions to apply(), which
// writes lines, closes, opens connections (resolve, connect, TLS handshake
// with certificate and host name checks) and sets the one timer to the
// client's wake time. Every event (connected, a line read, a loss, the
// timer) goes to the client with the current time and its Actions are
// applied in turn. Each connection lives in its own Connection object that
// handlers hold on to; a handler whose connection is no longer the current
// one tells the client nothing. A connection the client closes first
// finishes writing what it was given (QUIT at a stop), within a grace
// period. Once the client is finished and the last connection closed, no
// work is left and the io_context returns. Single-threaded.
class IrcTransport {
public:
    // `certificate`, when given, is presented on every TLS connection.
    IrcTransport(boost::asio::io_context& io, IrcClient& client, const IrcConfig& config,
                 BotLog& log, const ClientCertificate* certificate = nullptr);
    ~IrcTransport();
    IrcTransport(const IrcTransport&) = delete;
    IrcTransport& operator=(const IrcTransport&) = delete;

    void start();
    void stop(const std::string& reason);
    void reload(IrcConfig config);

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void apply(Actions actions);
    void startConnect(const ConnectTarget& target);
    void handleConnected(const ConnectionPtr& connection, bool tls);
    void startRead(const ConnectionPtr& connection);
    void handleRead(const ConnectionPtr& connection, std::size_t bytes);
    void handleLoss(const ConnectionPtr& connection, const std::string& reason);
    void startWrite(const ConnectionPtr& connection);
    void closeCurrent();
    void armWakeTimer(const std::optional<Clock::time_point>& wakeAt);

    boost::asio::io_context& io_;
    IrcClient& client_;
    BotLog& log_;
    bool tlsInsecure_;
    boost::asio::ssl::context tlsContext_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer wakeTimer_;
    ConnectionPtr current_;
    bool finished_ = false;
};

}  // namespace zvdice::bot::irc
