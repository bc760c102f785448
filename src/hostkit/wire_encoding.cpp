// The wire encodings' names, their stand-ins, and the decoder into CP932.
#include "hostkit/wire_encoding.h"

#include <array>

#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::hostkit {

namespace {

// Each wire encoding under the name the options use, the name iconv knows,
// and its stand-in for a character it cannot carry. ISO-2022-JP's is the geta
// mark of JIS X 0208 as a complete sequence, so it is safe after the
// converter's own return to ASCII.
struct EncodingNames {
    WireEncoding encoding;
    std::string_view option;
    std::string_view iconv;
    std::string_view replacement;
};
constexpr std::array<EncodingNames, 3> kEncodingNames{{
    {WireEncoding::utf8, "utf-8", "UTF-8", kUtf8Replacement},
    {WireEncoding::iso2022jp, "iso-2022-jp", "ISO-2022-JP", "\x1B$B\x22\x2E\x1B(B"},
    {WireEncoding::cp932, "cp932", "CP932", kCp932Replacement},
}};

const EncodingNames& namesOf(WireEncoding encoding) {
    for (const auto& names : kEncodingNames) {
        if (names.encoding == encoding) return names;
    }
    return kEncodingNames.front();
}

}  // namespace

std::optional<WireEncoding> parseWireEncoding(std::string_view name) {
    const std::string lower = asciiLower(name);
    if (lower == "utf-8" || lower == "utf8") return WireEncoding::utf8;
    if (lower == "iso-2022-jp" || lower == "jis") return WireEncoding::iso2022jp;
    if (lower == "cp932" || lower == "shift_jis" || lower == "sjis") return WireEncoding::cp932;
    return std::nullopt;
}

std::string_view iconvName(WireEncoding encoding) { return namesOf(encoding).iconv; }

std::string_view wireEncodingName(WireEncoding encoding) { return namesOf(encoding).option; }

std::string_view replacementIn(WireEncoding encoding) { return namesOf(encoding).replacement; }

WireDecoder::WireDecoder(WireEncoding encoding) {
    if (encoding == WireEncoding::cp932) return;
    converter_ = std::make_unique<TextConverter>(std::string(iconvName(encoding)), "CP932",
                                                 std::string(kCp932Replacement));
}

WireDecoder::~WireDecoder() = default;

WireDecoder::Result WireDecoder::toCp932(std::string_view wireText) {
    if (!converter_) return {std::string(wireText), 0};
    Converted converted = converter_->convert(wireText);
    return {std::move(converted.text), converted.replaced};
}

}  // namespace zvdice::hostkit
