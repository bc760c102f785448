// Counting the core's events, and the service status they make.
#include "bot/irc/transport/irc_metrics.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace zvdice::bot::irc {

namespace {

// The start of the reasons the core and transport give, and their cause;
// any other reason counts as connection_lost.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kCauses{{
    {"cannot resolve", "connect_failed"},
    {"cannot connect", "connect_failed"},
    {"TLS handshake", "connect_failed"},
    {"no connection within", "connect_failed"},
    {"not registered within", "registration_failed"},
    {"no nick left", "registration_failed"},
    {"the server refuses even the nick", "registration_failed"},
    {"no answer to PING", "ping_timeout"},
    {"the server made the bot queue", "flooded"},
    {"the server said ERROR", "server_error"},
    {"server closed the connection", "server_closed"},
}};

constexpr std::array<std::string_view, 5> kDropReasons{
    {"cannot_send", "queue_full", "held_too_long", "refused", "over_line_limit"}};

std::string_view dropReason(event::Dropped::Why why) {
    return kDropReasons[static_cast<std::size_t>(why)];
}

}  // namespace

std::string IrcMetrics::causeOf(const std::string& reason) {
    for (const auto& [start, cause] : kCauses) {
        if (std::string_view(reason).substr(0, start.size()) == start) return std::string(cause);
    }
    return "connection_lost";
}

IrcMetrics::IrcMetrics(ops::MetricRegistry& registry, const IrcClient& client,
                       const ops::ServiceNotifier& notifier, std::string host)
    : client_(client),
      notifier_(notifier),
      host_(std::move(host)),
      registrations_(registry
                         .counter("zvdice_irc_registrations_total",
                                  "Times the bot registered on the server (001).")
                         .with({})),
      reconnects_(registry.counter("zvdice_irc_reconnects_total",
                                   "Reconnections scheduled, by the cause of the loss.",
                                   {"cause"})),
      answered_(registry.counter("zvdice_irc_commands_answered_total", "Dice commands answered.")
                    .with({})),
      refused_(registry
                   .counter("zvdice_irc_commands_refused_total",
                            "Dice commands refused (sender limits, module faults).")
                   .with({})),
      dropped_(registry.counter("zvdice_irc_replies_dropped_total",
                                "Replies or held lines dropped, by reason.", {"reason"})),
      linesSent_(
          registry
              .counter("zvdice_irc_lines_sent_total", "Lines handed to the connection to write.")
              .with({})),
      floodWaits_(registry
                      .counter("zvdice_irc_flood_waits_total",
                               "Times replies started waiting in the queue for flood control.")
                      .with({})),
      stsUpgrades_(registry
                       .counter("zvdice_irc_sts_upgrades_total",
                                "Plain connections moved to TLS by an STS policy.")
                       .with({})),
      stsPolicy_(registry
                     .gauge("zvdice_irc_sts_policy_active",
                            "1 while an STS policy holds the server to TLS.")
                     .with({})),
      reloads_(registry.counter("zvdice_irc_reloads_total",
                                "Configuration reloads (SIGHUP), by outcome.", {"outcome"})) {
    for (const auto& [start, cause] : kCauses) reconnects_.with({std::string(cause)});
    reconnects_.with({"connection_lost"});
    reconnects_.with({"sts_upgrade"});
    for (const auto reason : kDropReasons) dropped_.with({std::string(reason)});
    reloads_.with({"applied"});
    reloads_.with({"refused"});
    registry.gaugeFunction("zvdice_irc_connected", "1 while the bot is registered on the server.",
                           [this] { return registered() ? 1.0 : 0.0; });
    registry.gaugeFunction("zvdice_irc_channels_wanted", "Channels the configuration names.",
                           [this] { return static_cast<double>(client_.channels().size()); });
    registry.gaugeFunction("zvdice_irc_channels_joined", "Channels the bot is in now.", [this] {
        const auto channels = client_.channels();
        return static_cast<double>(std::count_if(
            channels.begin(), channels.end(),
            [](const auto& c) { return c.status == IrcClient::ChannelStatus::joined; }));
    });
    registry.gaugeFunction("zvdice_irc_queue_reply_lines", "Reply lines waiting to be sent.",
                           [this] { return static_cast<double>(client_.queuedReplyLines()); });
    registry.gaugeFunction("zvdice_irc_queue_control_lines", "Protocol lines waiting to be sent.",
                           [this] { return static_cast<double>(client_.queuedControlLines()); });
}

bool IrcMetrics::registered() const { return client_.step() == IrcClient::Step::registered; }

void IrcMetrics::observe(const Actions& actions) {
    for (const Event& event : actions.events) count(event);
    linesSent_.add(actions.lines.size());
    const bool waiting = client_.queuedReplyLines() > 0;
    if (waiting && !replyQueueWaiting_) floodWaits_.add();
    replyQueueWaiting_ = waiting;
}

void IrcMetrics::reloading() const { notifier_.reloading(); }

void IrcMetrics::reloadFinished(bool applied) {
    if (!applied) reloads_.with({"refused"}).add();
    if (readySent_) {
        notifier_.ready(state());
    } else {
        notifier_.status(state());
    }
}

std::string IrcMetrics::state() const {
    if (!registered()) return "not registered on " + host_;
    const auto channels = client_.channels();
    const auto joined = std::count_if(channels.begin(), channels.end(), [](const auto& c) {
        return c.status == IrcClient::ChannelStatus::joined;
    });
    return "registered as " + client_.nick() + " on " + host_ + ", in " + std::to_string(joined) +
           " of " + std::to_string(channels.size()) + " channel(s)";
}

void IrcMetrics::count(const Event& event) {
    std::visit(
        [this](const auto& happened) {
            using T = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<T, event::Registered>) {
                registrations_.add();
                const std::string status = "registered as " + happened.nick + " on " + host_;
                // READY once: the first registration; later ones update the status.
                if (!readySent_) {
                    notifier_.ready(status);
                    readySent_ = true;
                } else {
                    notifier_.status(status);
                }
            } else if constexpr (std::is_same_v<T, event::Disconnected>) {
                lastCause_ = causeOf(happened.reason);
                notifier_.status("disconnected from " + host_ + ": " + happened.reason);
            } else if constexpr (std::is_same_v<T, event::Reconnecting>) {
                reconnects_.with({lastCause_}).add();
            } else if constexpr (std::is_same_v<T, event::StsRedirect>) {
                stsUpgrades_.add();
                reconnects_.with({"sts_upgrade"}).add();
            } else if constexpr (std::is_same_v<T, event::Connecting>) {
                if (happened.stsPolicy) stsPolicy_.set(1);
            } else if constexpr (std::is_same_v<T, event::StsPolicyLearnt>) {
                stsPolicy_.set(happened.duration > 0 ? 1 : 0);
            } else if constexpr (std::is_same_v<T, event::Answered>) {
                answered_.add();
            } else if constexpr (std::is_same_v<T, event::Dropped>) {
                if (happened.why == event::Dropped::Why::refused) refused_.add();
                dropped_.with({std::string(dropReason(happened.why))}).add();
            } else if constexpr (std::is_same_v<T, event::Reloaded>) {
                reloads_.with({"applied"}).add();
            } else if constexpr (std::is_same_v<T, event::Stopping>) {
                notifier_.stopping();
            }
        },
        event);
}

}  // namespace zvdice::bot::irc
