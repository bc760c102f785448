// Which clock seconds each client has already rolled each ZVdice command in,
// so that a command asked again in the same second is rolled in the next
// unused one instead of showing the very same dice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zvdice::bot::api {

struct LedgerLimits {
    // A roll waits for a second at most this far after the current one;
    // further is refused (429), so a client cannot queue work for minutes.
    std::int64_t mostWaitSeconds = 4;
    // Seconds this far before the current one are forgotten: they can no
    // longer be rolled in.
    std::int64_t keptSeconds = 2;
    // Client and command pairs kept at once (about 140 bytes each, so some
    // 18 MB at the bound); when all are in use, new pairs are refused until
    // some are forgotten. A pair is kept for up to keptSeconds + 1 seconds,
    // so this lets some 40,000 different rolls a second through.
    std::size_t mostKeys = 131072;
};

// The second a roll is to be made in: `second`, the current one or later.
struct SecondGranted {
    std::int64_t second = 0;
};
// No second could be given: ask again after `retryAfter`.
struct SecondRefused {
    std::chrono::seconds retryAfter{1};
};
using SecondGrant = std::variant<SecondGranted, SecondRefused>;

// Thread-safe. The time is the caller's, so that the ledger can be tried at
// any moment without waiting.
class SecondLedger {
public:
    explicit SecondLedger(LedgerLimits limits = {});

    // Takes the first second from `now` on that `key` (client and command)
    // has not used, and marks it used.
    SecondGrant reserve(const std::string& key, std::int64_t now);
    // Marks `second` used as well: the module rolled in it, not in the one
    // reserved (the clock turned between the reservation and the call, or
    // the module's coarser clock had not yet turned). False when `key` had
    // used it already: that roll repeats an earlier one.
    bool markUsed(const std::string& key, std::int64_t second);

    std::size_t trackedKeys() const;

private:
    // Drops the seconds before `now - keptSeconds` of every key, and the keys
    // left with none; at most once per second.
    void forgetOld(std::int64_t now);

    LedgerLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::int64_t>> used_;  // each sorted
    std::int64_t lastSweep_ = -1;
};

}  // namespace zvdice::bot::api
