// The bot's nick on one connection: the candidates tried while registering
// (433/432/436/437), what the server changes it to, and regaining the
// configured nick once registered, by MONITOR where offered, else by ISON.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bot/irc/core/outbox.h"

namespace zvdice::bot::irc {

// What the nick keeper reads of the client, passed in with each input.
struct NickView {
    const std::string& configured;  // the nick to regain (the live setting)
    CaseMapping mapping;
    bool registered;
    Clock::duration regainInterval;
};

class NickKeeper {
public:
    static constexpr std::size_t kMaxNickAttempts = 15;
    static constexpr std::size_t kNumberedNicks = 9;
    // A NICK claim of the configured nick unanswered this long is taken as lost.
    static constexpr auto kNickClaimWait = std::chrono::seconds(30);

    // Registration starts with `base` (the nick configured when the connection opened).
    void begin(std::string base, Outbox& out);

    const std::string& nick() const { return nick_; }
    void welcomedAs(std::string nick) { nick_ = std::move(nick); }
    void setNickLen(std::optional<std::size_t> length) { nickLen_ = length; }
    // The server offers MONITOR (005): the watch moves there.
    void offerMonitor(const NickView& view, Clock::time_point now, Outbox& out);
    std::optional<Clock::time_point> nextIsonAt() const { return nextIsonAt_; }
    std::size_t heldBytes() const;

    // 433/436/437 about a nick; `named` is the nick the numeric names.
    void onTaken(const std::string& named, const NickView& view, Clock::time_point now,
                 Outbox& out);
    // 432: too long or invalid.
    void onRefused(const std::string& serverText, const NickView& view, Clock::time_point now,
                   Outbox& out);
    void onNick(const std::string& sourceNick, const std::string& newNick, const NickView& view,
                Clock::time_point now, Outbox& out);
    void onIson(const std::string& online, const NickView& view, Clock::time_point now,
                Outbox& out);
    void onMonitorOffline(const std::string& targets, const NickView& view, Clock::time_point now,
                          Outbox& out);
    // Starts watching for the configured nick when it is not ours.
    void watch(const NickView& view, Clock::time_point now, Outbox& out);
    void tick(const NickView& view, Clock::time_point now, Outbox& out);
    // The configured nick changed from `old` on a live connection.
    void configuredChanged(const std::string& old, const NickView& view, Clock::time_point now,
                           Outbox& out);

private:
    std::string candidate(std::size_t index) const;
    void tryNext(bool taken, std::string serverText, CaseMapping mapping, Outbox& out);
    void claim(const NickView& view, Clock::time_point now, Outbox& out);

    std::string base_;
    std::string nick_;
    std::vector<std::string> tried_;
    std::size_t nickLimit_ = std::numeric_limits<std::size_t>::max();  // learned from 432
    std::optional<std::size_t> nickLen_;
    bool monitor_ = false;  // offered by the server
    bool monitoring_ = false;
    std::optional<Clock::time_point> nextIsonAt_;
    bool isonOutstanding_ = false;
    std::optional<Clock::time_point> claimSentAt_;
};

}  // namespace zvdice::bot::irc
