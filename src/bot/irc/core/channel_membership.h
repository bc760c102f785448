// The configured channels on the current connection: joins, refusals and
// their back-off, kicks and forced parts with the rejoin delay, invitations,
// and whether replies held over a reconnection may go out yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/outbox.h"

namespace zvdice::bot::irc {

enum class ChannelStatus { idle, joining, joined, waiting, out };

struct ChannelView {
    std::string name;  // wire form
    ChannelStatus status;
    std::optional<Clock::time_point> retryAt;
};

class ChannelMembership {
public:
    // Replies held over a reconnection wait this long for their channels' JOINs.
    static constexpr auto kJoinReplyWait = std::chrono::seconds(30);
    // A JOIN left unanswered this long is a refusal, retried with the back-off.
    static constexpr auto kJoinAnswerTimeout = std::chrono::seconds(60);

    explicit ChannelMembership(const IrcSettings& settings);

    // New settings: channels kept keep their state, the others are parted
    // (when registered) or joined.
    void reconcile(const IrcSettings& settings, CaseMapping mapping, bool registered,
                   Clock::time_point now, Outbox& out);
    void joinAll(Clock::time_point now, Outbox& out);
    // The bot joined `name` (a channel not configured is parted when registered).
    void onJoin(const std::string& name, bool registered, CaseMapping mapping,
                Clock::time_point now, Outbox& out);
    // The server parted the bot (`kicker` empty) or someone kicked it.
    void onRemoved(const std::string& name, bool parted, std::string kicker, std::string reason,
                   CaseMapping mapping, Clock::time_point now, Outbox& out);
    // An error numeric about `name`; `aboutJoining` when its verb is one
    // that refuses joins (reported even when no JOIN of ours waits).
    void onRefused(const std::string& name, const std::string& verb, std::string text,
                   bool aboutJoining, CaseMapping mapping, Clock::time_point now, Outbox& out);
    void onInvite(const std::string& name, std::string inviter, CaseMapping mapping,
                  Clock::time_point now, Outbox& out);
    void onCannotSend(const std::string& name, std::string why, CaseMapping mapping,
                      Clock::time_point now, Outbox& out);
    // Retries and unanswered JOINs due at `now`.
    void tick(Clock::time_point now, Outbox& out);
    // The connection ended: every channel is to be joined again.
    void reset();

    // Every JOIN answered, or waited for long enough.
    bool settled(Clock::time_point now) const;
    void keepEarliestWake(std::optional<Clock::time_point>& wake, bool holdingReplies) const;
    bool configured(std::string_view name, CaseMapping mapping) const;
    std::size_t size() const { return channels_.size(); }
    std::vector<ChannelView> views() const;

private:
    struct Channel {
        ChannelSetting setting;
        std::string wireName;
        ChannelStatus status = ChannelStatus::idle;
        std::optional<Clock::time_point> retryAt;  // rejoin, retry, or give up waiting
        std::optional<Clock::time_point> joinSentAt;
        std::optional<Clock::time_point> joinedAt;
        Clock::duration retryDelay{};   // after a refusal; doubles
        Clock::duration rejoinDelay{};  // after a kick; doubles when kicked soon after rejoining
        std::optional<Clock::time_point> removedAt;  // the last kick or forced PART
        std::optional<Clock::time_point> inviteFollowedAt;
        std::optional<Clock::time_point> cannotSendReported;
        std::optional<Clock::time_point> refusalReported;
    };
    struct Timings {
        Clock::duration joinRetry{};
        Clock::duration joinRetryMax{};
        Clock::duration rejoin{};
    };

    static std::vector<Channel> channelsFor(const IrcSettings& settings, CaseMapping mapping);
    Channel* find(std::string_view wireName, CaseMapping mapping);
    void join(Channel& channel, Clock::time_point now, Outbox& out);
    void refuse(Channel& channel, std::string numeric, std::string text, Clock::time_point now,
                Outbox& out);

    std::vector<Channel> channels_;
    Timings timings_;
};

}  // namespace zvdice::bot::irc
