// The ledger of used seconds.
#include "bot/api/second_ledger.h"

#include <algorithm>

namespace zvdice::bot::api {

SecondLedger::SecondLedger(LedgerLimits limits) : limits_(limits) {}

void SecondLedger::forgetOld(std::int64_t now) {
    const std::int64_t oldest = now - limits_.keptSeconds;
    const auto kept = std::find_if(seconds_.begin(), seconds_.end(),
                                   [oldest](const auto& used) { return used->second >= oldest; });
    for (auto used = seconds_.begin(); used != kept; ++used) keys_ -= (*used)->keys.size();
    seconds_.erase(seconds_.begin(), kept);
}

SecondLedger::UsedSecond& SecondLedger::usedIn(std::int64_t second) {
    const auto place = std::find_if(seconds_.begin(), seconds_.end(),
                                    [second](const auto& used) { return used->second >= second; });
    if (place != seconds_.end() && (*place)->second == second) return **place;
    return **seconds_.insert(place, std::make_unique<UsedSecond>(second));
}

bool SecondLedger::use(UsedSecond& used, const std::string& key) {
    if (!used.keys.emplace(std::string_view(key)).second) return false;
    ++keys_;
    return true;
}

SecondGrant SecondLedger::reserve(const std::string& key, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    forgetOld(now);
    for (std::int64_t second = now; second <= now + limits_.mostWaitSeconds; ++second) {
        UsedSecond& used = usedIn(second);
        if (used.keys.contains(std::string_view(key))) continue;
        if (keys_ >= limits_.mostKeys) return SecondRefused{std::chrono::seconds(1)};
        use(used, key);
        return SecondGranted{second};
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
