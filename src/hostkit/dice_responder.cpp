// Answering one chat message through the module, shared by every host.
#include "hostkit/dice_responder.h"

#include "hostkit/log_text.h"
#include "hostkit/text_codec.h"

namespace zvdice::hostkit {

namespace {

// Below this a reply is not worth cutting into crumbs.
constexpr std::size_t kSmallestUsefulBudget = 4 * kMinimumPieceBudget;

}  // namespace

DiceResponder::DiceResponder(ModuleCaller module, WireEncoding encoding, SenderLimits limits)
    : module_(std::move(module)),
      encoding_(encoding),
      decoder_(encoding),
      splitter_(encoding),
      senders_(limits.commands, limits.window, limits.ignoreFor),
      limits_(limits) {}

void DiceResponder::setLimits(SenderLimits limits) {
    limits_ = limits;
    senders_.setLimits(limits.commands, limits.window, limits.ignoreFor);
}

DiceReply DiceResponder::answer(const ChatMessage& message, std::size_t budget,
                                std::chrono::steady_clock::time_point now) {
    DiceReply result;
    // An ignored sender costs no module call and no log line.
    if (senders_.isIgnored(message.senderKey, now)) {
        result.status = DiceReply::Status::senderIgnored;
        return result;
    }
    const auto sender = decoder_.toCp932(message.senderNick);
    const auto target = decoder_.toCp932(message.replyTarget);
    const auto text = decoder_.toCp932(message.text);
    const ModuleOutcome outcome = module_(sender.text, target.text, text.text);
    if (!outcome.fault.empty()) {
        result.status = DiceReply::Status::dropped;
        result.problem = "the module misbehaved (" + outcome.fault + "); its reply is not sent";
        return result;
    }
    if (!outcome.reply) return result;

    switch (senders_.recordCommand(message.senderKey, now)) {
        case SenderLimiter::Verdict::answer:
            break;
        case SenderLimiter::Verdict::startIgnoring:
            result.status = DiceReply::Status::senderIgnored;
            result.problem = message.senderNick + " (" + message.senderKey + ") gave more than " +
                             std::to_string(limits_.commands) + " commands in " +
                             std::to_string(limits_.window.count()) + " s; ignored for " +
                             std::to_string(limits_.ignoreFor.count()) + " s";
            return result;
        case SenderLimiter::Verdict::ignored:
            result.status = DiceReply::Status::senderIgnored;
            return result;
    }

    result.second = outcome.second;
    result.replayCommand =
        replayCommandLine(outcome.second, toUtf8_.convert(sender.text).text,
                          toUtf8_.convert(target.text).text, toUtf8_.convert(text.text).text);
    if (const std::size_t replaced = sender.replaced + target.replaced + text.replaced;
        replaced > 0) {
        result.warnings.push_back("replaced " + std::to_string(replaced) + " character(s) from " +
                                  message.senderNick + " that CP932 cannot hold");
    }

    const auto texts = replyLineTexts(*outcome.reply, target.text);
    if (!texts) {
        result.status = DiceReply::Status::dropped;
        result.problem = "the module's reply is not addressed to " + message.replyTarget;
        return result;
    }
    if (budget < kSmallestUsefulBudget) {
        result.status = DiceReply::Status::dropped;
        result.problem = "no room to answer in " + message.replyTarget + ": its name is too long";
        return result;
    }
    std::size_t replacedOut = 0;
    for (const auto& line : *texts) {
        SplitText split = splitter_.split(line, budget);
        replacedOut += split.replaced;
        for (auto& piece : split.pieces) result.lines.push_back(std::move(piece));
    }
    if (replacedOut > 0) {
        result.warnings.push_back("replaced " + std::to_string(replacedOut) + " character(s) the " +
                                  std::string(wireEncodingName(encoding_)) +
                                  " encoding cannot hold");
    }
    result.status = DiceReply::Status::answered;
    return result;
}

}  // namespace zvdice::hostkit
