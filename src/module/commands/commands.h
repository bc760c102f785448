// The command words and the three commands. Each command draws from the
// generator it is given, in an order and number fixed here, and its text is
// written from what it drew; the module, the replay and the checkers all run
// these same functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/commands/background_table.h"
#include "module/random/mt19937.h"

namespace zvdice {

enum class Command { abilityRoll, backgroundDraw, damagePool };

struct CommandWord {
    std::string_view word;
    Command command;
};

// The only list of command words: compared in this order, whole token, exact
// bytes. "#ZVdamage" and "#ZVdice" are one command.
inline constexpr std::array<CommandWord, 4> kCommandWords{{
    {"#ZVmake1", Command::abilityRoll},
    {"#ZVmake2", Command::backgroundDraw},
    {"#ZVdamage", Command::damagePool},
    {"#ZVdice", Command::damagePool},
}};

constexpr std::optional<Command> findCommand(std::string_view commandWord) {
    for (const auto& entry : kCommandWords) {
        if (entry.word == commandWord) return entry.command;
    }
    return std::nullopt;
}

// "#ZVmake1": five ability scores of three dice each, and the starting money.
inline constexpr int kAbilityCount = 5;
inline constexpr int kDicePerAbility = 3;

// The abler the character, the poorer the start.
constexpr std::int32_t startingMoney(std::int32_t scoreTotal) { return 1000 - 10 * scoreTotal; }

struct AbilityRoll {
    std::array<int, kAbilityCount * kDicePerAbility> faces{};  // in draw order
    std::array<std::int32_t, kAbilityCount> scores{};          // smallest first
    std::int32_t money = 0;
};

// Fifteen dice: score k is made of draws 3k, 3k + 1 and 3k + 2.
template <typename Generator>
AbilityRoll rollAbilities(Generator& generator) {
    AbilityRoll roll;
    std::int32_t total = 0;
    for (int score = 0; score < kAbilityCount; ++score) {
        for (int die = 0; die < kDicePerAbility; ++die) {
            const int face = rollD6(generator);
            roll.faces[static_cast<std::size_t>(score * kDicePerAbility + die)] = face;
            roll.scores[static_cast<std::size_t>(score)] += face;
        }
        total += roll.scores[static_cast<std::size_t>(score)];
    }
    std::sort(roll.scores.begin(), roll.scores.end());
    roll.money = startingMoney(total);
    return roll;
}

// "[s1][s2][s3][s4][s5] / 所持金 = Men"
void appendAbilityText(const AbilityRoll& roll, std::string& reply);

// "#ZVmake2": three rows of the background table, drawn with equal weight.
inline constexpr int kBackgroundDraws = 3;

struct BackgroundDraw {
    std::array<int, kBackgroundDraws> drawn{};  // row indices in draw order
    std::array<int, kBackgroundDraws> rows{};   // the same in table order
};

// Rows are drawn directly, not by rolling three dice and looking up their
// sorted faces, so that every row is equally likely; repeats stand.
template <typename Generator>
BackgroundDraw drawBackgrounds(Generator& generator) {
    BackgroundDraw draw;
    for (auto& index : draw.drawn) index = drawIndex(generator, static_cast<int>(kBackgroundRows));
    draw.rows = draw.drawn;
    std::sort(draw.rows.begin(), draw.rows.end());
    return draw;
}

// One row per line, the second and third after CR LF and the prefix again.
void appendBackgroundText(const BackgroundDraw& draw, std::string_view prefix, std::string& reply);

// "#ZVdamage" / "#ZVdice": a pool of d6 against a target, with criticals.
struct DamageRequest {
    std::int32_t diceCount = 0;
    std::int32_t target = 0;
    std::int32_t criticalThreshold = 2;
    std::int32_t bonusDice = 4;
};

// Nothing when the two required arguments are missing or not digit strings,
// or when any argument taken exceeds 2147483647. Malformed optional
// arguments leave their defaults, and a malformed third makes the fourth
// ignored too.
std::optional<DamageRequest> parseDamageRequest(const std::vector<std::string_view>& tokens);

// The longest reply the request can give after a prefix of `prefixBytes`,
// whatever the dice show, so that a request that might not fit is refused
// before the first draw.
std::int64_t longestDamageReplyBytes(std::size_t prefixBytes, const DamageRequest& request);

struct DamageRoll {
    std::vector<std::uint8_t> poolFaces;  // in draw order
    bool critical = false;
    std::vector<std::uint8_t> bonusFaces;  // in draw order, after the pool's
    std::int32_t damage = 0;
};

// One draw per die, the pool first; bonus dice follow a critical and neither
// count towards a further one nor cancel anything.
template <typename Generator>
DamageRoll rollDamagePool(Generator& generator, const DamageRequest& request) {
    // Per face, a one in the low half and a six in the high half of a word: a
    // pool tallies both with a load and an add, where two comparisons would
    // make a branch that random faces mispredict. Counters live in locals, as
    // the stores of faces might otherwise be taken to change them.
    constexpr std::array<std::uint64_t, 7> kOneSixTally = {
        0, 1, 0, 0, 0, 0, std::uint64_t{1} << 32};
    const std::int32_t target = request.target;
    std::int32_t damage = 0;
    std::uint64_t tally = 0;
    DamageRoll roll;
    roll.poolFaces.resize(static_cast<std::size_t>(request.diceCount));
    for (auto& face : roll.poolFaces) {
        const int drawn = rollD6(generator);
        damage += drawn > target ? 1 : 0;
        tally += kOneSixTally[static_cast<std::size_t>(drawn)];
        face = static_cast<std::uint8_t>(drawn);
    }
    const auto ones = static_cast<std::int32_t>(tally & 0xFFFFFFFFu);
    const auto sixes = static_cast<std::int32_t>(tally >> 32);
    roll.critical = sixes - ones >= request.criticalThreshold;
    if (roll.critical) {
        roll.bonusFaces.resize(static_cast<std::size_t>(request.bonusDice));
        for (auto& face : roll.bonusFaces) {
            const int drawn = rollD6(generator);
            damage += drawn > target ? 1 : 0;
            face = static_cast<std::uint8_t>(drawn);
        }
    }
    roll.damage = damage;
    return roll;
}

// "[f]..." for the pool, " <クリティカル！> " and the bonus dice on a
// critical, then " = Nダメージ".
void appendDamageText(const DamageRoll& roll, std::string& reply);

}  // namespace zvdice
