// User tables in BCDice's table text: one of each dice line, rolled with
// dice that fall as the test says, and the tables that do not read.
#include "bot/api/dice/original_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_dice.h"

namespace zvdice::bot::api {
namespace {

using testing::ScriptedDice;

const std::string kDrinks =
    "飲み物表\n1D6\n1:水\n2:緑茶\n3:麦茶\n4:コーラ\n5:オレンジジュース\n6:選ばれし者の知的飲料\n";

std::string rowsFor(int first, int last) {
    std::string rows;
    for (int n = first; n <= last; ++n)
        rows += std::to_string(n) + ":結果" + std::to_string(n) + "\n";
    return rows;
}

TEST(OriginalTable, RollsEachKindOfDiceLineOnceAndWordsTheRow) {
    struct Case {
        std::string table;
        std::vector<Rand> draws;
        std::string text;
    };
    const std::vector<Case> cases = {
        {kDrinks, {{6, 6}}, "飲み物表(6) ＞ 選ばれし者の知的飲料"},
        {"ゲームジャンル表\r\n2D6\r\n" + rowsFor(2, 12),
         {{3, 6}, {4, 6}},
         "ゲームジャンル表(7) ＞ 結果7"},
        {"百面表\n1d100\n" + rowsFor(1, 100), {{37, 100}}, "百面表(37) ＞ 結果37"},
        {"D66表\nD66\n25:二五\n52:五二\n", {{5, 6}, {2, 6}}, "D66表(52) ＞ 五二"},
        {"D66表\nD66N\n25:二五\n52:五二\n", {{5, 6}, {2, 6}}, "D66表(52) ＞ 五二"},
        {"D66表\nd66a\n25:二五\n52:五二\n", {{5, 6}, {2, 6}}, "D66表(25) ＞ 二五"},
        {"D66表\nD66S\n25:二五\n52:五二\n", {{5, 6}, {2, 6}}, "D66表(25) ＞ 二五"},
        {"D66表\nD66D\n25:二五\n52:五二\n", {{2, 6}, {5, 6}}, "D66表(52) ＞ 五二"},
        {"天気表 雪国\n1D6\n\n1: 吹雪 \n2:晴れ", {{1, 6}}, "天気表 雪国(1) ＞ 吹雪"},
        {"反応表\n1D6\n1:【ほほえみ】\\n相手はあなたのことを心から祝福している\n",
         {{1, 6}},
         "反応表(1) ＞ 【ほほえみ】\n相手はあなたのことを心から祝福している"},
        {"台詞表\n1D2\n1:The Code: Birth of the God † 運命の日\n2:x",
         {{1, 2}},
         "台詞表(1) ＞ The Code: Birth of the God † 運命の日"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table.substr(0, 40));
        ScriptedDice dice(c.draws);
        const auto outcome = rollOriginalTable(c.table, dice);
        const auto* roll = std::get_if<TableRoll>(&outcome);
        ASSERT_NE(roll, nullptr) << std::get<DiceRefusal>(outcome).reason;
        EXPECT_EQ(roll->text, c.text);
        EXPECT_EQ(roll->rands, c.draws);
        EXPECT_TRUE(dice.allDrawn());
    }
}

TEST(OriginalTable, RefusesATableThatDoesNotReadWithTheReason) {
    struct Case {
        std::string table;
        std::vector<Rand> draws;
        std::string reason;
    };
    const std::string diceNamed =
        "the second line of a table names its dice: 2D6, 1D100, D66, D66N, D66A, D66S or D66D, "
        "not '";
    const std::vector<Case> cases = {
        {"", {}, "a table needs its title on the first line"},
        {"\n1D6\n1:a", {}, "a table needs its title on the first line"},
        {"表", {}, diceNamed + "'"},
        {"表\n1D6+1\n2:a", {}, diceNamed + "1D6+1'"},
        {"表\n1D6+3D8\n4:a", {}, diceNamed + "1D6+3D8'"},
        {"表\n２Ｄ６\n2:a", {}, diceNamed + "２Ｄ６'"},
        {"表\nD6\n1:a", {}, diceNamed + "D6'"},
        {"表\n1001D6\n1:a", {}, "at most 1000 dice per request"},
        {"表\n1D10001\n1:a", {}, "at most 10000 sides a die"},
        {"表\n0D6\n1:a", {}, "a roll needs at least one die"},
        {"表\n1D99999999999\n1:a", {}, "at most 1000 dice of at most 10000 sides"},
        {"表\n1D6\n1：りんご", {}, "line 3 of the table is not a row N:text"},
        {"表\n1D6\n１:りんご", {}, "line 3 of the table is not a row N:text"},
        {"表\n1D6\n1:a\n3-4:b", {}, "line 4 of the table is not a row N:text"},
        {"表\n1D6\n1:a\nりんご", {}, "line 4 of the table is not a row N:text"},
        {"表\n1D6\n:a", {}, "line 3 of the table is not a row N:text"},
        {"表\n1D6\n1:a\n01:b", {}, "the table has two rows for 1"},
        {"表\n1D6\n1:a\n2:b", {{3, 6}}, "the table has no row for 3"},
        {"表\n1D6\n" + rowsFor(1, 1001), {}, "a table of at most 1000 rows"},
        {"表\n1D6\n1:" + std::string(70000, 'a'), {}, "a table of at most 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table.substr(0, 40));
        ScriptedDice dice(c.draws);
        const auto outcome = rollOriginalTable(c.table, dice);
        const auto* refusal = std::get_if<DiceRefusal>(&outcome);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->reason, c.reason);
        EXPECT_TRUE(dice.allDrawn());
    }
}

}  // namespace
}  // namespace zvdice::bot::api
