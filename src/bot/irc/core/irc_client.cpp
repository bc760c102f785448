// The bot's IRC protocol as a composer of its parts: the lifecycle of a
// connection, settings reloads, and the lines, events and wake times the
// parts hand back, routed into one Actions per input. The server's lines are
// routed in irc_client_routes.cpp.
#include "bot/irc/core/irc_client.h"

#include <algorithm>
#include <utility>

#include "bot/irc/core/irc_connection.h"
#include "hostkit/text_codec.h"

namespace zvdice::bot::irc {

using hostkit::iconvName;
using hostkit::parseIrcLine;
using hostkit::TextConverter;

namespace {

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

}  // namespace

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

NickView IrcClient::nickView() const {
    return {settings_.nick, connection_->features.caseMapping, connection_->registered,
            settings_.regainInterval};
}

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

bool IrcClient::isChannel(std::string_view target) const {
    return isChannelName(target, connection_->features.chanTypes);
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
    auto lines =
        pacer_.pump({registered, registered && channels_.settled(now), lineLimit()}, now, out);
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
