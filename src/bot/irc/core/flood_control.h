// Outgoing flood control: the token bucket and the queue of lines to send.
// Both take the current time as an argument, so tests drive them with a
// clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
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
    // New limits from now on (a reload); the tokens left stay, up to the
    // new burst.
    void setRate(std::size_t burst, Clock::duration interval);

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

// The lines waiting to be sent. Protocol lines (PONG, JOIN, NICK, ...) are
// few and go first, but after `kControlRun` of them in a row a waiting reply
// line goes, so replies never wait behind more than that. At most one PONG
// waits: a newer one replaces it (the server only wants the latest token).
// Other protocol lines are bounded by `controlCapacity`: pushControl refuses
// the one beyond, and the caller ends the connection (no sane server makes
// the bot queue that many). Replies are bounded by a line count and accepted
// or dropped whole, so a player never sees half an answer; they are served
// one line per requester in turn, so one player's burst of commands holds
// another's answer back by one line at most. Each line remembers when it was
// queued, so replies kept across a reconnection can be aged out.
class FairQueue {
public:
    static constexpr std::size_t kControlRun = 3;

    FairQueue(std::size_t replyLineCapacity, std::size_t controlCapacity)
        : capacity_(replyLineCapacity), controlCapacity_(controlCapacity) {}

    // Replaces the PONG waiting, if any.
    void pushPong(std::string line);
    // False (and nothing queued) at the bound.
    bool pushControl(std::string line);
    // False (and nothing queued) when the reply does not fit whole.
    bool pushReply(const std::string& requester, std::vector<std::string> lines,
                   Clock::time_point queuedAt);
    bool hasControl() const { return pong_.has_value() || !control_.empty(); }
    bool hasReplies() const { return !requesters_.empty(); }
    // The next line: `repliesReady` says whether a reply may go now.
    // Nothing when neither kind can go.
    std::optional<std::string> popNext(bool repliesReady);
    // Drops the reply lines queued before `cutoff`; how many went.
    std::size_t dropRepliesQueuedBefore(Clock::time_point cutoff);
    // Drops every line of each requester who has one longer than `bytes`
    // (CR LF included), so that no reply goes out in part; how many went.
    std::size_t dropRequestersWithLinesOver(std::size_t bytes);
    void clearControl();
    std::size_t replyLines() const { return replyLines_; }
    std::size_t controlLines() const { return control_.size() + (pong_ ? 1 : 0); }
    // Bytes of text held, both kinds.
    std::size_t bytes() const { return controlBytes_ + replyBytes_; }
    void setCapacity(std::size_t replyLineCapacity) { capacity_ = replyLineCapacity; }
    void setControlCapacity(std::size_t controlCapacity) { controlCapacity_ = controlCapacity; }

private:
    struct Line {
        std::string text;
        Clock::time_point queuedAt;
    };
    struct Requester {
        std::string key;
        std::deque<Line> lines;
    };
    std::string popControl();
    std::string popReply();

    std::size_t capacity_;
    std::size_t controlCapacity_;
    std::size_t replyLines_ = 0;
    std::size_t replyBytes_ = 0;
    std::size_t controlBytes_ = 0;
    std::size_t controlRun_ = 0;  // protocol lines sent in a row while replies waited
    std::optional<std::string> pong_;
    std::deque<std::string> control_;
    // In turn order: the front one is served next, then goes to the back.
    std::deque<Requester> requesters_;
};

}  // namespace zvdice::bot::irc
