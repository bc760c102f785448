// The small text helpers every host uses: ASCII case folding, trimming,
// list splitting and whole-number parsing, each written once.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::hostkit {

// Letters A-Z folded to a-z; every other byte, UTF-8 and CP932 included, kept.
std::string asciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view start);

// The text without the given bytes at either end.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t\r\n\v\f");

// The pieces of a list between any of the separator bytes; empty pieces
// (separators side by side, or at either end) are left out.
std::vector<std::string> splitList(std::string_view text, std::string_view separators);

// The whole text as a number of type Number: nothing for an empty text, a
// sign, a blank, trailing characters or a value out of the type's range.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace zvdice::hostkit
