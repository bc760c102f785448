// The common dice against the reference's wording, with dice that fall as
// each case says: every form, its errors and bounds, and the marks around a
// command.
#include "bot/api/dice/common_dice.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scripted_dice.h"

namespace zvdice::bot::api {
namespace {

using testing::ScriptedDice;

enum class Judged { none, success, failure };

struct RollCase {
    std::string command;
    std::vector<Rand> draws;  // the faces given, and so the rands expected
    std::string text;
    Judged judged = Judged::none;
};

std::vector<Rand> d(int sides, std::initializer_list<int> faces) {
    std::vector<Rand> draws;
    for (const int face : faces) draws.push_back(Rand{face, sides});
    return draws;
}

std::vector<Rand> operator+(std::vector<Rand> left, const std::vector<Rand>& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

void expectRolls(const std::vector<RollCase>& cases) {
    for (const RollCase& c : cases) {
        SCOPED_TRACE("'" + c.command + "'");
        ScriptedDice dice(c.draws);
        DiceBudget budget;
        const CommonOutcome outcome = rollCommonDice(c.command, dice, budget);
        const auto* roll = std::get_if<CommonRoll>(&outcome);
        if (!roll) {
            const auto* refusal = std::get_if<DiceRefusal>(&outcome);
            ADD_FAILURE() << "not rolled" << (refusal ? ": " + refusal->reason : "");
            continue;
        }
        EXPECT_EQ(roll->text, c.text);
        EXPECT_EQ(roll->success, c.judged == Judged::success);
        EXPECT_EQ(roll->failure, c.judged == Judged::failure);
        EXPECT_FALSE(roll->critical || roll->fumble);
        EXPECT_EQ(roll->rands, c.draws);
        EXPECT_TRUE(dice.allDrawn());
        EXPECT_EQ(budget.diceLeft, kMostDicePerRequest - static_cast<int>(c.draws.size()));
    }
}

TEST(CommonDice, SumsWithArithmeticAndTargetsAsTheReferenceWordsThem) {
    expectRolls({
        {"2D6+1", d(6, {2, 5}), "(2D6+1) ＞ 7[2,5]+1 ＞ 8"},
        {"2d6+2>=7", d(6, {6, 5}), "(2D6+2>=7) ＞ 11[6,5]+2 ＞ 13 ＞ 成功", Judged::success},
        {"4D10>=15", d(10, {8, 3, 5, 9}), "(4D10>=15) ＞ 25[8,3,5,9] ＞ 25 ＞ 成功",
         Judged::success},
        {"1D100<=50", d(100, {73}), "(1D100<=50) ＞ 73 ＞ 失敗", Judged::failure},
        {"1d100", d(100, {42}), "(1D100) ＞ 42"},
        {"D6", d(6, {4}), "(D6) ＞ 4"},
        {"1D20+5", d(20, {13}), "(1D20+5) ＞ 13+5 ＞ 18"},
        {"2D6-1D4*2", d(6, {3, 4}) + d(4, {2}), "(2D6-1D4*2) ＞ 7[3,4]-2*2 ＞ 3"},
        {"(2D6+2)*6<(10+2)*2", d(6, {1, 2}), "((2D6+2)*6<(10+2)*2) ＞ (3[1,2]+2)*6 ＞ 30 ＞ 失敗",
         Judged::failure},
        {"(1+3)D(2+2)", d(4, {1, 2, 3, 4}), "((1+3)D(2+2)) ＞ 10[1,2,3,4] ＞ 10"},
        {"-1D6+10", d(6, {6}), "(-1D6+10) ＞ -6+10 ＞ 4"},
        {"2D6>7", d(6, {3, 4}), "(2D6>7) ＞ 7[3,4] ＞ 7 ＞ 失敗", Judged::failure},
        {"2D6<8", d(6, {3, 4}), "(2D6<8) ＞ 7[3,4] ＞ 7 ＞ 成功", Judged::success},
        {"2D6=7", d(6, {3, 4}), "(2D6=7) ＞ 7[3,4] ＞ 7 ＞ 成功", Judged::success},
        {"2D6==7", d(6, {3, 4}), "(2D6==7) ＞ 7[3,4] ＞ 7 ＞ 成功", Judged::success},
        {"2D6<>7", d(6, {3, 4}), "(2D6<>7) ＞ 7[3,4] ＞ 7 ＞ 失敗", Judged::failure},
        {"2D6!=7", d(6, {3, 4}), "(2D6!=7) ＞ 7[3,4] ＞ 7 ＞ 失敗", Judged::failure},
        {"2D6+2>=7+4", d(6, {6, 5}), "(2D6+2>=7+4) ＞ 11[6,5]+2 ＞ 13 ＞ 成功", Judged::success},
        // The command ends at the first space; what follows is a comment.
        {"2D6>=7 命中判定！", d(6, {1, 1}), "(2D6>=7) ＞ 2[1,1] ＞ 2 ＞ 失敗", Judged::failure},
        {"2D6 >= 7", d(6, {1, 1}), "(2D6) ＞ 2[1,1] ＞ 2"},
        {"  2D6\r\nsecond line", d(6, {1, 1}), "(2D6) ＞ 2[1,1] ＞ 2"},
    });
}

TEST(CommonDice, DividesRoundingDownUnlessToldUpOrNearest) {
    expectRolls({
        {"3D6/2", d(6, {3, 3, 5}), "(3D6/2) ＞ 11[3,3,5]/2 ＞ 5"},
        {"3D6/2U", d(6, {3, 3, 5}), "(3D6/2U) ＞ 11[3,3,5]/2U ＞ 6"},
        {"3d6/2c", d(6, {3, 3, 5}), "(3D6/2C) ＞ 11[3,3,5]/2C ＞ 6"},
        {"3D6/2F", d(6, {3, 3, 5}), "(3D6/2F) ＞ 11[3,3,5]/2F ＞ 5"},
        {"2D6/4R", d(6, {4, 6}), "(2D6/4R) ＞ 10[4,6]/4R ＞ 3"},
        {"2D6/4R", d(6, {4, 5}), "(2D6/4R) ＞ 9[4,5]/4R ＞ 2"},
        {"C(1+2*3-4/2)", {}, "計算結果 ＞ 5"},
        {"c1+2*3-4/2", {}, "計算結果 ＞ 5"},
        {"C(10-4*3/2+2)", {}, "計算結果 ＞ 6"},
        {"C(-7/2)", {}, "計算結果 ＞ -4"},
        {"C(-7/2U)", {}, "計算結果 ＞ -3"},
        {"C(-5/2R)", {}, "計算結果 ＞ -3"},
        {"C(5/10R)", {}, "計算結果 ＞ 1"},
        {"C(4/10R)", {}, "計算結果 ＞ 0"},
        {"C(1/2F+5/10R)", {}, "計算結果 ＞ 1"},
        {"C(9223372036854775807)", {}, "計算結果 ＞ 9223372036854775807"},
        {"C(-9223372036854775807-1)", {}, "計算結果 ＞ -9223372036854775808"},
    });
}

TEST(CommonDice, KeepsOrDropsTheHighestOrLowestAndRollsD66Sides) {
    expectRolls({
        {"5D6KH3", d(6, {2, 6, 5, 2, 6}), "(5D6KH3) ＞ 17[2,2,5,6,6] ＞ 17"},
        {"3D6KH1+4>=10", d(6, {5, 6, 6}), "(3D6KH1+4>=10) ＞ 6[5,6,6]+4 ＞ 10 ＞ 成功",
         Judged::success},
        {"4d6dl1", d(6, {3, 1, 5, 4}), "(4D6DL1) ＞ 12[1,3,4,5] ＞ 12"},
        {"4D6KL2", d(6, {3, 1, 5, 4}), "(4D6KL2) ＞ 4[1,3,4,5] ＞ 4"},
        {"4D6DH3", d(6, {3, 1, 5, 4}), "(4D6DH3) ＞ 1[1,3,4,5] ＞ 1"},
        {"2D20MAX", d(20, {7, 15}), "(2D20MAX) ＞ 15[7,15] ＞ 15"},
        {"2D20min", d(20, {7, 15}), "(2D20MIN) ＞ 7[7,15] ＞ 7"},
        {"2d66", d(6, {1, 4, 1, 6}), "(2D66) ＞ 30[14,16] ＞ 30"},
    });
}

TEST(CommonDice, ShowsEachDieAndCountsThoseThatMeetTheTarget) {
    expectRolls({
        {"2B6+3B10>=6", d(6, {3, 6}) + d(10, {5, 9, 10}), "(2B6+3B10>=6) ＞ 3,6,5,9,10 ＞ 成功数3",
         Judged::success},
        {"5b6>=4", d(6, {1, 4, 6, 2, 6}), "(5B6>=4) ＞ 1,4,6,2,6 ＞ 成功数3", Judged::success},
        {"3B6", d(6, {2, 5, 6}), "(3B6) ＞ 2,5,6"},
        {"2B6>6", d(6, {1, 6}), "(2B6>6) ＞ 1,6 ＞ 成功数0", Judged::failure},
        {"3B6<=2", d(6, {1, 2, 3}), "(3B6<=2) ＞ 1,2,3 ＞ 成功数2", Judged::success},
    });
}

TEST(CommonDice, RollsAgainAtTheThresholdAndCountsGroups) {
    const auto groups = d(4, {4, 1, 4, 4, 4, 3}) + d(6, {3});
    expectRolls({
        {"2U4+1U6[4]>=6", groups, "(2U4+1U6[4]>=6) ＞ 5[4,1],15[4,4,4,3],3 ＞ 成功数1",
         Judged::success},
        {"2U4+1U6[4]+2>=6", groups, "(2U4+1U6[4]+2>=6) ＞ 5[4,1],15[4,4,4,3],3+2 ＞ 成功数2",
         Judged::success},
        {"2u4+1u6>=6@4", groups, "(2U4+1U6>=6@4) ＞ 5[4,1],15[4,4,4,3],3 ＞ 成功数1",
         Judged::success},
        {"2U4+1U6[4]+10", d(4, {4, 4, 1, 1}) + d(6, {4, 6, 3}),
         "(2U4+1U6[4]+10) ＞ 9[4,4,1],1,13[4,6,3]+10 ＞ 23/33(最大/合計)"},
        {"2U6[5]-1", d(6, {2, 3}), "(2U6[5]-1) ＞ 2,3-1 ＞ 2/4(最大/合計)"},
        {"1U6[5]>=20", d(6, {6, 1}), "(1U6[5]>=20) ＞ 7[6,1] ＞ 成功数0", Judged::failure},
        {"2U4[1]>=6", {}, "(2U4[1]>=6) ＞ 無限ロールの条件がまちがっています"},
    });
}

TEST(CommonDice, RollsD66AsOrderedAndCalculates) {
    expectRolls({
        {"D66", d(6, {5, 2}), "(D66) ＞ 52"},
        {"d66n", d(6, {5, 2}), "(D66N) ＞ 52"},
        {"D66A", d(6, {6, 3}), "(D66A) ＞ 36"},
        {"D66S", d(6, {3, 6}), "(D66S) ＞ 36"},
        {"D66D", d(6, {1, 4}), "(D66D) ＞ 41"},
    });
}

TEST(CommonDice, ChoosesAmongItemsOfEachForm) {
    expectRolls({
        {"choice[敵A, 敵B, 味方A, 味方C, 味方D]", d(5, {5}),
         "(choice[敵A,敵B,味方A,味方C,味方D]) ＞ 味方D"},
        {"choice(A,B) comment", d(2, {1}), "(choice(A,B)) ＞ A"},
        {"CHOICE A  B C", d(3, {3}), "(choice A B C) ＞ C"},
        {"choice[(A  ), B]", d(2, {1}), "(choice[(A  ),B]) ＞ (A  )"},
        {"choice(I,[  J])", d(2, {2}), "(choice(I,[  J])) ＞ [  J]"},
        {"choice (X) [Y] Z,A", d(3, {3}), "(choice (X) [Y] Z,A) ＞ Z,A"},
        {"choice[A-D]", d(4, {1}), "(choice[A,B,C,D]) ＞ A"},
        {"choice[x-z]", d(3, {3}), "(choice[x,y,z]) ＞ z"},
        {"choice[5-10]", d(6, {2}), "(choice[5,6,7,8,9,10]) ＞ 6"},
        {"choice2[敵A,敵B,味方A]", d(3, {3}) + d(2, {1}), "(choice2[敵A,敵B,味方A]) ＞ 味方A, 敵A"},
        {"choice[a]", d(1, {1}), "(choice[a]) ＞ a"},
    });
}

TEST(CommonDice, LeavesWhatIsNoCommonCommandToOthers) {
    for (const std::string command : {"",
                                      "hello",
                                      "#ZVmake1",
                                      "S2D6",
                                      "x3 2D6",
                                      "1+2",
                                      "2D",
                                      "2D6+",
                                      "2D6>=",
                                      "2D6>=?",
                                      "(1D6)D6",
                                      "1D10>=2D6",
                                      "2D6>=7命中",
                                      "１Ｄ６",
                                      "2D6＞=7",
                                      "C",
                                      "CC<=50",
                                      "C(2D6)",
                                      "C(1)>2",
                                      "2R6>=5",
                                      "8TY6",
                                      "D66X",
                                      "2U6+1U6[4",
                                      "2U6[4]>=6@4",
                                      "1D6KH",
                                      "choice",
                                      "choices",
                                      "choice[]",
                                      "choice[A,,B]",
                                      "choice[[A],B]",
                                      "choice(I,(J))",
                                      "choice[A,B]x",
                                      "choice[A,B",
                                      "BCDiceVersion",
                                      "2D6(1+2)"}) {
        SCOPED_TRACE("'" + command + "'");
        ScriptedDice dice({});
        DiceBudget budget;
        EXPECT_TRUE(std::holds_alternative<NotCommonDice>(rollCommonDice(command, dice, budget)));
        EXPECT_EQ(dice.asked, 0);
    }
}

TEST(CommonDice, RefusesWorkPastItsBoundsWithTheReason) {
    struct RefusalCase {
        std::string command;
        std::string reason;
    };
    const std::string deep = "C" + std::string(40, '(') + "1" + std::string(40, ')');
    std::string longSum = "1D6";
    while (longSum.size() <= 1000) longSum += "+1";
    const std::vector<RefusalCase> cases = {
        {"1001D6", "at most 1000 dice per request"},
        {"600D6+500D6", "at most 1000 dice per request"},
        {"1001B6", "at most 1000 dice per request"},
        {"600B6+600B6>=4", "at most 1000 dice per request"},
        {"1D10001", "at most 10000 sides a die"},
        {"2B10001", "at most 10000 sides a die"},
        {"0D6", "a roll needs at least one die"},
        {"1D0", "a die needs at least one side"},
        {"(1-2)D6", "a roll needs at least one die"},
        {"C(1/0)", "division by zero"},
        {"C(1/(2-2)R)", "division by zero"},
        {"C(9223372036854775807+1)", "the numbers grow too large to compute"},
        {"C(-9223372036854775807-2)", "the numbers grow too large to compute"},
        {"C(4294967296*4294967296)", "the numbers grow too large to compute"},
        {"C((-9223372036854775807-1)/-1)", "the numbers grow too large to compute"},
        {"C(9223372036854775808)", "the numbers grow too large to compute"},
        {"99999999999999999999D6", "the numbers grow too large to compute"},
        {deep, "parentheses nested more than 32 deep"},
        {longSum, "a command of at most 1000 bytes"},
        {"choice[" + std::string(1000, 'A') + "]", "a command of at most 1000 bytes"},
        {"2U6>=10", "give the threshold to roll again at, as in 2U6[5] or 2U6>=10@5"},
        {"choice3[A,B]", "choose from 1 to 2 of the items"},
        {"choice0[A,B]", "choose from 1 to 2 of the items"},
        {"choice[1-101]", "a range of at most 100 items"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE("'" + c.command.substr(0, 60) + "'");
        ScriptedDice dice({});
        DiceBudget budget;
        const CommonOutcome outcome = rollCommonDice(c.command, dice, budget);
        const auto* refusal = std::get_if<DiceRefusal>(&outcome);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->reason, c.reason);
        EXPECT_EQ(dice.asked, 0);  // refused before a die is rolled
    }
}

TEST(CommonDice, SharesOneBudgetAcrossARequestAndEndsEndlessRerolls) {
    ScriptedDice dice({}, true);
    DiceBudget budget;
    ASSERT_TRUE(std::holds_alternative<CommonRoll>(rollCommonDice("600D6", dice, budget)));
    EXPECT_EQ(budget.diceLeft, 400);
    auto outcome = rollCommonDice("401D6", dice, budget);
    ASSERT_TRUE(std::holds_alternative<DiceRefusal>(outcome));
    EXPECT_EQ(dice.asked, 600);  // nothing of the refused roll was drawn
    ASSERT_TRUE(std::holds_alternative<CommonRoll>(rollCommonDice("400B6", dice, budget)));
    EXPECT_EQ(budget.diceLeft, 0);
    EXPECT_TRUE(std::holds_alternative<DiceRefusal>(rollCommonDice("D66", dice, budget)));
    EXPECT_TRUE(std::holds_alternative<DiceRefusal>(rollCommonDice("choice[A,B]", dice, budget)));
    EXPECT_TRUE(std::holds_alternative<CommonRoll>(rollCommonDice("C(1+2)", dice, budget)));

    // Every die shows its highest face, so every die rolls again until the
    // request's dice run out.
    ScriptedDice sixes({}, true);
    DiceBudget fresh;
    outcome = rollCommonDice("1U6[2]", sixes, fresh);
    ASSERT_TRUE(std::holds_alternative<DiceRefusal>(outcome));
    EXPECT_EQ(std::get<DiceRefusal>(outcome).reason, "at most 1000 dice per request");
    EXPECT_EQ(sixes.asked, kMostDicePerRequest);
}

TEST(CommandFrame, ReadsTheSecretMarkAndTheRepeatPrefix) {
    struct Case {
        std::string sent;
        bool secret;
        int repeats;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"2D6", false, 1, "2D6"},
        {"S2D6>=7", true, 1, "2D6>=7"},
        {"s2d6>=7", true, 1, "2d6>=7"},
        {"schoice[A,B,C]", true, 1, "choice[A,B,C]"},
        {"x3 2D6+2", false, 3, "2D6+2"},
        {"REP5 choice[A, B]", false, 5, "choice[A, B]"},
        {"repeat100 1D6 comment", false, 100, "1D6 comment"},
        {"  x2   1D6  ", false, 2, "1D6"},
        {"Sx3 2D6", true, 3, "2D6"},
        {"x3 S2D6", true, 3, "2D6"},
        {"sREP3 s2D6", true, 3, "2D6"},
        {"x3 #ZVmake1", false, 3, "#ZVmake1"},
        {"x3 S#ZVmake1", false, 3, "S#ZVmake1"},  // the module's own secret mark
        {"S#ZVmake1", false, 1, "S#ZVmake1"},
        {"s#ZVmake1", false, 1, "s#ZVmake1"},
        {"x3", false, 1, "x3"},
        {"x3   ", false, 1, "x3"},
        {"x 2D6", false, 1, "x 2D6"},
        {"x3,2D6", false, 1, "x3,2D6"},
        {"S", false, 1, "S"},
        {"S 2D6", false, 1, "S 2D6"},
        {"", false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.sent + "'");
        const auto read = readCommandFrame(c.sent);
        const auto* frame = std::get_if<CommandFrame>(&read);
        ASSERT_NE(frame, nullptr) << std::get<DiceRefusal>(read).reason;
        EXPECT_EQ(frame->secret, c.secret);
        EXPECT_EQ(frame->repeats, c.repeats);
        EXPECT_EQ(frame->body, c.body);
    }
    for (const std::string sent :
         {"x0 2D6", "x101 2D6", "rep99999999999 2D6", "x3 rep2 2D6", "x3 Srep2 2D6"}) {
        SCOPED_TRACE("'" + sent + "'");
        EXPECT_TRUE(std::holds_alternative<DiceRefusal>(readCommandFrame(sent)));
    }
}

TEST(CommandFrame, JoinsRepeatedTextsAsNumberedBlocks) {
    EXPECT_EQ(joinRepeatedTexts({"(2D6+2) ＞ 2[1,1]+2 ＞ 4", "(2D6+2) ＞ 6[1,5]+2 ＞ 8",
                                 "(2D6+2) ＞ 10[4,6]+2 ＞ 12"}),
              "#1\n(2D6+2) ＞ 2[1,1]+2 ＞ 4\n\n#2\n(2D6+2) ＞ 6[1,5]+2 ＞ 8\n\n#3\n"
              "(2D6+2) ＞ 10[4,6]+2 ＞ 12");
    EXPECT_EQ(joinRepeatedTexts({"a"}), "#1\na");
}

TEST(SystemDice, GivesEveryFaceAndOtherDiceInEachThread) {
    DiceSource& dice = systemDice();
    std::set<int> faces;
    for (int i = 0; i < 600; ++i) {
        const int face = dice.roll(6);
        ASSERT_GE(face, 1);
        ASSERT_LE(face, 6);
        faces.insert(face);
    }
    EXPECT_EQ(faces.size(), 6u);
    EXPECT_EQ(dice.roll(1), 1);

    // Two threads started in the same instant still draw apart: 20 faces of
    // d10000 alike by chance is 1 in 10^80.
    std::vector<int> first;
    std::vector<int> second;
    const auto draw = [](std::vector<int>& into) {
        for (int i = 0; i < 20; ++i) into.push_back(systemDice().roll(kMostSides));
    };
    std::thread a(draw, std::ref(first));
    std::thread b(draw, std::ref(second));
    a.join();
    b.join();
    EXPECT_NE(first, second);
}

TEST(CommonDiceHelp, NamesEveryCommand) {
    const std::string help = commonDiceHelp();
    for (const std::string word : {"2D6", "B6", "U6[", "D66", "C(", "choice[", "x3", "S2D6"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace zvdice::bot::api
