// Which clock seconds each client has already rolled each ZVdice command in,
// so that a command asked again in the same second is rolled in the next
// unused one instead of showing the very same dice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
    // Client, command and second triples kept at once (the key's text and
    // 24 to 40 bytes more each: some 10 MB at the bound with keys of 40
    // bytes); when all are in use, new ones are refused until some are
    // forgotten. One is kept for up to keptSeconds + 1
    // seconds, so this lets some 40,000 different rolls a second through.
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
    // The keys that used one second: their text back to back, and a table
    // of them with open addressing, at most half full, so that most keys
    // take one look at memory where a set of nodes takes several. A second
    // too old is emptied and serves a later one: a busy server would
    // otherwise map megabytes of fresh pages every second.
    class UsedSecond {
    public:
        // Empty, for `second`, with room for `expectedKeys` without growing.
        void reuse(std::int64_t second, std::size_t expectedKeys);
        // False when `key` had used this second already.
        bool insert(std::string_view key);
        std::int64_t second() const { return second_; }
        std::size_t size() const { return places_.size(); }

    private:
        // Eight bytes, so that the table of a busy second stays in the
        // core's own cache: a look at it is then no trip to memory.
        struct Slot {
            std::uint32_t tag = 0;         // the high half of the key's hash
            std::uint32_t keyPlusOne = 0;  // 0: the slot is free
        };
        struct KeyPlace {
            std::uint32_t offset;  // into text_
            std::uint32_t size;
        };
        std::string_view key(std::uint32_t index) const;
        // Where the probe for a key of `hash` starts.
        std::size_t home(std::size_t hash) const { return hash & (slots_.size() - 1); }
        void grow();

        std::int64_t second_ = 0;
        std::string text_;              // the keys, back to back
        std::vector<KeyPlace> places_;  // where each key stands in text_
        std::vector<Slot> slots_;       // a power of two of them
    };

    // Drops the seconds before `now - keptSeconds`.
    void forgetOld(std::int64_t now);
    UsedSecond& usedIn(std::int64_t second);
    // False when `key` had used that second already.
    bool use(UsedSecond& used, std::string_view key);

    LedgerLimits limits_;
    mutable std::mutex mutex_;
    // Oldest first: while the clock goes forward, at most keptSeconds +
    // mostWaitSeconds + 1 of them.
    std::vector<std::unique_ptr<UsedSecond>> seconds_;
    std::unique_ptr<UsedSecond> spare_;  // a forgotten second, to be reused
    std::size_t keys_ = 0;               // over all seconds
};

}  // namespace zvdice::bot::api
