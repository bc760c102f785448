// One chat message in, the reply (if any) out: the per-call sequence below the
// clock, so that any second can be replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"

namespace zvdice {

// The handler of a command word, or nullptr when the word is no command.
CommandHandler findCommand(std::string_view commandWord);

// Runs the command named by the first token, if any; nothing when there is
// none or the handler declines.
std::optional<std::string> dispatchCommand(const std::vector<std::string>& tokens,
                                           const std::string& prefix);

// The whole call for the generator seed `seed` (the low 32 bits of the clock
// second). Nothing when there is no reply, when a name would break the IRC
// line (CR or LF), or when the reply would not fit the host's buffer.
std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed);

}  // namespace zvdice
