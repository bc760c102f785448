// Conversions between the host's encodings (UTF-8, ISO-2022-JP) and the
// module's CP932, with iconv (with Windows' code pages on Windows).
#pragma once

#if !defined(_WIN32)
#include <iconv.h>
#endif

#include <string>
#include <string_view>

namespace zvdice::host {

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

}  // namespace zvdice::host
