// The character encodings an IRC network may use on the wire, and incoming
// text turned into the module's CP932.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zvdice::hostkit {

class TextConverter;

enum class WireEncoding { utf8, iso2022jp, cp932 };

// "utf-8", "iso-2022-jp" or "cp932" (any case; "utf8", "jis", "shift_jis"
// and "sjis" are taken too); nothing for other names.
std::optional<WireEncoding> parseWireEncoding(std::string_view name);
std::string_view wireEncodingName(WireEncoding encoding);
// The name iconv knows the encoding by.
std::string_view iconvName(WireEncoding encoding);
// The stand-in for a character the encoding cannot carry, in that encoding.
std::string_view replacementIn(WireEncoding encoding);

// Incoming text in the wire encoding converted to CP932 for the module. An
// ISO-2022-JP text with a bad byte inside a double-byte run picks up again
// at its next escape sequence. Keeps its converter between calls; not
// thread-safe.
class WireDecoder {
public:
    explicit WireDecoder(WireEncoding encoding);
    ~WireDecoder();
    WireDecoder(const WireDecoder&) = delete;
    WireDecoder& operator=(const WireDecoder&) = delete;

    struct Result {
        std::string text;
        std::size_t replaced = 0;
    };
    Result toCp932(std::string_view wireText);

private:
    std::unique_ptr<TextConverter> converter_;  // none for CP932 itself
};

}  // namespace zvdice::hostkit
