// Liveness: how long a connection may take to open and to register, when a
// silent server is PINGed and given up on, when the bot connects again
// (a delay that doubles up to a maximum) and how long a QUIT may wait. No
// I/O; the time is an argument.
#pragma once

#include <chrono>
#include <optional>

#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/outbox.h"

namespace zvdice::bot::irc {

// Where the connection stands, as the client knows it.
struct LinkView {
    bool open = false;
    bool registered = false;
};

class Liveness {
public:
    static constexpr std::chrono::seconds kConnectTimeout{30};
    // A server that answers PINGs but never welcomes the bot (a login that
    // hangs, a CAP negotiation that never ends) would hold it for ever.
    static constexpr std::chrono::seconds kRegistrationTimeout{90};
    static constexpr std::chrono::seconds kQuitWait{2};

    explicit Liveness(const IrcSettings& settings);

    // The timings from now on (a reload); the delay reached stays.
    void setTimings(const IrcSettings& settings);

    void connecting(Clock::time_point now);
    // Open, or a line came in: the server is alive.
    void heard(Clock::time_point now);
    void registered(Clock::time_point now);
    // A connection that stayed registered for stableAfter starts the delay over.
    void closed(Clock::time_point now);
    // Reports the delay and sets the time to connect again.
    void scheduleReconnect(Clock::time_point now, Outbox& out);
    // True once, when the time to connect again has come.
    bool reconnectDue(Clock::time_point now);
    bool waitingToReconnect() const { return reconnectAt_.has_value(); }
    // Stopping: no more connecting again.
    void stopping() { reconnectAt_.reset(); }
    void quitSent(Clock::time_point now) { quitDeadline_ = now + kQuitWait; }
    bool quitting() const { return quitDeadline_.has_value(); }

    // On a tick with a connection: a drop request for a timeout passed, or a
    // PING for a server silent for pingAfter.
    void check(const LinkView& link, Clock::time_point now, Outbox& out);
    // The earliest of the times check() or reconnectDue() acts at; `link`
    // nothing while there is no connection.
    std::optional<Clock::time_point> nextWake(const std::optional<LinkView>& link) const;

    Clock::time_point startedAt() const { return startedAt_; }

private:
    std::chrono::seconds pingAfter_;
    std::chrono::seconds pingTimeout_;
    std::chrono::seconds firstDelay_;
    std::chrono::seconds maxDelay_;
    std::chrono::seconds stableAfter_;

    std::chrono::seconds reconnectDelay_;
    std::optional<Clock::time_point> reconnectAt_;
    std::optional<Clock::time_point> quitDeadline_;  // QUIT sent; close by then at the latest

    // The current connection.
    Clock::time_point startedAt_{};
    Clock::time_point lastTraffic_{};
    std::optional<Clock::time_point> pingSent_;
    std::optional<Clock::time_point> registeredAt_;
};

}  // namespace zvdice::bot::irc
