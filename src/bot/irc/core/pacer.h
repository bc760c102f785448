// Sending and pacing: the queue of lines waiting, the flood-control bucket
// of the connection and how much the transport still holds. No I/O; the time
// is an argument.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bot/irc/core/flood_control.h"
#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/outbox.h"

namespace zvdice::bot::irc {

// What pump() needs to know of the connection.
struct PaceView {
    bool registered = false;
    bool channelsSettled = false;  // every JOIN answered, or waited for long enough
    std::size_t lineLimit = 512;
};

// Protocol lines go first, replies once the bot is registered; a reply held
// over a reconnection waits until the channels have settled, and is dropped
// when too old or too long for the new server. A server that stops reading
// gets no more than kRepliesHeldBackAbove before replies wait and
// kAllHeldBackAbove before every line waits. Past its bound a protocol line
// is not kept and overflowed() says so: the connection is to end.
class Pacer {
public:
    static constexpr std::size_t kControlLines = 32;
    static constexpr std::size_t kRepliesHeldBackAbove = 4 * 1024;
    static constexpr std::size_t kAllHeldBackAbove = 16 * 1024;

    explicit Pacer(const IrcSettings& settings);

    // A new connection: a fresh bucket and nothing in flight.
    void connectionOpening(const IrcSettings& settings);
    // Protocol lines go with the connection; replies are held for the next.
    void connectionClosed();
    // The flood, queue and resend limits from now on.
    void setLimits(const IrcSettings& settings);
    // Two protocol lines per channel on top of kControlLines.
    void setChannelCount(std::size_t channels);

    void pushControl(std::string line);
    void pushPong(std::string line);
    bool pushReply(const std::string& requester, std::vector<std::string> lines,
                   Clock::time_point now);
    void setUnsentBytes(std::size_t bytes) { unsentBytes_ = bytes; }

    // The lines that may go now, in order; reports what it drops into `out`.
    std::vector<std::string> pump(const PaceView& view, Clock::time_point now, Outbox& out);
    // When the bucket next has a token for a line waiting.
    std::optional<Clock::time_point> nextWake() const { return sendAt_; }

    bool overflowed() const { return overflowed_; }
    std::string overflowReason() const;
    bool holdingReplies() const { return holdingReplies_; }
    std::size_t replyLines() const { return queue_.replyLines(); }
    std::size_t controlLines() const { return queue_.controlLines(); }
    std::size_t heldBytes() const { return queue_.bytes(); }

private:
    void resendHeldReplies(std::size_t lineLimit, Clock::time_point now, Outbox& out);

    FairQueue queue_;
    TokenBucket bucket_;
    std::chrono::seconds resendWithin_;
    std::size_t controlCapacity_ = kControlLines;
    std::optional<Clock::time_point> sendAt_;
    std::size_t unsentBytes_ = 0;  // handed to the transport and not yet written
    bool overflowed_ = false;
    bool holdingReplies_ = false;  // replies kept from a lost connection
};

}  // namespace zvdice::bot::irc
