// Answering PRIVMSGs and CTCP requests.
#include "bot/irc/core/answering.h"

#include "hostkit/line_budget.h"

namespace zvdice::bot::irc {

using hostkit::DiceReply;
using hostkit::UserHost;

namespace {

constexpr std::string_view kVersionReply = "zvdice-bot " ZVDICE_VERSION " (ZVdice dice for IRC)";

hostkit::SenderLimits senderLimits(const IrcSettings& settings) {
    return {settings.senderCommands, settings.senderWindow, settings.senderIgnore};
}

// What the server puts before our text when it relays it to others:
// ":nick!user@host NOTICE target :" and, after it, CR LF.
std::size_t relayBudget(const std::string& wireTarget, const AnswerView& view) {
    const std::size_t user = view.ownUser.empty() ? view.username.size() + 1 : view.ownUser.size();
    const std::size_t host =
        view.ownHost.empty() ? hostkit::kAssumedHostBytes : view.ownHost.size();
    return hostkit::noticeTextBudget(view.nick.size(), user, host, wireTarget, view.lineLimit);
}

}  // namespace

bool isChannelName(std::string_view target, std::string_view chanTypes) {
    return !target.empty() && chanTypes.find(target.front()) != std::string_view::npos;
}

Answering::Answering(const hostkit::ModuleCaller& module, const IrcSettings& settings)
    : responder_(std::make_unique<hostkit::DiceResponder>(module, settings.encoding,
                                                          senderLimits(settings))),
      ctcpBucket_(kCtcpBurst, kCtcpInterval) {}

// Who is being ignored stays ignored.
void Answering::setLimits(const IrcSettings& settings) {
    responder_->setLimits(senderLimits(settings));
}

// The configured channel a PRIVMSG target names, after any status prefix
// ("@#chan", STATUSMSG): a prefix is stripped only while what remains is not
// yet a channel name, so STATUSMSG=@#+ leaves "#chan" alone and CHANTYPES=#&
// keeps "&chan" a channel.
std::optional<std::string_view> Answering::channelOfTarget(std::string_view target,
                                                           const AnswerView& view) {
    std::size_t start = 0;
    while (start < target.size() && !isChannelName(target.substr(start), view.chanTypes) &&
           view.statusPrefixes.find(target[start]) != std::string::npos) {
        ++start;
    }
    const std::string_view name = target.substr(start);
    if (!isChannelName(name, view.chanTypes)) return std::nullopt;
    if (!view.channels.configured(name, view.mapping)) return std::nullopt;
    return name;
}

std::optional<Reply> Answering::onPrivmsg(const IrcMessage& message, const AnswerView& view,
                                          Clock::time_point now, Outbox& out) {
    if (message.params.size() < 2 || !view.registered) return std::nullopt;
    const UserHost sender = hostkit::splitUserHost(message.source);
    if (sender.nick.empty() || sameName(sender.nick, view.nick, view.mapping)) return std::nullopt;
    const std::string& target = message.params[0];
    const std::string& text = message.params[1];
    std::string replyTarget;
    if (sameName(target, view.nick, view.mapping)) {
        replyTarget = sender.nick;  // a private roll: the answer goes to the player
    } else {
        // Only in the configured channels; "@#chan" (STATUSMSG) is answered
        // to the same members.
        if (!channelOfTarget(target, view)) return std::nullopt;
        replyTarget = target;
    }
    if (!text.empty() && text.front() == '\x01') return answerCtcp(sender, text, view, now, out);
    return answerCommand(sender, replyTarget, text, view, now, out);
}

std::optional<Reply> Answering::answerCtcp(const UserHost& sender, std::string_view request,
                                           const AnswerView& view, Clock::time_point now,
                                           Outbox& out) {
    request.remove_prefix(1);
    const std::string word(request.substr(0, request.find_first_of(" \x01")));
    if (word != "VERSION" || !ctcpBucket_.tryTake(now)) return std::nullopt;
    auto line = wireLine(
        command("NOTICE", {sender.nick, "\x01VERSION " + std::string(kVersionReply) + "\x01"}),
        view.lineLimit, out);
    if (!line) return std::nullopt;
    return Reply{"ctcp " + sender.nick, {std::move(*line)}, sender.nick, sender.nick, {}};
}

std::optional<Reply> Answering::answerCommand(const UserHost& sender, const std::string& wireTarget,
                                              const std::string& wireText, const AnswerView& view,
                                              Clock::time_point now, Outbox& out) {
    const std::string senderKey = sender.host.empty() ? hostkit::foldCase(sender.nick, view.mapping)
                                                      : sender.user + '@' + sender.host;
    DiceReply reply = responder_->answer({sender.nick, senderKey, wireTarget, wireText},
                                         relayBudget(wireTarget, view), now);
    for (auto& warning : reply.warnings) {
        out.report(event::Warning{event::Warning::About::responder, std::move(warning)});
    }
    if (reply.status == DiceReply::Status::notACommand) return std::nullopt;
    if (reply.status != DiceReply::Status::answered) {
        if (!reply.problem.empty()) {
            out.report(
                event::Dropped{event::Dropped::Why::refused, wireTarget, reply.problem, 0, {}});
        }
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (auto& piece : reply.lines) {
        auto line =
            wireLine(command("NOTICE", {wireTarget, std::move(piece)}), view.lineLimit, out);
        if (!line) return std::nullopt;  // all of it or none of it; wireLine said why
        lines.push_back(std::move(*line));
    }
    return Reply{senderKey, std::move(lines), wireTarget, sender.nick,
                 event::Answered{std::move(reply.replayCommand), reply.second}};
}

}  // namespace zvdice::bot::irc
