// The module's CP932 replies turned into NOTICE texts in the wire encoding,
// cut to fit the 512-byte IRC line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/wire_encoding.h"

namespace zvdice::hostkit {

// The smallest piece budget that fits any single character in any wire
// encoding (ISO-2022-JP wraps one kanji in two 3-byte escapes).
inline constexpr std::size_t kMinimumPieceBudget = 8;

struct SplitText {
    // The pieces in the wire encoding, in order; each is complete in itself
    // (an ISO-2022-JP piece ends in ASCII), none is empty.
    std::vector<std::string> pieces;
    // Characters the wire encoding has no sign for, written as its stand-in.
    std::size_t replaced = 0;
};

class PieceEncoder;

// Converts lines of CP932 text to the wire encoding in pieces of at most
// `budget` bytes each (a budget below kMinimumPieceBudget still gets one
// character per piece). A piece ends after a ']' (the end of a die) or
// before a space where one falls within the budget, and never inside a
// double-byte character; it does not end in a space unless it is all spaces,
// since servers strip trailing spaces from the text they relay. CR, LF and
// NUL bytes are dropped: no IRC line can carry them. Any byte string is safe
// to pass; empty text gives no pieces. Keeps its converter between calls;
// not thread-safe.
class ReplySplitter {
public:
    explicit ReplySplitter(WireEncoding encoding);
    ~ReplySplitter();
    ReplySplitter(const ReplySplitter&) = delete;
    ReplySplitter& operator=(const ReplySplitter&) = delete;

    SplitText split(std::string_view cp932Text, std::size_t budget);

private:
    std::unique_ptr<PieceEncoder> encoder_;
};

// The same for one line, with a splitter of its own.
SplitText splitReplyText(std::string_view cp932Text, std::size_t budget, WireEncoding encoding);

// The texts of the lines of a module reply ("NOTICE " target " :" text,
// lines joined by CR LF), once each line is checked to be addressed to
// `cp932Target`; nothing when any line is not. The texts are views into
// `cp932Reply`.
std::optional<std::vector<std::string_view>> replyLineTexts(std::string_view cp932Reply,
                                                            std::string_view cp932Target);

}  // namespace zvdice::hostkit
