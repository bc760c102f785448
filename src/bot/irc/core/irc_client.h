// The IRC protocol of the bot as a state machine: lines and time in, lines
// to write and times to be woken out. No sockets, no clock, no threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bot/irc/config/irc_config.h"
#include "bot/irc/core/flood_control.h"
#include "bot/irc/login/sasl.h"
#include "bot/irc/login/sts_policy.h"
#include "bot/log/bot_log.h"
#include "hostkit/dice_responder.h"
#include "hostkit/irc_message.h"

namespace zvdice::bot::irc {

using hostkit::CaseMapping;
using hostkit::ChatMessage;
using hostkit::DiceReply;
using hostkit::DiceResponder;
using hostkit::IrcMessage;
using hostkit::ModuleCaller;
using hostkit::UserHost;

// Where to open a connection.
struct ConnectTarget {
    std::string host;
    std::uint16_t port = 6667;
    bool tls = false;
    bool operator==(const ConnectTarget&) const = default;
};

// What the transport knows of a connection once it is open.
struct ConnectionInfo {
    bool tls = false;
    bool verified = false;  // the certificate and host name were checked
};

// What the caller is to do after an input, in this order: write `lines`
// (complete wire lines with CR LF), then close the connection when `close`
// is set, then open `connect` when set. Call tick() at `wakeAt`. `finished`:
// the client has stopped and the process may exit.
struct Actions {
    std::vector<std::string> lines;
    std::optional<ConnectTarget> connect;
    bool close = false;
    std::optional<Clock::time_point> wakeAt;
    bool finished = false;
};

// Lifecycle: start() asks for a connection; connected() registers (PASS,
// CAP LS 302, NICK, USER; SASL when an account is set and offered), 001
// joins the channels, and PRIVMSGs are answered through the module.
// disconnected() (or a loss the client notices itself: ERROR, silence past
// the ping timeout) schedules the next connection after a delay that doubles
// up to a maximum and starts over once a connection stayed registered long
// enough. stop() sends QUIT and finishes. Every input takes the current time
// (steady clock) and returns the Actions for it; after a close the caller
// feeds nothing more from that connection.
class IrcClient {
public:
    IrcClient(IrcConfig config, ModuleCaller module, BotLog& log);
    ~IrcClient();
    IrcClient(const IrcClient&) = delete;
    IrcClient& operator=(const IrcClient&) = delete;

    // Heeds and keeps the servers' STS policies in `store`: a host with a
    // policy is reached over TLS only, and a plain connection that is told
    // of a TLS port is replaced by one there. `wallSeconds` gives the
    // calendar time the policies run by (the one clock the core is handed).
    void keepStsPolicies(StsPolicyStore store, std::function<std::int64_t()> wallSeconds);

    Actions start(Clock::time_point now);
    Actions connected(Clock::time_point now, ConnectionInfo info);
    Actions received(std::string_view line, Clock::time_point now);
    Actions disconnected(const std::string& reason, Clock::time_point now);
    Actions tick(Clock::time_point now);
    Actions reload(IrcConfig config, Clock::time_point now);
    Actions stop(const std::string& reason, Clock::time_point now);

    // State, for tests and the verbose log.
    enum class Step { idle, connecting, registering, registered, waitingToReconnect, finished };
    enum class ChannelStatus { idle, joining, joined, waiting, out };
    struct ChannelView {
        std::string name;  // wire form
        ChannelStatus status;
        std::optional<Clock::time_point> retryAt;
    };
    Step step() const;
    std::string nick() const;
    std::vector<ChannelView> channels() const;
    std::size_t queuedReplyLines() const { return queue_.replyLines(); }
    // All of the above in one line, for the verbose log and for tests:
    // "registered as N; #a joined, #b waiting (retry in 60 s); 0 reply line(s) queued".
    std::string describe(Clock::time_point now) const;

private:
    struct Connection;
    struct Channel {
        ChannelSetting setting;
        std::string wireName;
        ChannelStatus status = ChannelStatus::idle;
        std::optional<Clock::time_point> retryAt;
        Clock::duration retryDelay{};
        std::optional<Clock::time_point> cannotSendLogged;
    };
    using Handler = void (IrcClient::*)(const IrcMessage&, Clock::time_point);

    static const std::map<std::string, Handler, std::less<>>& handlers();

    // Registration and logins.
    void openConnection(Clock::time_point now);
    void onPing(const IrcMessage& message, Clock::time_point now);
    void onCap(const IrcMessage& message, Clock::time_point now);
    void onAuthenticate(const IrcMessage& message, Clock::time_point now);
    void onSaslSucceeded(const IrcMessage& message, Clock::time_point now);
    void onSaslFailed(const IrcMessage& message, Clock::time_point now);
    void onLoggedIn(const IrcMessage& message, Clock::time_point now);
    void onWelcome(const IrcMessage& message, Clock::time_point now);
    void onIsupport(const IrcMessage& message, Clock::time_point now);
    void onVisibleHost(const IrcMessage& message, Clock::time_point now);
    void onError(const IrcMessage& message, Clock::time_point now);
    void endCapNegotiation();
    void startSasl();
    bool followStsPolicy(Clock::time_point now);

    // Nicks.
    void onNickTaken(const IrcMessage& message, Clock::time_point now);
    void onNickRefused(const IrcMessage& message, Clock::time_point now);
    void onNick(const IrcMessage& message, Clock::time_point now);
    void onIson(const IrcMessage& message, Clock::time_point now);
    void onMonitorOffline(const IrcMessage& message, Clock::time_point now);
    void tryNextNick(std::string_view why, Clock::time_point now);
    std::string nickCandidate(std::size_t index) const;
    void watchConfiguredNick(Clock::time_point now);
    void claimConfiguredNick();

    // Channels.
    void onJoin(const IrcMessage& message, Clock::time_point now);
    void onPart(const IrcMessage& message, Clock::time_point now);
    void onKick(const IrcMessage& message, Clock::time_point now);
    void onJoinRefused(const IrcMessage& message, Clock::time_point now);
    void onInvite(const IrcMessage& message, Clock::time_point now);
    void onCannotSend(const IrcMessage& message, Clock::time_point now);
    void joinChannel(Channel& channel, Clock::time_point now);
    Channel* findChannel(std::string_view wireName);
    void resendHeldReplies(Clock::time_point now);
    std::vector<Channel> channelsFor(const IrcConfig& config) const;

    // Answering.
    void onPrivmsg(const IrcMessage& message, Clock::time_point now);
    void answerCommand(const UserHost& sender, const std::string& wireTarget,
                       const std::string& wireText, Clock::time_point now);
    void answerCtcp(const UserHost& sender, std::string_view request, Clock::time_point now);
    std::size_t relayBudget(const std::string& wireTarget) const;
    bool isChannel(std::string_view target) const;

    // Leaving and coming back.
    void dropConnection(const std::string& reason, Clock::time_point now);
    void closeConnection(Clock::time_point now);
    void scheduleReconnect(Clock::time_point now);
    void checkLiveness(Clock::time_point now);

    // Output.
    void sendControl(IrcMessage message);
    std::optional<std::string> wireLine(const IrcMessage& message);
    void pumpQueue(Clock::time_point now);
    Actions finish(Clock::time_point now);
    std::optional<Clock::time_point> nextWake() const;

    bool sameName(std::string_view a, std::string_view b) const;
    std::string toWire(const std::string& utf8) const;

    IrcConfig config_;
    ModuleCaller module_;
    BotLog& log_;
    std::unique_ptr<DiceResponder> responder_;

    // What outlives a connection.
    std::unique_ptr<Connection> connection_;  // none while waiting to reconnect
    std::vector<Channel> channels_;
    FairQueue queue_;
    TokenBucket ctcpBucket_;
    std::chrono::seconds reconnectDelay_;
    std::optional<Clock::time_point> reconnectAt_;
    std::optional<StsPolicyStore> stsStore_;
    std::function<std::int64_t()> wallSeconds_;
    std::optional<std::uint16_t> stsPort_;  // a TLS port a plain connection was sent to
    bool holdingReplies_ = false;           // replies kept from a lost connection
    bool stopping_ = false;
    bool finished_ = false;

    Actions pending_;  // filled by the handlers of the current input
};

}  // namespace zvdice::bot::irc
