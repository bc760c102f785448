// Answering the players: a PRIVMSG in a configured channel or to the bot
// goes to the DiceResponder, a CTCP VERSION gets the bot's version (a few at
// a time), and each reply is cut to what the server can relay to others.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/irc/core/channel_membership.h"
#include "bot/irc/core/irc_settings.h"
#include "bot/irc/core/outbox.h"
#include "hostkit/dice_responder.h"

namespace zvdice::bot::irc {

// What answering reads of the connection, passed in with each message.
struct AnswerView {
    const std::string& nick;
    CaseMapping mapping;
    bool registered;
    const std::string& chanTypes;
    const std::string& statusPrefixes;
    const ChannelMembership& channels;
    const std::string& ownUser;   // as the server showed it; empty when not yet seen
    const std::string& ownHost;   // likewise
    const std::string& username;  // what the bot registered with
    std::size_t lineLimit;
};

// Reply lines for the queue, whole or not at all.
struct Reply {
    std::string requester;  // whose turn in the fair queue
    std::vector<std::string> lines;
    std::string wireTarget;
    std::string senderNick;
    std::optional<event::Answered> answered;  // reported once queued
};

bool isChannelName(std::string_view target, std::string_view chanTypes);

class Answering {
public:
    static constexpr std::size_t kCtcpBurst = 3;
    static constexpr auto kCtcpInterval = std::chrono::seconds(10);

    Answering(const hostkit::ModuleCaller& module, const IrcSettings& settings);
    void setLimits(const IrcSettings& settings);

    std::optional<Reply> onPrivmsg(const IrcMessage& message, const AnswerView& view,
                                   Clock::time_point now, Outbox& out);

private:
    std::optional<Reply> answerCtcp(const hostkit::UserHost& sender, std::string_view request,
                                    const AnswerView& view, Clock::time_point now, Outbox& out);
    std::optional<Reply> answerCommand(const hostkit::UserHost& sender,
                                       const std::string& wireTarget, const std::string& wireText,
                                       const AnswerView& view, Clock::time_point now, Outbox& out);
    static std::optional<std::string_view> channelOfTarget(std::string_view target,
                                                           const AnswerView& view);

    std::unique_ptr<hostkit::DiceResponder> responder_;
    TokenBucket ctcpBucket_;
};

}  // namespace zvdice::bot::irc
