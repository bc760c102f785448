// The per-sender command limit.
#include "hostkit/sender_limiter.h"

namespace zvdice::hostkit {

namespace {

// Forgetting senders who went quiet keeps the table small on a busy network
// without sweeping it on every message.
constexpr std::size_t kSweepEvery = 256;

}  // namespace

SenderLimiter::SenderLimiter(std::size_t maxCommands, Clock::duration window,
                             Clock::duration ignoreFor)
    : maxCommands_(maxCommands), window_(window), ignoreFor_(ignoreFor) {}

void SenderLimiter::setLimits(std::size_t maxCommands, Clock::duration window,
                              Clock::duration ignoreFor) {
    maxCommands_ = maxCommands;
    window_ = window;
    ignoreFor_ = ignoreFor;
}

bool SenderLimiter::isIgnored(const std::string& sender, Clock::time_point now) {
    const auto found = senders_.find(sender);
    return found != senders_.end() && now < found->second.ignoredUntil;
}

SenderLimiter::Verdict SenderLimiter::recordCommand(const std::string& sender,
                                                    Clock::time_point now) {
    if (++recordsSinceSweep_ >= kSweepEvery) forgetIdle(now);
    if (senders_.size() >= kMaxTrackedSenders && senders_.count(sender) == 0) {
        forgetIdle(now);
        if (senders_.size() >= kMaxTrackedSenders) {
            std::erase_if(senders_,
                          [&](const auto& entry) { return now >= entry.second.ignoredUntil; });
        }
        if (senders_.size() >= kMaxTrackedSenders) return Verdict::answer;
    }
    History& history = senders_[sender];
    if (now < history.ignoredUntil) return Verdict::ignored;
    while (!history.commands.empty() && history.commands.front() <= now - window_) {
        history.commands.pop_front();
    }
    history.commands.push_back(now);
    if (history.commands.size() <= maxCommands_) return Verdict::answer;
    history.commands.clear();
    history.ignoredUntil = now + ignoreFor_;
    return Verdict::startIgnoring;
}

void SenderLimiter::forgetIdle(Clock::time_point now) {
    recordsSinceSweep_ = 0;
    std::erase_if(senders_, [&](const auto& entry) {
        const History& history = entry.second;
        return now >= history.ignoredUntil &&
               (history.commands.empty() || history.commands.back() <= now - window_);
    });
}

}  // namespace zvdice::hostkit
