// Clock times, text conversion and loading the module: the host kit's own
// parts that meet the system (iconv, the dynamic loader).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/loaded_module.h"
#include "hostkit/replay.h"
#include "hostkit/text_codec.h"

namespace zvdice::hostkit {
namespace {

TEST(ClockTime, SecondsOrIso8601Utc) {
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1000000000", 1000000000},
        {"0", 0},
        {"4294967296", 4294967296},
        {"2001-09-09T01:46:40Z", 1000000000},
        {"2001-09-09 01:46:40", 1000000000},
        {"2001-09-09T01:47:41+00:00", 1000000061},
        {"2001-09-09T01:46:40+09:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"2001-09-09", std::nullopt},
        {"2001-09-09T01:46:40Z junk", std::nullopt},
        {"2001-09-09 01:46:40 +00:00 1", std::nullopt},
        {"2001-09-09T01:46:40Z  ", 1000000000},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseClockTime(c.text), c.seconds) << c.text;
    }
}

TEST(TextConverter, ConvertsBothWaysAndReplacesWhatCannotBeConverted) {
    TextConverter toCp932("UTF-8", "CP932", "?");
    EXPECT_EQ(toCp932.convert("#ZVdamage ダメージ").text,
              "#ZVdamage \x83\x5F\x83\x81\x81\x5B\x83\x57");
    // An emoji has no CP932 form; invalid UTF-8 is no character at all.
    const Converted lossy = toCp932.convert(
        "a\xF0\x9F\x8E\xB2"
        "b\xFF"
        "c");
    EXPECT_EQ(lossy.text, "a?b?c");
    EXPECT_EQ(lossy.replaced, 2u);

    TextConverter toUtf8("CP932", "UTF-8", "\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8.convert("\x8F\x8A\x8E\x9D\x8B\xE0").text, "所持金");

    // A CP932 character that ISO-2022-JP lacks (the circled digit one) is
    // replaced whole: its trail byte 0x40 must not come out as "@".
    TextConverter cp932ToJis("CP932", "ISO-2022-JP", "?");
    const Converted circled = cp932ToJis.convert(
        "a\x87\x40"
        "b");
    EXPECT_EQ(circled.text, "a?b");
    EXPECT_EQ(circled.replaced, 1u);

    TextConverter toJis("UTF-8", "ISO-2022-JP", "?");
    const std::string jis = toJis.convert("所持金 = 460en 😀 ダメージ").text;
    TextConverter fromJis("ISO-2022-JP", "UTF-8", "\xEF\xBF\xBD");
    EXPECT_EQ(fromJis.convert(jis).text, "所持金 = 460en ? ダメージ");
}

TEST(TextConverter, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8("#ZVmake1 所持金"));
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_FALSE(isValidUtf8("\xFF"));
    EXPECT_FALSE(isValidUtf8("\xE6\x89"));      // cut short
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
}

// Runs remembered or not, the decoder must give what iconv gives for the whole
// text: module-like replies, trail bytes in the ASCII range, half-width kana,
// broken and unmapped characters, runs too long to remember, and more runs
// than it keeps, each text twice (the second time from what it remembered).
TEST(TextConverter, Cp932DecoderGivesWhatIconvGives) {
    std::vector<std::string> texts = {
        "",
        "[6][6][4] = 0",
        "[6][6][4][5][3] <\x83\x4e\x83\x8a\x83\x65\x83\x42\x83\x4a\x83\x8b\x81\x49> [1] = "
        "0\x83\x5f\x83\x81\x81\x5b\x83\x57",
        "\x83\x5c\x95\x5c[\x83\x5c]",  // trail bytes 0x5C ('\\' in ASCII)
        "\xb1\xb2\xb3 \xdf",           // half-width katakana
        "a\x83",                       // a lead byte at the end
        "a\x81\x20"
        "b",                           // a lead byte before a space
        "\x80 \xa0 \xfd \xff",         // bytes that open no character
        "\x85\x40 \xeb\x40 \x81\x49",  // pairs CP932 leaves unassigned
        "\x85\x81\x40",                // and one whose trail byte could lead
        std::string(40, '\x82'),       // lead bytes only
    };
    std::string longRun;
    for (int i = 0; i < 50; ++i) longRun += "\x88\xa2";
    texts.push_back("x " + longRun + " y");
    for (int i = 0; i < 1500; ++i) {
        texts.push_back("[" + std::to_string(i) + "]\x82" +
                        std::string(1, static_cast<char>(0x9f + i % 80)));
    }
    TextConverter iconv("CP932", "UTF-8", std::string(kUtf8Replacement));
    Cp932Decoder decoder;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& text : texts) {
            ASSERT_EQ(decoder.toUtf8(text), iconv.convert(text).text)
                << testing::PrintToString(text) << " pass " << pass;
        }
    }
}

TEST(Module, MissingFileOrExportIsSaidPlainly) {
    try {
        LoadedModule missing("/nonexistent/ZVdice.so");
        FAIL() << "loaded a missing file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not found"), std::string::npos);
    }
    try {
        LoadedModule notOurs(ZVDICE_NOT_A_MODULE_PATH);
        FAIL() << "accepted a library without the export";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("exports no ZVdice"), std::string::npos);
    }
}

}  // namespace
}  // namespace zvdice::hostkit
