// The configured channels: joining them and staying in them.
#include "bot/irc/core/channel_membership.h"

#include <algorithm>

#include "hostkit/text_codec.h"

namespace zvdice::bot::irc {

namespace {

// Kicked (or parted) again within this of rejoining: the rejoin delay doubles.
constexpr auto kRemovedSoonAfter = std::chrono::minutes(5);
constexpr auto kLongestRejoinDelay = std::chrono::minutes(30);
// Warnings that every repetition would say again: once a minute per channel.
constexpr auto kRepeatReportEvery = std::chrono::seconds(60);
// An invitation is followed at most this often per channel, whoever sends it.
constexpr auto kInviteFollowEvery = std::chrono::seconds(60);

}  // namespace

ChannelMembership::ChannelMembership(const IrcSettings& settings)
    : channels_(channelsFor(settings, CaseMapping::rfc1459)),
      timings_{settings.joinRetryDelay, settings.joinRetryMaxDelay, settings.rejoinDelay} {}

std::vector<ChannelMembership::Channel> ChannelMembership::channelsFor(const IrcSettings& settings,
                                                                       CaseMapping mapping) {
    std::vector<Channel> channels;
    hostkit::TextConverter toWireText("UTF-8", std::string(hostkit::iconvName(settings.encoding)),
                                      "?");
    for (const auto& setting : settings.channels) {
        std::string wireName = toWireText.convert(setting.name).text;
        // The same channel twice (the INI file and the command line, or two
        // spellings the server's case mapping takes as one) is joined once.
        const auto same = std::find_if(channels.begin(), channels.end(), [&](const Channel& each) {
            return sameName(each.wireName, wireName, mapping);
        });
        if (same != channels.end()) {
            if (same->setting.key.empty()) same->setting.key = setting.key;
            continue;
        }
        Channel channel;
        channel.setting = setting;
        channel.wireName = std::move(wireName);
        channel.retryDelay = settings.joinRetryDelay;
        channel.rejoinDelay = settings.rejoinDelay;
        channels.push_back(std::move(channel));
    }
    return channels;
}

void ChannelMembership::reconcile(const IrcSettings& settings, CaseMapping mapping, bool registered,
                                  Clock::time_point now, Outbox& out) {
    timings_ = {settings.joinRetryDelay, settings.joinRetryMaxDelay, settings.rejoinDelay};
    std::vector<Channel> wanted = channelsFor(settings, mapping);
    std::vector<char> taken(wanted.size(), 0);
    for (auto& old : channels_) {
        const auto kept = std::find_if(wanted.begin(), wanted.end(), [&](const Channel& each) {
            return sameName(each.wireName, old.wireName, mapping);
        });
        if (kept != wanted.end()) {
            // Two old names the server now takes as one: the channel is kept once.
            auto& isTaken = taken[static_cast<std::size_t>(kept - wanted.begin())];
            if (isTaken != 0) continue;
            isTaken = 1;
            ChannelSetting setting = kept->setting;
            *kept = std::move(old);
            kept->setting = std::move(setting);
        } else if (registered &&
                   (old.status == ChannelStatus::joined || old.status == ChannelStatus::joining)) {
            out.send(command("PART", {old.wireName}));
        }
    }
    channels_ = std::move(wanted);
    if (!registered) return;
    for (auto& channel : channels_) {
        if (channel.status == ChannelStatus::idle) join(channel, now, out);
    }
}

ChannelMembership::Channel* ChannelMembership::find(std::string_view wireName,
                                                    CaseMapping mapping) {
    for (auto& channel : channels_) {
        if (sameName(channel.wireName, wireName, mapping)) return &channel;
    }
    return nullptr;
}

bool ChannelMembership::configured(std::string_view name, CaseMapping mapping) const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [&](const Channel& each) { return sameName(each.wireName, name, mapping); });
}

void ChannelMembership::join(Channel& channel, Clock::time_point now, Outbox& out) {
    std::vector<std::string> params{channel.wireName};
    if (!channel.setting.key.empty()) params.push_back(channel.setting.key);
    channel.status = ChannelStatus::joining;
    channel.joinSentAt = now;
    channel.retryAt = now + kJoinAnswerTimeout;  // then it counts as refused
    out.send(command("JOIN", std::move(params)));
}

void ChannelMembership::joinAll(Clock::time_point now, Outbox& out) {
    for (auto& channel : channels_) join(channel, now, out);
}

void ChannelMembership::onJoin(const std::string& name, bool registered, CaseMapping mapping,
                               Clock::time_point now, Outbox& out) {
    Channel* channel = find(name, mapping);
    if (!channel) {
        // Forwarded (470) or joined by force: not a channel to answer in.
        if (!registered) return;
        out.report(event::LeftUnwanted{name});
        return out.send(command("PART", {name}));
    }
    channel->status = ChannelStatus::joined;
    channel->retryAt.reset();
    channel->joinSentAt.reset();
    channel->joinedAt = now;
    channel->retryDelay = timings_.joinRetry;
    out.report(event::Joined{channel->setting.name});
}

void ChannelMembership::onRemoved(const std::string& name, bool parted, std::string kicker,
                                  std::string reason, CaseMapping mapping, Clock::time_point now,
                                  Outbox& out) {
    Channel* found = find(name, mapping);
    // The bot parts only channels it no longer has (reloads, unwanted
    // ones); a PART of one of its channels is the server's doing.
    if (!found || (parted && found->status != ChannelStatus::joined)) return;
    Channel& channel = *found;
    event::Removed removed{channel.setting.name, parted, std::move(kicker), std::move(reason), {}};
    if (timings_.rejoin.count() == 0) {
        channel.status = ChannelStatus::out;
        channel.retryAt.reset();
        return out.report(std::move(removed));
    }
    // Thrown out again soon after coming back: longer each time, up to half
    // an hour; after a quiet stay the configured delay again.
    const bool soon =
        channel.removedAt && channel.joinedAt && now - *channel.joinedAt < kRemovedSoonAfter;
    channel.rejoinDelay =
        soon ? std::min<Clock::duration>(std::max(channel.rejoinDelay * 2, timings_.rejoin),
                                         kLongestRejoinDelay)
             : timings_.rejoin;
    channel.removedAt = now;
    channel.status = ChannelStatus::waiting;
    channel.joinedAt.reset();
    channel.retryAt = now + channel.rejoinDelay;
    removed.rejoinIn = wholeSeconds(channel.rejoinDelay);
    out.report(std::move(removed));
}

void ChannelMembership::refuse(Channel& channel, std::string numeric, std::string text,
                               Clock::time_point now, Outbox& out) {
    channel.status = ChannelStatus::waiting;
    channel.joinSentAt.reset();
    channel.retryAt = now + channel.retryDelay;
    channel.refusalReported = now;
    out.report(event::JoinRefused{channel.setting.name, std::move(numeric), std::move(text),
                                  wholeSeconds(channel.retryDelay)});
    channel.retryDelay = std::min<Clock::duration>(channel.retryDelay * 2, timings_.joinRetryMax);
}

void ChannelMembership::onRefused(const std::string& name, const std::string& verb,
                                  std::string text, bool aboutJoining, CaseMapping mapping,
                                  Clock::time_point now, Outbox& out) {
    Channel* channel = find(name, mapping);
    if (!channel) return;  // not a channel of ours, or not about a channel at all
    if (channel->status == ChannelStatus::joining) {
        // Any error about a channel being joined ends that JOIN: 470
        // (forwarded), 479, 480 (throttled) as much as 474.
        return refuse(*channel, verb, std::move(text), now, out);
    }
    // Not an answer to a JOIN of ours: said once a minute at most.
    if (!aboutJoining || !dueAgain(channel->refusalReported, kRepeatReportEvery, now)) return;
    channel->refusalReported = now;
    out.report(event::JoinRefused{channel->setting.name, verb, std::move(text), {}});
}

void ChannelMembership::onInvite(const std::string& name, std::string inviter, CaseMapping mapping,
                                 Clock::time_point now, Outbox& out) {
    Channel* channel = find(name, mapping);
    if (!channel || channel->status == ChannelStatus::joined ||
        channel->status == ChannelStatus::joining) {
        return;
    }
    // Invitations do not wait for the back-off, but a stream of them does
    // not make a stream of JOINs.
    if (!dueAgain(channel->inviteFollowedAt, kInviteFollowEvery, now)) return;
    channel->inviteFollowedAt = now;
    out.report(event::Invited{channel->setting.name, std::move(inviter)});
    join(*channel, now, out);
}

void ChannelMembership::onCannotSend(const std::string& name, std::string why, CaseMapping mapping,
                                     Clock::time_point now, Outbox& out) {
    Channel* channel = find(name, mapping);
    if (!channel) return;
    // Once a minute is enough: every reply line would say it again.
    if (!dueAgain(channel->cannotSendReported, kRepeatReportEvery, now)) return;
    channel->cannotSendReported = now;
    out.report(event::Dropped{
        event::Dropped::Why::cannotSend, channel->setting.name, std::move(why), 0, {}});
}

void ChannelMembership::tick(Clock::time_point now, Outbox& out) {
    for (auto& channel : channels_) {
        if (!channel.retryAt || now < *channel.retryAt) continue;
        if (channel.status == ChannelStatus::waiting) {
            join(channel, now, out);
        } else if (channel.status == ChannelStatus::joining) {
            refuse(channel, "", "", now, out);  // unanswered: a refusal like any other
        }
    }
}

void ChannelMembership::reset() {
    for (auto& channel : channels_) {
        channel.status = ChannelStatus::idle;
        channel.retryAt.reset();
        channel.joinSentAt.reset();
        channel.joinedAt.reset();
    }
}

bool ChannelMembership::settled(Clock::time_point now) const {
    return std::none_of(channels_.begin(), channels_.end(), [&](const Channel& each) {
        return each.status == ChannelStatus::joining && each.joinSentAt &&
               now < *each.joinSentAt + kJoinReplyWait;
    });
}

void ChannelMembership::keepEarliestWake(std::optional<Clock::time_point>& wake,
                                         bool holdingReplies) const {
    for (const auto& channel : channels_) {
        if (channel.status == ChannelStatus::waiting || channel.status == ChannelStatus::joining)
            keepEarliest(wake, channel.retryAt);
        // Held replies stop waiting for a JOIN after a while.
        if (holdingReplies && channel.status == ChannelStatus::joining && channel.joinSentAt)
            keepEarliest(wake, std::optional(*channel.joinSentAt + kJoinReplyWait));
    }
}

std::vector<ChannelView> ChannelMembership::views() const {
    std::vector<ChannelView> views;
    for (const auto& channel : channels_) {
        views.push_back({channel.wireName, channel.status, channel.retryAt});
    }
    return views;
}

}  // namespace zvdice::bot::irc
