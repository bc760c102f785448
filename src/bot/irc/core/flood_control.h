// Outgoing flood control: the token bucket and the queue of lines to send.
// Both take the current time as an argument, so tests drive them with a
// clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "hostkit/sender_limiter.h"

namespace zvdice::bot::irc {

using Clock = hostkit::Clock;

// A token bucket: `burst` lines may go at once, then one more every
// `interval`. Tokens accrue while idle, up to the burst.
class TokenBucket {
public:
    TokenBucket(std::size_t burst, Clock::duration interval);

    // Takes a token when one is there.
    bool tryTake(Clock::time_point now);
    // How long until a token will be there (zero when one is).
    Clock::duration waitTime(Clock::time_point now);

private:
    void refill(Clock::time_point now);

    std::size_t burst_;
    Clock::duration interval_;
    std::size_t tokens_;
    // The time the tokens were counted at; partial progress towards the
    // next token is kept by advancing it only by whole intervals.
    Clock::time_point counted_{};
    bool started_ = false;
};

// The lines waiting to be sent. Protocol lines (PONG, JOIN, QUIT, ...) are
// few and go first. Replies are bounded by a line count and accepted or
// dropped whole, so a player never sees half an answer; they are served one
// line per requester in turn, so one player's burst of commands holds
// another's answer back by one line at most. Each line remembers when it was
// queued, so replies kept across a reconnection can be aged out.
class FairQueue {
public:
    explicit FairQueue(std::size_t replyLineCapacity) : capacity_(replyLineCapacity) {}

    void pushControl(std::string line) { control_.push_back(std::move(line)); }
    // False (and nothing queued) when the reply does not fit whole.
    bool pushReply(const std::string& requester, std::vector<std::string> lines,
                   Clock::time_point queuedAt);
    bool hasControl() const { return !control_.empty(); }
    bool hasReplies() const { return !requesters_.empty(); }
    std::string popControl();
    // The next line of the requester whose turn it is.
    std::string popReply();
    // Drops the reply lines queued before `cutoff`; how many went.
    std::size_t dropRepliesQueuedBefore(Clock::time_point cutoff);
    void clearControl() { control_.clear(); }
    std::size_t replyLines() const { return replyLines_; }
    void setCapacity(std::size_t replyLineCapacity) { capacity_ = replyLineCapacity; }

private:
    struct Line {
        std::string text;
        Clock::time_point queuedAt;
    };
    struct Requester {
        std::string key;
        std::deque<Line> lines;
    };

    std::size_t capacity_;
    std::size_t replyLines_ = 0;
    std::deque<std::string> control_;
    // In turn order: the front one is served next, then goes to the back.
    std::deque<Requester> requesters_;
};

}  // namespace zvdice::bot::irc
