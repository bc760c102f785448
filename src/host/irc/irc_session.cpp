// The Asio side of the IRC mode: sockets, TLS, timers and the protocol flow.
#include "host/irc/irc_session.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "host/plugin_module.h"
#include "host/replay.h"

namespace zvdice::host::irc {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxLineBytes = 512;  // CR LF included
// Tags may add up to 8191 bytes before the 512 of the message proper.
constexpr std::size_t kMaxIncomingLineBytes = 8191 + 512;
// What a server is assumed to show as our host until it tells us.
constexpr std::size_t kAssumedHostBytes = 63;
constexpr std::size_t kSaslChunkBytes = 400;
// One limit for name lookup, TCP connect and TLS handshake together.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// How long a stop waits for QUIT to be written before the socket is closed anyway.
constexpr auto kQuitGrace = std::chrono::seconds(2);
// Three CTCP replies may go out at once, then one per ten seconds, counted over all senders
// together.
constexpr std::size_t kCtcpBurst = 3;
constexpr auto kCtcpInterval = std::chrono::seconds(10);
constexpr std::string_view kVersionReply = "zvdice-bot " ZVDICE_VERSION " (ZVdice dice for IRC)";

// Four characters for each started group of three bytes, plus one for the NUL that EVP_EncodeBlock
// appends. Five bytes make two groups, so 9 bytes are reserved and the string is cut back to 8.
std::string base64(std::string_view bytes) {
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

bool isIpAddress(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

IrcMessage command(std::string verb, std::vector<std::string> params = {}) {
    return IrcMessage{{}, {}, std::move(verb), std::move(params)};
}

// A line as the verbose log may show it: SASL payloads never appear.
std::string loggable(const std::string& line) {
    // Only "+" and the mechanism name PLAIN are shown; any other first parameter of AUTHENTICATE
    // is taken for credentials. Both directions of the verbose log pass through here.
    const auto message = parseIrcLine(line);
    if (message && message->verb == "AUTHENTICATE" && !message->params.empty() &&
        message->params[0] != "+" && message->params[0] != "PLAIN") {
        return "AUTHENTICATE <hidden>";
    }
    return line;
}

}  // namespace

// The state of one connection attempt. Asynchronous handlers hold it by shared_ptr, so its socket
// and buffers outlive a drop until the last handler has run. A handler that finds its connection
// is no longer current_ belongs to an abandoned attempt and must leave the session alone.
struct IrcSession::Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}

    template <typename Handler>
    void readSome(asio::mutable_buffer buffer, Handler&& handler) {
        if (tls) {
            tls->async_read_some(buffer, std::forward<Handler>(handler));
        } else {
            socket.async_read_some(buffer, std::forward<Handler>(handler));
        }
    }

    // Completes when the whole buffer is sent or an error occurs. The caller keeps the bytes alive
    // until then and must not start a second write meanwhile, since the parts of two composed
    // writes could interleave.
    template <typename Handler>
    void write(asio::const_buffer buffer, Handler&& handler) {
        if (tls) {
            asio::async_write(*tls, buffer, std::forward<Handler>(handler));
        } else {
            asio::async_write(socket, buffer, std::forward<Handler>(handler));
        }
    }

    // Errors are dropped because the peer may have closed first. Pending operations still
    // complete, with an error, after this returns.
    void close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Declared before tls, which holds a reference to it and so has to be destroyed first.
    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    std::array<char, 4096> readBuffer{};
    LineFramer framer{kMaxIncomingLineBytes};
    // Set once the TCP connection, and TLS if configured, is up; until then pumpQueue sends
    // nothing and a stop sends no QUIT.
    bool open = false;
    bool writing = false;
    // The bytes of the write in flight. They must not change while `writing` is true.
    std::string writeBuffer;
};

IrcSession::IrcSession(asio::io_context& io, IrcConfig config, ModuleCaller module, BotLog& log)
    : io_(io),
      config_(std::move(config)),
      log_(log),
      tlsContext_(asio::ssl::context::tls_client),
      resolver_(io),
      reconnectTimer_(io),
      livenessTimer_(io),
      sendTimer_(io),
      quitTimer_(io),
      nextDelay_(config_.reconnectDelay),
      queue_(config_.queueLines),
      bucket_(config_.floodBurst, config_.floodInterval),
      ctcpBucket_(kCtcpBurst, kCtcpInterval),
      responder_(std::move(module), config_.encoding,
                 {config_.senderCommands, config_.senderWindow, config_.senderIgnore}),
      utf8ToWire_("UTF-8", std::string(iconvName(config_.encoding)), "?") {
    if (!config_.tls) return;
    // Leaves TLS 1.2 and newer.
    tlsContext_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    if (config_.tlsInsecure) {
        tlsContext_.set_verify_mode(asio::ssl::verify_none);
        return;
    }
    // Both ways of loading the trusted certificates throw on failure, so an unreadable CA file
    // ends construction before any connection is tried.
    if (config_.tlsCaFile.empty()) {
        tlsContext_.set_default_verify_paths();
    } else {
        tlsContext_.load_verify_file(config_.tlsCaFile);
    }
    tlsContext_.set_verify_mode(asio::ssl::verify_peer);
}

IrcSession::~IrcSession() = default;

void IrcSession::start() {
    if (config_.tls && config_.tlsInsecure) {
        log_.warning(
            "TLS certificate verification is OFF (--tls-insecure): anyone on the path "
            "can read and change this connection");
    }
    startConnect();
}

// Begins an attempt, the first one or a retry, and resets what the previous connection taught the
// session. The nick returns to the configured one, even if the last attempt ended up with
// underscores appended. The backoff delay and the flood bucket are kept: reconnecting earns no
// fresh burst.
void IrcSession::startConnect() {
    if (stopping_) return;
    auto connection = std::make_shared<Connection>(io_);
    // From here on, handlers of an earlier attempt see a different current_ and give up.
    current_ = connection;
    nick_ = config_.nick;
    ownUser_.clear();
    ownHost_.clear();
    registered_ = false;
    loggedIn_ = false;
    capList_.clear();
    // Used until the server names its own channel prefixes in a 005 line.
    chanTypes_ = "#&";
    pingSent_.reset();
    queue_.clear();

    log_.info("connecting to " + config_.host + " port " + std::to_string(config_.port) +
              (config_.tls ? " with TLS" : ""));
    // The liveness timer doubles as the connect timeout. handleConnected sets a new expiry, which
    // cancels this wait; the check of `open` covers a wait that had already expired by then.
    livenessTimer_.expires_after(kConnectTimeout);
    livenessTimer_.async_wait([this, connection](const error_code& error) {
        if (error || connection != current_ || connection->open) return;
        dropConnection("no connection within " + std::to_string(kConnectTimeout.count()) + " s");
    });
    resolver_.async_resolve(
        config_.host, std::to_string(config_.port),
        [this, connection](const error_code& error, tcp::resolver::results_type endpoints) {
            if (connection != current_ || stopping_) return;
            if (error)
                return dropConnection("cannot resolve " + config_.host + ": " + error.message());
            // Tries the resolved addresses in turn until one accepts, so the error seen below is
            // that of the last try.
            asio::async_connect(
                connection->socket, endpoints,
                [this, connection](const error_code& error, const tcp::endpoint& endpoint) {
                    if (connection != current_ || stopping_) return;
                    if (error) return dropConnection("cannot connect: " + error.message());
                    log_.info("connected to " + endpoint.address().to_string() + " port " +
                              std::to_string(endpoint.port()));
                    if (!config_.tls) return handleConnected(connection);
                    // Once tls is set, readSome and write go through it instead of the bare
                    // socket.
                    connection->tls.emplace(connection->socket, tlsContext_);
                    auto* ssl = connection->tls->native_handle();
                    // Server name indication carries DNS names only, not address literals.
                    if (!isIpAddress(config_.host)) {
                        SSL_set_tlsext_host_name(ssl, config_.host.c_str());
                    }
                    // The chain check alone would accept a valid certificate issued for some other
                    // host; this callback also compares it with the configured name.
                    if (!config_.tlsInsecure) {
                        connection->tls->set_verify_callback(
                            asio::ssl::host_name_verification(config_.host));
                    }
                    connection->tls->async_handshake(
                        asio::ssl::stream_base::client,
                        [this, connection](const error_code& error) {
                            if (connection != current_ || stopping_) return;
                            if (error) {
                                // The handshake error says little about a rejected certificate;
                                // the verify result adds the cause, such as expiry or an unknown
                                // issuer.
                                const long verify =
                                    SSL_get_verify_result(connection->tls->native_handle());
                                std::string reason = "TLS handshake failed: " + error.message();
                                if (verify != X509_V_OK) {
                                    reason += std::string(" (certificate: ") +
                                              X509_verify_cert_error_string(verify) + ")";
                                }
                                return dropConnection(reason);
                            }
                            log_.info(std::string("TLS established (") +
                                      SSL_get_version(connection->tls->native_handle()) + ")");
                            handleConnected(connection);
                        });
                });
        });
}

void IrcSession::handleConnected(const ConnectionPtr& connection) {
    // Must come before the first sendControl, because pumpQueue holds lines back while the
    // connection isn't open.
    connection->open = true;
    lastTraffic_ = Clock::now();
    armLivenessTimer();
    startRead(connection);
    // CAP LS goes first: a server that knows capabilities then holds registration open until CAP
    // END, which leaves time for SASL. NICK and USER follow without waiting for its answer, so a
    // server that ignores CAP still registers us.
    sendControl(command("CAP", {"LS", "302"}));
    sendControl(command("NICK", {nick_}));
    sendControl(command("USER", {config_.username, "0", "*", toWire(config_.realname)}));
}

// Keeps one read outstanding; handleRead starts the next after working through the lines of this
// one.
void IrcSession::startRead(const ConnectionPtr& connection) {
    connection->readSome(asio::buffer(connection->readBuffer),
                         [this, connection](const error_code& error, std::size_t bytes) {
                             if (connection != current_) return;
                             if (error) {
                                 // While stopping, a read error needs no reconnect; finishStop
                                 // closes the socket, either after QUIT or when the grace time
                                 // ends.
                                 if (stopping_) return;
                                 return dropConnection(error == asio::error::eof
                                                           ? "server closed the connection"
                                                           : "connection lost: " + error.message());
                             }
                             handleRead(connection, bytes);
                         });
}

void IrcSession::handleRead(const ConnectionPtr& connection, std::size_t bytes) {
    // Any bytes count as a sign of life, not just a PONG. The timer isn't touched here;
    // handleLivenessTimer finds out when it fires that the deadline has moved.
    lastTraffic_ = Clock::now();
    pingSent_.reset();
    connection->framer.feed(std::string_view(connection->readBuffer.data(), bytes));
    const std::size_t discardedBefore = connection->framer.discardedLines();
    // One read may hold several lines or only part of one; the framer keeps an unfinished line for
    // the next read.
    while (auto line = connection->framer.nextLine()) {
        handleLine(*line);
        // The line may have ended this connection (ERROR, a stop).
        if (connection != current_) return;
    }
    if (connection->framer.discardedLines() != discardedBefore) {
        log_.warning("ignored an over-long line from the server");
    }
    startRead(connection);
}

void IrcSession::handleLine(const std::string& line) {
    if (config_.verbose) log_.info("<< " + loggable(line));
    if (line.empty()) return;
    const auto message = parseIrcLine(line);
    if (!message) {
        log_.warning("ignored a malformed line from the server: " + line.substr(0, 80));
        return;
    }
    handleMessage(*message);
}

void IrcSession::handleMessage(const IrcMessage& message) {
    const auto& verb = message.verb;
    const auto& params = message.params;
    // The parameters go back unchanged, as the server matches the PONG by them.
    if (verb == "PING") return sendControl(command("PONG", params));
    if (verb == "CAP") return handleCap(message);
    if (verb == "AUTHENTICATE") return handleAuthenticate(message);
    if (verb == "001") return handleRegistered(message);
    if (verb == "PRIVMSG") return handlePrivmsg(message);
    if (verb == "ERROR") {
        log_.warning("server says: " + (params.empty() ? std::string() : params.back()));
        return;
    }
    const UserHost source = splitUserHost(message.source);
    // Our own JOIN comes back with the user and host that others see, which relayBudget uses in
    // place of its estimates.
    if (verb == "JOIN" && !params.empty() && isOwnNick(source.nick)) {
        ownUser_ = source.user;
        ownHost_ = source.host;
        log_.info("joined " + params[0]);
        return;
    }
    if (verb == "NICK" && !params.empty() && isOwnNick(source.nick)) {
        nick_ = params[0];
        log_.info("nick is now " + nick_);
        return;
    }
    if (verb == "KICK" && params.size() >= 2 && isOwnNick(params[1])) {
        log_.warning("kicked from " + params[0] + " by " + source.nick +
                     (params.size() > 2 ? ": " + params[2] : std::string()));
        return;
    }
    // The numerics below read params[1], so shorter messages stop here.
    if (params.size() < 2) return;
    if (verb == "396") {  // RPL_VISIBLEHOST: the host others see
        ownHost_ = params[1];
    } else if (verb == "005") {
        for (const auto& token : params) {
            // Position 0 makes rfind a prefix test, and 10 is the length of "CHANTYPES=": the
            // token "CHANTYPES=#" leaves "#".
            if (token.rfind("CHANTYPES=", 0) == 0) chanTypes_ = token.substr(10);
        }
    } else if ((verb == "433" || verb == "437") && !registered_) {
        // Builds on the nick the server refused, so repeated refusals lengthen it: "dice",
        // "dice_", "dice__". This applies only before registration; afterwards the nick in use
        // simply stays.
        const std::string taken = params[1];
        nick_ = taken + "_";
        log_.warning("nick " + taken + " is taken; trying " + nick_);
        sendControl(command("NICK", {nick_}));
    } else if (verb == "432" && !registered_) {
        log_.error("the server refuses the nick " + params[1]);
    } else if (verb == "471" || verb == "473" || verb == "474" || verb == "475" || verb == "403" ||
               verb == "405") {
        log_.warning("cannot join " + params[1] + ": " + params.back());
    } else if (verb == "900") {
        log_.info("logged in as " + (params.size() > 2 ? params[2] : std::string("?")));
    } else if (verb == "903") {
        // handleRegistered reads this to report a welcome that came without a login. CAP END goes
        // out only now, so that registration, and with it the channel joins, follows the login.
        loggedIn_ = true;
        log_.info("SASL authentication succeeded");
        sendControl(command("CAP", {"END"}));
    } else if (verb == "902" || verb == "904" || verb == "905" || verb == "906" || verb == "908") {
        // Going on without an account beats not answering at all; the
        // operator sees why in the log.
        log_.error("SASL authentication failed (" + verb + "): " + params.back() +
                   "; going on without logging in");
        sendControl(command("CAP", {"END"}));
    }
}

void IrcSession::handleCap(const IrcMessage& message) {
    // CAP <nick> <subcommand> [*] :<list>
    if (message.params.size() < 3) return;
    const std::string& subcommand = message.params[1];
    // A "*" before the list announces that more LS lines follow.
    const bool more = message.params.size() > 3 && message.params[2] == "*";
    const std::string& list = message.params.back();
    if (subcommand == "LS") {
        // The added space keeps the last name of one line from merging with the first of the next,
        // and guarantees that the loop below finds an end for the last name.
        capList_ += list + ' ';
        if (more || registered_) return;
        if (config_.saslAccount.empty()) return sendControl(command("CAP", {"END"}));
        // "sasl" or "sasl=PLAIN,EXTERNAL" (CAP 302 lists the mechanisms).
        std::optional<std::string> mechanisms;
        std::size_t start = 0;
        // For "multi-prefix sasl=PLAIN,EXTERNAL " the second round sets mechanisms to
        // "PLAIN,EXTERNAL". A bare "sasl" leaves it present but empty: supported, mechanisms not
        // named.
        while (start < capList_.size()) {
            const std::size_t end = capList_.find(' ', start);
            const std::string cap = capList_.substr(start, end - start);
            start = end + 1;
            if (cap == "sasl") mechanisms = "";
            if (cap.rfind("sasl=", 0) == 0) mechanisms = cap.substr(5);
        }
        // An empty list is given a try with PLAIN. Commas on both ends make the search match whole
        // names, so "XPLAIN" doesn't pass for "PLAIN".
        if (!mechanisms || (!mechanisms->empty() &&
                            (',' + *mechanisms + ',').find(",PLAIN,") == std::string::npos)) {
            log_.error("the server offers no SASL PLAIN; going on without logging in");
            return sendControl(command("CAP", {"END"}));
        }
        return sendControl(command("CAP", {"REQ", "sasl"}));
    }
    if (subcommand == "ACK" && list.find("sasl") != std::string::npos) {
        return sendControl(command("AUTHENTICATE", {"PLAIN"}));
    }
    if (subcommand == "NAK") {
        log_.error("the server refused the SASL capability; going on without logging in");
        sendControl(command("CAP", {"END"}));
    }
}

void IrcSession::handleAuthenticate(const IrcMessage& message) {
    // Answers only the "+" with which the server asks for the credentials, and only if an account
    // is configured.
    if (message.params.empty() || message.params[0] != "+" || config_.saslAccount.empty()) return;
    // SASL PLAIN wants the identity to act as, the login identity and the password, parted by NUL
    // bytes. Adding '\0' as a char keeps the NUL; a string literal would end at it.
    const std::string payload =
        base64(config_.saslAccount + '\0' + config_.saslAccount + '\0' + config_.saslPassword);
    // A payload of 1000 characters goes out as 400, 400 and 200. One of exactly 400 goes out as a
    // single chunk followed by "+".
    for (std::size_t at = 0; at < payload.size(); at += kSaslChunkBytes) {
        sendControl(command("AUTHENTICATE", {payload.substr(at, kSaslChunkBytes)}));
    }
    // A payload that fills its last chunk exactly is closed by an empty one.
    if (payload.size() % kSaslChunkBytes == 0) sendControl(command("AUTHENTICATE", {"+"}));
}

void IrcSession::handleRegistered(const IrcMessage& message) {
    // A second welcome would only make us join again and again.
    if (registered_) return;
    // The welcome is addressed to the nick the server really gave us, which may differ from the
    // one asked for, for instance if it was shortened.
    if (!message.params.empty()) nick_ = message.params[0];
    registered_ = true;
    // Only a completed registration resets the backoff. A server that accepts connections and
    // drops them before the welcome still meets growing delays.
    nextDelay_ = config_.reconnectDelay;
    log_.info("registered as " + nick_);
    if (!config_.saslAccount.empty() && !loggedIn_) {
        log_.error("registered without logging in as " + config_.saslAccount);
    }
    // Each JOIN is a control line of its own, so a long channel list is paced by the flood bucket.
    for (const auto& channel : config_.channels) sendControl(command("JOIN", {toWire(channel)}));
}

void IrcSession::handlePrivmsg(const IrcMessage& message) {
    if (message.params.size() < 2 || !registered_) return;
    const UserHost sender = splitUserHost(message.source);
    // Skipping our own messages keeps the bot from answering itself where a server echoes them.
    if (sender.nick.empty() || isOwnNick(sender.nick)) return;
    const std::string& target = message.params[0];
    const std::string& text = message.params[1];
    std::string replyTarget;
    if (isOwnNick(target)) {
        replyTarget = sender.nick;  // a secret roll: the answer goes to the player alone
    } else if (!target.empty() && chanTypes_.find(target.front()) != std::string::npos) {
        replyTarget = target;
    } else {
        return;
    }
    // CTCP requests start with byte 1 and don't reach the dice responder.
    if (!text.empty() && text.front() == '\x01') return answerCtcp(sender, text);
    answerCommand(sender, replyTarget, text);
}

void IrcSession::answerCtcp(const UserHost& sender, std::string_view request) {
    request.remove_prefix(1);
    // The word ends at a space or the closing byte 1; without either, the whole rest is taken. So
    // "\x01VERSION\x01" gives "VERSION".
    const std::string word(request.substr(0, request.find_first_of(" \x01")));
    if (word != "VERSION") return;
    // Requests over the limit are dropped, not delayed, and don't use up room in the reply queue.
    if (!ctcpBucket_.tryTake(Clock::now())) return;
    sendReply(
        {command("NOTICE", {sender.nick, "\x01VERSION " + std::string(kVersionReply) + "\x01"})},
        "CTCP VERSION reply");
}

void IrcSession::answerCommand(const UserHost& sender, const std::string& wireTarget,
                               const std::string& wireText) {
    // User and host survive a change of nick, so renaming doesn't give a sender a fresh command
    // allowance. Without a host the case-folded nick has to do, so that "Ann" and "ann" count as
    // one.
    const std::string senderKey =
        sender.host.empty() ? foldCase(sender.nick) : sender.user + '@' + sender.host;
    DiceReply reply = responder_.answer({sender.nick, senderKey, wireTarget, wireText},
                                        relayBudget(wireTarget), Clock::now());
    for (const auto& warning : reply.warnings) log_.warning(warning);
    if (reply.status == DiceReply::Status::notACommand) return;
    if (reply.status != DiceReply::Status::answered) {
        if (!reply.problem.empty()) log_.warning(reply.problem);
        return;
    }
    // Logged before the reply is queued, so this line doesn't prove that the reply was sent.
    log_.info("answered: " + reply.replayCommand + "  # " + utcStamp(reply.second));
    std::vector<IrcMessage> lines;
    for (auto& piece : reply.lines)
        lines.push_back(command("NOTICE", {wireTarget, std::move(piece)}));
    sendReply(lines, "reply to " + sender.nick + " in " + wireTarget);
}

std::size_t IrcSession::relayBudget(const std::string& wireTarget) const {
    // What the server puts before our text when it relays it to others:
    // ":nick!user@host NOTICE target :" and, after it, CR LF.
    const std::size_t user = ownUser_.empty() ? config_.username.size() + 1 : ownUser_.size();
    const std::size_t host = ownHost_.empty() ? kAssumedHostBytes : ownHost_.size();
    // The last two terms are the " :" before the text and the CR LF. With nick and user name of 6
    // bytes, no host known yet and the target "#dice", this is 1+6+1+7+1+63+8+5+2+2 = 96, which
    // leaves 416 bytes for text.
    const std::size_t overhead = 1 + nick_.size() + 1 + user + 1 + host +
                                 std::string_view(" NOTICE ").size() + wireTarget.size() + 2 + 2;
    // Returns 0 when nothing fits, where the unsigned subtraction would wrap to a huge budget.
    return overhead >= kMaxLineBytes ? 0 : kMaxLineBytes - overhead;
}

std::string IrcSession::toWire(const std::string& utf8) { return utf8ToWire_.convert(utf8).text; }

bool IrcSession::isOwnNick(std::string_view nick) const {
    return foldCase(nick) == foldCase(nick_);
}

// Gives the finished line with CR LF, or nothing after logging why. A message that can't be
// serialized or is too long thus costs one line and doesn't end the bot with an exception.
std::optional<std::string> IrcSession::wireLine(const IrcMessage& message) {
    std::string line;
    try {
        line = serializeIrcMessage(message);
    } catch (const std::invalid_argument& error) {
        log_.error(std::string("not sent: ") + error.what());
        return std::nullopt;
    }
    if (line.size() + 2 > kMaxLineBytes) {
        log_.error("not sent: a " + message.verb + " line of " + std::to_string(line.size() + 2) +
                   " bytes is over the IRC limit");
        return std::nullopt;
    }
    return line + "\r\n";
}

// Queues ahead of waiting replies, yet still pays a flood token when sent.
void IrcSession::sendControl(const IrcMessage& message) {
    if (auto line = wireLine(message)) {
        queue_.pushControl(std::move(*line));
        pumpQueue();
    }
}

// The lines are all built before the first is queued, so a bad one can't leave half a reply
// behind.
void IrcSession::sendReply(const std::vector<IrcMessage>& messages, const std::string& what) {
    std::vector<std::string> lines;
    for (const auto& message : messages) {
        auto line = wireLine(message);
        if (!line) return;  // all of it or none of it
        lines.push_back(std::move(*line));
    }
    if (!queue_.pushReply(std::move(lines))) {
        log_.warning("outgoing queue full (" + std::to_string(config_.queueLines) +
                     " lines); dropped the " + what);
        return;
    }
    pumpQueue();
}

// Sends at most one line. It is called after a line is queued, after a write completes and when
// the token timer fires, and these calls together drain the queue.
void IrcSession::pumpQueue() {
    const auto connection = current_;
    // Tested before tryTake so that no token is spent when nothing can be sent.
    if (!connection || !connection->open || connection->writing || queue_.empty() || stopping_) {
        return;
    }
    const auto now = Clock::now();
    if (!bucket_.tryTake(now)) {
        // A new expiry cancels the wait already set, so however often this is reached, one live
        // wait remains. The cancelled handler gets an error and does nothing.
        sendTimer_.expires_after(bucket_.waitTime(now));
        sendTimer_.async_wait([this](const error_code& error) {
            if (!error) pumpQueue();
        });
        return;
    }
    startWrite(connection, queue_.pop());
}

void IrcSession::startWrite(const ConnectionPtr& connection, std::string line) {
    // The line must end in CR LF, which is left out of the log.
    if (config_.verbose) log_.info(">> " + loggable(line.substr(0, line.size() - 2)));
    connection->writing = true;
    connection->writeBuffer = std::move(line);
    connection->write(asio::buffer(connection->writeBuffer),
                      [this, connection](const error_code& error, std::size_t) {
                          connection->writing = false;
                          // After a drop this handler may still arrive; `writing` belonged to the
                          // old connection and the new one has its own.
                          if (connection != current_) return;
                          // A stop during a write leaves its QUIT in quitLine_. The first
                          // completion sends it, and exchange empties the string, so the next
                          // completion ends the session.
                          if (stopping_) {
                              if (quitLine_.empty()) return finishStop();
                              return startWrite(connection, std::exchange(quitLine_, {}));
                          }
                          if (error) return dropConnection("write failed: " + error.message());
                          pumpQueue();
                      });
}

void IrcSession::armLivenessTimer() {
    // An unanswered PING sets the deadline; otherwise it is the end of the permitted silence.
    const auto deadline =
        pingSent_ ? *pingSent_ + config_.pingTimeout : lastTraffic_ + config_.pingAfter;
    livenessTimer_.expires_at(deadline);
    livenessTimer_.async_wait([this, connection = current_](const error_code& error) {
        if (error || connection != current_ || stopping_) return;
        handleLivenessTimer();
    });
}

// The timer may fire early for the present state. With pingAfter 120 s and traffic at 0 and 100 s,
// it fires at 120, finds 220 not yet reached and is merely armed again. A silent server gets a
// PING at 220 and, with pingTimeout 60 s, is dropped at 280.
void IrcSession::handleLivenessTimer() {
    const auto now = Clock::now();
    if (pingSent_ && now >= *pingSent_ + config_.pingTimeout) {
        return dropConnection("no answer to PING within " +
                              std::to_string(config_.pingTimeout.count()) + " s");
    }
    if (!pingSent_ && now >= lastTraffic_ + config_.pingAfter) {
        pingSent_ = now;
        sendControl(command("PING", {"zvdice"}));
    }
    armLivenessTimer();
}

void IrcSession::dropConnection(const std::string& reason) {
    // The first failure wins: a second report about the same connection would otherwise schedule
    // another reconnect.
    if (!current_) return;
    log_.warning("disconnected: " + reason);
    current_->close();
    current_.reset();
    // Lines meant for the old connection must not reach the next one, where registration starts
    // afresh.
    queue_.clear();
    sendTimer_.cancel();
    livenessTimer_.cancel();
    scheduleReconnect();
}

void IrcSession::scheduleReconnect() {
    if (stopping_) return;
    log_.info("reconnecting in " + std::to_string(nextDelay_.count()) + " s");
    reconnectTimer_.expires_after(nextDelay_);
    // Doubles up to the maximum. From 10 s with a maximum of 300 s, the waits are 10, 20, 40, 80,
    // 160 and then 300.
    nextDelay_ = std::min(nextDelay_ * 2, config_.reconnectMaxDelay);
    reconnectTimer_.async_wait([this](const error_code& error) {
        if (!error) startConnect();
    });
}

void IrcSession::stop(const std::string& reason) {
    if (stopping_) return;
    // Set first, so that handlers running after the cancellations below neither reconnect nor send
    // queued lines.
    stopping_ = true;
    log_.info("stopping: " + reason);
    resolver_.cancel();
    reconnectTimer_.cancel();
    livenessTimer_.cancel();
    sendTimer_.cancel();
    const auto connection = current_;
    // Without an open connection there is no one to send QUIT to.
    if (!connection || !connection->open) return finishStop();
    // QUIT goes out past the flood queue, after any line already on its way.
    queue_.clear();
    // Bounds the stop if the server no longer takes data and the write would hang.
    quitTimer_.expires_after(kQuitGrace);
    quitTimer_.async_wait([this](const error_code& error) {
        if (!error) finishStop();
    });
    auto quit = wireLine(command("QUIT", {reason}));
    if (!quit) return finishStop();
    // writeBuffer is in use during a write, so QUIT waits for the completion handler in
    // startWrite.
    if (connection->writing) {
        quitLine_ = std::move(*quit);
    } else {
        startWrite(connection, std::move(*quit));
    }
}

// May run more than once, for example from the grace timer and then a write completion; later
// calls find nothing left to close. With the socket closed and the timers cancelled, the
// io_context runs out of work.
void IrcSession::finishStop() {
    quitTimer_.cancel();
    if (current_) {
        current_->close();
        current_.reset();
    }
}

int runIrcBot(const IrcConfig& config, std::ostream& logStream) {
    BotLog log(logStream);
    const PluginModule module(config.pluginPath ? *config.pluginPath : defaultPluginPath());
    log.info("zvdice-bot " ZVDICE_VERSION " with module " + module.path().string());
    // Holds the module by reference; the module is declared before the session and so outlives it.
    const ModuleCaller call = [&module](const std::string& sender, const std::string& target,
                                        const std::string& message) {
        const std::time_t before = std::time(nullptr);
        ModuleOutcome outcome{module.offer(sender, target, message), before, {}};
        // The module reads the clock itself; should the second have turned
        // during the call, the replay tells which one it used.
        if (const std::time_t after = std::time(nullptr); outcome.reply && after != before) {
            // If the clock went from 100 to 101 during the call, a replay at 101 giving the same
            // reply sets the second to 101; otherwise 100 stands.
            if (replayReply(after, sender, target, message) == outcome.reply)
                outcome.second = after;
        }
        return outcome;
    };

    asio::io_context io;
    IrcSession session(io, config, call, log);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler runs inside io.run() like the session's own, so stop needs no lock. It is a
    // single wait: once it has fired, it no longer keeps run() going.
    signals.async_wait([&](const error_code& error, int number) {
        if (!error) session.stop(number == SIGINT ? "interrupted" : "terminated");
    });
    session.start();
    // Returns when no operation is pending. Until a stop there is a read, a connect step or a
    // reconnect timer outstanding, so network failures alone don't end the bot.
    io.run();
    return 0;
}

}  // namespace zvdice::host::irc
