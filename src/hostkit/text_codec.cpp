// iconv-based conversion that never stops at a bad character.
#include "hostkit/text_codec.h"

#include <array>
#include <boost/locale/utf.hpp>
#include <cerrno>
#include <stdexcept>

namespace zvdice::hostkit {

namespace {

const iconv_t kFailed = reinterpret_cast<iconv_t>(-1);

bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Whether the last escape sequence before `position` left ISO-2022-JP in a
// double-byte character set (ESC $ @, ESC $ B) or half-width kana (ESC ( I)
// rather than ASCII or JIS-Roman.
bool inJisMultiByteRun(std::string_view input, std::size_t position) {
    const std::size_t escape = input.rfind('\x1B', position == 0 ? 0 : position - 1);
    if (escape == std::string_view::npos || escape >= position) return false;
    const std::string_view designation = input.substr(escape + 1, 2);
    return designation.size() == 2 && (designation[0] == '$' || designation == "(I");
}

// The bytes that the one replacement for a character at `position` that could
// not be converted stands for, so that no stray trail byte of it comes out as
// a character of its own. Inside an ISO-2022-JP double-byte run, the reader
// has lost its footing: it resumes at the next escape sequence.
std::size_t characterBytes(std::string_view encoding, std::string_view input,
                           std::size_t position) {
    const char* in = input.data() + position;
    const std::size_t inLeft = input.size() - position;
    std::size_t bytes = 1;
    if (encoding == "UTF-8") {
        while (bytes < inLeft && isUtf8Continuation(in[bytes])) ++bytes;
    } else if (encoding == "CP932" && inLeft >= 2 &&
               isCp932LeadByte(static_cast<unsigned char>(in[0]))) {
        bytes = 2;
    } else if (encoding == "ISO-2022-JP" && in[0] != '\x1B' && inJisMultiByteRun(input, position)) {
        const std::size_t escape = input.find('\x1B', position);
        bytes = (escape == std::string_view::npos ? input.size() : escape) - position;
    }
    return bytes;
}

}  // namespace

TextConverter::TextConverter(std::string from, std::string to, std::string replacement)
    : from_(std::move(from)),
      to_(std::move(to)),
      replacement_(std::move(replacement)),
      descriptor_(iconv_open(to_.c_str(), from_.c_str())) {
    if (descriptor_ == kFailed) {
        throw std::runtime_error("no conversion from " + from_ + " to " + to_);
    }
}

TextConverter::~TextConverter() { iconv_close(descriptor_); }

Converted TextConverter::convert(std::string_view input) {
    Converted result;
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);  // fresh shift state
    std::array<char, 512> chunk;
    // A null input makes iconv return to the initial shift state, writing the
    // escape that closes a stateful encoding such as ISO-2022-JP.
    const auto resetShiftState = [&] {
        char* out = chunk.data();
        std::size_t outLeft = chunk.size();
        iconv(descriptor_, nullptr, nullptr, &out, &outLeft);
        result.text.append(chunk.data(), out);
    };
    char* in = const_cast<char*>(input.data());  // iconv's prototype is not const-correct
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = chunk.data();
        std::size_t outLeft = chunk.size();
        const std::size_t done = iconv(descriptor_, &in, &inLeft, &out, &outLeft);
        result.text.append(chunk.data(), out);
        if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ (a bad or unconvertible character) or EINVAL (cut short at
        // the end): one character is replaced and the rest still goes through.
        resetShiftState();
        result.text += replacement_;
        ++result.replaced;
        const std::size_t skip =
            characterBytes(from_, input, static_cast<std::size_t>(in - input.data()));
        in += skip;
        inLeft -= skip;
    }
    resetShiftState();
    return result;
}

bool isValidUtf8(std::string_view bytes) {
    // Boost.Locale's decoder refuses what iconv does (overlong forms,
    // surrogates, past U+10FFFF, cut short) without opening a converter.
    using Utf8 = boost::locale::utf::utf_traits<char>;
    for (auto at = bytes.begin();;) {
        at += static_cast<std::ptrdiff_t>(asciiRun({at, bytes.end()}));
        if (at == bytes.end()) return true;
        const auto point = Utf8::decode(at, bytes.end());
        if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) {
            return false;
        }
    }
}

}  // namespace zvdice::hostkit
