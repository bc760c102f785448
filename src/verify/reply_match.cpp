// Comparing the module's reply in a given second with a pasted one.
#include "verify/reply_match.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "module/commands/commands.h"
#include "module/plugin/dispatch.h"
#include "module/plugin/reply.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::verify {
namespace {

// Six faces leave one second in 46656 for the module to confirm.
constexpr std::size_t kFilterFaces = 6;
// A vector engine's lane looks at two faces first: they turn away 35 seconds
// in 36 for a third of the draws.
constexpr std::size_t kFirstLaneFaces = 2;

// A generator seeded with the second never runs out; an engine's lane runs
// out past the outputs it worked out, and then the draws cannot be judged.
bool ranOut(const RngState&) { return false; }
bool ranOut(const LaneGenerator& outputs) { return outputs.ranOut(); }

}  // namespace

std::vector<std::string> replyBodies(std::string_view reply, std::string_view senderName) {
    const std::string marker = replyLead(senderName);
    std::vector<std::string> bodies;
    while (!reply.empty()) {
        const auto end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
        if (const auto at = line.find(marker); at != std::string_view::npos) {
            line.remove_prefix(at + marker.size());
        }
        line = trimWhitespace(line);
        if (!line.empty()) bodies.emplace_back(line);
    }
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

std::vector<int> bracketedNumbers(std::string_view body) {
    std::vector<int> numbers;
    for (auto open = body.find('['); open != std::string_view::npos; open = body.find('[', open)) {
        const auto close = body.find(']', open);
        if (close == std::string_view::npos) break;
        const auto inside = body.substr(open + 1, close - open - 1);
        const bool digits = !inside.empty() && inside.size() <= 2 && isDecimalToken(inside);
        numbers.push_back(digits ? *toInt(inside) : -1);
        open = close;
    }
    return numbers;
}

bool isDamageCommand(std::string_view messageText) {
    return findCommand(firstToken(messageText)) == Command::damagePool;
}

ReplyMatcher::ReplyMatcher(Claim claim)
    : claim_(std::move(claim)), expected_(replyBodies(claim_.pastedReply, claim_.senderName)) {
    const auto command = findCommand(firstToken(claim_.messageText));
    if (!command) return;
    switch (*command) {
        case Command::damagePool:
            if (expected_.size() != 1) return;
            drawCheck_ = DrawCheck::leadingFaces;
            shown_ = bracketedNumbers(expected_.front());
            if (shown_.size() > kFilterFaces) shown_.resize(kFilterFaces);
            // The pool's first dice alone: no threshold is reached, so no
            // bonus dice are drawn.
            leadingDice_.diceCount = static_cast<std::int32_t>(shown_.size());
            leadingDice_.criticalThreshold = std::numeric_limits<std::int32_t>::max();
            firstLaneDice_ = leadingDice_;
            firstLaneDice_.diceCount =
                std::min(leadingDice_.diceCount, static_cast<std::int32_t>(kFirstLaneFaces));
            return;
        case Command::abilityRoll:
            if (expected_.size() != 1) return;
            shown_ = bracketedNumbers(expected_.front());
            if (shown_.size() == kAbilityCount) drawCheck_ = DrawCheck::abilityScores;
            return;
        case Command::backgroundDraw:
            for (const auto& body : expected_) {
                const auto row = std::find(backgroundTable.begin(), backgroundTable.end(), body);
                if (row == backgroundTable.end()) return;
                shown_.push_back(static_cast<int>(row - backgroundTable.begin()));
            }
            std::sort(shown_.begin(), shown_.end());
            if (shown_.size() == kBackgroundDraws) drawCheck_ = DrawCheck::backgroundRows;
            return;
    }
}

template <typename Generator>
bool ReplyMatcher::drawsAgree(Generator& generator) const {
    bool agree = true;
    switch (drawCheck_) {
        case DrawCheck::none:
            break;
        case DrawCheck::leadingFaces: {
            if constexpr (std::is_same_v<Generator, LaneGenerator>) {
                // The lane's outputs are served again from the start.
                LaneGenerator first = generator;
                const DamageRoll roll = rollDamagePool(first, firstLaneDice_);
                if (!std::equal(roll.poolFaces.begin(), roll.poolFaces.end(), shown_.begin())) {
                    return false;
                }
            }
            const DamageRoll roll = rollDamagePool(generator, leadingDice_);
            agree = std::equal(roll.poolFaces.begin(), roll.poolFaces.end(), shown_.begin());
            break;
        }
        case DrawCheck::abilityScores: {
            const AbilityRoll roll = rollAbilities(generator);
            agree = std::equal(roll.scores.begin(), roll.scores.end(), shown_.begin());
            break;
        }
        case DrawCheck::backgroundRows: {
            const BackgroundDraw draw = drawBackgrounds(generator);
            agree = std::equal(draw.rows.begin(), draw.rows.end(), shown_.begin());
            break;
        }
    }
    return agree || ranOut(generator);
}

bool ReplyMatcher::mayMatch(std::int64_t second) const {
    if (drawCheck_ == DrawCheck::none) return true;
    // One per thread: the module's generator is one for the process, behind a
    // lock, and would let only one thread search at a time. Seeding is lazy,
    // so a state costs nothing to reuse.
    thread_local RngState state;
    seedState(state, static_cast<std::uint32_t>(second));
    return drawsAgree(state);
}

bool ReplyMatcher::mayMatch(LaneGenerator& outputs) const { return drawsAgree(outputs); }

bool ReplyMatcher::confirms(std::int64_t second) const {
    // The module takes the low 32 bits of the clock.
    thread_local RngState state;
    const auto reply = composeReply(claim_.senderName, claim_.replyTarget, claim_.messageText,
                                    static_cast<std::uint32_t>(second), state);
    return reply && replyBodies(*reply, claim_.senderName) == expected_;
}

}  // namespace zvdice::verify
