// The generator against the published MT19937 vectors and against std::mt19937.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "module/random/mt19937.h"

namespace zvdice {
namespace {

TEST(Generator, NeverSeededStateStartsFromTheDefaultSeed) {
    RngState state;
    EXPECT_EQ(nextOutput(state), 3499211612u);
    EXPECT_EQ(nextOutput(state), 581869302u);
    EXPECT_EQ(nextOutput(state), 3890346734u);
    for (int draw = 4; draw < 10000; ++draw) nextOutput(state);
    EXPECT_EQ(nextOutput(state), 4123659995u);
}

TEST(Generator, PublishedOutputsAfterSeeding) {
    struct Row {
        std::uint32_t seed;
        std::vector<std::uint32_t> outputs;
    };
    const std::vector<Row> rows = {
        {1000000000u, {3615192252u, 1801827643u, 2337168883u, 3112433992u}},
        {0u, {2357136044u}},
        {4294967295u, {419326371u}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seed);
        RngState state;
        seedState(state, row.seed);
        for (const auto expected : row.outputs) EXPECT_EQ(nextOutput(state), expected);
    }
}

TEST(Generator, ProcessWideDiceComeFromTheSeededOutputs) {
    rngSeed(1000000000u);
    EXPECT_EQ(rollD6(rng), 1);
    EXPECT_EQ(rollD6(rng), 2);
    EXPECT_EQ(rollD6(rng), 2);
    rngSeed(5489u);
    EXPECT_EQ(drawIndex(rng, 56), 36);
    EXPECT_EQ(drawIndex(rng, 56), 14);
    EXPECT_EQ(drawIndex(rng, 56), 22);
}

// Edge and random seeds, each over more than two rounds of 624 words.
TEST(Generator, MatchesStdMt19937ForManySeeds) {
    std::vector<std::uint32_t> seeds = {0u,          1u,          2u,          5489u,
                                        1000000000u, 1000000061u, 0x7FFFFFFFu, 0x80000000u,
                                        0xFFFFFFFEu, 0xFFFFFFFFu};
    std::mt19937 seedSource(20240601u);
    while (seeds.size() < 200) seeds.push_back(seedSource());

    RngState state;
    for (const auto seed : seeds) {
        seedState(state, seed);
        std::mt19937 reference(seed);
        for (int draw = 0; draw < 2500; ++draw) {
            ASSERT_EQ(nextOutput(state), reference()) << "seed " << seed << ", draw " << draw;
        }
    }
}

// The state is re-seeded after every number of draws up to past two rounds, so
// it is left at every stage of the lazy work: inside a refill, at the edge of
// the words regenerated from seeded words alone (227), of a round (624) and of
// a second round (1248).
TEST(Generator, EveryDrawCountMatchesAfterReseedingMidRound) {
    RngState state;
    for (int draws = 0; draws <= 1300; ++draws) {
        const auto seed = static_cast<std::uint32_t>(draws) * 2654435761u;
        seedState(state, seed);
        std::mt19937 reference(seed);
        for (int draw = 0; draw < draws; ++draw) {
            ASSERT_EQ(nextOutput(state), reference()) << "seed " << seed << ", draw " << draw;
        }
    }
}

// A host seeds call after call with the same second; what one call of a seed
// worked out must serve the next call of that seed exactly, however far
// either drew, and a call of another seed in between must not disturb it.
TEST(Generator, ReseedingWithTheSameSecondRepeatsItsOutputs) {
    const std::uint32_t second = 1797349456u;
    const std::uint32_t other = 1797349457u;
    const std::vector<std::pair<std::uint32_t, int>> calls = {
        {second, 3},   {second, 700}, {second, 1},  {other, 20},  {second, 1300},
        {second, 230}, {other, 5},    {other, 650}, {second, 16}, {second, 17},
    };
    RngState state;
    for (const auto& [seed, draws] : calls) {
        seedState(state, seed);
        std::mt19937 reference(seed);
        for (int draw = 0; draw < draws; ++draw) {
            ASSERT_EQ(nextOutput(state), reference()) << "seed " << seed << ", draw " << draw;
        }
    }
}

}  // namespace
}  // namespace zvdice
