// Cuts hostile module replies into NOTICE lines in each wire encoding and checks every line and
// piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/irc_message.h"
#include "hostkit/reply_splitter.h"
#include "hostkit/text_codec.h"

using zvdice::hostkit::TextConverter;
using zvdice::hostkit::WireEncoding;

namespace {

constexpr std::size_t kMaxLineBytes = 512;  // CR LF included
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kCp932Geta = "\x81\xAC";
constexpr std::string_view kAsciiDesignation = "\x1B(B";

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "reply_splitter_fuzzer: %s\n", what);
    std::abort();
}

bool isLeadByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

bool isDroppedByte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The characters a line text stands for: one or two bytes each, with CR, LF
// and NUL dropped; a lead byte before one of them is a broken character of its own.
std::vector<std::string_view> charactersOf(std::string_view text) {
    std::vector<std::string_view> characters;
    for (std::size_t i = 0; i < text.size();) {
        if (isDroppedByte(text[i])) {
            ++i;
            continue;
        }
        const bool pair = isLeadByte(text[i]) && i + 1 < text.size() && !isDroppedByte(text[i + 1]);
        characters.push_back(text.substr(i, pair ? 2 : 1));
        i += pair ? 2 : 1;
    }
    return characters;
}

// The text in UTF-8 as it should reach a reader: character by character,
// with the geta mark for each character the wire encoding cannot carry.
std::string readerText(std::string_view lineText, WireEncoding encoding) {
    TextConverter toWire("CP932", std::string(iconvName(encoding)), "");
    TextConverter fromWire(std::string(iconvName(encoding)), "UTF-8", "");
    TextConverter toUtf8("CP932", "UTF-8", "");
    std::string text;
    for (const auto character : charactersOf(lineText)) {
        // Carried means a reader can decode it again, on its own.
        const auto wire = toWire.convert(character);
        const bool carried = wire.replaced == 0 && fromWire.convert(wire.text).replaced == 0;
        text += toUtf8.convert(carried ? character : kCp932Geta).text;
    }
    return text;
}

// Servers strip a trailing blank from relayed text, so only the last piece,
// or one of nothing but blanks (or broken characters that end in one), may
// end in one.
void checkTrailingBlank(std::string_view cp932Piece, bool last) {
    if (last || cp932Piece.empty() || cp932Piece.back() != ' ') return;
    for (const auto character : charactersOf(cp932Piece)) {
        check(character.back() == ' ', "a piece ends in a blank");
    }
}

void checkCp932Pieces(const std::vector<std::string>& pieces, std::string_view text) {
    std::string joined;
    std::set<std::size_t> boundaries{0};
    for (const auto character : charactersOf(text)) {
        joined += character;
        boundaries.insert(joined.size());
    }
    std::size_t cut = 0;
    for (const auto& piece : pieces) {
        checkTrailingBlank(piece, &piece == &pieces.back());
        check(joined.compare(cut, piece.size(), piece) == 0, "the pieces do not join to the text");
        cut += piece.size();
        check(boundaries.count(cut) == 1, "a piece ends inside a double-byte character");
    }
    check(cut == joined.size(), "the pieces do not join to the text");
}

void checkConvertedPieces(const std::vector<std::string>& pieces, std::string_view text,
                          WireEncoding encoding) {
    TextConverter toUtf8(std::string(iconvName(encoding)), "UTF-8", "");
    std::string joined;
    for (const auto& piece : pieces) {
        // Each piece is read on its own, so it has to be complete in itself.
        const auto read = toUtf8.convert(piece);
        check(read.replaced == 0, "a piece is not complete in the wire encoding");
        // Converted, a broken character is a stand-in: only blanks may end a piece.
        if (&piece != &pieces.back() && !read.text.empty() && read.text.back() == ' ') {
            check(read.text.find_first_not_of(' ') == read.text.npos, "a piece ends in a blank");
        }
        if (encoding == WireEncoding::iso2022jp) {
            const std::size_t escape = piece.rfind('\x1B');
            check(escape == piece.npos ||
                      piece.compare(escape, kAsciiDesignation.size(), kAsciiDesignation) == 0,
                  "an ISO-2022-JP piece does not end in ASCII");
        }
        joined += read.text;
    }
    check(joined == readerText(text, encoding), "the pieces do not read as the text");
}

}  // namespace

// Input: one byte picks the wire encoding, two the length of the server's
// "nick!user@host" before our lines, then the reply target, a NUL and the
// text of a module reply (further lines after CR LF "NOTICE <target> :").
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto encoding = static_cast<WireEncoding>(data[0] % 3);
    const std::size_t sourceBytes = (data[1] | std::size_t{data[2]} << 8) % kMaxLineBytes;
    const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t nul = rest.find('\0');
    if (nul == rest.npos) return 0;
    const std::string target(rest.substr(0, nul));
    // Channel names come from the server and never hold these.
    if (target.empty() || target[0] == ':' || target.find_first_of(" \r\n") != target.npos)
        return 0;
    const std::string reply = "NOTICE " + target + " :" + std::string(rest.substr(nul + 1));

    // What the server adds when it relays a line: ":" source " NOTICE " target " :" and CR LF.
    const std::size_t relayOverhead = 1 + sourceBytes + 8 + target.size() + 2 + kLineBreak.size();
    const std::size_t budget = relayOverhead >= kMaxLineBytes ? 0 : kMaxLineBytes - relayOverhead;

    // A reply with a line addressed elsewhere is refused whole.
    const auto texts = zvdice::hostkit::replyLineTexts(reply, target);
    if (!texts) return 0;
    for (const auto& text : *texts) {
        check(text.find(kLineBreak) == text.npos, "a line text holds CR LF");
        const auto split = zvdice::hostkit::splitReplyText(text, budget, encoding);
        for (const auto& piece : split.pieces) {
            check(!piece.empty(), "an empty piece");
            check(piece.find_first_of(std::string_view("\r\n\0", 3)) == piece.npos,
                  "a piece holds CR, LF or NUL");
            std::string line;
            try {
                line = zvdice::hostkit::serializeIrcMessage({{}, {}, "NOTICE", {target, piece}});
            } catch (const std::invalid_argument&) {
                check(false, "a piece cannot be sent as a NOTICE");
            }
            line += kLineBreak;
            // Below the smallest budget a piece still carries one character,
            // and the host refuses to send a line that comes out too long.
            if (budget >= zvdice::hostkit::kMinimumPieceBudget) {
                check(piece.size() <= budget, "a piece is over the budget");
                check(line.size() <= kMaxLineBytes, "a NOTICE line is over 512 bytes");
                check(relayOverhead + piece.size() <= kMaxLineBytes,
                      "a relayed line is over 512 bytes");
            }
        }
        if (encoding == WireEncoding::cp932) {
            checkCp932Pieces(split.pieces, text);
        } else {
            checkConvertedPieces(split.pieces, text, encoding);
        }
    }
    return 0;
}
