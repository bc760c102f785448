// Command dispatch and the per-call sequence.
#include "plugin/dispatch.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "plugin/reply.h"
#include "plugin/tokenizer.h"
#include "random/mt19937.h"

namespace zvdice {

namespace {

struct CommandEntry {
    std::string_view word;
    CommandHandler handler;
};

// Compared in this order; whole token, exact bytes.
constexpr std::array<CommandEntry, 4> kCommands{{
    {"#ZVmake1", rollAbilities},
    {"#ZVmake2", drawBackgrounds},
    {"#ZVdamage", rollDamagePool},
    {"#ZVdice", rollDamagePool},
}};

// A CR or LF in a name would end the NOTICE line early and let the rest of
// the name be sent as a command of its own. A byte loop, as find_first_of
// calls memchr once per byte of the name.
bool breaksIrcLine(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char byte) { return byte == '\r' || byte == '\n'; });
}

}  // namespace

CommandHandler findCommand(std::string_view commandWord) {
    for (const auto& command : kCommands) {
        if (command.word == commandWord) return command.handler;
    }
    return nullptr;
}

std::optional<std::string> dispatchCommand(const std::vector<std::string>& tokens,
                                           const std::string& prefix) {
    const CommandHandler handler = findCommand(tokens.front());
    if (handler == nullptr) return std::nullopt;
    // Room for any reply that can be delivered, so that no append reallocates.
    std::string reply;
    reply.reserve(kReplyCapacity);
    reply.append(prefix);
    if (!handler(tokens, prefix, reply)) return std::nullopt;
    return reply;
}

std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed) {
    if (breaksIrcLine(senderName) || breaksIrcLine(replyTarget)) return std::nullopt;
    // Held from the seeding to the last draw: a call's dice must come from its
    // own second even when a host calls from several threads.
    const std::lock_guard lock(rngMutex);
    rngSeed(seed);
    // Nearly every line a bot is offered is chat, and its first word alone
    // shows that: such a line is turned away before it is copied or split.
    if (findCommand(firstToken(messageText)) == nullptr) return std::nullopt;
    const std::vector<std::string> tokens = splitTokens(trimMessage(messageText));
    auto reply = dispatchCommand(tokens, replyPrefix(replyTarget, senderName));
    if (reply && !fitsReplyBuffer(reply->size())) return std::nullopt;
    return reply;
}

}  // namespace zvdice
