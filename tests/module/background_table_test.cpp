// The background table: every row's bytes pinned, and the rules all rows keep.
#include "module/commands/background_table.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace zvdice {
namespace {

// The readable text of every row; the table holds them as CP932.
const std::array<std::string, kBackgroundRows> kRowsUtf8 = {
    "111:何らかの罪状を得ていた事がある。",
    "112:幼い頃に両親を亡くしている。",
    "113:一人娘を育てている。",
    "114:かつて軍に籍を置いていた。",
    "115:故郷の村はもう地図に残っていない。",
    "116:貴族の家に仕えていた過去がある。",
    "122:兄弟姉妹が多く、その長子である。",
    "123:生き別れの兄弟を探している。",
    "124:師と仰ぐ人物に命を救われた事がある。",
    "125:幼馴染と将来を誓い合った事がある。",
    "126:家族とは長く音信不通である。",
    "133:借金を抱えて故郷を逃げ出した。",
    "134:酒を一滴も飲めない体質である。",
    "135:賭け事にはまるで目がない。",
    "136:十年以上、故郷に帰っていない。",
    "144:なぜか動物に好かれる性質である。",
    "145:寝言が大きく、よく周囲を起こしてしまう。",
    "146:故郷に許嫁を残してきた。",
    "155:かつて大病を患い、生死の境をさまよった。",
    "156:有力な商人に大きな恩がある。",
    "166:毎朝の祈りを欠かした事がない。",
    "222:背中に大きな刀傷がある。",
    "223:甘い菓子を常に持ち歩いている。",
    "224:高い所がとても苦手である。",
    "225:迷信を深く信じている。",
    "226:幼い頃、神童と呼ばれていた。",
    "233:古い友人に裏切られた事がある。",
    "234:実の親の顔を知らない。",
    "235:師匠の仇を探している。",
    "236:歌が驚くほど上手く、よく人前で歌う。",
    "244:人前では決して本音を表に出さない。",
    "245:片目がほとんど見えない。",
    "246:かつて大きな火事で家を失った。",
    "255:年の離れた弟妹の面倒を見ている。",
    "256:子供の頃から日記を付け続けている。",
    "266:夜になるとなかなか眠れない体質である。",
    "333:嘘をつくと必ず顔に出てしまう。",
    "334:男性：頭部が無惨に禿げている。女性：極めて平坦な体型である。",
    "335:大切な人を守れなかった後悔がある。",
    "336:遠い異国の生まれである。",
    "344:決して約束を破らない事を信条としている。",
    "345:恋人に先立たれた事がある。",
    "346:手先がとても器用である。",
    "355:実家は代々続く職人の家である。",
    "356:特定の生物が(データ上のペナルティは無いレベルで)苦手である。",
    "366:命の恩人を今も探し続けている。",
    "444:大の方向音痴である。",
    "445:人の名前を覚えるのが苦手である。",
    "446:旅の途中で拾われた孤児である。",
    "455:幼い頃から予知めいた夢を見る。",
    "456:昔の恋人に今も未練がある。",
    "466:金銭に対して異様に執着する。",
    "555:能面のように表情が乏しい。",
    "556:かつて一国の王族に仕えていた。",
    "566:毎晩欠かさず剣の手入れをする。",
    "666:相思相愛の伴侶がいる。",
};

// Strict conversion: an encoding pair that iconv does not know, or a character it cannot convert,
// gives nullopt, never a partial or substituted text.
std::optional<std::string> convert(const std::string& text, const char* from, const char* to) {
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // iconv does not grow its output, so the room is set aside first. Four bytes per input byte
    // cover the longest UTF-8 character, and the extra 16 leave room for escape sequences around
    // short texts.
    std::string output(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    // The second call, with no input, writes what is needed to return to the initial state.
    // ISO-2022-JP needs it: a text that ends in Japanese must still switch back to ASCII. It has
    // to come after the text and before the descriptor is closed.
    const bool ok =
        iconv(descriptor, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) &&
        iconv(descriptor, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(descriptor);
    if (!ok) return std::nullopt;
    // outLeft counts the bytes iconv left unused, so this cuts the padding off the end.
    output.resize(output.size() - outLeft);
    return output;
}

TEST(BackgroundTable, EveryRowIsItsReadableTextInCp932) {
    for (std::size_t i = 0; i < kBackgroundRows; ++i) {
        SCOPED_TRACE(kRowsUtf8[i]);
        // A failed conversion is nullopt, which is unequal to any string, so it fails the row
        // instead of slipping through.
        EXPECT_EQ(convert(kRowsUtf8[i], "UTF-8", "CP932"), std::string(backgroundTable[i]));
    }
}

// These rows are written out as bytes, so they are checked without relying on iconv's own CP932
// table. They include the first and the last row and the two longest.
TEST(BackgroundTable, QuotedRowsByteForByte) {
    EXPECT_EQ(backgroundTable[0],
              "111:\x89\xBD\x82\xE7\x82\xA9\x82\xCC\x8D\xDF\x8F\xF3\x82\xF0\x93\xBE\x82\xC4\x82"
              "\xA2\x82\xBD\x8E\x96\x82\xAA\x82\xA0\x82\xE9\x81\x42");
    EXPECT_EQ(backgroundTable[37],
              "334:\x92\x6A\x90\xAB\x81\x46\x93\xAA\x95\x94\x82\xAA\x96\xB3\x8E\x53\x82\xC9\x93"
              "\xC3\x82\xB0\x82\xC4\x82\xA2\x82\xE9\x81\x42\x8F\x97\x90\xAB\x81\x46\x8B\xC9\x82"
              "\xDF\x82\xC4\x95\xBD\x92\x52\x82\xC8\x91\xCC\x8C\x5E\x82\xC5\x82\xA0\x82\xE9\x81"
              "\x42");
    EXPECT_EQ(backgroundTable[44],
              "356:\x93\xC1\x92\xE8\x82\xCC\x90\xB6\x95\xA8\x82\xAA(\x83\x66\x81\x5B\x83\x5E"
              "\x8F\xE3\x82\xCC\x83\x79\x83\x69\x83\x8B\x83\x65\x83\x42\x82\xCD\x96\xB3\x82\xA2"
              "\x83\x8C\x83\x78\x83\x8B\x82\xC5)\x8B\xEA\x8E\xE8\x82\xC5\x82\xA0\x82\xE9\x81"
              "\x42");
    EXPECT_EQ(backgroundTable[55],
              "666:\x91\x8A\x8E\x76\x91\x8A\x88\xA4\x82\xCC\x94\xBA\x97\xB5\x82\xAA\x82\xA2\x82"
              "\xE9\x81\x42");
}

// Each digit starts at the one before it, so 1-1-6 is followed by 1-2-2 and no triple appears in
// two orders. That gives 21 + 15 + 10 + 6 + 3 + 1 = 56 keys, from 111 to 666.
TEST(BackgroundTable, KeysAreEverySortedTripleOfFacesInOrder) {
    std::size_t i = 0;
    for (char a = '1'; a <= '6'; ++a) {
        for (char b = a; b <= '6'; ++b) {
            for (char c = b; c <= '6'; ++c) {
                // Must stop the test before the next line would read past the end of the table.
                // The check after the loops covers the other case, a table with rows left over.
                ASSERT_LT(i, kBackgroundRows);
                EXPECT_EQ(backgroundTable[i].substr(0, 4), (std::string{a, b, c, ':'}));
                ++i;
            }
        }
    }
    EXPECT_EQ(i, kBackgroundRows);
}

TEST(BackgroundTable, RowsKeepTheirShapeAndTravelInEveryWireEncoding) {
    const std::set<std::string> shortest{"113", "444"}, longest{"334", "356"};
    const std::set<std::string> withBackslashTrailBytes{"136", "244", "455", "555"};
    for (const std::string_view view : backgroundTable) {
        const std::string row(view);
        const std::string key = row.substr(0, 3);
        SCOPED_TRACE(key);
        EXPECT_GE(row.size(), 24u);
        EXPECT_LE(row.size(), 64u);
        // Checked in both directions: the listed rows have exactly this length, and no other row
        // has it. Row 113 is 4 bytes of key and colon plus ten two-byte characters, 24 in all.
        EXPECT_EQ(row.size() == 24, shortest.count(key) == 1);
        EXPECT_EQ(row.size() == 64, longest.count(key) == 1);
        // The length 3 is needed because the set begins with a NUL, which would otherwise end the
        // string at once and leave nothing to search for. A NUL in a row would cut the reply
        // short, and a CR or LF would end the IRC line.
        EXPECT_EQ(row.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
        EXPECT_EQ(row.substr(row.size() - 2), "\x81\x42");  // "。"
        // In CP932 the second byte of a character can be 0x5C, the ASCII backslash: 表 in row 244
        // is 0x95 0x5C. A change to one of these rows must keep that byte as part of its
        // character.
        EXPECT_EQ(row.find('\\', 4) != std::string::npos, withBackslashTrailBytes.count(key) == 1);
        const auto utf8 = convert(row, "CP932", "UTF-8");
        ASSERT_TRUE(utf8);
        const auto jis = convert(*utf8, "UTF-8", "ISO-2022-JP");
        ASSERT_TRUE(jis) << "not representable in ISO-2022-JP";
        // Coming back to the same UTF-8 shows that the JIS form lost nothing.
        EXPECT_EQ(convert(*jis, "ISO-2022-JP", "UTF-8"), utf8);
        // Only one statement names its own labels, and only one holds ASCII text.
        EXPECT_EQ(row.find("\x81\x46") != std::string::npos, key == "334");  // "："
        // CP932 trail bytes start at 0x40, so a 0x28 found here is a real parenthesis and not half
        // of a character.
        EXPECT_EQ(std::count(row.begin() + 4, row.end(), '(') > 0, key == "356");
    }
}

}  // namespace
}  // namespace zvdice
