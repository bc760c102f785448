// The transport of the IRC mode: sockets, TLS and one timer, moving lines
// and time between the network and the protocol core, and the core's
// events into the log.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bot/irc/core/irc_client.h"
#include "bot/irc/core/irc_settings.h"
#include "bot/irc/credentials/client_certificate.h"
#include "bot/log/bot_log.h"

namespace zvdice::bot::irc {

// Lifecycle: start() hands the client's first Actions to apply(), which logs
// their events (and passes each to `onEvent`, where main keeps STS
// policies), writes lines, closes, opens connections (resolve, connect, TLS
// handshake with certificate and host name checks) and sets the one timer to
// the client's wake time. Every event (connected, a line read, a line
// written, a loss, the timer) goes to the client with the current time and
// its Actions are applied in turn. Each connection lives in its own
// Connection object that handlers hold on to; a handler whose connection is
// no longer the current one tells the client nothing. At a stop the client
// sends QUIT and closes once the server answers, closes, or a bounded wait
// runs out (the timer); a connection the client closes first finishes
// writing what it was given, within a grace period. Once the client is finished and the last
// connection closed, no work is left and the io_context returns.
// Single-threaded.
//
// TLS settings (CA, verification, client certificate) are taken when a
// connection opens: a reload changes them for the next connection, the
// same one the core plans its login for.
class IrcTransport {
public:
    using EventSink = std::function<void(const Event&)>;

    // `certificate`, when given, is presented on every TLS connection.
    // Throws std::runtime_error when the TLS settings cannot be used (a CA
    // file that does not load), naming the file.
    IrcTransport(boost::asio::io_context& io, IrcClient& client, const IrcSettings& settings,
                 BotLog& log, const ClientCertificate* certificate = nullptr,
                 EventSink onEvent = {});
    ~IrcTransport();
    IrcTransport(const IrcTransport&) = delete;
    IrcTransport& operator=(const IrcTransport&) = delete;

    void start();
    void stop(const std::string& reason);
    // The one reload path: the TLS settings for the next connection, then
    // the core. Throws std::runtime_error, with nothing changed, when the
    // new TLS settings cannot be used.
    void reload(const IrcSettings& settings, const ClientCertificate* certificate);
    // Sees every Actions before it is applied (for the metrics); set before start().
    void observe(std::function<void(const Actions&)> observer) { observer_ = std::move(observer); }

private:
    struct Connection;
    struct TlsSetup;
    using ConnectionPtr = std::shared_ptr<Connection>;

    static std::shared_ptr<TlsSetup> makeTlsSetup(const IrcSettings& settings,
                                                  const ClientCertificate* certificate);
    void apply(Actions actions);
    void startConnect(const ConnectTarget& target);
    void startHandshake(const ConnectionPtr& connection, const ConnectTarget& target);
    void handleConnected(const ConnectionPtr& connection, bool tls);
    void startRead(const ConnectionPtr& connection);
    void handleRead(const ConnectionPtr& connection, std::size_t bytes);
    void handleLoss(const ConnectionPtr& connection, const std::string& reason);
    void startWrite(const ConnectionPtr& connection);
    void closeCurrent();
    void armWakeTimer(const std::optional<Clock::time_point>& wakeAt);
    bool wakeIsNear(Clock::time_point now) const;
    void resumeHeldRead();

    boost::asio::io_context& io_;
    IrcClient& client_;
    BotLog& log_;
    EventSink onEvent_;
    std::function<void(const Actions&)> observer_;
    bool verbose_;
    Clock::duration wakeGap_;        // the shortest time between two wakes of the timer
    std::shared_ptr<TlsSetup> tls_;  // for the next connection
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer wakeTimer_;
    std::optional<Clock::time_point> armedAt_;
    Clock::time_point lastWake_{};  // when the timer last fired
    std::optional<Clock::time_point> overlongReportedAt_;
    ConnectionPtr current_;
    bool holdWrites_ = false;  // while the lines of one read are handled
    bool readHeld_ = false;    // the next read waits for the timer
    bool finished_ = false;
};

}  // namespace zvdice::bot::irc
