// The text form of the Windows test programs' records: bytes as hex on the
// wire between Wine and Linux, and shown escaped in failure messages.
#pragma once

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

// "-" stands for no bytes; nothing when the text is not hex.
inline std::optional<std::string> fromHex(const std::string& hex) {
    if (hex == "-") return std::string();
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Printable form of a byte string: CP932, UTF-8 and control bytes as \xNN.
inline std::string escaped(std::string_view bytes) {
    std::ostringstream out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out << c;
        } else {
            static const char* digits = "0123456789ABCDEF";
            out << "\\x" << digits[c >> 4] << digits[c & 15];
        }
    }
    return out.str();
}
