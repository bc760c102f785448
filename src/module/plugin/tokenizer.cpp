// Byte-wise trimming and splitting; CP932 text is never decoded, and since no
// CP932 byte of a double-byte character is below 0x40, no character is cut.
#include "module/plugin/tokenizer.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <charconv>

namespace zvdice {

namespace {

// The space class of the classic "C" locale, fixed here so that no locale set
// by the host can widen the separators beyond these six. A plain byte test
// rather than Boost's locale-bound is_space, which looks the locale's facet
// up again for every byte it classifies.
// A function object, not a function: handed to the algorithms as a pointer,
// the test was an indirect call for every byte.
constexpr auto isWhitespace = [](char byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
};

// "#ZVdamage N T C B": room for it from the start.
constexpr std::size_t kTokensOfTheLongestCommand = 5;

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    return boost::algorithm::trim_copy_if(text, isWhitespace);
}

std::string_view firstToken(std::string_view message) {
    const auto start = std::find_if_not(message.begin(), message.end(), isWhitespace);
    return {start, std::find_if(start, message.end(), isWhitespace)};
}

std::vector<std::string_view> splitTokens(std::string_view trimmed) {
    // Views, not copies: a command is split for every call, and twice when a
    // host lists the dice behind a reply.
    std::vector<std::string_view> tokens;
    tokens.reserve(kTokensOfTheLongestCommand);
    auto start = trimmed.begin();
    while (true) {
        const auto end = std::find_if(start, trimmed.end(), isWhitespace);
        tokens.emplace_back(start, end);
        if (end == trimmed.end()) return tokens;
        start = std::find_if_not(end, trimmed.end(), isWhitespace);
    }
}

bool isDecimalToken(std::string_view token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int32_t> toInt(std::string_view digits) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace zvdice
