// Cutting a chat message into tokens, and the numeric arguments read from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice {

// The message without leading and trailing whitespace (0x09-0x0D, 0x20 only).
std::string_view trimWhitespace(std::string_view text);

// The maximal runs of non-whitespace bytes of a trimmed message, or a single
// empty token when there are none; never empty. The tokens are views into
// `trimmed`.
std::vector<std::string_view> splitTokens(std::string_view trimmed);

// The first token that splitTokens would give, found without copying.
std::string_view firstToken(std::string_view message);

// True when every byte is an ASCII digit (so also for the empty string).
bool isDecimalToken(std::string_view token);

// The value of a non-empty digit string, or nothing when it exceeds
// 2147483647: the value is neither clamped nor wrapped.
std::optional<std::int32_t> toInt(std::string_view digits);

}  // namespace zvdice
