// The ledger of used seconds.
#include "bot/api/second_ledger.h"

#include <algorithm>
#include <limits>

namespace zvdice::bot::api {

SecondLedger::SecondLedger(LedgerLimits limits) : limits_(limits) {}

void SecondLedger::forgetOld(std::int64_t now) {
    if (now == lastSweep_) return;
    lastSweep_ = now;
    const std::int64_t oldest = now - limits_.keptSeconds;
    for (auto entry = used_.begin(); entry != used_.end();) {
        auto& seconds = entry->second;
        seconds.erase(seconds.begin(), std::lower_bound(seconds.begin(), seconds.end(), oldest));
        entry = seconds.empty() ? used_.erase(entry) : std::next(entry);
    }
}

SecondGrant SecondLedger::reserve(const std::string& key, std::int64_t now) {
    const std::lock_guard lock(mutex_);
    auto entry = used_.find(key);
    if (entry == used_.end()) {
        if (used_.size() >= limits_.mostKeys) forgetOld(now);
        if (used_.size() >= limits_.mostKeys) return SecondRefused{std::chrono::seconds(1)};
        used_.emplace(key, std::vector<std::int64_t>{now});
        return SecondGranted{now};
    }
    auto& seconds = entry->second;
    // Seconds before now are of no more use to this key.
    seconds.erase(seconds.begin(),
                  std::lower_bound(seconds.begin(), seconds.end(), now - limits_.keptSeconds));
    std::int64_t second = now;
    auto next = std::lower_bound(seconds.begin(), seconds.end(), now);
    while (next != seconds.end() && *next == second) {
        ++next;
        ++second;
    }
    if (second - now > limits_.mostWaitSeconds) {
        return SecondRefused{std::chrono::seconds(second - now - limits_.mostWaitSeconds)};
    }
    seconds.insert(next, second);
    return SecondGranted{second};
}

bool SecondLedger::markUsed(const std::string& key, std::int64_t second) {
    const std::lock_guard lock(mutex_);
    auto& seconds = used_[key];
    const auto place = std::lower_bound(seconds.begin(), seconds.end(), second);
    if (place != seconds.end() && *place == second) return false;
    seconds.insert(place, second);
    return true;
}

std::size_t SecondLedger::trackedKeys() const {
    const std::lock_guard lock(mutex_);
    return used_.size();
}

}  // namespace zvdice::bot::api
