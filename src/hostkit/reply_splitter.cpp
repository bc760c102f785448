// Cutting reply lines at character boundaries, measured in the wire encoding.
#include "hostkit/reply_splitter.h"

#include <algorithm>
#include <array>

#include "hostkit/text_codec.h"
#include "module/plugin/reply.h"

namespace zvdice::hostkit {

namespace {

// The text cut into characters, one or two bytes each, without the bytes
// that cannot travel inside an IRC line.
std::vector<std::string_view> cp932Characters(std::string_view text) {
    std::vector<std::string_view> characters;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t width = isCp932LeadByte(byte) && i + 1 < text.size() ? 2 : 1;
        const std::string_view character = text.substr(i, width);
        i += width;
        if (width == 2 && (character[1] == '\r' || character[1] == '\n' || character[1] == '\0')) {
            // A lead byte before a line break is a broken character, not a pair.
            characters.push_back(character.substr(0, 1));
            continue;
        }
        if (character == "\r" || character == "\n" || character == std::string_view("\0", 1)) {
            continue;
        }
        characters.push_back(character);
    }
    return characters;
}

std::string joinCharacters(const std::vector<std::string_view>& characters, std::size_t from,
                           std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text.append(characters[i]);
    return text;
}

}  // namespace

class PieceEncoder {
public:
    explicit PieceEncoder(WireEncoding encoding) {
        if (encoding == WireEncoding::cp932) return;
        converter_.emplace("CP932", std::string(iconvName(encoding)),
                           std::string(replacementIn(encoding)));
        escapesAreSyntax_ = encoding == WireEncoding::iso2022jp;
    }

    // Whether the wire encoding has a sign for this one character.
    bool canEncode(std::string_view character) {
        // iconv passes a raw ESC through, where it would open an escape
        // sequence of its own and change how the reader decodes the rest.
        if (escapesAreSyntax_ && character == "\x1B") return false;
        if (!converter_ || static_cast<unsigned char>(character[0]) < 0x80) return true;
        return converter_->convert(character).replaced == 0;
    }

    Converted encode(std::string_view cp932) {
        if (!converter_) return {std::string(cp932), 0};
        return converter_->convert(cp932);
    }

private:
    std::optional<TextConverter> converter_;
    bool escapesAreSyntax_ = false;
};

ReplySplitter::ReplySplitter(WireEncoding encoding)
    : encoder_(std::make_unique<PieceEncoder>(encoding)) {}

ReplySplitter::~ReplySplitter() = default;

namespace {

// A blank, or a broken double-byte character whose second byte is one: a
// server strips it from the end of relayed text all the same.
bool endsInBlank(std::string_view character) { return character.back() == ' '; }

// Where a piece of characters [start, fitEnd) had best end, so that it is
// not cut inside a die or a word and does not end in a blank: after a ']'
// or before a blank that follows something else.
std::size_t pieceEnd(const std::vector<std::string_view>& characters, std::size_t start,
                     std::size_t fitEnd) {
    if (fitEnd == characters.size()) return fitEnd;
    for (std::size_t i = fitEnd; i > start; --i) {
        if (characters[i - 1] == "]") return i;
        if (characters[i] == " " && !endsInBlank(characters[i - 1])) return i;
    }
    std::size_t end = fitEnd;
    while (end > start + 1 && endsInBlank(characters[end - 1])) --end;
    // Nothing but blanks fits: nothing better is possible.
    return endsInBlank(characters[end - 1]) ? fitEnd : end;
}

}  // namespace

SplitText ReplySplitter::split(std::string_view cp932Text, std::size_t budget) {
    std::vector<std::string_view> characters = cp932Characters(cp932Text);
    PieceEncoder& encoder = *encoder_;
    SplitText result;
    // The stand-in goes in before measuring, so that each piece is measured
    // as it will be sent.
    for (auto& character : characters) {
        if (encoder.canEncode(character)) continue;
        character = kCp932Replacement;
        ++result.replaced;
    }
    std::size_t start = 0;
    while (start < characters.size()) {
        // The longest run from `start` whose encoding fits; a stateful
        // encoding is not additive, so each candidate is encoded whole.
        std::size_t low = start + 1;
        std::size_t high = characters.size();
        Converted best = encoder.encode(joinCharacters(characters, start, low));
        if (best.text.size() <= budget) {
            while (low < high) {
                const std::size_t middle = low + (high - low + 1) / 2;
                Converted candidate = encoder.encode(joinCharacters(characters, start, middle));
                if (candidate.text.size() <= budget) {
                    low = middle;
                    best = std::move(candidate);
                } else {
                    high = middle - 1;
                }
            }
        }
        const std::size_t end = pieceEnd(characters, start, low);
        if (end != low) best = encoder.encode(joinCharacters(characters, start, end));
        result.pieces.push_back(std::move(best.text));
        start = end;
    }
    return result;
}

SplitText splitReplyText(std::string_view cp932Text, std::size_t budget, WireEncoding encoding) {
    return ReplySplitter(encoding).split(cp932Text, budget);
}

std::optional<std::vector<std::string_view>> replyLineTexts(std::string_view cp932Reply,
                                                            std::string_view cp932Target) {
    const std::string prefix = noticeHeader(cp932Target);
    std::vector<std::string_view> texts = replyLines(cp932Reply);
    for (std::string_view& line : texts) {
        if (!line.starts_with(prefix)) return std::nullopt;
        line.remove_prefix(prefix.size());
    }
    return texts;
}

}  // namespace zvdice::hostkit
