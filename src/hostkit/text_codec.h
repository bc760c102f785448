// Conversions between the host's encodings (UTF-8, ISO-2022-JP) and the
// module's CP932, with iconv (with Windows' code pages on Windows).
#pragma once

#if !defined(_WIN32)
#include <iconv.h>
#endif

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zvdice::hostkit {

// The stand-ins for a character an encoding has no sign for: U+FFFD in
// UTF-8, and the geta mark "〓" of CP932.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";
inline constexpr std::string_view kCp932Replacement = "\x81\xAC";

// A byte that opens a two-byte CP932 character.
constexpr bool isCp932LeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The bytes that open `text` before its first one outside ASCII, which reads
// alike in UTF-8 and CP932.
inline std::size_t asciiRun(std::string_view text) {
    return static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }) -
        text.begin());
}

struct Converted {
    std::string text;
    // Characters of the input that could not be converted (or were not valid
    // in the source encoding) and stand as the replacement instead.
    std::size_t replaced = 0;
};

// One direction of conversion. Not thread-safe: iconv keeps shift state.
class TextConverter {
public:
    // Encodings are iconv names ("UTF-8", "CP932", "ISO-2022-JP"); the
    // replacement is written in the target encoding. Throws
    // std::runtime_error when iconv does not know a name.
    TextConverter(std::string from, std::string to, std::string replacement);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;

    // Never fails: what cannot be converted is replaced and counted.
    Converted convert(std::string_view input);

private:
    std::string from_;
    std::string to_;
    std::string replacement_;
#if defined(_WIN32)
    // Windows code page numbers; kWideText stands for UTF-16LE.
    unsigned fromCodePage_;
    unsigned toCodePage_;
#else
    iconv_t descriptor_;
#endif
};

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// One-off conversions between the user's UTF-8 and the module's CP932, each
// unconvertible character as the other side's stand-in.
inline std::string utf8ToCp932(std::string_view utf8Text) {
    return TextConverter("UTF-8", "CP932", std::string(kCp932Replacement)).convert(utf8Text).text;
}
inline std::string cp932ToUtf8(std::string_view cp932Text) {
    return TextConverter("CP932", "UTF-8", std::string(kUtf8Replacement)).convert(cp932Text).text;
}

// CP932 to UTF-8 for text of a small vocabulary, such as the module's
// replies: ASCII stands as it is, and each run of other characters is
// converted once and remembered (at most kMostRuns runs of at most
// kLongestRun bytes, then all are forgotten: some 150 KiB), so that a busy
// host does not pay iconv for every reply. Text
// with a byte that is no whole character, or a character without a sign in
// UTF-8, is converted whole, as TextConverter converts it. Not thread-safe.
class Cp932Decoder {
public:
    static constexpr std::size_t kMostRuns = 1024;
    static constexpr std::size_t kLongestRun = 64;

    Cp932Decoder();
    std::string toUtf8(std::string_view cp932);
    // The same, appended to `utf8`.
    void appendUtf8(std::string& utf8, std::string_view cp932);

private:
    // Appends the run's UTF-8; false, appending nothing, when it does not
    // convert cleanly.
    bool appendRun(std::string& utf8, std::string_view run);

    // Looks a run up without copying it.
    struct RunHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view run) const {
            return std::hash<std::string_view>{}(run);
        }
    };

    TextConverter converter_;
    std::unordered_map<std::string, std::string, RunHash, std::equal_to<>> runs_;
};

}  // namespace zvdice::hostkit
