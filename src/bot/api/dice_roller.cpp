// Rolling through the loaded module, and drawing its dice again to list them.
#include "bot/api/dice_roller.h"

#include <algorithm>
#include <variant>

#include "bot/api/roll_command.h"
#include "hostkit/log_text.h"
#include "hostkit/reply_splitter.h"
#include "hostkit/text_codec.h"
#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::api {

namespace {

constexpr int kDieSides = 6;

// iconv descriptors are costly to open and not to be shared between threads.
hostkit::TextConverter& toCp932() {
    thread_local hostkit::TextConverter converter("UTF-8", "CP932",
                                                  std::string(hostkit::kCp932Replacement));
    return converter;
}

// The replies' few Japanese words, converted once per thread.
hostkit::Cp932Decoder& replyDecoder() {
    thread_local hostkit::Cp932Decoder decoder;
    return decoder;
}

// ASCII is the same in UTF-8 and CP932, and most commands are ASCII alone.
std::string convert(hostkit::TextConverter& converter, std::string_view text) {
    if (hostkit::asciiRun(text) == text.size()) return std::string(text);
    return converter.convert(text).text;
}

const std::string& sentPrefix() {
    static const std::string prefix = replyPrefix(kReplyTarget, kSenderName);
    return prefix;
}

// What follows "NOTICE #api :" on each line of a reply: "api -> ".
std::string_view senderPart() {
    const std::string& prefix = sentPrefix();
    return std::string_view(prefix).substr(prefix.find(':') + 1);
}

// The reply's lines without the prefix each opens with, in UTF-8 and joined
// by "\n"; nothing when a line lacks the prefix.
std::optional<std::string> replyText(std::string_view reply) {
    const auto lines = hostkit::replyLineTexts(reply, kReplyTarget);
    if (!lines) return std::nullopt;
    std::string text;
    text.reserve(reply.size() + reply.size() / 2);
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const std::string_view line = (*lines)[i];
        if (!line.starts_with(senderPart())) return std::nullopt;
        if (i > 0) text += '\n';
        replyDecoder().appendUtf8(text, line.substr(senderPart().size()));
    }
    return text;
}

std::size_t drawCount(const AbilityRoll& abilities) { return abilities.faces.size(); }
std::size_t drawCount(const BackgroundDraw& backgrounds) { return backgrounds.drawn.size(); }
std::size_t drawCount(const DamageRoll& damage) {
    return damage.poolFaces.size() + damage.bonusFaces.size();
}

std::vector<Rand> drawsOf(const CommandOutcome& outcome) {
    std::vector<Rand> rands;
    rands.reserve(std::visit([](const auto& drawn) { return drawCount(drawn); }, outcome));
    const auto addFaces = [&rands](const auto& faces) {
        for (const auto face : faces) rands.push_back({static_cast<int>(face), kDieSides});
    };
    if (const auto* abilities = std::get_if<AbilityRoll>(&outcome)) {
        addFaces(abilities->faces);
    } else if (const auto* backgrounds = std::get_if<BackgroundDraw>(&outcome)) {
        for (const int index : backgrounds->drawn) {
            rands.push_back({index + 1, static_cast<int>(kBackgroundRows)});
        }
    } else {
        const auto& damage = std::get<DamageRoll>(outcome);
        addFaces(damage.poolFaces);
        addFaces(damage.bonusFaces);
    }
    return rands;
}

// The module's reply drawn again with this build's commands in the same
// second: the draws and the critical, or nothing when that does not give the
// very same reply (the loaded module is another build).
std::optional<CommandOutcome> redraw(const std::string& message, std::int64_t second,
                                     const std::string& reply) {
    const std::vector<std::string_view> tokens = splitTokens(trimWhitespace(message));
    thread_local RngState generator;
    seedState(generator, static_cast<std::uint32_t>(second));
    auto outcome = rollCommand(tokens, sentPrefix().size(), generator);
    if (!outcome) return std::nullopt;
    // Made in the same room each time: this runs for every roll served.
    thread_local std::string expected;
    expected.assign(sentPrefix());
    appendCommandText(*outcome, sentPrefix(), expected);
    if (expected != reply) return std::nullopt;
    return outcome;
}

}  // namespace

DiceRoller::DiceRoller(hostkit::ModuleCaller module) : module_(std::move(module)) {}

RollAnswer DiceRoller::roll(std::string_view command) const {
    return roll(readRollCommand(command));
}

RollAnswer DiceRoller::roll(const RollCommand& request) const {
    RollAnswer answer;
    const std::string message = convert(toCp932(), request.message);
    hostkit::ModuleOutcome outcome =
        module_(std::string(kSenderName), std::string(kReplyTarget), message);
    if (!outcome.fault.empty()) {
        answer.status = RollAnswer::Status::moduleFault;
        answer.problem = "the module misbehaved (" + outcome.fault + ")";
        return answer;
    }
    if (!outcome.reply) return answer;
    auto text = replyText(*outcome.reply);
    if (!text) {
        answer.status = RollAnswer::Status::moduleFault;
        answer.problem = "the module's reply is not addressed to " + std::string(kReplyTarget);
        return answer;
    }

    answer.status = RollAnswer::Status::answered;
    Roll& roll = answer.roll;
    roll.secret = request.secret;
    roll.text = std::move(*text);
    roll.second = outcome.second;
    if (const auto drawn = redraw(message, outcome.second, *outcome.reply)) {
        roll.rands = drawsOf(*drawn);
        if (const auto* damage = std::get_if<DamageRoll>(&*drawn)) roll.critical = damage->critical;
    } else {
        answer.problem =
            "the loaded module is not the build of this server: its reply differs from this "
            "build's for the same second, so the dice (rands, critical) are left out";
    }
    // What the module saw: a character CP932 lacks stands as its stand-in.
    roll.command = replyDecoder().toUtf8(message);
    return answer;
}

}  // namespace zvdice::bot::api
