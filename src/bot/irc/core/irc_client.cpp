// The bot's IRC protocol: registration, logins, nicks, channels, answers and
// the paced outgoing queue, driven by lines and the time the caller gives.
#include "bot/irc/core/irc_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bot/irc/login/sts_policy.h"
#include "hostkit/line_budget.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

using hostkit::equalsIgnoringAsciiCase;
using hostkit::foldCase;
using hostkit::iconvName;
using hostkit::parseCaseMapping;
using hostkit::parseIrcLine;
using hostkit::SenderLimits;
using hostkit::serializeIrcMessage;
using hostkit::splitUserHost;
using hostkit::TextConverter;

namespace {

// Numerics, by the names the IRC documents give them.
constexpr std::string_view kRplWelcome = "001";
constexpr std::string_view kRplIsupport = "005";
constexpr std::string_view kRplIson = "303";
constexpr std::string_view kRplVisibleHost = "396";
constexpr std::string_view kErrNoSuchChannel = "403";
constexpr std::string_view kErrCannotSendToChan = "404";
constexpr std::string_view kErrTooManyChannels = "405";
constexpr std::string_view kErrErroneousNickname = "432";
constexpr std::string_view kErrNicknameInUse = "433";
constexpr std::string_view kErrNickCollision = "436";
constexpr std::string_view kErrUnavailableResource = "437";
constexpr std::string_view kErrChannelIsFull = "471";
constexpr std::string_view kErrInviteOnlyChan = "473";
constexpr std::string_view kErrBannedFromChan = "474";
constexpr std::string_view kErrBadChannelKey = "475";
constexpr std::string_view kErrNeedRegisteredNick = "477";
constexpr std::string_view kErrSecureOnlyChan = "489";
constexpr std::string_view kErrCannotJoin = "520";
constexpr std::string_view kRplMonOffline = "731";
constexpr std::string_view kRplLoggedIn = "900";
constexpr std::string_view kErrNickLocked = "902";
constexpr std::string_view kRplSaslSuccess = "903";
constexpr std::string_view kErrSaslFail = "904";
constexpr std::string_view kErrSaslTooLong = "905";
constexpr std::string_view kErrSaslAborted = "906";

// Warnings that every repetition would say again: once a minute per channel.
constexpr auto kRepeatReportEvery = std::chrono::seconds(60);
// A line as the verbose log may show it: no password or SASL payload.
std::string loggable(std::string_view line) {
    const auto message = parseIrcLine(line);
    if (!message || message->params.empty()) return std::string(line);
    const std::string& first = message->params[0];
    if (message->verb == "AUTHENTICATE" && first != "+" && first != "*" && first != "PLAIN" &&
        first != "EXTERNAL" && first != "SCRAM-SHA-256") {
        return "AUTHENTICATE <hidden>";
    }
    if (message->verb == "PASS") return "PASS <hidden>";
    if (message->verb == "PRIVMSG" && message->params.size() > 1 &&
        message->params[1].rfind("IDENTIFY", 0) == 0) {
        return "PRIVMSG " + first + " :IDENTIFY <hidden>";
    }
    return std::string(line);
}

// An error numeric (400-599): about a channel being joined, it is a refusal.
bool isErrorNumeric(std::string_view verb) {
    return verb.size() == 3 && (verb[0] == '4' || verb[0] == '5') &&
           std::all_of(verb.begin(), verb.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Everything that belongs to one connection; a new connection starts from a
// fresh one.
struct IrcClient::Connection {
    Connection(const IrcSettings& current, ConnectTarget target)
        : settings(current), target(std::move(target)) {}

    // The settings as they were when it opened: the server, TLS and logins
    // of a connection do not change under it (a reload takes effect with
    // the next one). What can change live is read from settings_.
    const IrcSettings settings;
    ConnectTarget target;
    bool bySts = false;  // the target is the TLS port of an STS policy
    ConnectionInfo info;
    bool open = false;

    // Registration.
    Registration registration{settings};
    NickKeeper nicks;
    std::string ownUser;
    std::string ownHost;
    bool registered = false;

    ServerFeatures features;  // what the server announced (ISUPPORT)

    std::optional<Clock::time_point> noiseReportedAt;  // the last junk line or PING said so
};

IrcClient::IrcClient(IrcSettings settings, ModuleCaller module)
    : settings_(std::move(settings)),
      module_(std::move(module)),
      answering_(module_, settings_),
      channels_(settings_),
      pacer_(settings_),
      liveness_(settings_) {
    pacer_.setChannelCount(channels_.size());
}

IrcClient::~IrcClient() = default;

const std::map<std::string, IrcClient::Handler, std::less<>>& IrcClient::handlers() {
    static const std::map<std::string, Handler, std::less<>> table = [] {
        std::map<std::string, Handler, std::less<>> verbs = {
            {"PING", &IrcClient::onPing},
            {"CAP", &IrcClient::onCap},
            {"AUTHENTICATE", &IrcClient::onAuthenticate},
            {"ERROR", &IrcClient::onError},
            {"PRIVMSG", &IrcClient::onPrivmsg},
            {"JOIN", &IrcClient::onJoin},
            {"PART", &IrcClient::onPart},
            {"KICK", &IrcClient::onKick},
            {"INVITE", &IrcClient::onInvite},
            {"NICK", &IrcClient::onNick},
            {std::string(kRplWelcome), &IrcClient::onWelcome},
            {std::string(kRplIsupport), &IrcClient::onIsupport},
            {std::string(kRplIson), &IrcClient::onIson},
            {std::string(kRplVisibleHost), &IrcClient::onVisibleHost},
            {std::string(kErrCannotSendToChan), &IrcClient::onCannotSend},
            {std::string(kErrErroneousNickname), &IrcClient::onNickRefused},
            {std::string(kRplMonOffline), &IrcClient::onMonitorOffline},
            {std::string(kRplLoggedIn), &IrcClient::onLoggedIn},
            {std::string(kRplSaslSuccess), &IrcClient::onSaslSucceeded},
        };
        for (const auto taken : {kErrNicknameInUse, kErrNickCollision, kErrUnavailableResource}) {
            verbs.emplace(taken, &IrcClient::onNickTaken);
        }
        for (const auto refused : {kErrNoSuchChannel, kErrTooManyChannels, kErrChannelIsFull,
                                   kErrInviteOnlyChan, kErrBannedFromChan, kErrBadChannelKey,
                                   kErrNeedRegisteredNick, kErrSecureOnlyChan, kErrCannotJoin}) {
            verbs.emplace(refused, &IrcClient::onJoinRefused);
        }
        for (const auto failed : {kErrNickLocked, kErrSaslFail, kErrSaslTooLong, kErrSaslAborted}) {
            verbs.emplace(failed, &IrcClient::onSaslFailed);
        }
        return verbs;
    }();
    return table;
}

// ---- Inputs ----

void IrcClient::knowStsPolicy(std::string host, std::uint16_t port, Clock::duration remaining,
                              std::uint64_t duration, Clock::time_point now) {
    sts_.know(std::move(host), port, remaining, duration, now);
}

Actions IrcClient::start(Clock::time_point now) {
    if (settings_.tls && settings_.tlsInsecure) report(event::InsecureTls{});
    openConnection(now);
    return finish(now);
}

Actions IrcClient::connected(Clock::time_point now, ConnectionInfo info) {
    if (!connection_ || connection_->open) return finish(now);
    connection_->open = true;
    connection_->info = info;
    liveness_.heard(now);
    const IrcSettings& login = connection_->settings;
    Outbox out;
    if (connection_->registration.open(info.tls, info.verified, info.certificate, out)) {
        connection_->nicks.begin(login.nick, out);
        connection_->registration.sendUser(toWire(login.realname), out);
    }
    drain(out, now);
    if (!connection_) return finish(now);
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::received(std::string_view line, Clock::time_point now) {
    if (!connection_ || !connection_->open) return finish(now);
    liveness_.heard(now);
    traffic(false, line);
    if (line.empty()) return finish(now);
    const auto message = parseIrcLine(line);
    if (liveness_.quitting()) {
        // After QUIT only the server's farewell matters.
        if (message && message->verb == "ERROR") onError(*message, now);
        return finish(now);
    }
    if (!message) {
        // A flood of junk is one warning a minute, not one per line.
        if (dueAgain(connection_->noiseReportedAt, kRepeatReportEvery, now)) {
            connection_->noiseReportedAt = now;
            report(event::Warning{event::Warning::About::malformedLine,
                                  std::string(line.substr(0, 80))});
        }
        return finish(now);
    }
    // Unknown verbs are of no concern to a dice bot; --verbose shows them.
    if (const auto handler = handlers().find(message->verb); handler != handlers().end()) {
        (this->*handler->second)(*message, now);
    } else if (isErrorNumeric(message->verb)) {
        onJoinRefused(*message, now);
    }
    dropIfFlooded(now);
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::disconnected(const std::string& reason, Clock::time_point now) {
    if (connection_) {
        // The transport has already closed it.
        const bool closeWas = pending_.close;
        dropConnection(reason, now);
        pending_.close = closeWas;
    }
    return finish(now);
}

Actions IrcClient::tick(Clock::time_point now) {
    if (liveness_.reconnectDue(now)) {
        openConnection(now);
        return finish(now);
    }
    if (!connection_) return finish(now);
    Outbox out;
    liveness_.check({connection_->open, connection_->registered}, now, out);
    drain(out, now);
    if (!connection_ || !connection_->open || liveness_.quitting()) return finish(now);
    if (connection_->registered) {
        channels_.tick(now, out);
        connection_->nicks.tick(nickView(), now, out);
        drain(out, now);
    }
    dropIfFlooded(now);
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::writeBacklog(std::size_t unsentBytes, Clock::time_point now) {
    if (connection_) {
        pacer_.setUnsentBytes(unsentBytes);
        pumpQueue(now);
    }
    return finish(now);
}

Actions IrcClient::reload(IrcSettings settings, Clock::time_point now) {
    const IrcSettings& old = settings_;
    std::vector<std::string> later;
    const auto note = [&later](bool changed, const char* option) {
        if (changed) later.emplace_back(option);
    };
    note(settings.host != old.host || settings.port != old.port, "server");
    note(settings.tls != old.tls, "tls");
    note(settings.tlsCaFile != old.tlsCaFile, "tls-ca");
    note(settings.tlsInsecure != old.tlsInsecure, "tls-insecure");
    note(settings.tlsCertFile != old.tlsCertFile || settings.tlsKeyFile != old.tlsKeyFile,
         "tls-cert");
    note(settings.username != old.username, "username");
    note(settings.realname != old.realname, "realname");
    note(settings.saslAccount != old.saslAccount || settings.saslPassword != old.saslPassword,
         "sasl-account");
    note(settings.saslMechanism != old.saslMechanism, "sasl-mechanism");
    note(settings.nickservIdentify != old.nickservIdentify, "nickserv-identify");
    note(settings.serverPassword != old.serverPassword, "server-password-file");
    note(settings.allowPlaintextCredentials != old.allowPlaintextCredentials,
         "allow-plaintext-credentials");
    const bool nickChanged = settings.nick != old.nick;
    const std::string oldNick = old.nick;
    if (settings.host != old.host) sts_.serverChanged();
    settings.encoding = old.encoding;  // only with a restart
    settings_ = std::move(settings);

    // Limits at once; who is being ignored stays ignored.
    pacer_.setLimits(settings_);
    liveness_.setTimings(settings_);
    answering_.setLimits(settings_);
    reconcileChannels(now);
    if (connection_ && connection_->registered && nickChanged) {
        Outbox out;
        connection_->nicks.configuredChanged(oldNick, nickView(), now, out);
        drain(out, now);
    }
    report(event::Reloaded{std::move(later)});
    dropIfFlooded(now);
    pumpQueue(now);
    return finish(now);
}

Actions IrcClient::stop(const std::string& reason, Clock::time_point now) {
    if (stopping_) return finish(now);
    stopping_ = true;
    liveness_.stopping();
    report(event::Stopping{reason});
    if (connection_ && connection_->open) {
        // QUIT goes out past the flood queue: there is no later. The server
        // ends the connection once it has read it (ERROR, or its close).
        if (auto quit = wireLine(command("QUIT", {reason}))) {
            traffic(true, std::string_view(*quit).substr(0, quit->size() - 2));
            pending_.lines.push_back(std::move(*quit));
            liveness_.quitSent(now);
            return finish(now);
        }
    }
    if (connection_) closeConnection(now);
    finished_ = true;
    return finish(now);
}

// ---- State ----

IrcClient::Step IrcClient::step() const {
    if (finished_) return Step::finished;
    if (!connection_) return liveness_.waitingToReconnect() ? Step::waitingToReconnect : Step::idle;
    if (!connection_->open) return Step::connecting;
    return connection_->registered ? Step::registered : Step::registering;
}

std::string IrcClient::nick() const {
    return connection_ ? connection_->nicks.nick() : std::string();
}

std::vector<IrcClient::ChannelView> IrcClient::channels() const { return channels_.views(); }

std::size_t IrcClient::lineLimit() const {
    return connection_ ? connection_->features.lineLimit() : ServerFeatures::kDefaultLineBytes;
}

std::size_t IrcClient::heldBytes() const {
    std::size_t bytes = pacer_.heldBytes();
    if (connection_) {
        bytes += connection_->registration.heldBytes();
        bytes += connection_->nicks.heldBytes();
        bytes += connection_->features.heldBytes() + connection_->ownUser.size() +
                 connection_->ownHost.size();
    }
    return bytes;
}

// ---- Registration and logins ----

void IrcClient::openConnection(Clock::time_point now) {
    bool bySts = false;
    ConnectTarget target =
        sts_.targetFor({settings_.host, settings_.port, settings_.tls}, now, bySts);
    report(event::Connecting{target, bySts});
    connection_ = std::make_unique<Connection>(settings_, target);
    connection_->bySts = bySts;
    liveness_.connecting(now);
    pacer_.connectionOpening(settings_);
    pending_.connect = std::move(target);
}

StsConnection IrcClient::stsView() const {
    const Connection& connection = *connection_;
    return {connection.settings.host, connection.target.port, connection.bySts,
            connection.open,          connection.info.tls,    connection.info.verified,
            liveness_.startedAt()};
}

// True when the connection is being replaced by a TLS one.
bool IrcClient::followStsPolicy(Clock::time_point now) {
    Outbox out;
    const bool redirect =
        sts_.heedCapabilities(connection_->registration.capsOffered(), stsView(), now, out);
    drain(out, now);
    if (!redirect) return false;
    closeConnection(now);
    openConnection(now);
    return true;
}

void IrcClient::onPing(const IrcMessage& message, Clock::time_point now) {
    const IrcMessage pong = command("PONG", message.params);
    std::string line;
    try {
        line = serializeIrcMessage(pong);
    } catch (const std::invalid_argument&) {
        return;  // the parser gave it, so it serialises; nothing to answer otherwise
    }
    if (line.size() + 2 > lineLimit()) {
        // A token too long to echo is the server's doing: said once a minute.
        if (dueAgain(connection_->noiseReportedAt, kRepeatReportEvery, now)) {
            connection_->noiseReportedAt = now;
            report(event::NotSent{"PONG", line.size() + 2, lineLimit(), {}});
        }
        return;
    }
    pacer_.pushPong(line + "\r\n");  // a newer PING's token replaces the one waiting
}

void IrcClient::onCap(const IrcMessage& message, Clock::time_point now) {
    Outbox out;
    const bool listComplete = connection_->registration.onCap(message.params, out);
    drain(out, now);
    if (!listComplete || followStsPolicy(now)) return;
    connection_->registration.requestSasl(out);
    drain(out, now);
}

void IrcClient::onAuthenticate(const IrcMessage& message, Clock::time_point now) {
    if (message.params.empty()) return;
    Outbox out;
    connection_->registration.onAuthenticate(message.params[0], out);
    drain(out, now);
}

void IrcClient::onSaslSucceeded(const IrcMessage&, Clock::time_point now) {
    Outbox out;
    connection_->registration.onSaslSucceeded(out);
    drain(out, now);
}

void IrcClient::onSaslFailed(const IrcMessage& message, Clock::time_point now) {
    Outbox out;
    connection_->registration.onSaslFailed(
        message.verb, message.params.empty() ? std::string() : message.params.back(), out);
    drain(out, now);
}

void IrcClient::onLoggedIn(const IrcMessage& message, Clock::time_point) {
    report(event::Login{event::Login::Step::loggedIn,
                        {},
                        message.params.size() > 2 ? message.params[2] : "?",
                        {},
                        {}});
}

void IrcClient::onWelcome(const IrcMessage& message, Clock::time_point now) {
    // A second welcome would only make us join again and again.
    if (connection_->registered) return;
    if (!message.params.empty()) connection_->nicks.welcomedAs(message.params[0]);
    connection_->registered = true;
    liveness_.registered(now);
    report(event::Registered{connection_->nicks.nick()});
    Outbox out;
    connection_->registration.welcomed(out);
    channels_.joinAll(now, out);
    connection_->nicks.watch(nickView(), now, out);
    drain(out, now);
}

void IrcClient::onIsupport(const IrcMessage& message, Clock::time_point now) {
    // 005 <nick> TOKEN[=VALUE]... :are supported by this server
    if (message.params.size() < 3) return;
    for (std::size_t i = 1; i + 1 < message.params.size(); ++i) {
        ServerFeatures& features = connection_->features;
        switch (features.apply(message.params[i])) {
            case ServerFeatures::Changed::caseMapping:
                reconcileChannels(now);  // names the same or different under the server's rule
                break;
            case ServerFeatures::Changed::nickLen:
                connection_->nicks.setNickLen(features.nickLen);
                break;
            case ServerFeatures::Changed::monitor: {
                Outbox out;
                connection_->nicks.offerMonitor(nickView(), now, out);
                drain(out, now);
                break;
            }
            case ServerFeatures::Changed::nothing:
                break;
        }
    }
}

void IrcClient::onVisibleHost(const IrcMessage& message, Clock::time_point) {
    if (message.params.size() >= 2) connection_->ownHost = message.params[1].substr(0, 255);
}

void IrcClient::onError(const IrcMessage& message, Clock::time_point now) {
    const std::string text = message.params.empty() ? std::string() : message.params.back();
    dropConnection("the server said ERROR: " + text, now);
}

// ---- Nicks ----

NickView IrcClient::nickView() const {
    return {settings_.nick, connection_->features.caseMapping, connection_->registered,
            settings_.regainInterval};
}

void IrcClient::onNickTaken(const IrcMessage& message, Clock::time_point now) {
    // 437 also answers a JOIN of a channel that is held for a while.
    if (message.params.size() > 1 && isChannel(message.params[1])) {
        return onJoinRefused(message, now);
    }
    Outbox out;
    connection_->nicks.onTaken(message.params.size() > 1 ? message.params[1] : settings_.nick,
                               nickView(), now, out);
    drain(out, now);
}

void IrcClient::onNickRefused(const IrcMessage& message, Clock::time_point now) {
    Outbox out;
    connection_->nicks.onRefused(message.params.empty() ? std::string() : message.params.back(),
                                 nickView(), now, out);
    drain(out, now);
}

void IrcClient::onNick(const IrcMessage& message, Clock::time_point now) {
    if (message.params.empty()) return;
    Outbox out;
    connection_->nicks.onNick(splitUserHost(message.source).nick, message.params[0], nickView(),
                              now, out);
    drain(out, now);
}

void IrcClient::onIson(const IrcMessage& message, Clock::time_point now) {
    // 303 <nick> :<online nicks>
    if (message.params.size() < 2) return;
    Outbox out;
    connection_->nicks.onIson(message.params[1], nickView(), now, out);
    drain(out, now);
}

void IrcClient::onMonitorOffline(const IrcMessage& message, Clock::time_point now) {
    // 731 <nick> :target[!user@host][,target...]
    if (message.params.size() < 2) return;
    Outbox out;
    connection_->nicks.onMonitorOffline(message.params[1], nickView(), now, out);
    drain(out, now);
}

// ---- Channels ----

CaseMapping IrcClient::caseMapping() const {
    return connection_ ? connection_->features.caseMapping : CaseMapping::rfc1459;
}

void IrcClient::reconcileChannels(Clock::time_point now) {
    Outbox out;
    const std::size_t before = channels_.size();
    channels_.reconcile(settings_, caseMapping(), connection_ && connection_->registered, now, out);
    // The PARTs for the channels dropped and the JOINs for the new ones both fit.
    pacer_.setChannelCount(std::max(before, channels_.size()));
    drain(out, now);
    pacer_.setChannelCount(channels_.size());
}

void IrcClient::onJoin(const IrcMessage& message, Clock::time_point now) {
    const UserHost source = splitUserHost(message.source);
    if (message.params.empty() || !sameName(source.nick, connection_->nicks.nick())) return;
    connection_->ownUser = source.user.substr(0, 255);
    connection_->ownHost = source.host.substr(0, 255);
    Outbox out;
    channels_.onJoin(message.params[0], connection_->registered, caseMapping(), now, out);
    drain(out, now);
}

void IrcClient::onPart(const IrcMessage& message, Clock::time_point now) {
    const UserHost source = splitUserHost(message.source);
    if (message.params.empty() || !sameName(source.nick, connection_->nicks.nick())) return;
    Outbox out;
    channels_.onRemoved(message.params[0], true, {},
                        message.params.size() > 1 ? message.params.back() : "", caseMapping(), now,
                        out);
    drain(out, now);
}

void IrcClient::onKick(const IrcMessage& message, Clock::time_point now) {
    // KICK <channel> <nick> [:reason]
    if (message.params.size() < 2 || !sameName(message.params[1], connection_->nicks.nick())) {
        return;
    }
    Outbox out;
    channels_.onRemoved(message.params[0], false, splitUserHost(message.source).nick,
                        message.params.size() > 2 ? message.params[2] : "", caseMapping(), now,
                        out);
    drain(out, now);
}

void IrcClient::onJoinRefused(const IrcMessage& message, Clock::time_point now) {
    // <numeric> <nick> <channel> [...] :reason
    if (message.params.size() < 2) return;
    const bool aboutJoining = handlers().count(std::string_view(message.verb)) > 0;
    Outbox out;
    channels_.onRefused(message.params[1], message.verb,
                        message.params.size() > 2 ? message.params.back() : "", aboutJoining,
                        caseMapping(), now, out);
    drain(out, now);
}

void IrcClient::onInvite(const IrcMessage& message, Clock::time_point now) {
    // INVITE <nick> <channel>
    if (message.params.size() < 2 || !sameName(message.params[0], connection_->nicks.nick()) ||
        !connection_->registered) {
        return;
    }
    Outbox out;
    channels_.onInvite(message.params[1], splitUserHost(message.source).nick, caseMapping(), now,
                       out);
    drain(out, now);
}

void IrcClient::onCannotSend(const IrcMessage& message, Clock::time_point now) {
    // 404 <nick> <channel> :reason
    if (message.params.size() < 2) return;
    Outbox out;
    channels_.onCannotSend(
        message.params[1],
        message.verb + ": " + (message.params.size() > 2 ? message.params.back() : ""),
        caseMapping(), now, out);
    drain(out, now);
}

// ---- Answering ----

bool IrcClient::isChannel(std::string_view target) const {
    return isChannelName(target, connection_->features.chanTypes);
}

void IrcClient::onPrivmsg(const IrcMessage& message, Clock::time_point now) {
    const Connection& connection = *connection_;
    const AnswerView view{connection.nicks.nick(),
                          connection.features.caseMapping,
                          connection.registered,
                          connection.features.chanTypes,
                          connection.features.statusPrefixes,
                          channels_,
                          connection.ownUser,
                          connection.ownHost,
                          connection.settings.username,
                          lineLimit()};
    Outbox out;
    std::optional<Reply> reply = answering_.onPrivmsg(message, view, now, out);
    drain(out, now);
    if (!reply) return;
    // A CTCP answer that does not fit is not worth a word in the log.
    if (!pacer_.pushReply(reply->requester, std::move(reply->lines), now)) {
        if (reply->answered)
            report(event::Dropped{event::Dropped::Why::queueFull,
                                  reply->wireTarget,
                                  reply->senderNick,
                                  settings_.queueLines,
                                  {}});
        return;
    }
    if (reply->answered) report(std::move(*reply->answered));
}

// ---- Leaving and coming back ----

void IrcClient::dropIfFlooded(Clock::time_point now) {
    if (connection_ && pacer_.overflowed()) dropConnection(pacer_.overflowReason(), now);
}

void IrcClient::dropConnection(const std::string& reason, Clock::time_point now) {
    report(event::Disconnected{reason});
    closeConnection(now);
    if (stopping_) {
        finished_ = true;
        return;
    }
    Outbox out;
    liveness_.scheduleReconnect(now, out);
    drain(out, now);
}

void IrcClient::closeConnection(Clock::time_point now) {
    pending_.close = true;
    if (connection_) {
        liveness_.closed(now);
        Outbox out;
        sts_.connectionClosed(stsView(), now, out);
        drain(out, now);
    }
    connection_.reset();
    pacer_.connectionClosed();
    channels_.reset();
}

// ---- Output ----

std::optional<std::string> IrcClient::wireLine(const IrcMessage& message) {
    Outbox out;
    auto line = irc::wireLine(message, lineLimit(), out);
    drain(out, Clock::time_point{});
    return line;
}

void IrcClient::drain(Outbox& out, Clock::time_point now) {
    for (auto& item : out.items) {
        if (auto* event = std::get_if<Event>(&item)) {
            pending_.events.push_back(std::move(*event));
        } else {
            sendControl(std::move(std::get<IrcMessage>(item)));
        }
    }
    out.items.clear();
    if (auto reason = std::exchange(out.drop, std::nullopt); reason && connection_) {
        dropConnection(*reason, now);
    }
}

void IrcClient::sendControl(IrcMessage message) {
    auto line = wireLine(message);
    if (!line || !connection_) return;
    // Past the bound the line is not kept, and the connection ends once
    // this input is handled.
    pacer_.pushControl(std::move(*line));
}

void IrcClient::traffic(bool outgoing, std::string_view line) {
    if (settings_.verbose) report(event::Traffic{outgoing, loggable(line)});
}

void IrcClient::pumpQueue(Clock::time_point now) {
    if (!connection_ || !connection_->open || liveness_.quitting()) return;  // nothing after QUIT
    const bool registered = connection_->registered;
    Outbox out;
    auto lines = pacer_.pump({registered, registered && channels_.settled(now), lineLimit()}, now,
                             out);
    drain(out, now);
    for (auto& line : lines) {
        traffic(true, std::string_view(line).substr(0, line.size() - 2));
        pending_.lines.push_back(std::move(line));
    }
}

std::optional<Clock::time_point> IrcClient::nextWake() const {
    std::optional<LinkView> link;
    if (connection_) link = LinkView{connection_->open, connection_->registered};
    std::optional<Clock::time_point> wake = liveness_.nextWake(link);
    if (liveness_.quitting() || !link || !link->open) return wake;
    keepEarliest(wake, pacer_.nextWake());
    if (link->registered) {
        channels_.keepEarliestWake(wake, pacer_.holdingReplies());
        keepEarliest(wake, connection_->nicks.nextIsonAt());
    }
    return wake;
}

Actions IrcClient::finish(Clock::time_point) {
    if (!finished_) pending_.wakeAt = nextWake();
    pending_.finished = finished_;
    return std::exchange(pending_, {});
}

bool IrcClient::sameName(std::string_view a, std::string_view b) const {
    return irc::sameName(a, b, caseMapping());
}

std::string IrcClient::toWire(const std::string& utf8) const {
    return TextConverter("UTF-8", std::string(iconvName(settings_.encoding)), "?")
        .convert(utf8)
        .text;
}

}  // namespace zvdice::bot::irc
