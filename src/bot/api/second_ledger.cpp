// The ledger of used seconds.
#include "bot/api/second_ledger.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace zvdice::bot::api {

SecondLedger::UsedSecond::UsedSecond(std::int64_t second, std::size_t expectedKeys)
    : second_(second), slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * expectedKeys))) {}

bool SecondLedger::UsedSecond::insert(std::string_view key) {
    if (2 * (keys_ + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (; slots_[at].text != nullptr; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.hash == hash && std::string_view(slot.text, slot.size) == key) return false;
    }
    auto* text = static_cast<char*>(arena_.allocate(std::max<std::size_t>(key.size(), 1), 1));
    std::copy(key.begin(), key.end(), text);
    slots_[at] = {hash, text, key.size()};
    ++keys_;
    return true;
}

void SecondLedger::UsedSecond::grow() {
    std::vector<Slot> slots(2 * slots_.size());
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.text == nullptr) continue;
        std::size_t at = slot.hash & mask;
        while (slots[at].text != nullptr) at = (at + 1) & mask;
        slots[at] = slot;
    }
    slots_ = std::move(slots);
}

SecondLedger::SecondLedger(LedgerLimits limits) : limits_(limits) {}

void SecondLedger::forgetOld(std::int64_t now) {
    const std::int64_t oldest = now - limits_.keptSeconds;
    const auto kept = std::find_if(seconds_.begin(), seconds_.end(),
                                   [oldest](const auto& used) { return used->second() >= oldest; });
    for (auto used = seconds_.begin(); used != kept; ++used) keys_ -= (*used)->size();
    seconds_.erase(seconds_.begin(), kept);
}

SecondLedger::UsedSecond& SecondLedger::usedIn(std::int64_t second) {
    const auto place = std::find_if(seconds_.begin(), seconds_.end(), [second](const auto& used) {
        return used->second() >= second;
    });
    if (place != seconds_.end() && (*place)->second() == second) return **place;
    // Sized for as many keys as the busiest second kept: under a steady load
    // the table then never grows, each time over the whole of it.
    // Never for more keys than may still be taken.
    std::size_t busiest = 0;
    for (const auto& used : seconds_) busiest = std::max(busiest, used->size());
    const std::size_t expected =
        std::min(busiest, limits_.mostKeys - std::min(keys_, limits_.mostKeys));
    return **seconds_.insert(place, std::make_unique<UsedSecond>(second, expected));
}

bool SecondLedger::use(UsedSecond& used, std::string_view key) {
    if (!used.insert(key)) return false;
    ++keys_;
    return true;
}

SecondGrant SecondLedger::reserve(const std::string& key, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    forgetOld(now);
    // At the bound no second can take the key, used or not.
    if (keys_ >= limits_.mostKeys) return SecondRefused{std::chrono::seconds(1)};
    for (std::int64_t second = now; second <= now + limits_.mostWaitSeconds; ++second) {
        if (use(usedIn(second), key)) return SecondGranted{second};
    }
    return SecondRefused{std::chrono::seconds(1)};
}

bool SecondLedger::markUsed(const std::string& key, std::int64_t second) {
    const std::lock_guard lock(mutex_);
    return use(usedIn(second), key);
}

std::size_t SecondLedger::trackedKeys() const {
    const std::lock_guard lock(mutex_);
    return keys_;
}

}  // namespace zvdice::bot::api
