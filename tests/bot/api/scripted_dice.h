// For the common dice and table tests: dice that fall as a test says.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bot/api/dice/common_dice.h"

namespace zvdice::bot::api::testing {

// Gives the faces of `draws` in order, and fails the test when asked for
// another die than the next draw or for more draws than it holds; with
// `highestAfter`, every die past the script shows its highest face instead.
class ScriptedDice final : public DiceSource {
public:
    explicit ScriptedDice(std::vector<Rand> draws, bool highestAfter = false)
        : draws_(std::move(draws)), highestAfter_(highestAfter) {}

    int roll(int sides) override {
        ++asked;
        if (next_ < draws_.size()) {
            const Rand draw = draws_[next_++];
            EXPECT_EQ(sides, draw.sides) << "draw " << next_;
            return draw.value;
        }
        if (!highestAfter_) ADD_FAILURE() << "a draw past the script, of a d" << sides;
        return sides;
    }

    bool allDrawn() const { return next_ == draws_.size(); }
    int asked = 0;

private:
    std::vector<Rand> draws_;
    bool highestAfter_;
    std::size_t next_ = 0;
};

}  // namespace zvdice::bot::api::testing
