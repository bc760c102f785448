// The chance of a reply: from the generator's output counts where the reply
// shows every draw, by counting over many seconds where it does not.
#include "verify/chance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "module/commands/commands.h"
#include "module/plugin/tokenizer.h"
#include "verify/search.h"

namespace zvdice::verify {
namespace {

constexpr double kOutputs = 4294967296.0;  // 2^32
// 2^32 = 6 * 715827882 + 4: the plain remainder favours faces 1 to 4.
constexpr double kOutputsPerLowFace = 715827883.0;
constexpr double kOutputsPerHighFace = 715827882.0;
// 2^32 = 56 * 76695844 + 32: rows 0 to 31 come one output more often.
constexpr double kOutputsPerLowRow = 76695845.0;
constexpr double kOutputsPerHighRow = 76695844.0;
constexpr int kLowRows = 32;
// Far from any clock a bot runs on today, so the seconds tried are others.
constexpr std::int64_t kEstimateFirstSecond = 3'000'000'000;

const double kNever = -std::numeric_limits<double>::infinity();

double log10FaceChance(int face) {
    if (face < 1 || face > 6) return kNever;
    return std::log10((face <= 4 ? kOutputsPerLowFace : kOutputsPerHighFace) / kOutputs);
}

// A damage reply shows every die in the order drawn, and its faces fix the
// rest of the line.
Chance damageChance(const std::string& body) {
    double log10Probability = 0;
    for (const int face : bracketedNumbers(body)) log10Probability += log10FaceChance(face);
    return {log10Probability, true, false};
}

// The chance of each sum of three dice, 3 to 18, from the faces' own.
std::array<double, 6 * kDicePerAbility + 1> scoreChances() {
    std::array<double, 6 * kDicePerAbility + 1> sums{};
    sums[0] = 1;
    for (int die = 0; die < kDicePerAbility; ++die) {
        std::array<double, 6 * kDicePerAbility + 1> next{};
        for (std::size_t sum = 0; sum + 6 < sums.size(); ++sum) {
            for (int face = 1; face <= 6; ++face) {
                next[sum + static_cast<std::size_t>(face)] +=
                    sums[sum] * std::pow(10.0, log10FaceChance(face));
            }
        }
        sums = next;
    }
    return sums;
}

// Five scores shown sorted, and the money their total fixes: each ordering
// of the same scores counts. Nothing when the body does not show five
// scores; never when it could not come from the command.
std::optional<Chance> abilityChance(const std::vector<std::string>& bodies) {
    if (bodies.size() != 1) return std::nullopt;
    const std::vector<int> scores = bracketedNumbers(bodies.front());
    if (scores.size() != kAbilityCount) return std::nullopt;
    static const auto chances = scoreChances();
    AbilityRoll roll;
    std::int32_t total = 0;
    std::map<int, int> timesShown;
    double log10Probability = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] < kDicePerAbility || scores[i] > 6 * kDicePerAbility) {
            return Chance{kNever, true, false};
        }
        roll.scores[i] = scores[i];
        total += scores[i];
        ++timesShown[scores[i]];
        log10Probability += std::log10(chances[static_cast<std::size_t>(scores[i])]);
    }
    roll.money = startingMoney(total);
    std::string shown;
    appendAbilityText(roll, shown);
    if (shown != bodies.front() || !std::is_sorted(scores.begin(), scores.end())) {
        return Chance{kNever, true, false};
    }
    double orderings = std::tgamma(kAbilityCount + 1.0);
    for (const auto& [score, times] : timesShown) orderings /= std::tgamma(times + 1.0);
    return Chance{log10Probability + std::log10(orderings), true, false};
}

// Three rows drawn and shown sorted: each ordering of the same rows counts.
std::optional<Chance> backgroundChance(const std::vector<std::string>& bodies) {
    if (bodies.size() != 3) return std::nullopt;
    std::map<int, int> timesDrawn;
    double log10Probability = 0;
    for (const auto& body : bodies) {
        const auto row = std::find(backgroundTable.begin(), backgroundTable.end(), body);
        if (row == backgroundTable.end()) return Chance{kNever, true, false};
        const int index = static_cast<int>(row - backgroundTable.begin());
        ++timesDrawn[index];
        log10Probability +=
            std::log10((index < kLowRows ? kOutputsPerLowRow : kOutputsPerHighRow) / kOutputs);
    }
    double orderings = 6;  // 3!
    for (const auto& [index, times] : timesDrawn) orderings /= std::tgamma(times + 1.0);
    return Chance{log10Probability + std::log10(orderings), true, false};
}

}  // namespace

Chance estimatedChance(const ReplyMatcher& matcher, std::uint64_t seconds) {
    const auto last = kEstimateFirstSecond + static_cast<std::int64_t>(seconds) - 1;
    const auto found = searchWindow(matcher, kEstimateFirstSecond, last, 0, {});
    const double tried = static_cast<double>(seconds);
    if (found.matchCount == 0) return {-std::log10(tried), false, true, seconds};
    return {std::log10(static_cast<double>(found.matchCount) / tried), false, false, seconds};
}

std::uint64_t estimateSecondsFor(std::uint64_t windowSeconds) {
    constexpr std::uint64_t kPerWindowSecond = 10'000;
    if (windowSeconds >= kEstimateSeconds / kPerWindowSecond) return kEstimateSeconds;
    return std::max(kLeastEstimateSeconds, windowSeconds * kPerWindowSecond);
}

Chance replyChance(const ReplyMatcher& matcher, std::uint64_t estimateSeconds) {
    const auto& bodies = matcher.expectedBodies();
    const std::string_view message = matcher.claim().messageText;
    if (bodies.size() == 1 && isDamageCommand(message)) return damageChance(bodies.front());
    const auto command = findCommand(firstToken(message));
    if (command == Command::backgroundDraw) {
        if (auto chance = backgroundChance(bodies)) return *chance;
    }
    if (command == Command::abilityRoll) {
        if (auto chance = abilityChance(bodies)) return *chance;
    }
    return estimatedChance(matcher,
                           std::clamp(estimateSeconds, std::uint64_t{1}, kEstimateSeconds));
}

double chanceInWindow(const Chance& chance, double seconds) {
    if (chance.log10Probability == kNever || seconds <= 0) return 0;
    const double perSecond = std::pow(10.0, chance.log10Probability);
    // 1 - (1 - p)^n without losing a tiny p to rounding.
    return -std::expm1(seconds * std::log1p(-std::min(perSecond, 1.0 - 1e-16)));
}

}  // namespace zvdice::verify
