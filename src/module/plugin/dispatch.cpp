// Command dispatch and the per-call sequence.
#include "module/plugin/dispatch.h"

#include <algorithm>
#include <mutex>

#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"

namespace zvdice {

namespace {

// A CR or LF in a name would end the NOTICE line early and let the rest of
// the name be sent as a command of its own. A byte loop, as find_first_of
// calls memchr once per byte of the name.
bool breaksIrcLine(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char byte) { return byte == '\r' || byte == '\n'; });
}

}  // namespace

std::optional<CommandOutcome> rollCommand(const std::vector<std::string_view>& tokens,
                                          std::size_t prefixBytes, RngState& generator) {
    const auto command = findCommand(tokens.front());
    if (!command) return std::nullopt;
    switch (*command) {
        case Command::abilityRoll:
            return rollAbilities(generator);
        case Command::backgroundDraw:
            return drawBackgrounds(generator);
        case Command::damagePool:
            break;
    }
    const auto request = parseDamageRequest(tokens);
    if (!request) return std::nullopt;
    // Refusing what might not fit before the first draw keeps the answer
    // independent of the dice, and a huge pool as cheap as an ignored line.
    const std::int64_t longest = longestDamageReplyBytes(prefixBytes, *request);
    if (!fitsReplyBuffer(static_cast<std::size_t>(longest))) return std::nullopt;
    return rollDamagePool(generator, *request);
}

void appendCommandText(const CommandOutcome& outcome, std::string_view prefix, std::string& reply) {
    if (const auto* roll = std::get_if<AbilityRoll>(&outcome)) {
        appendAbilityText(*roll, reply);
    } else if (const auto* draw = std::get_if<BackgroundDraw>(&outcome)) {
        appendBackgroundText(*draw, prefix, reply);
    } else {
        appendDamageText(std::get<DamageRoll>(outcome), reply);
    }
}

std::optional<std::string> dispatchCommand(const std::vector<std::string_view>& tokens,
                                           const std::string& prefix, RngState& generator) {
    const auto outcome = rollCommand(tokens, prefix.size(), generator);
    if (!outcome) return std::nullopt;
    // Room for any reply that can be delivered, so that no append reallocates.
    std::string reply;
    reply.reserve(kReplyCapacity);
    reply.append(prefix);
    appendCommandText(*outcome, prefix, reply);
    return reply;
}

std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed,
                                        RngState& generator) {
    if (breaksIrcLine(senderName) || breaksIrcLine(replyTarget)) return std::nullopt;
    seedState(generator, seed);
    // Nearly every line a bot is offered is chat, and its first word alone
    // shows that: such a line is turned away before it is copied or split.
    if (!findCommand(firstToken(messageText))) return std::nullopt;
    const std::vector<std::string_view> tokens = splitTokens(trimWhitespace(messageText));
    auto reply = dispatchCommand(tokens, replyPrefix(replyTarget, senderName), generator);
    if (reply && !fitsReplyBuffer(reply->size())) return std::nullopt;
    return reply;
}

std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed) {
    // Held from the seeding to the last draw: a call's dice must come from its
    // own second even when a host calls from several threads.
    const std::lock_guard lock(rngMutex);
    return composeReply(senderName, replyTarget, messageText, seed, rng);
}

}  // namespace zvdice
