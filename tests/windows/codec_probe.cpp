// Windows test program: the Windows TextConverter on a table of inputs, held to iconv on Linux.
//
// Usage: zvdice_codec_probe
//
// Prints one line per case, all bytes in hex: the two encodings, the stand-in,
// the input, and what the conversion gave with its count of replaced characters.
// ISO-2022-JP is not among them: Wine has no code page 50220. Nor is U+2212
// MINUS SIGN to CP932: iconv maps it to 0x817C, which Windows reads back as
// U+FF0D, so without best-fit mapping Windows replaces it.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostkit/text_codec.h"

namespace {

struct CodecCase {
    std::string from;
    std::string to;
    std::string input;
};

// Stand-ins in the target encoding, as the host layer uses them.
std::string replacementFor(const std::string& encoding) {
    if (encoding == "UTF-8") return "\xEF\xBF\xBD";
    if (encoding == "CP932") return "\x81\xAC";
    return "";
}

std::vector<CodecCase> codecCases() {
    const std::string shojikin = "\xE6\x89\x80\xE6\x8C\x81\xE9\x87\x91";  // 所持金
    return {
        {"UTF-8", "CP932", "#ZVmake1 " + shojikin},
        {"UTF-8", "CP932", "\xE3\x83\x97\xE3\x83\xAC\xE3\x82\xA4\xE3\x83\xA4\xE3\x83\xBC"},
        {"UTF-8", "CP932", "caf\xC3\xA9"},               // é: no sign in CP932
        {"UTF-8", "CP932", "a\xF0\x9F\x8E\xB2z"},        // a die emoji, outside the BMP
        {"UTF-8", "CP932", "x\xFFy"},                    // not UTF-8
        {"UTF-8", "CP932", "x\xE6\x89"},                 // cut short
        {"UTF-8", "CP932", "x\xC0\xAFy"},                // overlong
        {"UTF-8", "CP932", "a\xED\xA0\x80z"},            // a surrogate
        {"UTF-8", "CP932", "\xEF\xBD\x9E\xEF\xBC\x8D"},  // ～ －
        {"UTF-8", "CP932", "\xE2\x91\xA0\xE3\x88\xB1"},  // ① ㈱
        {"CP932", "UTF-8", "alice -> [1][2] = 3\x83\x5F\x83\x81\x81\x5B\x83\x57"},
        {"CP932", "UTF-8", "\x81\x60\x81\x7C\x87\x40\xED\x40"},
        {"CP932", "UTF-8", "x\x82"},       // a lead byte at the end
        {"CP932", "UTF-8", "x\x82\x20y"},  // a lead byte before a space
        {"UTF-8", "UTF-16LE", "#ZVdice " + shojikin},
        {"UTF-8", "UTF-16LE", "\xF0\x9F\x8E\xB2"},
    };
}

void printHex(const char* key, const std::string& bytes) {
    std::printf(" %s ", key);
    if (bytes.empty()) std::printf("-");
    for (const unsigned char byte : bytes) std::printf("%02x", byte);
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    for (const auto& probe : codecCases()) {
        const std::string replacement = replacementFor(probe.to);
        zvdice::hostkit::TextConverter converter(probe.from, probe.to, replacement);
        const zvdice::hostkit::Converted converted = converter.convert(probe.input);
        std::printf("case");
        printHex("from", probe.from);
        printHex("to", probe.to);
        printHex("replacement", replacement);
        printHex("input", probe.input);
        printHex("output", converted.text);
        std::printf(" replaced %zu\n", converted.replaced);
    }
    std::printf("end\n");
    return 0;
}
