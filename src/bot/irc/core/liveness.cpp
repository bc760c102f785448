// The timeouts, PINGs and reconnection delays of the protocol core.
#include "bot/irc/core/liveness.h"

#include <algorithm>

namespace zvdice::bot::irc {

Liveness::Liveness(const IrcSettings& settings) : reconnectDelay_(settings.reconnectDelay) {
    setTimings(settings);
}

void Liveness::setTimings(const IrcSettings& settings) {
    pingAfter_ = settings.pingAfter;
    pingTimeout_ = settings.pingTimeout;
    firstDelay_ = settings.reconnectDelay;
    maxDelay_ = settings.reconnectMaxDelay;
    stableAfter_ = settings.stableAfter;
}

void Liveness::connecting(Clock::time_point now) {
    startedAt_ = now;
    lastTraffic_ = now;
    pingSent_.reset();
    registeredAt_.reset();
}

void Liveness::heard(Clock::time_point now) {
    lastTraffic_ = now;
    pingSent_.reset();
}

void Liveness::registered(Clock::time_point now) { registeredAt_ = now; }

void Liveness::closed(Clock::time_point now) {
    // A connection that stayed up long enough was a good one: start over
    // with the short delay. One that fails right after registering must
    // not (a bot banned on sight would reconnect every few seconds).
    if (registeredAt_ && now - *registeredAt_ >= stableAfter_) reconnectDelay_ = firstDelay_;
    registeredAt_.reset();
    pingSent_.reset();
}

void Liveness::scheduleReconnect(Clock::time_point now, Outbox& out) {
    out.report(event::Reconnecting{reconnectDelay_});
    reconnectAt_ = now + reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, maxDelay_);
}

bool Liveness::reconnectDue(Clock::time_point now) {
    if (!reconnectAt_ || now < *reconnectAt_) return false;
    reconnectAt_.reset();
    return true;
}

void Liveness::check(const LinkView& link, Clock::time_point now, Outbox& out) {
    if (quitDeadline_) {
        if (now >= *quitDeadline_) {
            out.drop = "no answer to QUIT within " + secondsText(kQuitWait) + " s";
        }
    } else if (!link.open) {
        if (now >= startedAt_ + kConnectTimeout) {
            out.drop = "no connection within " + secondsText(kConnectTimeout) + " s";
        }
    } else if (!link.registered && now >= startedAt_ + kRegistrationTimeout) {
        out.drop = "not registered within " + secondsText(kRegistrationTimeout) + " s";
    } else if (pingSent_ && now >= *pingSent_ + pingTimeout_) {
        out.drop = "no answer to PING within " + secondsText(pingTimeout_) + " s";
    } else if (!pingSent_ && now >= lastTraffic_ + pingAfter_) {
        pingSent_ = now;
        out.send(command("PING", {"zvdice"}));
    }
}

std::optional<Clock::time_point> Liveness::nextWake(const std::optional<LinkView>& link) const {
    if (quitDeadline_) return quitDeadline_;
    std::optional<Clock::time_point> wake = reconnectAt_;
    if (!link) return wake;
    if (!link->open) {
        keepEarliest(wake, std::optional(startedAt_ + kConnectTimeout));
        return wake;
    }
    keepEarliest(wake,
                 std::optional(pingSent_ ? *pingSent_ + pingTimeout_ : lastTraffic_ + pingAfter_));
    if (!link->registered) keepEarliest(wake, std::optional(startedAt_ + kRegistrationTimeout));
    return wake;
}

}  // namespace zvdice::bot::irc
