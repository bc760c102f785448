// Token buckets per client address, bounded in number.
#include "bot/server/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace zvdice::bot::server {

namespace {

constexpr std::size_t kIpv6PrefixBytes = 8;

}  // namespace

RateLimiter::RateLimiter(RateLimit limit) : limit_(limit) {
    limit_.burst = std::max(1.0, limit_.burst);
}

void RateLimiter::forgetRefilled(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        const std::chrono::duration<double> idle = now - entry.second.updated;
        return entry.second.tokens + idle.count() * limit_.perSecond >= limit_.burst;
    });
}

std::optional<std::chrono::seconds> RateLimiter::take(const std::string& key,
                                                      Clock::time_point now) {
    if (limit_.perSecond <= 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= limit_.maxAddresses) forgetRefilled(now);
        if (buckets_.size() >= limit_.maxAddresses) return std::chrono::seconds(1);
        found = buckets_.emplace(key, Bucket{limit_.burst, now}).first;
    }
    Bucket& bucket = found->second;
    const std::chrono::duration<double> elapsed = now - bucket.updated;
    bucket.tokens =
        std::min(limit_.burst, bucket.tokens + std::max(0.0, elapsed.count()) * limit_.perSecond);
    bucket.updated = std::max(bucket.updated, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return std::nullopt;
    }
    const double wait = std::ceil((1 - bucket.tokens) / limit_.perSecond);
    return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(wait)));
}

std::size_t RateLimiter::trackedAddresses() const {
    const std::lock_guard lock(mutex_);
    return buckets_.size();
}

std::string rateLimitKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + kIpv6PrefixBytes, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace zvdice::bot::server
