// "#ZVdamage" / "#ZVdice": the request's arguments, its longest reply, and
// the text of a roll: dice above the target count as damage, and enough
// sixes over ones make a critical with bonus dice.
#include "module/commands/commands.h"
#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"

namespace zvdice {

namespace {

// " <クリティカル！> " and "ダメージ" (damage), in CP932.
constexpr std::string_view kCriticalMarker =
    " <\x83\x4E\x83\x8A\x83\x65\x83\x42\x83\x4A\x83\x8B\x81\x49> ";
constexpr std::string_view kTotalLeadIn = " = ";
constexpr std::string_view kDamageUnit = "\x83\x5F\x83\x81\x81\x5B\x83\x57";
constexpr std::int64_t kDieTextBytes = 3;  // "[", one digit, "]"

std::int64_t decimalDigits(std::int64_t value) {
    std::int64_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

// Each face's bracketed text is written in place, three bytes: an append per
// die would cost more than the die itself.
void appendFaces(const std::vector<std::uint8_t>& faces, std::string& reply) {
    const std::size_t start = reply.size();
    reply.resize(start + faces.size() * static_cast<std::size_t>(kDieTextBytes));
    char* text = reply.data() + start;
    for (const auto face : faces) {
        text[0] = '[';
        text[1] = static_cast<char>('0' + face);
        text[2] = ']';
        text += kDieTextBytes;
    }
}

}  // namespace

std::optional<DamageRequest> parseDamageRequest(const std::vector<std::string_view>& tokens) {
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

// A critical is possible only when the threshold does not exceed the pool (the
// pool's sixes minus ones is at most its size), and only faces below 6 can
// fail to beat a target below 6.
std::int64_t longestDamageReplyBytes(std::size_t prefixBytes, const DamageRequest& request) {
    const bool criticalPossible = request.criticalThreshold <= request.diceCount;
    const std::int64_t diceShown =
        std::int64_t{request.diceCount} + (criticalPossible ? request.bonusDice : 0);
    const std::int64_t mostCounted = request.target >= 6 ? 0 : diceShown;
    return static_cast<std::int64_t>(prefixBytes) + kDieTextBytes * diceShown +
           (criticalPossible ? static_cast<std::int64_t>(kCriticalMarker.size()) : 0) +
           static_cast<std::int64_t>(kTotalLeadIn.size()) + decimalDigits(mostCounted) +
           static_cast<std::int64_t>(kDamageUnit.size());
}

void appendDamageText(const DamageRoll& roll, std::string& reply) {
    appendFaces(roll.poolFaces, reply);
    if (roll.critical) {
        reply.append(kCriticalMarker);
        appendFaces(roll.bonusFaces, reply);
    }
    reply += kTotalLeadIn;
    appendInt(reply, roll.damage);
    reply += kDamageUnit;
}

}  // namespace zvdice
