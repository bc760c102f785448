// "#ZVdamage" / "#ZVdice": dice above a target count as damage; enough sixes
// over ones make a critical with bonus dice.
#include <array>
#include <cstdint>
#include <optional>

#include "commands/commands.h"
#include "plugin/reply.h"
#include "plugin/tokenizer.h"
#include "random/mt19937.h"

namespace zvdice {

namespace {

constexpr std::int32_t kDefaultCriticalThreshold = 2;
constexpr std::int32_t kDefaultBonusDice = 4;
// " <クリティカル！> " and "ダメージ" (damage), in CP932.
constexpr std::string_view kCriticalMarker =
    " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";
constexpr std::string_view kTotalLeadIn = " = ";
constexpr std::string_view kDamageUnit = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
constexpr std::int64_t kDieTextBytes = 3;  // "[", one digit, "]"
// Per face, a one in the low half and a six in the high half of a word: a pool
// tallies both with a load and an add, where two comparisons would make a
// branch that random faces mispredict.
constexpr std::array<std::uint64_t, 7> kOneSixTally = {0, 1, 0, 0, 0, 0, std::uint64_t{1} << 32};

struct DamageRequest {
    std::int32_t diceCount = 0;
    std::int32_t target = 0;
    std::int32_t criticalThreshold = kDefaultCriticalThreshold;
    std::int32_t bonusDice = kDefaultBonusDice;
};

// Nothing when the two required arguments are missing or not digit strings,
// or when any argument taken exceeds 2147483647. Malformed optional
// arguments leave their defaults, and a malformed third makes the fourth
// ignored too.
std::optional<DamageRequest> parseDamageRequest(const std::vector<std::string>& tokens) {
    if (tokens.size() < 3 || !isDecimalToken(tokens[1]) || !isDecimalToken(tokens[2])) {
        return std::nullopt;
    }
    DamageRequest request;
    const auto diceCount = toInt(tokens[1]);
    const auto target = toInt(tokens[2]);
    if (!diceCount || !target) return std::nullopt;
    request.diceCount = *diceCount;
    request.target = *target;
    if (tokens.size() < 4 || !isDecimalToken(tokens[3])) return request;
    const auto threshold = toInt(tokens[3]);
    if (!threshold) return std::nullopt;
    request.criticalThreshold = *threshold;
    if (tokens.size() < 5 || !isDecimalToken(tokens[4])) return request;
    const auto bonusDice = toInt(tokens[4]);
    if (!bonusDice) return std::nullopt;
    request.bonusDice = *bonusDice;
    return request;
}

std::int64_t decimalDigits(std::int64_t value) {
    std::int64_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// The longest reply the request can give, whatever the dice show. A critical
// is possible only when the threshold does not exceed the pool (the pool's
// sixes minus ones is at most its size), and only faces below 6 can fail to
// beat a target below 6.
std::int64_t longestReplyBytes(std::size_t prefixBytes, const DamageRequest& request) {
    const bool criticalPossible = request.criticalThreshold <= request.diceCount;
    const std::int64_t diceShown =
        std::int64_t{request.diceCount} + (criticalPossible ? request.bonusDice : 0);
    const std::int64_t mostCounted = request.target >= 6 ? 0 : diceShown;
    return static_cast<std::int64_t>(prefixBytes) + kDieTextBytes * diceShown +
           (criticalPossible ? static_cast<std::int64_t>(kCriticalMarker.size()) : 0) +
           static_cast<std::int64_t>(kTotalLeadIn.size()) + decimalDigits(mostCounted) +
           static_cast<std::int64_t>(kDamageUnit.size());
}

struct PoolResult {
    std::int32_t counted = 0;
    std::int32_t sixes = 0;
    std::int32_t ones = 0;
};

// Rolls `count` dice into the reply, in draw order. Each face's bracketed
// text is written in place, three bytes: an append per die would cost more
// than the die itself, and the reply already holds room for the longest answer.
PoolResult rollPool(std::int32_t count, std::int32_t target, std::string& reply) {
    std::uint64_t tally = 0;
    PoolResult result;
    const std::size_t start = reply.size();
    reply.resize(start + static_cast<std::size_t>(kDieTextBytes * count));
    char* text = reply.data() + start;
    for (std::int32_t die = 0; die < count; ++die, text += kDieTextBytes) {
        const int face = rollD6();
        result.counted += face > target ? 1 : 0;
        tally += kOneSixTally[static_cast<std::size_t>(face)];
        text[0] = '[';
        text[1] = static_cast<char>('0' + face);
        text[2] = ']';
    }
    result.ones = static_cast<std::int32_t>(tally & 0xFFFFFFFFu);
    result.sixes = static_cast<std::int32_t>(tally >> 32);
    return result;
}

}  // namespace

bool rollDamagePool(const std::vector<std::string>& tokens, std::string_view /*prefix*/,
                    std::string& reply) {
    const auto request = parseDamageRequest(tokens);
    if (!request) return false;
    // Refusing what might not fit before the first draw keeps the answer
    // independent of the dice, and a huge pool as cheap as an ignored line.
    const std::int64_t longest = longestReplyBytes(reply.size(), *request);
    if (!fitsReplyBuffer(static_cast<std::size_t>(longest))) return false;
    reply.reserve(static_cast<std::size_t>(longest));

    const PoolResult pool = rollPool(request->diceCount, request->target, reply);
    std::int32_t damageTotal = pool.counted;
    // Bonus dice neither count towards a further critical nor cancel anything.
    if (pool.sixes - pool.ones >= request->criticalThreshold) {
        reply.append(kCriticalMarker);
        damageTotal += rollPool(request->bonusDice, request->target, reply).counted;
    }
    reply.append(kTotalLeadIn).append(formatInt(damageTotal)).append(kDamageUnit);
    return true;
}

}  // namespace zvdice
