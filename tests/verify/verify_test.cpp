// The search for the seconds that give a reply, and the chance of a reply.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "module/plugin/dispatch.h"
#include "verify/chance.h"
#include "verify/search.h"
#include "verify/seed_lanes.h"

namespace zvdice::verify {
namespace {

constexpr std::int64_t kWorkedSecond = 1000000000;
constexpr std::int64_t kTwoTo32 = std::int64_t{1} << 32;
// "[1][2][2][5][6] = 2ダメージ" in CP932.
const std::string kWorkedBody = "[1][2][2][5][6] = 2\x83\x5F\x83\x81\x81\x5B\x83\x57";

ReplyMatcher claimOf(const std::string& message, const std::string& pasted) {
    return ReplyMatcher({"player", "#table", message, pasted});
}

std::string replyAt(const std::string& message, std::int64_t second) {
    return composeReply("player", "#table", message, static_cast<std::uint32_t>(second)).value();
}

SearchResult searchAround(const ReplyMatcher& matcher, std::int64_t centre, std::int64_t halfWidth,
                          unsigned threads = 0) {
    return searchWindow(matcher, centre - halfWidth, centre + halfWidth, threads, {});
}

TEST(Verify, FindsTheWorkedExampleInEveryPastedForm) {
    const struct {
        const char* form;
        std::string pasted;
    } cases[] = {
        {"whole NOTICE line", "NOTICE #table :player -> " + kWorkedBody + "\r\n"},
        {"text after the name", kWorkedBody},
        {"client decorations", "[10:46] -zvbot- player -> " + kWorkedBody + "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const auto found = searchAround(claimOf("#ZVdamage 5 3", c.pasted), kWorkedSecond, 600);
        EXPECT_EQ(found.seconds, std::vector<std::int64_t>{kWorkedSecond});
        EXPECT_EQ(found.matchCount, 1u);
    }
}

TEST(Verify, RefusesAHundredDieReplyWithOneDieChanged) {
    const std::int64_t second = 1700000000;
    const std::string genuine = replyAt("#ZVdamage 100 3", second);
    // A 2 made a 3 changes neither the damage nor the critical: a careful forgery.
    std::string forged = genuine;
    const auto die = forged.find("[2]", forged.size() / 2);
    ASSERT_NE(die, std::string::npos);
    forged[die + 1] = '3';

    EXPECT_EQ(searchAround(claimOf("#ZVdamage 100 3", genuine), second, 3600).seconds,
              std::vector<std::int64_t>{second});
    EXPECT_EQ(searchAround(claimOf("#ZVdamage 100 3", forged), second, 3600).matchCount, 0u);
}

TEST(Verify, AcceptsBackgroundLinesInAnyOrder) {
    // The bot writes rows 235, 266, 266; a client may show them otherwise.
    const std::string genuine = replyAt("#ZVmake2", kWorkedSecond);
    const auto firstBreak = genuine.find("\r\n");
    const std::string firstLine = genuine.substr(0, firstBreak);
    const std::string rest = genuine.substr(firstBreak + 2);
    const std::string reordered = rest + "\n" + firstLine + "\n";

    const auto found = searchAround(claimOf("#ZVmake2", reordered), kWorkedSecond, 600);
    EXPECT_NE(std::find(found.seconds.begin(), found.seconds.end(), kWorkedSecond),
              found.seconds.end());
    // Two of the three lines alone are no such reply.
    EXPECT_EQ(searchAround(claimOf("#ZVmake2", rest), kWorkedSecond, 600).matchCount, 0u);
}

TEST(Verify, CrossesTwoToThe32SecondsAndAgreesAcrossThreads) {
    // The module takes the low 32 bits, so 2^32 + 5 gives the reply of second 5.
    const std::int64_t late = kTwoTo32 + 5;
    const auto matcher = claimOf("#ZVdamage 40 3", replyAt("#ZVdamage 40 3", 5));
    EXPECT_EQ(searchAround(matcher, kTwoTo32, 600).seconds, std::vector<std::int64_t>{late});

    // Two dice match about one second in 36: more matches than are listed.
    const auto shortRoll = claimOf("#ZVdamage 2 3", replyAt("#ZVdamage 2 3", late));
    const auto oneThread = searchAround(shortRoll, kTwoTo32, 100000, 1);
    const auto allThreads = searchAround(shortRoll, kTwoTo32, 100000, 4);
    EXPECT_GT(oneThread.matchCount, kMaxListedMatches);
    EXPECT_EQ(oneThread.seconds.size(), kMaxListedMatches);
    EXPECT_EQ(allThreads.matchCount, oneThread.matchCount);
    EXPECT_EQ(allThreads.seconds, oneThread.seconds);
    EXPECT_TRUE(std::is_sorted(allThreads.seconds.begin(), allThreads.seconds.end()));
}

double log10Face(int face) {
    return std::log10((face <= 4 ? 715827883.0 : 715827882.0) / 4294967296.0);
}

// The quick check runs the commands' own draws; it may let seconds through
// that the full reply then turns away, but never the other way round.
TEST(Verify, QuickCheckNeverTurnsAwayASecondTheFullReplyMatches) {
    const std::vector<std::string> messages = {
        "#ZVmake1",           "#ZVmake2",        "#ZVdamage 5 3",     "#ZVdice 3 4 0",
        "#ZVdamage 40 2 1 6", "#ZVdamage 0 3 0", "#ZVdamage 2 6 3 9", "#ZVdamage 1 0 0 0"};
    std::mt19937_64 random(20261214);
    std::uniform_int_distribution<std::int64_t> seconds(0, 3 * kTwoTo32);
    for (int i = 0; i < 4000; ++i) {
        const std::string& message = messages[static_cast<std::size_t>(i) % messages.size()];
        const std::int64_t second = seconds(random);
        SCOPED_TRACE(message + " at " + std::to_string(second));
        const ReplyMatcher matcher = claimOf(message, replyAt(message, second));
        EXPECT_TRUE(matcher.mayMatch(second));
        EXPECT_TRUE(matcher.matches(second));
        // The same claim at the next second: whenever the full reply matches
        // there too, the quick check must have let it through.
        if (replyAt(message, second + 1) == replyAt(message, second)) {
            EXPECT_TRUE(matcher.mayMatch(second + 1));
        }
    }
}

// Every engine this machine runs gives the module generator's outputs, for
// blocks anywhere, the one whose seeds wrap past 2^32 - 1 included.
TEST(Engines, GiveTheModuleGeneratorsFirstOutputs) {
    const std::uint32_t firstSeeds[] = {0, 1000000000, 0xFFFFFFFFu - 100, 0xFFFFFFFFu};
    for (const Engine engine : availableEngines()) {
        for (const std::uint32_t firstSeed : firstSeeds) {
            SCOPED_TRACE(std::string(engineName(engine)) + " from " + std::to_string(firstSeed));
            LeadingOutputs block{};
            computeLeadingOutputs(engine, firstSeed, block);
            RngState state;
            for (int seed = 0; seed < kBlockSeeds; ++seed) {
                seedState(state, firstSeed + static_cast<std::uint32_t>(seed));
                LaneGenerator lane(block, seed);
                for (int k = 0; k < kLeadingOutputs; ++k) ASSERT_EQ(lane.next(), state.next()) << k;
                EXPECT_FALSE(lane.ranOut());
                lane.next();
                EXPECT_TRUE(lane.ranOut());
            }
        }
    }
}

// Each vector engine against the scalar search: random messages and windows,
// claims that match somewhere in them, forged ones, and windows that start,
// end or cross at 2^32 and at the edges of a block (128 seconds) and of a
// thread's chunk (16,384 seconds).
TEST(Engines, VectorAndScalarSearchesAgree) {
    const std::vector<std::string> messages = {
        "#ZVmake1",       "#ZVmake2",           "#ZVdamage 5 3",   "#ZVdice 2 3",
        "#ZVdamage 12 4", "#ZVdamage 40 2 1 6", "#ZVdamage 0 3 0", "#ZVdamage 1 0 0 0"};
    const std::uint64_t lengths[] = {1, 127, 128, 129, 16383, 16384, 16385, 20000};
    std::mt19937_64 random(20261215);
    std::uniform_int_distribution<std::int64_t> anywhere(0, 3 * kTwoTo32);
    std::uniform_int_distribution<int> nearEdge(-300, 300);
    std::uint64_t windowsWithMatches = 0;
    for (const Engine engine : availableEngines()) {
        if (engine == Engine::scalar) continue;
        for (int round = 0; round < 24; ++round) {
            const std::string& message =
                messages[static_cast<std::size_t>(round) % messages.size()];
            const std::uint64_t length =
                lengths[static_cast<std::size_t>(round) % std::size(lengths)];
            // A third of the windows sit across 2^32 (or 2 * 2^32).
            const std::int64_t first =
                round % 3 == 0 ? kTwoTo32 * (1 + round % 2) + nearEdge(random) : anywhere(random);
            const std::int64_t last = first + static_cast<std::int64_t>(length) - 1;
            // The claimed reply is the one of a second inside the window, or
            // of one outside it; every fourth claim is forged.
            std::uniform_int_distribution<std::int64_t> source(first - 50, last + 50);
            std::string pasted = replyAt(message, source(random));
            if (round % 4 == 3) pasted[pasted.find_last_of("0123456789")] ^= 1;
            const auto matcher = claimOf(message, pasted);
            SCOPED_TRACE(std::string(engineName(engine)) + " " + message + " over " +
                         std::to_string(first) + " + " + std::to_string(length));
            const auto scalar = searchWindow(matcher, first, last, 1, {}, Engine::scalar);
            windowsWithMatches += scalar.matchCount > 0 ? 1 : 0;
            for (const unsigned threads : {1u, 2u}) {
                const auto vector = searchWindow(matcher, first, last, threads, {}, engine);
                EXPECT_EQ(vector.matchCount, scalar.matchCount) << threads << " threads";
                EXPECT_EQ(vector.seconds, scalar.seconds) << threads << " threads";
            }
        }
    }
    // Most claims come from inside their window: the searches agreed on
    // matches, not only on finding none.
    if (availableEngines().size() > 1) {
        EXPECT_GE(windowsWithMatches, 12u);
    }
}

TEST(Chance, DamageRepliesMultiplyTheirFaceChances) {
    const auto five = replyChance(claimOf("#ZVdamage 5 3", kWorkedBody));
    EXPECT_TRUE(five.exact);
    EXPECT_NEAR(five.log10Probability, 3 * log10Face(1) + 2 * log10Face(5),
                1e-12);  // faces 1, 2, 2 and 5, 6
    EXPECT_NEAR(five.log10Probability, -std::log10(7776.0), 1e-6);

    const std::string hundred = replyAt("#ZVdamage 100 3", 1700000000);
    const auto faces = bracketedNumbers(hundred);
    ASSERT_GE(faces.size(), 100u);  // and the bonus dice of a critical
    double expected = 0;
    for (const int face : faces) expected += log10Face(face);
    const auto chance = replyChance(claimOf("#ZVdamage 100 3", hundred));
    EXPECT_NEAR(chance.log10Probability, expected, 1e-9);
    EXPECT_NEAR(chance.log10Probability, -std::log10(6.0) * static_cast<double>(faces.size()),
                1e-6);
    EXPECT_LT(chanceInWindow(chance, 1e9), 1e-60);

    EXPECT_TRUE(std::isinf(replyChance(claimOf("#ZVdamage 2 3", "[7][1] = 1X")).log10Probability));
}

TEST(Chance, BackgroundDrawsCountEveryOrderOfTheirRows) {
    // Rows 28, 35, 35: three orders of drawing them.
    const auto chance = replyChance(claimOf("#ZVmake2", replyAt("#ZVmake2", kWorkedSecond)));
    EXPECT_TRUE(chance.exact);
    const double expected =
        std::log10(3.0 * 76695845.0 * 76695844.0 * 76695844.0) - 3 * std::log10(4294967296.0);
    EXPECT_NEAR(chance.log10Probability, expected, 1e-9);
}

TEST(Chance, AbilityRollsCountEveryOrderOfTheirScores) {
    // [5][10][10][13][16]: 5!/2! orders of the scores, each 3d6 sum's chance.
    const double exact =
        60.0 * (6 / 216.0) * (27 / 216.0) * (27 / 216.0) * (21 / 216.0) * (6 / 216.0);
    const auto claim = claimOf("#ZVmake1", replyAt("#ZVmake1", kWorkedSecond));
    const auto chance = replyChance(claim);
    EXPECT_TRUE(chance.exact);
    EXPECT_NEAR(chance.log10Probability, std::log10(exact), 1e-6);
    // The count over a million seconds agrees (some 70 found).
    const auto counted = estimatedChance(claim, kEstimateSeconds);
    EXPECT_FALSE(counted.exact);
    EXPECT_NEAR(counted.log10Probability, chance.log10Probability, 0.15);

    // What the command cannot show: money its total does not give, scores
    // out of order or out of 3-18.
    for (const char* body : {"[3][3][3][3][3] / nothing", "[10][5][10][13][16] / \x8f\x8a",
                             "[2][10][10][13][16] / x", "[5][10][10][13][19] / x"}) {
        const auto never = replyChance(claimOf("#ZVmake1", body));
        EXPECT_TRUE(never.exact) << body;
        EXPECT_TRUE(std::isinf(never.log10Probability)) << body;
    }
    const std::string worked = replyAt("#ZVmake1", kWorkedSecond);
    std::string poorer = worked;
    poorer.replace(poorer.find("460"), 3, "450");  // 5+10+10+13+16 = 54
    EXPECT_TRUE(std::isinf(replyChance(claimOf("#ZVmake1", poorer)).log10Probability));
}

TEST(Chance, ANarrowWindowTriesFewerSeconds) {
    const struct {
        std::uint64_t window, tried;
    } sizes[] = {{1, kLeastEstimateSeconds},
                 {10, kLeastEstimateSeconds},
                 {11, 110'000},
                 {100, kEstimateSeconds},
                 {2'000'001, kEstimateSeconds}};
    for (const auto& size : sizes) EXPECT_EQ(estimateSecondsFor(size.window), size.tried);

    // Found in none of the seconds tried, the bound is one in their number.
    const auto never =
        estimatedChance(claimOf("#ZVmake1", "[3][3][3][3][3] / nothing"), estimateSecondsFor(1));
    EXPECT_FALSE(never.exact);
    EXPECT_TRUE(never.upperBound);
    EXPECT_EQ(never.secondsTried, kLeastEstimateSeconds);
    EXPECT_DOUBLE_EQ(never.log10Probability, -5);
}

}  // namespace
}  // namespace zvdice::verify
