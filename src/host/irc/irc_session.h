// The bot's life on one IRC network: connection, registration, channels,
// answering commands through the module, and coming back after a loss.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/irc/bot_log.h"
#include "host/irc/flood_control.h"
#include "host/irc/irc_config.h"
#include "host/irc/irc_message.h"
#include "host/dice_responder.h"
#include "host/text_codec.h"

namespace zvdice::host::irc {

// Lifecycle: start() resolves and connects (TLS handshake when configured),
// then registers (CAP LS 302, SASL PLAIN when an account is set, NICK and
// USER), joins the channels on 001 and answers PRIVMSGs. Every connection
// lives in its own Connection object, which handlers hold on to; a handler
// whose connection is no longer the current one does nothing. Any loss
// (error, EOF, silence past the ping timeout) schedules the next connection
// after a delay that doubles up to a maximum and resets once registered.
// stop() sends QUIT, closes, and cancels every timer, so the io_context
// runs out of work and returns. Single-threaded: everything runs on the
// io_context's one thread, the module calls included.
class IrcSession {
public:
    IrcSession(boost::asio::io_context& io, IrcConfig config, ModuleCaller module, BotLog& log);
    ~IrcSession();
    IrcSession(const IrcSession&) = delete;
    IrcSession& operator=(const IrcSession&) = delete;

    void start();
    // Sends QUIT (waiting a moment for it to leave) and ends the session.
    void stop(const std::string& reason);

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    void startConnect();
    void handleConnected(const ConnectionPtr& connection);
    void startRead(const ConnectionPtr& connection);
    void handleRead(const ConnectionPtr& connection, std::size_t bytes);
    void handleLine(const std::string& line);
    void handleMessage(const IrcMessage& message);
    void handleCap(const IrcMessage& message);
    void handleAuthenticate(const IrcMessage& message);
    void handleRegistered(const IrcMessage& message);
    void handlePrivmsg(const IrcMessage& message);
    void answerCommand(const UserHost& sender, const std::string& wireTarget,
                       const std::string& wireText);
    void answerCtcp(const UserHost& sender, std::string_view request);
    void dropConnection(const std::string& reason);
    void scheduleReconnect();
    void armLivenessTimer();
    void handleLivenessTimer();

    void sendControl(const IrcMessage& message);
    void sendReply(const std::vector<IrcMessage>& lines, const std::string& what);
    std::optional<std::string> wireLine(const IrcMessage& message);
    void pumpQueue();
    void startWrite(const ConnectionPtr& connection, std::string line);
    void finishStop();

    std::size_t relayBudget(const std::string& wireTarget) const;
    std::string toWire(const std::string& utf8);
    bool isOwnNick(std::string_view nick) const;

    boost::asio::io_context& io_;
    IrcConfig config_;
    BotLog& log_;
    boost::asio::ssl::context tlsContext_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer reconnectTimer_;
    boost::asio::steady_timer livenessTimer_;
    boost::asio::steady_timer sendTimer_;
    boost::asio::steady_timer quitTimer_;

    ConnectionPtr current_;
    bool stopping_ = false;
    std::string quitLine_;  // QUIT waiting for the line being written
    std::chrono::seconds nextDelay_;

    // Per connection: reset by startConnect().
    std::string nick_;
    std::string ownUser_;
    std::string ownHost_;
    bool registered_ = false;
    bool loggedIn_ = false;
    std::string capList_;
    std::string chanTypes_ = "#&";
    Clock::time_point lastTraffic_{};
    std::optional<Clock::time_point> pingSent_;

    OutgoingQueue queue_;
    TokenBucket bucket_;
    TokenBucket ctcpBucket_;
    DiceResponder responder_;
    TextConverter utf8ToWire_;
};

// Runs the IRC mode until SIGINT or SIGTERM; the process exit code.
int runIrcBot(const IrcConfig& config, std::ostream& logStream);

}  // namespace zvdice::host::irc
