// Conversion on Windows, through its code pages, that never stops at a bad character.
#include <windows.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "hostkit/text_codec.h"

namespace zvdice::hostkit {

namespace {

// Not a code page: the text is the UTF-16LE of a wide string itself.
constexpr unsigned kWideText = 0;
constexpr unsigned kUtf8 = CP_UTF8;
constexpr unsigned kCp932 = 932;
// ISO-2022-JP as mail and IRC carry it (half-width katakana become full-width).
// Wine has no such code page, so the tests under Wine leave it out.
constexpr unsigned kIso2022Jp = 50220;

struct CodePageName {
    std::string_view name;
    unsigned codePage;
};
constexpr std::array<CodePageName, 4> kCodePages{{
    {"UTF-8", kUtf8},
    {"CP932", kCp932},
    {"ISO-2022-JP", kIso2022Jp},
    {"UTF-16LE", kWideText},
}};

unsigned codePageOf(const std::string& name) {
    for (const auto& known : kCodePages) {
        if (known.name == name) return known.codePage;
    }
    throw std::runtime_error("no Windows code page for the encoding " + name);
}

bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool isHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The bytes of the character that starts at `at`, so that a bad character is
// replaced once and none of its trail bytes comes out as a character of its own.
std::size_t characterBytes(unsigned codePage, std::string_view text, std::size_t at) {
    std::size_t bytes = 1;
    if (codePage == kUtf8) {
        while (at + bytes < text.size() && bytes < 4 && isUtf8Continuation(text[at + bytes])) {
            ++bytes;
        }
    } else if (codePage == kCp932 && at + 1 < text.size() &&
               isCp932LeadByte(static_cast<unsigned char>(text[at]))) {
        bytes = 2;
    }
    return bytes;
}

// The text decoded to UTF-16, with the places where a character could not be
// decoded: the replacement goes there, written in the target encoding.
struct Decoded {
    std::wstring text;
    std::vector<std::size_t> gaps;
};

// Nothing when the bytes are not valid text in the code page.
std::optional<std::wstring> decodeStrictly(unsigned codePage, std::string_view bytes) {
    if (bytes.empty()) return std::wstring();
    // Windows takes no flags at all for the ISO-2022 code pages.
    const DWORD flags = codePage == kIso2022Jp ? 0 : MB_ERR_INVALID_CHARS;
    const int size = static_cast<int>(bytes.size());
    const int wide = MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
    if (wide <= 0) return std::nullopt;
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, flags, bytes.data(), size, text.data(), wide);
    return text;
}

Decoded decode(unsigned codePage, std::string_view bytes) {
    Decoded decoded;
    if (codePage == kWideText) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            decoded.text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
        }
        if (bytes.size() % 2 != 0) decoded.gaps.push_back(decoded.text.size());
        return decoded;
    }
    if (auto whole = decodeStrictly(codePage, bytes)) {
        decoded.text = std::move(*whole);
        return decoded;
    }
    // Some character is bad: go one character at a time to find which.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = characterBytes(codePage, bytes, at);
        if (auto character = decodeStrictly(codePage, bytes.substr(at, length))) {
            decoded.text += *character;
        } else {
            decoded.gaps.push_back(decoded.text.size());
        }
        at += length;
    }
    return decoded;
}

// Nothing when some character has no sign in the code page (Windows would
// otherwise put a look-alike or '?' in its place without a word).
std::optional<std::string> encodeStrictly(unsigned codePage, std::wstring_view text) {
    if (text.empty()) return std::string();
    if (codePage == kWideText) {
        std::string bytes;
        for (const wchar_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>((unit >> 8) & 0xFF);
        }
        return bytes;
    }
    const int size = static_cast<int>(text.size());
    // UTF-8 takes only WC_ERR_INVALID_CHARS (for lone surrogates), the
    // ISO-2022 code pages no flags and no used-default flag at all.
    DWORD flags = 0;
    if (codePage == kUtf8) flags = WC_ERR_INVALID_CHARS;
    if (codePage == kCp932) flags = WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultFlag = codePage == kCp932 ? &usedDefault : nullptr;
    const int bytes = WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr,
                                          usedDefaultFlag);
    if (bytes <= 0 || usedDefault) return std::nullopt;
    std::string encoded(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), size, encoded.data(), bytes, nullptr,
                        nullptr);
    // ISO-2022-JP tells nothing of a default character: only a round trip shows one.
    if (codePage == kIso2022Jp && decodeStrictly(codePage, encoded) != std::wstring(text)) {
        return std::nullopt;
    }
    return encoded;
}

// Appends `text` encoded, each character without a sign replaced; returns
// how many were. Runs of good characters are encoded together, so a stateful
// encoding shifts once per run, not once per character.
std::size_t appendEncoded(unsigned codePage, std::wstring_view text, const std::string& replacement,
                          std::string& out) {
    if (auto whole = encodeStrictly(codePage, text)) {
        out += *whole;
        return 0;
    }
    std::size_t replaced = 0;
    std::size_t runStart = 0;
    const auto flushRun = [&](std::size_t end) {
        if (end > runStart)
            out += encodeStrictly(codePage, text.substr(runStart, end - runStart)).value_or("");
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length =
            isHighSurrogate(text[at]) && at + 1 < text.size() && isLowSurrogate(text[at + 1]) ? 2
                                                                                              : 1;
        if (!encodeStrictly(codePage, text.substr(at, length))) {
            flushRun(at);
            out += replacement;
            ++replaced;
            runStart = at + length;
        }
        at += length;
    }
    flushRun(text.size());
    return replaced;
}

}  // namespace

TextConverter::TextConverter(std::string from, std::string to, std::string replacement)
    : from_(std::move(from)),
      to_(std::move(to)),
      replacement_(std::move(replacement)),
      fromCodePage_(codePageOf(from_)),
      toCodePage_(codePageOf(to_)) {}

TextConverter::~TextConverter() = default;

Converted TextConverter::convert(std::string_view input) {
    const Decoded decoded = decode(fromCodePage_, input);
    Converted result;
    const std::wstring_view text = decoded.text;
    std::size_t start = 0;
    for (const std::size_t gap : decoded.gaps) {
        result.replaced +=
            appendEncoded(toCodePage_, text.substr(start, gap - start), replacement_, result.text);
        result.text += replacement_;
        ++result.replaced;
        start = gap;
    }
    result.replaced += appendEncoded(toCodePage_, text.substr(start), replacement_, result.text);
    return result;
}

}  // namespace zvdice::hostkit
