// The token bucket and the outgoing queue.
#include "bot/irc/core/flood_control.h"

#include <algorithm>

namespace zvdice::bot::irc {

TokenBucket::TokenBucket(std::size_t burst, Clock::duration interval)
    : burst_(std::max<std::size_t>(burst, 1)),
      interval_(std::max(interval, Clock::duration(1))),
      tokens_(burst_) {}

void TokenBucket::refill(Clock::time_point now) {
    if (!started_) {
        started_ = true;
        counted_ = now;
        return;
    }
    if (now <= counted_) return;
    if (tokens_ >= burst_) {
        counted_ = now;
        return;
    }
    const auto earned = static_cast<std::size_t>((now - counted_) / interval_);
    if (earned == 0) return;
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

bool FairQueue::pushReply(const std::string& requester, std::vector<std::string> lines,
                          Clock::time_point queuedAt) {
    if (lines.size() > capacity_ - std::min(capacity_, replyLines_)) return false;
    auto found = std::find_if(requesters_.begin(), requesters_.end(),
                              [&](const Requester& each) { return each.key == requester; });
    if (found == requesters_.end()) found = requesters_.insert(requesters_.end(), {requester, {}});
    for (auto& line : lines) found->lines.push_back({std::move(line), queuedAt});
    replyLines_ += lines.size();
    return true;
}

std::string FairQueue::popControl() {
    std::string line = std::move(control_.front());
    control_.pop_front();
    return line;
}

std::string FairQueue::popReply() {
    Requester turn = std::move(requesters_.front());
    requesters_.pop_front();
    std::string line = std::move(turn.lines.front().text);
    turn.lines.pop_front();
    --replyLines_;
    if (!turn.lines.empty()) requesters_.push_back(std::move(turn));
    return line;
}

std::size_t FairQueue::dropRepliesQueuedBefore(Clock::time_point cutoff) {
    const std::size_t before = replyLines_;
    for (auto& requester : requesters_) {
        replyLines_ -= std::erase_if(requester.lines,
                                     [&](const Line& line) { return line.queuedAt < cutoff; });
    }
    std::erase_if(requesters_, [](const Requester& each) { return each.lines.empty(); });
    return before - replyLines_;
}

}  // namespace zvdice::bot::irc
