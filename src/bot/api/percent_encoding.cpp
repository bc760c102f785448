// Percent-encoding and decoding.
#include "bot/api/percent_encoding.h"

#include <algorithm>
#include <array>

namespace zvdice::bot::api {

namespace {

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

constexpr bool isUnreservedByte(char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Looked up rather than worked out: every byte of a command passes here.
constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 256; ++byte) table[byte] = isUnreservedByte(static_cast<char>(byte));
    return table;
}();

bool isUnreserved(char byte) { return kUnreserved[static_cast<unsigned char>(byte)]; }

// Plain runs are copied whole: a command is mostly letters and digits, and a
// byte at a time cost more than the rest of reading a request.
template <class Special>
std::string_view::size_type plainRun(std::string_view text, Special special) {
    return static_cast<std::string_view::size_type>(
        std::find_if(text.begin(), text.end(), special) - text.begin());
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    // Room for exactly what a well-formed text decodes to, so that a short
    // one stays within the string itself.
    const auto escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
    std::string decoded;
    decoded.reserve(text.size() > 2 * escapes ? text.size() - 2 * escapes : 0);
    while (true) {
        const auto plain = plainRun(
            text, [plusIsSpace](char byte) { return byte == '%' || (byte == '+' && plusIsSpace); });
        decoded.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) return decoded;
        if (text[0] == '+') {
            decoded += ' ';
            text.remove_prefix(1);
            continue;
        }
        if (text.size() < 3) return std::nullopt;
        const int high = hexValue(text[1]);
        const int low = hexValue(text[2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        text.remove_prefix(3);
    }
}

std::string percentEncode(std::string_view text) {
    std::string encoded;
    appendPercentEncoded(encoded, text);
    return encoded;
}

void appendPercentEncoded(std::string& out, std::string_view text) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    while (true) {
        const auto plain = plainRun(text, [](char byte) { return !isUnreserved(byte); });
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty()) return;
        const auto value = static_cast<unsigned char>(text[0]);
        const char escaped[] = {'%', kDigits[value >> 4], kDigits[value & 0x0F]};
        out.append(escaped, sizeof escaped);
        text.remove_prefix(1);
    }
}

}  // namespace zvdice::bot::api
