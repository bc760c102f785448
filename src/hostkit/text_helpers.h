// The small text helpers every host uses: ASCII case folding, trimming,
// list splitting and whole-number parsing, each written once.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::hostkit {

// Letters A-Z folded to a-z; every other byte, UTF-8 and CP932 included, kept.
std::string asciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view start);

// Eight bytes tested at once, for scans of mostly plain text: whether a byte
// of `word` is below `bound` (exact for bounds up to 0x80; bytes from 0x80
// up never count), or equals `byte`.
constexpr bool holdsByteBelow(std::uint64_t word, std::uint8_t bound) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    return ((word - kOnes * bound) & ~word & kHighBits) != 0;
}
constexpr bool holdsByte(std::uint64_t word, std::uint8_t byte) {
    return holdsByteBelow(word ^ (0x0101010101010101 * byte), 1);
}
// The eight bytes of `text` from `at` as one word (`at` + 8 within the text).
inline std::uint64_t wordAt(std::string_view text, std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// `text` appended with each byte that `isSpecial` names replaced by what
// `escape(out, byte)` appends; plain runs are copied whole, and passed over
// eight bytes a step while `holdsSpecial` finds none in a word.
template <class HoldsSpecial, class IsSpecial, class Escape>
void appendEscaping(std::string& out, std::string_view text, HoldsSpecial holdsSpecial,
                    IsSpecial isSpecial, Escape escape) {
    constexpr std::size_t kStep = sizeof(std::uint64_t);
    std::size_t plainFrom = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text.size() - at >= kStep && !holdsSpecial(wordAt(text, at))) {
            at += kStep;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        if (isSpecial(byte)) {
            out.append(text.substr(plainFrom, at - plainFrom));
            escape(out, byte);
            plainFrom = at + 1;
        }
        ++at;
    }
    out.append(text.substr(plainFrom));
}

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
