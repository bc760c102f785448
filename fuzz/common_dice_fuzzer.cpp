// Drives the common dice, the repeat and secret marks and user tables with
// hostile text, on dice that show pseudo-random faces, and checks every
// answer against the request's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bot/api/dice/common_dice.h"
#include "bot/api/dice/original_table.h"

namespace {

using namespace zvdice::bot::api;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "common_dice_fuzzer: %s\n", what);
    std::abort();
}

// Faces from a fixed sequence (splitmix64), so that a crash replays.
class SequenceDice final : public DiceSource {
public:
    explicit SequenceDice(std::uint64_t seed) : state_(seed) {}
    int roll(int sides) override {
        check(sides >= 1 && sides <= kMostSides, "a die asked for out of bounds");
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<int>(z % static_cast<std::uint64_t>(sides)) + 1;
    }

private:
    std::uint64_t state_;
};

void checkRands(const std::vector<Rand>& rands) {
    check(rands.size() <= static_cast<std::size_t>(kMostDicePerRequest), "more dice than allowed");
    for (const Rand& rand : rands) {
        check(rand.sides >= 1 && rand.sides <= kMostSides, "a rand of impossible sides");
        check(rand.value >= 1 && rand.value <= rand.sides, "a face the die does not have");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    SequenceDice dice(data[0]);
    if (data[0] & 1) {
        const auto outcome = rollOriginalTable(text, dice);
        if (const auto* roll = std::get_if<TableRoll>(&outcome)) {
            check(!roll->text.empty(), "an empty table text");
            checkRands(roll->rands);
        }
        return 0;
    }
    const auto frame = readCommandFrame(text);
    DiceBudget budget;
    std::string_view body = text;
    if (const auto* read = std::get_if<CommandFrame>(&frame)) {
        check(read->repeats >= 1 && read->repeats <= kMostRepeats, "repeats out of bounds");
        check(read->body.size() <= text.size(), "a body longer than the command");
        body = read->body;
    }
    std::size_t drawn = 0;
    for (int i = 0; i < 3; ++i) {  // repeats share one budget
        const auto outcome = rollCommonDice(body, dice, budget);
        check(budget.diceLeft >= 0, "the budget overdrawn");
        if (const auto* roll = std::get_if<CommonRoll>(&outcome)) {
            check(!roll->text.empty(), "an empty text");
            check(!(roll->success && roll->failure), "both success and failure");
            checkRands(roll->rands);
            drawn += roll->rands.size();
        } else if (const auto* refusal = std::get_if<DiceRefusal>(&outcome)) {
            check(!refusal->reason.empty(), "a refusal without a reason");
            return 0;
        }
        check(drawn <= static_cast<std::size_t>(kMostDicePerRequest - budget.diceLeft),
              "rands not charged to the budget");
    }
    return 0;
}
