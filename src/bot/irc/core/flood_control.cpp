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

void TokenBucket::setRate(std::size_t burst, Clock::duration interval) {
    burst_ = std::max<std::size_t>(burst, 1);
    interval_ = std::max(interval, Clock::duration(1));
    tokens_ = std::min(tokens_, burst_);
}

void FairQueue::pushPong(std::string line) {
    if (pong_) controlBytes_ -= pong_->size();
    controlBytes_ += line.size();
    pong_ = std::move(line);
}

bool FairQueue::pushControl(std::string line) {
    if (control_.size() >= controlCapacity_) return false;
    controlBytes_ += line.size();
    control_.push_back(std::move(line));
    return true;
}

bool FairQueue::pushReply(const std::string& requester, std::vector<std::string> lines,
                          Clock::time_point queuedAt) {
    if (lines.size() > capacity_ - std::min(capacity_, replyLines_)) return false;
    auto found = std::find_if(requesters_.begin(), requesters_.end(),
                              [&](const Requester& each) { return each.key == requester; });
    if (found == requesters_.end()) found = requesters_.insert(requesters_.end(), {requester, {}});
    for (auto& line : lines) {
        replyBytes_ += line.size();
        found->lines.push_back({std::move(line), queuedAt});
    }
    replyLines_ += lines.size();
    return true;
}

std::optional<std::string> FairQueue::popNext(bool repliesReady) {
    const bool replies = repliesReady && hasReplies();
    if (hasControl() && !(replies && controlRun_ >= kControlRun)) {
        controlRun_ = replies ? controlRun_ + 1 : 0;
        return popControl();
    }
    controlRun_ = 0;
    if (replies) return popReply();
    return std::nullopt;
}

std::string FairQueue::popControl() {
    std::string line;
    if (pong_) {
        line = std::move(*pong_);
        pong_.reset();
    } else {
        line = std::move(control_.front());
        control_.pop_front();
    }
    controlBytes_ -= line.size();
    return line;
}

std::string FairQueue::popReply() {
    Requester turn = std::move(requesters_.front());
    requesters_.pop_front();
    std::string line = std::move(turn.lines.front().text);
    turn.lines.pop_front();
    --replyLines_;
    replyBytes_ -= line.size();
    if (!turn.lines.empty()) requesters_.push_back(std::move(turn));
    return line;
}

std::size_t FairQueue::dropRepliesQueuedBefore(Clock::time_point cutoff) {
    const std::size_t before = replyLines_;
    for (auto& requester : requesters_) {
        std::erase_if(requester.lines, [&](const Line& line) {
            if (line.queuedAt >= cutoff) return false;
            --replyLines_;
            replyBytes_ -= line.text.size();
            return true;
        });
    }
    std::erase_if(requesters_, [](const Requester& each) { return each.lines.empty(); });
    return before - replyLines_;
}

std::size_t FairQueue::dropRequestersWithLinesOver(std::size_t bytes) {
    const std::size_t before = replyLines_;
    std::erase_if(requesters_, [&](const Requester& requester) {
        const bool tooLong =
            std::any_of(requester.lines.begin(), requester.lines.end(),
                        [&](const Line& line) { return line.text.size() > bytes; });
        if (!tooLong) return false;
        for (const auto& line : requester.lines) replyBytes_ -= line.text.size();
        replyLines_ -= requester.lines.size();
        return true;
    });
    return before - replyLines_;
}

void FairQueue::clearControl() {
    pong_.reset();
    control_.clear();
    controlBytes_ = 0;
    controlRun_ = 0;
}

}  // namespace zvdice::bot::irc
