// Reply lines cut for the wire: sizes, cut points, encodings.
#include "hostkit/reply_splitter.h"

#include <gtest/gtest.h>

#include "hostkit/text_codec.h"

namespace zvdice::hostkit::irc {
namespace {

// "ダメージ" (damage) and " <クリティカル！> " as the module writes them, in CP932.
const std::string kDamageUnit = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
const std::string kCritical = " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";

std::string dice(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "[" + std::to_string(i % 6 + 1) + "]";
    return text;
}

std::string repeat(std::string_view text, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) repeated += text;
    return repeated;
}

std::string toUtf8(std::string_view text, WireEncoding from) {
    const char* name = from == WireEncoding::utf8        ? "UTF-8"
                       : from == WireEncoding::iso2022jp ? "ISO-2022-JP"
                                                         : "CP932";
    TextConverter converter(name, "UTF-8", "?");
    const Converted converted = converter.convert(text);
    EXPECT_EQ(converted.replaced, 0u) << "piece does not decode on its own: " << text;
    return converted.text;
}

struct SplitCase {
    const char* name;
    std::string cp932Text;
    std::size_t budget;
};

TEST(ReplySplitter, PiecesFitDecodeAloneAndJoinToTheWholeLine) {
    const std::vector<SplitCase> cases = {
        {"short line stays whole", "player -> [3][5][6] = 2" + kDamageUnit, 400},
        {"large pool", "player -> " + dice(250) + " = 120" + kDamageUnit, 400},
        {"critical in the middle",
         "player -> " + dice(90) + kCritical + dice(40) + " = 9" + kDamageUnit, 101},
        {"kana only, odd budget", repeat("\x83\x41", 100), 9},
        {"long name, no brackets",
         "\x83\x76\x83\x8C\x83\x43\x83\x84\x81\x5B" + std::string(80, 'x'), 17},
        {"words, single and double blanks", repeat("ab cd  ", 40), 10},
        {"blanks longer than the budget", "a" + std::string(30, ' ') + "b", 9},
    };
    for (const auto encoding : {WireEncoding::utf8, WireEncoding::iso2022jp, WireEncoding::cp932}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(std::string(test.name) + " / " + std::string(wireEncodingName(encoding)));
            const SplitText split = splitReplyText(test.cp932Text, test.budget, encoding);
            EXPECT_EQ(split.replaced, 0u);
            std::string joined;
            for (std::size_t i = 0; i < split.pieces.size(); ++i) {
                const std::string& piece = split.pieces[i];
                EXPECT_FALSE(piece.empty());
                EXPECT_LE(piece.size(), test.budget);
                const std::string read = toUtf8(piece, encoding);
                // Servers strip a trailing blank from what they relay.
                if (i + 1 < split.pieces.size() && read.back() == ' ') {
                    EXPECT_EQ(read.find_first_not_of(' '), std::string::npos) << read;
                }
                joined += read;
            }
            EXPECT_EQ(joined, toUtf8(test.cp932Text, WireEncoding::cp932));
        }
    }
}

TEST(ReplySplitter, CutsAfterADieWhenOneFallsWithinTheBudget) {
    const std::string text = "player -> " + dice(200) + " = 100" + kDamageUnit;
    const SplitText split = splitReplyText(text, 100, WireEncoding::utf8);
    ASSERT_GT(split.pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < split.pieces.size(); ++i) {
        EXPECT_EQ(split.pieces[i].back(), ']') << split.pieces[i];
        EXPECT_GE(split.pieces[i].size(), 98u);  // a die is 3 bytes: at most 2 wasted
    }
}

TEST(ReplySplitter, PutsUnencodableCharactersAsAStandInAndCountsThem) {
    // "①" (0x87 0x40) and half-width "ｱ" (0xB1) have no place in ISO-2022-JP.
    const std::string text =
        "a\x87\x40"
        "b\xB1"
        "c";
    const SplitText split = splitReplyText(text, 400, WireEncoding::iso2022jp);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_EQ(split.replaced, 2u);
    EXPECT_EQ(toUtf8(split.pieces[0], WireEncoding::iso2022jp), "a\u3013b\u3013c");
    EXPECT_EQ(splitReplyText(text, 400, WireEncoding::utf8).replaced, 0u);
}

TEST(ReplySplitter, AnEscapeInTheTextCannotSwitchTheJisCharacterSet) {
    // A name holding ESC $ B would otherwise turn the rest of the line into
    // two-byte JIS for every reader.
    const SplitText split = splitReplyText("nick\x1B$B -> [1]", 400, WireEncoding::iso2022jp);
    ASSERT_EQ(split.pieces.size(), 1u);
    EXPECT_EQ(split.replaced, 1u);
    EXPECT_EQ(toUtf8(split.pieces[0], WireEncoding::iso2022jp), "nick\u3013$B -> [1]");
}

TEST(ReplySplitter, DropsBytesNoIrcLineCanCarry) {
    const std::string text("a\rb\nc\0d\x83", 9);  // ends in a lone lead byte
    for (const auto encoding : {WireEncoding::utf8, WireEncoding::iso2022jp, WireEncoding::cp932}) {
        for (const auto& piece : splitReplyText(text, 400, encoding).pieces) {
            EXPECT_EQ(piece.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        }
    }
    EXPECT_TRUE(splitReplyText("", 400, WireEncoding::utf8).pieces.empty());
}

TEST(ReplySplitter, ABrokenCharacterEndingInABlankDoesNotEndAPiece) {
    // A lead byte before a blank pairs with it; the server would strip that byte too.
    const SplitText split = splitReplyText(repeat("ab\x81 ", 20), 8, WireEncoding::cp932);
    ASSERT_GT(split.pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < split.pieces.size(); ++i) {
        EXPECT_NE(split.pieces[i].back(), ' ') << split.pieces[i];
    }
}

TEST(ReplySplitter, BudgetBelowOneCharacterStillMovesOneCharacterAtATime) {
    const SplitText split = splitReplyText("\x83\x41\x83\x41", 3, WireEncoding::iso2022jp);
    ASSERT_EQ(split.pieces.size(), 2u);
    for (const auto& piece : split.pieces) EXPECT_LE(piece.size(), kMinimumPieceBudget);
}

TEST(ReplyLines, ChecksEveryLineIsAddressedToTheTarget) {
    const auto texts = replyLineTexts("NOTICE #a :p -> x\r\nNOTICE #a :p -> y", "#a");
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string_view>{"p -> x", "p -> y"}));
    EXPECT_FALSE(replyLineTexts("NOTICE #a :p -> x\r\nNOTICE #b :p -> y", "#a"));
    EXPECT_FALSE(replyLineTexts("PRIVMSG #a :p -> x", "#a"));
    EXPECT_FALSE(replyLineTexts("NOTICE #ab :p -> x", "#a"));
}

TEST(WireDecoder, BringsEachWireEncodingToCp932) {
    const std::string cp932 = "#ZVdamage 5 3 " + kDamageUnit;
    const struct {
        WireEncoding encoding;
        std::string wire;
    } cases[] = {
        {WireEncoding::utf8, "#ZVdamage 5 3 \u30C0\u30E1\u30FC\u30B8"},
        {WireEncoding::iso2022jp, "#ZVdamage 5 3 \x1B$B%\x40%a!<%8\x1B(B"},
        {WireEncoding::cp932, cp932},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(wireEncodingName(test.encoding)));
        const auto decoded = WireDecoder(test.encoding).toCp932(test.wire);
        EXPECT_EQ(decoded.text, cp932);
        EXPECT_EQ(decoded.replaced, 0u);
    }
    const auto broken = WireDecoder(WireEncoding::utf8)
                            .toCp932(
                                "a\xFF"
                                "b\xF0\x9F\x8E\xB2");
    EXPECT_EQ(broken.text,
              "a\x81\xAC"
              "b\x81\xAC");
    EXPECT_EQ(broken.replaced, 2u);
}

TEST(WireDecoder, JisPicksUpAgainAtTheNextEscapeAfterABadByte) {
    WireDecoder decoder(WireEncoding::iso2022jp);
    const struct {
        const char* name;
        std::string wire;
        std::string cp932;
    } cases[] = {
        // The rest of the kanji run is lost, not read as ASCII garbage.
        {"inside kanji", "\x1B$B%\x40\xFF%a\x1B(B 5 3", "\x83\x5F\x81\xAC 5 3"},
        {"kanji run never closed", "a\x1B$B%\x40\x80%a", "a\x83\x5F\x81\xAC"},
        {"in ASCII only the byte",
         "ab\xFF"
         "cd\x1B$B%\x40\x1B(B",
         "ab\x81\xAC"
         "cd\x83\x5F"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto decoded = decoder.toCp932(test.wire);
        EXPECT_EQ(decoded.text, test.cp932);
        EXPECT_EQ(decoded.replaced, 1u);
    }
}

TEST(WireEncoding, KnowsItsNames) {
    EXPECT_EQ(parseWireEncoding("UTF-8"), WireEncoding::utf8);
    EXPECT_EQ(parseWireEncoding("iso-2022-jp"), WireEncoding::iso2022jp);
    EXPECT_EQ(parseWireEncoding("Shift_JIS"), WireEncoding::cp932);
    EXPECT_FALSE(parseWireEncoding("latin1"));
}

}  // namespace
}  // namespace zvdice::hostkit::irc
