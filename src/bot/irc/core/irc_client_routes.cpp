// IrcClient's incoming side: each line the server sends, by its verb or
// numeric, to the part that handles it, and what that part hands back into
// the client's queue and events.
#include <algorithm>

#include "bot/irc/core/irc_client.h"
#include "bot/irc/core/irc_connection.h"

namespace zvdice::bot::irc {

using hostkit::parseIrcLine;
using hostkit::serializeIrcMessage;
using hostkit::splitUserHost;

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

// An error numeric (400-599): about a channel being joined, it is a refusal.
bool isErrorNumeric(std::string_view verb) {
    return verb.size() == 3 && (verb[0] == '4' || verb[0] == '5') &&
           std::all_of(verb.begin(), verb.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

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

}  // namespace zvdice::bot::irc
