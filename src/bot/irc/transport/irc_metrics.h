// The IRC mode's metrics and service status, from the core's typed events
// and its state accessors: the one place where events become counts.
#pragma once

#include <string>

#include "bot/irc/core/irc_client.h"
#include "bot/ops/metrics.h"
#include "bot/ops/service_notifier.h"

namespace zvdice::bot::irc {

// Single-threaded, like the transport: observe() and the scrape (the gauges
// read `client`) run on the transport's io_context.
class IrcMetrics {
public:
    // `registry`, `client` and `notifier` must outlive this.
    IrcMetrics(ops::MetricRegistry& registry, const IrcClient& client,
               const ops::ServiceNotifier& notifier, std::string host);

    // Every Actions the core gave, before the transport applies it.
    void observe(const Actions& actions);
    // Around a SIGHUP: RELOADING=1, then READY=1 again (once ready before),
    // counting a refused configuration (an applied one comes as the
    // Reloaded event).
    void reloading() const;
    void reloadFinished(bool applied);
    bool registered() const;
    // One line for the service status.
    std::string state() const;

    // The reconnect cause of a disconnection's reason, a bounded set.
    static std::string causeOf(const std::string& reason);

private:
    void count(const Event& event);

    const IrcClient& client_;
    const ops::ServiceNotifier& notifier_;
    std::string host_;
    ops::Counter& registrations_;
    ops::Family<ops::Counter>& reconnects_;
    ops::Counter& answered_;
    ops::Counter& refused_;
    ops::Family<ops::Counter>& dropped_;
    ops::Counter& linesSent_;
    ops::Counter& floodWaits_;
    ops::Counter& stsUpgrades_;
    ops::Gauge& stsPolicy_;
    ops::Family<ops::Counter>& reloads_;
    std::string lastCause_ = "connect_failed";
    bool replyQueueWaiting_ = false;
    bool readySent_ = false;
};

}  // namespace zvdice::bot::irc
