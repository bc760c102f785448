// How many requests each client address may make: a token bucket per address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zvdice::bot::server {

struct RateLimit {
    double perSecond = 10;  // sustained requests per second; 0: no limit
    double burst = 50;      // requests at once after a quiet spell
    // Addresses tracked at once. At the bound, addresses whose bucket has
    // filled again are forgotten (they are as good as new); when none has,
    // a new address is refused until one has: a flood from many addresses
    // sheds itself instead of growing the table.
    std::size_t maxAddresses = 16384;
};

// Thread-safe; the time is a parameter so that tests can turn it.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(RateLimit limit);

    // Spends one request of `key`: nothing when it may go on, else the whole
    // seconds (at least 1) until it may, for Retry-After.
    std::optional<std::chrono::seconds> take(const std::string& key, Clock::time_point now);

    std::size_t trackedAddresses() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    void forgetRefilled(Clock::time_point now);

    RateLimit limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// Whom the limit counts: an IPv4 address (an IPv4-mapped IPv6 one too) as
// it is, an IPv6 address by its /64, which one host commonly holds whole.
std::string rateLimitKey(const boost::asio::ip::address& address);

}  // namespace zvdice::bot::server
