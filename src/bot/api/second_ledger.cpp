// The ledger of used seconds.
#include "bot/api/second_ledger.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>

namespace zvdice::bot::api {

namespace {

std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::uint32_t tagOf(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

}  // namespace

void SecondLedger::UsedSecond::reuse(std::int64_t second, std::size_t expectedKeys) {
    second_ = second;
    text_.clear();
    places_.clear();
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, 2 * expectedKeys));
    // A table far larger than the load needs is given back.
    if (slots_.size() < wanted || slots_.size() > 4 * wanted) {
        slots_ = std::vector<Slot>(wanted);
    } else {
        std::fill(slots_.begin(), slots_.end(), Slot{});
    }
}

std::string_view SecondLedger::UsedSecond::key(std::uint32_t index) const {
    return std::string_view(text_).substr(places_[index].offset, places_[index].size);
}

bool SecondLedger::UsedSecond::insert(std::string_view newKey) {
    if (2 * (places_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = hashOf(newKey);
    const std::uint32_t tag = tagOf(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(hash);
    for (; slots_[at].keyPlusOne != 0; at = (at + 1) & mask) {
        if (slots_[at].tag == tag && key(slots_[at].keyPlusOne - 1) == newKey) return false;
    }
    places_.push_back(
        {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(newKey.size())});
    text_ += newKey;
    slots_[at] = {tag, static_cast<std::uint32_t>(places_.size())};
    return true;
}

// Rare (a second busier than any kept before it), so the keys are hashed
// again rather than their whole hashes kept in the table.
void SecondLedger::UsedSecond::grow() {
    slots_ = std::vector<Slot>(2 * slots_.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t index = 0; index < places_.size(); ++index) {
        const std::size_t hash = hashOf(key(index));
        std::size_t at = home(hash);
        while (slots_[at].keyPlusOne != 0) at = (at + 1) & mask;
        slots_[at] = {tagOf(hash), index + 1};
    }
}

SecondLedger::SecondLedger(LedgerLimits limits) : limits_(limits) {}

void SecondLedger::forgetOld(std::int64_t now) {
    const std::int64_t oldest = now - limits_.keptSeconds;
    const auto kept = std::find_if(seconds_.begin(), seconds_.end(),
                                   [oldest](const auto& used) { return used->second() >= oldest; });
    for (auto used = seconds_.begin(); used != kept; ++used) keys_ -= (*used)->size();
    if (kept != seconds_.begin()) spare_ = std::move(*std::prev(kept));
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
    std::unique_ptr<UsedSecond> fresh = spare_ ? std::move(spare_) : std::make_unique<UsedSecond>();
    fresh->reuse(second, expected);
    return **seconds_.insert(place, std::move(fresh));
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
