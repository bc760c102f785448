// The three commands and the dispatch, through the per-call sequence with the
// clock second given.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "module/commands/background_table.h"
#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"

namespace zvdice {
namespace {

// Passes messages to composeReply together with a chosen second, which seeds the dice, so that a
// reply is fully determined and can be compared byte for byte. Some tests compare with written-out
// replies, others with two small models that draw the same numbers from std::mt19937 and build the
// text anew. The remaining ones check which requests get no reply at all, which is nullopt and not
// an empty text. This prefix fits only the default sender and target of replyAt; a test that uses
// other names has to expect another one.
const std::string kPrefix = "NOTICE #table :player -> ";
// " <クリティカル！> ", "ダメージ" and " / 所持金 = " in CP932.
const std::string kCritical = " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";
// Eight bytes long, while kCritical has 18. The sums in the capacity test at the end count on both
// lengths.
const std::string kDamage = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
const std::string kMoney = " / \x8F\x8A\x8E\x9D\x8B\xE0 = ";

// The message comes before the names here, so that most tests can leave the names out;
// composeReply takes sender and target first.
std::optional<std::string> replyAt(std::uint32_t second, const std::string& message,
                                   const std::string& sender = "player",
                                   const std::string& target = "#table") {
    return composeReply(sender, target, message, second);
}

// Requests in the same second start from the same draws: the four bonus dice of "#ZVdamage 0 3 0"
// are the 1, 2, 2 and 5 that also open the pool of "#ZVdamage 5 3". An empty pool is allowed. Its
// sixes minus ones is 0, which reaches a threshold of 0 but not the default of 2.
TEST(Commands, WorkedExamplesByteForByte) {
    const struct {
        std::uint32_t second;
        std::string message;
        std::string text;
    } cases[] = {
        {1000000000, "#ZVmake1", "[5][10][10][13][16]" + kMoney + "460en"},
        {1000000000, "#ZVdamage 5 3", "[1][2][2][5][6] = 2" + kDamage},
        {1000000061, "#ZVdice 6 4",
         "[4][1][6][6][6][4]" + kCritical + "[2][4][6][1] = 4" + kDamage},
        {1000000061, "#ZVdice 6 4 3", "[4][1][6][6][6][4] = 3" + kDamage},
        {1000000061, "#ZVdamage 6 4 2 0", "[4][1][6][6][6][4]" + kCritical + " = 3" + kDamage},
        {1000000061, "#ZVdice 6 0",
         "[4][1][6][6][6][4]" + kCritical + "[2][4][6][1] = 10" + kDamage},
        {1000000000, "#ZVdamage 0 3", " = 0" + kDamage},
        {1000000000, "#ZVdamage 0 3 0", kCritical + "[1][2][2][5] = 1" + kDamage},
        // Rows 235, 266 and 266 (indices 28, 35 and 35), the repeat kept.
        {1000000000, "#ZVmake2",
         std::string(backgroundTable[28]) + "\r\n" + kPrefix + std::string(backgroundTable[35]) +
             "\r\n" + kPrefix + std::string(backgroundTable[35])},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " at " + std::to_string(c.second));
        EXPECT_EQ(replyAt(c.second, c.message), kPrefix + c.text);
    }
}

TEST(Commands, BackgroundRowsComeOutInTableOrderNotDrawOrder) {
    // Seed 5489 draws indices 36, 14 and 22: rows 333, 136 and 223.
    const auto reply = replyAt(5489, "#ZVmake2");
    ASSERT_TRUE(reply);
    // The first row is looked for without a line break and the others with one, since CR LF stands
    // between the rows and each row repeats the prefix.
    const auto row136 = reply->find(kPrefix + "136:");
    const auto row223 = reply->find("\r\n" + kPrefix + "223:");
    const auto row333 = reply->find("\r\n" + kPrefix + "333:");
    EXPECT_EQ(row136, 0u);
    EXPECT_LT(row136, row223);
    EXPECT_LT(row223, row333);
    // npos is the largest value of its type, so the comparison above would also hold if row 333
    // were missing. This line rules that out.
    EXPECT_NE(row333, std::string::npos);
    EXPECT_NE(reply->substr(reply->size() - 2), "\r\n");
}

// The numbers sit at the edge of a 32-bit int: 2147483648 is refused in any of the four places,
// even the optional ones. 2147483647 is a readable number, but that many dice could never fit the
// reply. Only ASCII digits count, so the full-width 5 (0x82 0x54) is refused too.
TEST(Commands, MessagesThatAreNoCommandOrAreRefusedGetNoReply) {
    for (const char* message : {
             "",
             "   \t",
             "hello",
             "#zvmake1",
             "#ZVmake1x",
             "#ZVmake",
             "x #ZVmake1",
             "\x81\x40#ZVmake1",
             "#ZVmake2!",
             "#ZVdamage",
             "#ZVdamage 5",
             "#ZVdamage x 3",
             "#ZVdamage 5 x",
             "#ZVdamage 5 -1",
             "#ZVdamage 3d6 1",
             "#ZVdamage 4.5 3",
             "#ZVdamage +2 3",
             "#ZVdice \x82\x54 3",
             "#ZVdamage 2147483648 3",
             "#ZVdamage 5 2147483648",
             "#ZVdamage 5 3 2147483648",
             "#ZVdamage 5 3 1 2147483648",
             "#ZVdamage 2147483647 3",
         }) {
        SCOPED_TRACE(testing::PrintToString(message));
        EXPECT_EQ(replyAt(1000000000, message), std::nullopt);
    }
}

// The optional arguments are read from left to right, and the first word that is no number ends
// the reading. In "5 3 x 9" the x therefore gives both defaults, 2 and 4, and the 9 is not used,
// while "5 3 1 x" keeps its threshold of 1.
TEST(Commands, IgnoredWordsAndSynonymsDoNotChangeTheReply) {
    const struct {
        std::string message;
        std::string sameAs;
    } cases[] = {
        {"  #ZVmake1  ", "#ZVmake1"},
        {"#ZVmake1\r\n", "#ZVmake1"},
        {"#ZVmake1 any further words 5 3", "#ZVmake1"},
        {"#ZVmake2 1 2 3", "#ZVmake2"},
        {"#ZVdice 5 3", "#ZVdamage 5 3"},
        {"#ZVdamage   5\t3", "#ZVdamage 5 3"},
        {"#ZVdamage 007 03", "#ZVdamage 7 3"},
        {"#ZVdamage 5 3 x 9", "#ZVdamage 5 3 2 4"},
        {"#ZVdamage 5 3 1 x", "#ZVdamage 5 3 1 4"},
        {"#ZVdamage 5 3 1", "#ZVdamage 5 3 1 4"},
        {"#ZVdamage 5 3 1 2 7 7", "#ZVdamage 5 3 1 2"},
    };
    // 0 and 4294967295 are the two ends of the 32-bit range of seconds.
    for (std::uint32_t second : {1000000000u, 1000000061u, 0u, 4294967295u, 1734180000u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message + " at " + std::to_string(second));
            const auto reply = replyAt(second, c.message);
            // Needed before the comparison, because two missing replies would compare equal.
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply, replyAt(second, c.sameAs));
        }
    }
}

// An independent model of the commands, drawing from the standard library's
// MT19937, which has the same outputs for every seed.
struct DamageArgs {
    // In the order of the command's arguments; the sets below are filled in by position.
    int dice, target, threshold, bonus;
};

std::string modelDamage(std::uint32_t seed, const DamageArgs& args) {
    std::mt19937 generator(seed);
    std::string text;
    int sixes = 0, ones = 0, total = 0;
    for (int i = 0; i < args.dice; ++i) {
        // The remainder is taken while the draw is still unsigned, so it is 0 to 5 and the face 1
        // to 6. Casting the draw first could make it negative.
        const int face = static_cast<int>(generator() % 6) + 1;
        sixes += face == 6;
        ones += face == 1;
        total += face > args.target;
        text += "[" + std::to_string(face) + "]";
    }
    // Ones cancel sixes. The pool 4 1 6 6 6 4 has three sixes and one 1, so 2 reaches a threshold
    // of 2 but not one of 3. The bonus dice go on with the same generator and add to the total,
    // but cannot bring another critical. With target 4, the bonus dice 2 4 6 1 raise the total
    // from 3 to 4.
    if (sixes - ones >= args.threshold) {
        text += kCritical;
        for (int i = 0; i < args.bonus; ++i) {
            const int face = static_cast<int>(generator() % 6) + 1;
            total += face > args.target;
            text += "[" + std::to_string(face) + "]";
        }
    }
    return text + " = " + std::to_string(total) + kDamage;
}

std::string modelAbilities(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::array<int, 5> scores{};
    for (auto& score : scores) {
        // Three draws in a row make one score. Dealing them out in another order would use the
        // same numbers but give other scores.
        for (int die = 0; die < 3; ++die) score += static_cast<int>(generator() % 6) + 1;
    }
    int total = 0;
    for (const int score : scores) total += score;
    std::sort(scores.begin(), scores.end());
    std::string text;
    for (const int score : scores) text += "[" + std::to_string(score) + "]";
    // Low scores are made up for with money. The scores 5, 10, 10, 13 and 16 add up to 54, which
    // leaves 1000 - 540 = 460. The sum lies between 15 and 90, so the money lies between 850 and
    // 100.
    return text + kMoney + std::to_string(1000 - 10 * total) + "en";
}

TEST(Commands, DamagePoolAgreesWithAnIndependentModelOverManySeconds) {
    // Besides ordinary pools, the sets cover an empty pool that is critical at threshold 0, a
    // critical without bonus dice, and targets of 6 and more that no die can beat.
    const DamageArgs argSets[] = {
        {5, 3, 2, 4},  {6, 4, 2, 4}, {0, 3, 0, 4},  {3, 0, 0, 0},    {12, 6, 1, 3},
        {20, 2, 3, 9}, {2, 1, 2, 4}, {1, 5, 0, 20}, {200, 3, 0, 40}, {30, 2147483647, 1, 2},
    };
    for (std::uint32_t second = 1734000000; second < 1734000000 + 300; ++second) {
        for (const auto& a : argSets) {
            const std::string message = "#ZVdamage " + std::to_string(a.dice) + " " +
                                        std::to_string(a.target) + " " +
                                        std::to_string(a.threshold) + " " + std::to_string(a.bonus);
            ASSERT_EQ(replyAt(second, message), kPrefix + modelDamage(second, a))
                << message << " at " << second;
        }
    }
}

TEST(Commands, AbilitiesAgreeWithAnIndependentModelAndStayInRange) {
    for (std::uint32_t second = 1734000000; second < 1734000000 + 2000; ++second) {
        const auto reply = replyAt(second, "#ZVmake1");
        ASSERT_EQ(reply, kPrefix + modelAbilities(second)) << second;
    }
}

TEST(Commands, TheSameSecondGivesTheSameDiceWhateverCameBetween) {
    const auto first = replyAt(1000000000, "#ZVdamage 40 3");
    replyAt(1000000001, "#ZVdamage 700 3 999");
    // A generator that kept its state between calls would go on where the first call stopped and
    // give other dice.
    EXPECT_EQ(replyAt(1000000000, "#ZVdamage 40 3"), first);
}

TEST(Commands, NamesThatWouldBreakTheIrcLineGetNoReply) {
    // A CR or LF in either name would end the NOTICE early and let the rest stand as an IRC
    // command of its own, such as the QUIT here.
    for (const auto& [sender, target] : std::initializer_list<std::pair<std::string, std::string>>{
             {"player\r\nQUIT :bye", "#table"},
             {"player", "#table\nJOIN #other"},
             {"player\r", "#table"},
             {"player", "\n"}}) {
        SCOPED_TRACE(testing::PrintToString(sender + "|" + target));
        EXPECT_EQ(replyAt(1000000000, "#ZVmake1", sender, target), std::nullopt);
    }
    // Other control bytes and CP932 names are passed through as they are.
    EXPECT_EQ(
        replyAt(1000000000, "#ZVdamage 5 3", "\x83\x76\x83\x8C\x83\x43\x83\x84\x81\x5B", "\t#t"),
        "NOTICE \t#t :\x83\x76\x83\x8C\x83\x43\x83\x84\x81\x5B -> [1][2][2][5][6] = 2" + kDamage);
    // Empty names are no reason to refuse. The 13 bytes are the whole prefix with nothing in
    // either place.
    EXPECT_EQ(replyAt(1000000000, "#ZVmake1", "", "")->substr(0, 13), "NOTICE  : -> ");
}

// A damage request is answered exactly when its longest possible reply fits
// the buffer: never a matter of the dice.
TEST(Commands, DamageRequestsAreBoundedByTheLongestReplyTheyCanGive) {
    ASSERT_EQ(kReplyCapacity, 1024u) << "the figures below assume the default capacity";
    // No critical is possible (threshold above the pool) and no die can beat
    // target 6, so the reply is prefix + 3 per die + " = 0" + the unit.
    // With a 27-byte prefix and 328 dice that is 1023 bytes plus the NUL.
    const std::string fits = "#ZVdamage 328 6 2147483647";
    for (std::uint32_t second = 1000000000; second < 1000000020; ++second) {
        const auto reply = replyAt(second, fits, "player12");
        ASSERT_TRUE(reply);
        // The longest reply that fits: one byte is kept for the closing NUL. The next line adds
        // one byte to the name, which would make 1024 bytes without the NUL.
        EXPECT_EQ(reply->size(), kReplyCapacity - 1);
        EXPECT_EQ(replyAt(second, fits, "player123"), std::nullopt);
    }
    // With a critical possible, the bonus dice, the marker and a longer total
    // count against the buffer even when this second's dice bring no critical.
    // 25 + 3 * (300 + 3) + 18 + 3 + 3 + 8 = 966 fits; 20 more bonus dice do not.
    for (std::uint32_t second = 1000000000; second < 1000000020; ++second) {
        EXPECT_TRUE(replyAt(second, "#ZVdamage 300 0 300 3"));
        // The bound becomes 966 + 60 = 1026 bytes. A critical would take 300 sixes here, yet the
        // request is refused because it is possible.
        EXPECT_EQ(replyAt(second, "#ZVdamage 300 0 300 23"), std::nullopt);
    }
}

}  // namespace
}  // namespace zvdice
