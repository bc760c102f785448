// The IRC protocol of the bot as a state machine: lines and time in, lines
// to write, times to be woken and typed events out. No sockets, no clock,
// no threads, no log, no files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/irc/core/answering.h"
#include "bot/irc/core/channel_membership.h"
#include "bot/irc/core/irc_events.h"
#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/liveness.h"
#include "bot/irc/core/nick_keeper.h"
#include "bot/irc/core/outbox.h"
#include "bot/irc/core/pacer.h"
#include "bot/irc/core/registration.h"
#include "bot/irc/core/server_features.h"
#include "bot/irc/core/sts_keeper.h"
#include "bot/irc/login/sasl.h"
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

// What the transport knows of a connection once it is open.
struct ConnectionInfo {
    bool tls = false;
    bool verified = false;     // the certificate and host name were checked
    bool certificate = false;  // the bot presented its client certificate
};

// What the caller is to do after an input, in this order: take in `events`
// (log them; keep the STS policies they name), write `lines` (complete wire
// lines with CR LF), then close the connection when `close` is set, then
// open `connect` when set. Call tick() at `wakeAt`. `finished`: the client
// has stopped and the process may exit.
struct Actions {
    std::vector<Event> events;
    std::vector<std::string> lines;
    std::optional<ConnectTarget> connect;
    bool close = false;
    std::optional<Clock::time_point> wakeAt;
    bool finished = false;
};

// Lifecycle: start() asks for a connection; connected() registers (PASS,
// CAP LS 302, NICK, USER; SASL when an account or a presented certificate
// allows and the server offers it), 001 joins the channels, and PRIVMSGs
// in them are answered through the module. disconnected() (or a loss the
// client notices itself: ERROR, silence past the ping timeout, a server
// that floods it) schedules the next connection after a delay that doubles
// up to a maximum and starts over once a connection stayed registered long
// enough. stop() sends QUIT and waits for the server's ERROR or its close,
// at most kQuitWait (a server that reads at its own pace would otherwise meet
// the close before the QUIT and show "EOF From client"); the tick at the
// deadline closes. Meanwhile nothing else is sent or answered. Every input takes the current time
// (steady clock) and returns the Actions for it; after a close the caller
// feeds nothing more from that connection.
//
// Bounds: reply lines waiting, --queue-lines (a reply beyond is dropped
// whole); protocol lines waiting, kControlLines plus two per channel (the
// connection ends beyond: no sane server makes the bot queue that many); one
// PONG waiting at most; one nick claim and one ISON outstanding at most; the
// server's capability list, kCapListBytes (the connection ends beyond); the
// lines the transport has not yet written, kRepliesHeldBackAbove before
// replies wait and kAllHeldBackAbove before every line waits.
class IrcClient {
public:
    static constexpr std::size_t kControlLines = Pacer::kControlLines;
    static constexpr std::size_t kCapListBytes = Registration::kCapListBytes;
    static constexpr std::size_t kRepliesHeldBackAbove = Pacer::kRepliesHeldBackAbove;
    static constexpr std::size_t kAllHeldBackAbove = Pacer::kAllHeldBackAbove;
    static constexpr std::chrono::seconds kQuitWait = Liveness::kQuitWait;

    IrcClient(IrcSettings settings, ModuleCaller module);
    ~IrcClient();
    IrcClient(const IrcClient&) = delete;
    IrcClient& operator=(const IrcClient&) = delete;

    // A policy kept from an earlier run: `host` takes TLS only, on `port`,
    // for `remaining` from now; `duration` (seconds) is what its server last
    // announced, the time it runs again from the end of each secure
    // connection. A plain connection to the host goes to the port instead.
    void knowStsPolicy(std::string host, std::uint16_t port, Clock::duration remaining,
                       std::uint64_t duration, Clock::time_point now);

    Actions start(Clock::time_point now);
    Actions connected(Clock::time_point now, ConnectionInfo info);
    Actions received(std::string_view line, Clock::time_point now);
    Actions disconnected(const std::string& reason, Clock::time_point now);
    Actions tick(Clock::time_point now);
    // The bytes the transport holds that the server has not taken yet.
    Actions writeBacklog(std::size_t unsentBytes, Clock::time_point now);
    // New settings, at once where they can change on a live connection
    // (channels, nick, flood and sender limits, timings), from the next
    // connection for the server, TLS, certificate and login settings. The
    // encoding is kept: it changes only with a restart.
    Actions reload(IrcSettings settings, Clock::time_point now);
    Actions stop(const std::string& reason, Clock::time_point now);

    // State, for tests and the verbose log.
    enum class Step { idle, connecting, registering, registered, waitingToReconnect, finished };
    using ChannelStatus = irc::ChannelStatus;
    using ChannelView = irc::ChannelView;
    Step step() const;
    std::string nick() const;
    std::vector<ChannelView> channels() const;
    std::size_t queuedReplyLines() const { return pacer_.replyLines(); }
    std::size_t queuedControlLines() const { return pacer_.controlLines(); }
    // The line limit of the current connection (512 unless announced).
    std::size_t lineLimit() const;
    // Bytes the client holds that grow with what the server sends: queued
    // lines, the capability list, the nicks tried, the SASL exchange.
    std::size_t heldBytes() const;

private:
    struct Connection;
    using Handler = void (IrcClient::*)(const IrcMessage&, Clock::time_point);

    static const std::map<std::string, Handler, std::less<>>& handlers();
    template <typename T>
    void report(T event) {
        pending_.events.emplace_back(std::move(event));
    }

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
    bool followStsPolicy(Clock::time_point now);
    StsConnection stsView() const;

    // Nicks.
    void onNickTaken(const IrcMessage& message, Clock::time_point now);
    void onNickRefused(const IrcMessage& message, Clock::time_point now);
    void onNick(const IrcMessage& message, Clock::time_point now);
    void onIson(const IrcMessage& message, Clock::time_point now);
    void onMonitorOffline(const IrcMessage& message, Clock::time_point now);
    NickView nickView() const;

    // Channels.
    void onJoin(const IrcMessage& message, Clock::time_point now);
    void onPart(const IrcMessage& message, Clock::time_point now);
    void onKick(const IrcMessage& message, Clock::time_point now);
    void onJoinRefused(const IrcMessage& message, Clock::time_point now);
    void onInvite(const IrcMessage& message, Clock::time_point now);
    void onCannotSend(const IrcMessage& message, Clock::time_point now);
    void reconcileChannels(Clock::time_point now);
    CaseMapping caseMapping() const;

    // Answering.
    void onPrivmsg(const IrcMessage& message, Clock::time_point now);
    bool isChannel(std::string_view target) const;

    // Leaving and coming back.
    void dropConnection(const std::string& reason, Clock::time_point now);
    void closeConnection(Clock::time_point now);
    void dropIfFlooded(Clock::time_point now);

    // Output.
    // Takes in what a part handed back: events, protocol lines, a drop.
    void drain(Outbox& out, Clock::time_point now);
    void sendControl(IrcMessage message);
    std::optional<std::string> wireLine(const IrcMessage& message);
    void pumpQueue(Clock::time_point now);
    Actions finish(Clock::time_point now);
    std::optional<Clock::time_point> nextWake() const;
    void traffic(bool outgoing, std::string_view line);

    bool sameName(std::string_view a, std::string_view b) const;
    std::string toWire(const std::string& utf8) const;

    IrcSettings settings_;
    ModuleCaller module_;
    Answering answering_;

    // What outlives a connection.
    std::unique_ptr<Connection> connection_;  // none while waiting to reconnect
    ChannelMembership channels_;
    Pacer pacer_;
    Liveness liveness_;
    StsKeeper sts_;
    bool stopping_ = false;
    bool finished_ = false;

    Actions pending_;  // filled by the handlers of the current input
};

}  // namespace zvdice::bot::irc
