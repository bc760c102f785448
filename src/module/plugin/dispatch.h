// One chat message in, the reply (if any) out: the per-call sequence below the
// clock, so that any second can be replayed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module/commands/commands.h"
#include "module/random/mt19937.h"

namespace zvdice {

// What a command drew.
using CommandOutcome = std::variant<AbilityRoll, BackgroundDraw, DamageRoll>;

// The command named by the first token, run on `generator` as the module runs
// it behind a prefix of `prefixBytes`: nothing when the word is no command or
// the command declines (a damage request whose longest reply would not fit
// the host's buffer included).
std::optional<CommandOutcome> rollCommand(const std::vector<std::string_view>& tokens,
                                          std::size_t prefixBytes, RngState& generator);

// The command's text after `prefix`, which `reply` already holds.
void appendCommandText(const CommandOutcome& outcome, std::string_view prefix, std::string& reply);

// Runs the command named by the first token, if any; nothing when there is
// none or the handler declines.
std::optional<std::string> dispatchCommand(const std::vector<std::string_view>& tokens,
                                           const std::string& prefix, RngState& generator);

// The whole call for the generator seed `seed` (the low 32 bits of the clock
// second), drawn from `generator`. Nothing when there is no reply, when a name
// would break the IRC line (CR or LF), or when the reply would not fit the
// host's buffer.
std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed,
                                        RngState& generator);

// The same on the process-wide generator, held for the whole call.
std::optional<std::string> composeReply(std::string_view senderName, std::string_view replyTarget,
                                        std::string_view messageText, std::uint32_t seed);

}  // namespace zvdice
