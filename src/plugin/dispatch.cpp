// Command dispatch and the per-call sequence.
#include "plugin/dispatch.h"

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
// the name be sent as a command of its own.
bool breaksIrcLine(std::string_view name) { return name.find_first_of("\r\n") != name.npos; }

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
    std::string reply = prefix;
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
    const std::vector<std::string> tokens = splitTokens(trimMessage(messageText));
    auto reply = dispatchCommand(tokens, replyPrefix(replyTarget, senderName));
    if (reply && !fitsReplyBuffer(reply->size())) return std::nullopt;
    return reply;
}

}  // namespace zvdice
