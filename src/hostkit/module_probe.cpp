// The reply capacity probe: damage requests of known reply length, searched
// until the module starts refusing them.
#include "hostkit/module_probe.h"

#include <cstdint>

#include "module/commands/commands.h"
#include "module/plugin/reply.h"

namespace zvdice::hostkit {

namespace {

// A pool whose threshold exceeds its size can bring no critical, and with a
// target of 6 no die counts, so the reply has one length whatever the dice
// show (the module's longest for the request): it grows by exactly three per
// die and by one per byte of the sender's name.
constexpr std::int64_t kMostDice = std::int64_t{1} << 21;
constexpr std::string_view kReplyTarget = "#probe";
constexpr std::string_view kSenderName = "probe";

bool answers(const ModuleCall& call, std::int64_t dice, std::size_t longerName) {
    const std::string message =
        "#ZVdamage " + std::to_string(dice) + " 6 " + std::to_string(dice + 1);
    const std::string sender = std::string(kSenderName) + std::string(longerName, 'e');
    return call(sender, std::string(kReplyTarget), message).has_value();
}

// The module's own count: for this request the longest reply is the only one.
std::size_t replyBytes(std::int64_t dice, std::size_t longerName) {
    const std::string sender = std::string(kSenderName) + std::string(longerName, 'e');
    DamageRequest request;
    request.diceCount = static_cast<std::int32_t>(dice);
    request.target = 6;
    request.criticalThreshold = static_cast<std::int32_t>(dice + 1);
    return static_cast<std::size_t>(
        longestDamageReplyBytes(replyPrefix(kReplyTarget, sender).size(), request));
}

}  // namespace

std::optional<std::size_t> probeReplyCapacity(const ModuleCall& call) {
    if (!answers(call, 0, 0)) return std::nullopt;
    // Double until a pool is refused, then halve the gap: `answered` is
    // always a pool that fits, `refused` one that does not.
    std::int64_t answered = 0;
    std::int64_t refused = 1;
    while (answers(call, refused, 0)) {
        answered = refused;
        refused *= 2;
        if (refused > kMostDice) return std::nullopt;
    }
    while (refused - answered > 1) {
        const std::int64_t middle = answered + (refused - answered) / 2;
        (answers(call, middle, 0) ? answered : refused) = middle;
    }
    // One more die adds three bytes too many; a name longer by one or two
    // bytes finds the last bytes below that.
    std::size_t longerName = 0;
    while (longerName < 2 && answers(call, answered, longerName + 1)) ++longerName;
    return replyBytes(answered, longerName) + 1;
}

}  // namespace zvdice::hostkit
