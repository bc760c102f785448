// Token bucket, outgoing queue and per-sender limit.
#include "host/irc/flood_control.h"

#include <algorithm>

namespace zvdice::host::irc {

namespace {

// Forgetting senders who went quiet keeps the table small on a busy network
// without sweeping it on every message.
constexpr std::size_t kSweepEvery = 256;

}  // namespace

TokenBucket::TokenBucket(std::size_t burst, Clock::duration interval)
    : burst_(std::max<std::size_t>(burst, 1)),
      interval_(std::max(interval, Clock::duration(1))),
      tokens_(burst_) {}

// Whole intervals become tokens and the remainder stays in counted_. With burst 5, interval 1000
// ms, no tokens and counted_ at 0, a call at 2300 ms gives two tokens and moves counted_ to 2000,
// so the next is due at 3000.
void TokenBucket::refill(Clock::time_point now) {
    if (!started_) {
        started_ = true;
        counted_ = now;
        return;
    }
    if (now <= counted_) return;
    // A full bucket saves no time up, so the first interval starts at the take that opens a gap.
    if (tokens_ >= burst_) {
        counted_ = now;
        return;
    }
    const auto earned = static_cast<std::size_t>((now - counted_) / interval_);
    if (earned == 0) return;
    // Comparing with the room left, instead of adding first, keeps a long silence from overflowing
    // tokens_.
    if (earned >= burst_ - tokens_) {
        tokens_ = burst_;
        counted_ = now;
        return;
    }
    tokens_ += earned;
    counted_ += interval_ * static_cast<Clock::rep>(earned);
}

bool TokenBucket::tryTake(Clock::time_point now) {
    refill(now);
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
}

Clock::duration TokenBucket::waitTime(Clock::time_point now) {
    refill(now);
    if (tokens_ > 0) return Clock::duration::zero();
    return counted_ + interval_ - now;
}

bool OutgoingQueue::pushReply(std::vector<std::string> lines) {
    // A reply goes in whole or not at all. With capacity 100 and 98 replies waiting, two lines fit
    // and three are refused. The min keeps the unsigned subtraction from wrapping.
    if (lines.size() > capacity_ - std::min(capacity_, replies_.size())) return false;
    for (auto& line : lines) replies_.push_back(std::move(line));
    return true;
}

std::string OutgoingQueue::pop() {
    // Control lines overtake replies. The queue must not be empty here, as front() has no check.
    auto& from = control_.empty() ? replies_ : control_;
    std::string line = std::move(from.front());
    from.pop_front();
    return line;
}

void OutgoingQueue::clear() {
    control_.clear();
    replies_.clear();
}

SenderLimiter::SenderLimiter(std::size_t maxCommands, Clock::duration window,
                             Clock::duration ignoreFor)
    : maxCommands_(maxCommands), window_(window), ignoreFor_(ignoreFor) {}

bool SenderLimiter::isIgnored(const std::string& sender, Clock::time_point now) {
    const auto found = senders_.find(sender);
    return found != senders_.end() && now < found->second.ignoredUntil;
}

SenderLimiter::Verdict SenderLimiter::recordCommand(const std::string& sender,
                                                    Clock::time_point now) {
    // Sweeps before taking the reference below, which the sweep could otherwise leave dangling.
    if (++recordsSinceSweep_ >= kSweepEvery) forgetIdle(now);
    History& history = senders_[sender];
    if (now < history.ignoredUntil) return Verdict::ignored;
    while (!history.commands.empty() && history.commands.front() <= now - window_) {
        history.commands.pop_front();
    }
    history.commands.push_back(now);
    // With a limit of 10, the eleventh command inside the window starts the ignoring. Commands
    // sent while ignored are not recorded, so they don't prolong it.
    if (history.commands.size() <= maxCommands_) return Verdict::answer;
    history.commands.clear();
    history.ignoredUntil = now + ignoreFor_;
    return Verdict::startIgnoring;
}

void SenderLimiter::forgetIdle(Clock::time_point now) {
    recordsSinceSweep_ = 0;
    std::erase_if(senders_, [&](const auto& entry) {
        const History& history = entry.second;
        // The newest command is at the back, so once it has left the window the older ones have
        // too, and dropping the entry changes no later verdict.
        return now >= history.ignoredUntil &&
               (history.commands.empty() || history.commands.back() <= now - window_);
    });
}

}  // namespace zvdice::host::irc
