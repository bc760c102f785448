// The STS policy the core holds and follows.
#include "bot/irc/core/sts_keeper.h"

#include <algorithm>

#include "bot/irc/login/sts_policy.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

using hostkit::equalsIgnoringAsciiCase;

namespace {

// When a policy of `duration` seconds from `now` runs out; a duration past
// any use (a century) is cut there rather than overflow the clock.
Clock::time_point stsExpiry(Clock::time_point now, std::uint64_t duration) {
    constexpr std::uint64_t kCentury = 100ull * 365 * 86400;
    return now + std::chrono::seconds(static_cast<std::int64_t>(std::min(duration, kCentury)));
}

}  // namespace

void StsKeeper::know(std::string host, std::uint16_t port, Clock::duration remaining,
                     std::uint64_t duration, Clock::time_point now) {
    policy_ = Held{std::move(host), port, now + remaining, duration};
}

std::optional<std::uint16_t> StsKeeper::portFor(const std::string& host,
                                                Clock::time_point now) const {
    if (!policy_ || now >= policy_->expiresAt || !equalsIgnoringAsciiCase(policy_->host, host)) {
        return std::nullopt;
    }
    return policy_->port;
}

ConnectTarget StsKeeper::targetFor(const ConnectTarget& configured, Clock::time_point now,
                                   bool& bySts) const {
    bySts = false;
    if (configured.tls) return configured;
    const std::optional<std::uint16_t> port =
        redirectPort_ ? redirectPort_ : portFor(configured.host, now);
    if (!port) return configured;
    bySts = true;
    return {configured.host, *port, true};
}

bool StsKeeper::heedCapabilities(const std::vector<std::string>& offered,
                                 const StsConnection& connection, Clock::time_point now,
                                 Outbox& out) {
    const auto cap = std::find_if(offered.begin(), offered.end(), [](const std::string& each) {
        return each.rfind("sts=", 0) == 0;
    });
    if (cap == offered.end()) return false;
    std::string error;
    const auto policy = parseStsPolicy(std::string_view(*cap).substr(4), error);
    if (!policy) {
        out.report(event::StsPolicyIgnored{error});
        return false;
    }
    if (!connection.tls) {
        // A plain connection heeds only the port; the duration counts once
        // a verified TLS connection repeats it.
        if (!policy->port) return false;
        redirectPort_ = policy->port;
        out.report(event::StsRedirect{*policy->port});
        return true;
    }
    if (!connection.verified || !policy->duration) return false;
    if (*policy->duration == 0) {
        policy_.reset();
    } else {
        policy_ = Held{connection.host, connection.port, stsExpiry(now, *policy->duration),
                       *policy->duration};
    }
    out.report(event::StsPolicyLearnt{connection.host, connection.port, *policy->duration, false});
    return false;
}

// An STS policy runs from the end of the last secure connection to its host,
// whatever that connection announced (a stop ends one too). The connection
// counts when it was made under the policy (sent to the TLS port by it, even
// if the policy ran out during the back-off before it) or began while the
// policy held; a policy that runs out while the connection lasts still
// counts, since a connection must not outlive its own policy.
void StsKeeper::connectionClosed(const StsConnection& connection, Clock::time_point now,
                                 Outbox& out) {
    if (!connection.open || !connection.tls || !connection.verified || !policy_ ||
        !equalsIgnoringAsciiCase(policy_->host, connection.host) ||
        (!connection.bySts && policy_->expiresAt <= connection.startedAt)) {
        return;
    }
    policy_->expiresAt = stsExpiry(now, policy_->duration);
    out.report(event::StsPolicyLearnt{connection.host, policy_->port, policy_->duration, true});
}

}  // namespace zvdice::bot::irc
