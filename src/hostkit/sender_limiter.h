// The per-sender command limit every host applies. It takes the current
// time as an argument, so tests drive it with a clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace zvdice::hostkit {

using Clock = std::chrono::steady_clock;

// Senders who ask for more than `maxCommands` answers within `window` are
// ignored for `ignoreFor`. At most kMaxTrackedSenders are tracked, whatever
// a server sends: at the bound the quiet ones are forgotten, then those not
// being ignored (their counts start over); a new sender beyond ignored ones
// only is answered uncounted.
class SenderLimiter {
public:
    static constexpr std::size_t kMaxTrackedSenders = 4096;

    SenderLimiter(std::size_t maxCommands, Clock::duration window, Clock::duration ignoreFor);

    enum class Verdict { answer, startIgnoring, ignored };

    // Whether the sender is being ignored right now, without counting.
    bool isIgnored(const std::string& sender, Clock::time_point now);
    // Counts one command of the sender; startIgnoring when this one goes
    // over the limit (it is not answered either).
    Verdict recordCommand(const std::string& sender, Clock::time_point now);

    // New limits for what comes next; who is counted or ignored stays so.
    void setLimits(std::size_t maxCommands, Clock::duration window, Clock::duration ignoreFor);

    std::size_t trackedSenders() const { return senders_.size(); }

private:
    struct History {
        std::deque<Clock::time_point> commands;
        Clock::time_point ignoredUntil{};
    };
    void forgetIdle(Clock::time_point now);

    std::size_t maxCommands_;
    Clock::duration window_;
    Clock::duration ignoreFor_;
    std::unordered_map<std::string, History> senders_;
    std::size_t recordsSinceSweep_ = 0;
};

}  // namespace zvdice::hostkit
