// CP932 to UTF-8 with the runs of non-ASCII characters remembered.
#include "hostkit/text_codec.h"

namespace zvdice::hostkit {

namespace {

bool isCp932TrailByte(unsigned char byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}

bool isHalfWidthKatakana(unsigned char byte) { return byte >= 0xA1 && byte <= 0xDF; }

// The bytes of the whole character at `at` that is not ASCII, or 0 when
// there is none.
std::size_t characterBytes(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (isHalfWidthKatakana(byte)) return 1;
    if (isCp932LeadByte(byte) && at + 1 < text.size() &&
        isCp932TrailByte(static_cast<unsigned char>(text[at + 1]))) {
        return 2;
    }
    return 0;
}

}  // namespace

Cp932Decoder::Cp932Decoder() : converter_("CP932", "UTF-8", std::string(kUtf8Replacement)) {}

bool Cp932Decoder::appendRun(std::string& utf8, std::string_view run) {
    if (const auto known = runs_.find(run); known != runs_.end()) {
        utf8 += known->second;
        return true;
    }
    Converted converted = converter_.convert(run);
    if (converted.replaced != 0) return false;
    utf8 += converted.text;
    if (run.size() <= kLongestRun) {
        if (runs_.size() >= kMostRuns) runs_.clear();
        runs_.emplace(std::string(run), std::move(converted.text));
    }
    return true;
}

std::string Cp932Decoder::toUtf8(std::string_view cp932) {
    if (asciiRun(cp932) == cp932.size()) return std::string(cp932);
    std::string utf8;
    utf8.reserve(cp932.size() + cp932.size() / 2);
    appendUtf8(utf8, cp932);
    return utf8;
}

// A CP932 character never spans an ASCII byte it does not own and keeps no
// shift state, so a cleanly converted run converts alike wherever it stands.
void Cp932Decoder::appendUtf8(std::string& utf8, std::string_view cp932) {
    const std::size_t start = utf8.size();
    std::size_t at = 0;
    while (at < cp932.size()) {
        // ASCII is the same in both and copied a run at a time.
        const std::size_t ascii = asciiRun(cp932.substr(at));
        utf8.append(cp932.substr(at, ascii));
        at += ascii;
        if (at == cp932.size()) break;
        const std::size_t runStart = at;
        while (at < cp932.size()) {
            const std::size_t bytes = characterBytes(cp932, at);
            if (bytes == 0) break;
            at += bytes;
        }
        if (at == runStart || !appendRun(utf8, cp932.substr(runStart, at - runStart))) {
            utf8.resize(start);
            utf8 += converter_.convert(cp932).text;
            return;
        }
    }
}

}  // namespace zvdice::hostkit
