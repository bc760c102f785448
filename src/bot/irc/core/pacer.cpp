// The paced outgoing side of the protocol core.
#include "bot/irc/core/pacer.h"

namespace zvdice::bot::irc {

Pacer::Pacer(const IrcSettings& settings)
    : queue_(settings.queueLines, kControlLines),
      bucket_(settings.floodBurst, settings.floodInterval),
      resendWithin_(settings.resendWithin) {}

void Pacer::connectionOpening(const IrcSettings& settings) {
    bucket_ = TokenBucket(settings.floodBurst, settings.floodInterval);
    sendAt_.reset();
    unsentBytes_ = 0;
    overflowed_ = false;
}

void Pacer::connectionClosed() {
    queue_.clearControl();
    holdingReplies_ = holdingReplies_ || queue_.hasReplies();
    sendAt_.reset();
}

void Pacer::setLimits(const IrcSettings& settings) {
    queue_.setCapacity(settings.queueLines);
    bucket_.setRate(settings.floodBurst, settings.floodInterval);
    resendWithin_ = settings.resendWithin;
}

void Pacer::setChannelCount(std::size_t channels) {
    controlCapacity_ = kControlLines + 2 * channels;
    queue_.setControlCapacity(controlCapacity_);
}

std::string Pacer::overflowReason() const {
    return "the server made the bot queue more than " + std::to_string(controlCapacity_) +
           " protocol lines";
}

void Pacer::pushControl(std::string line) {
    if (!queue_.pushControl(std::move(line))) overflowed_ = true;
}

void Pacer::pushPong(std::string line) { queue_.pushPong(std::move(line)); }

bool Pacer::pushReply(const std::string& requester, std::vector<std::string> lines,
                      Clock::time_point now) {
    return queue_.pushReply(requester, std::move(lines), now);
}

void Pacer::resendHeldReplies(std::size_t lineLimit, Clock::time_point now, Outbox& out) {
    holdingReplies_ = false;
    // Cut for a longer LINELEN than this server's: not sent, whole replies at a time.
    if (const std::size_t tooLong = queue_.dropRequestersWithLinesOver(lineLimit); tooLong > 0) {
        out.report(event::Dropped{event::Dropped::Why::overLineLimit, {}, {}, tooLong, {}});
    }
    if (const std::size_t old = queue_.dropRepliesQueuedBefore(now - resendWithin_); old > 0) {
        out.report(event::Dropped{event::Dropped::Why::heldTooLong, {}, {}, old, resendWithin_});
    }
    if (queue_.replyLines() > 0) out.report(event::Resending{queue_.replyLines()});
}

std::vector<std::string> Pacer::pump(const PaceView& view, Clock::time_point now, Outbox& out) {
    std::vector<std::string> lines;
    sendAt_.reset();
    // Replies held over a reconnection wait for their channels until every
    // JOIN is answered (or has waited long enough); new replies only come
    // from channels the bot is in.
    if (holdingReplies_ && view.registered && view.channelsSettled) {
        resendHeldReplies(view.lineLimit, now, out);
    }
    const bool registeredNoHold = view.registered && !holdingReplies_;
    // A server that stops reading gets no more than a few KiB: replies wait
    // first, then everything, until the transport says it wrote them.
    while (unsentBytes_ < kAllHeldBackAbove) {
        const bool repliesReady = registeredNoHold && unsentBytes_ < kRepliesHeldBackAbove;
        if (!queue_.hasControl() && !(repliesReady && queue_.hasReplies())) break;
        if (!bucket_.tryTake(now)) {
            sendAt_ = now + bucket_.waitTime(now);
            break;
        }
        std::optional<std::string> line = queue_.popNext(repliesReady);
        if (!line) break;
        unsentBytes_ += line->size();
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace zvdice::bot::irc
