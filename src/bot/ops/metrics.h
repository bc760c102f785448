// Counters, gauges and histograms with labels, kept in atomics and written
// out in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::bot::ops {

// What a scrape answers with.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

class Counter {
public:
    void add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
    void set(double value) { value_.store(value, std::memory_order_relaxed); }
    void add(double amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted into fixed buckets by their upper bounds (ascending);
// the +Inf bucket is implied.
class Histogram {
public:
    explicit Histogram(std::vector<double> upperBounds);
    void observe(double value);

    const std::vector<double>& upperBounds() const { return bounds_; }
    // Per bucket, not cumulative; the last is +Inf.
    std::vector<std::uint64_t> bucketCounts() const;
    double sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<double> sum_{0};
};

// Request durations, 0.5 ms to 10 s.
std::vector<double> durationBuckets();

// One metric name and its children, one per set of label values. Looking a
// child up takes a lock; a child stays where it is once made, so callers on
// a hot path keep the reference.
template <class Metric>
class Family {
public:
    Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<Metric>()> make)
        : labelNames_(std::move(labelNames)), make_(std::move(make)) {}

    // `labelValues` in the order of the label names.
    Metric& with(const std::vector<std::string>& labelValues) {
        std::lock_guard lock(mutex_);
        auto& child = children_[labelValues];
        if (!child) child = make_();
        return *child;
    }

    const std::vector<std::string>& labelNames() const { return labelNames_; }
    template <class Visit>
    void forEach(Visit visit) const {
        std::lock_guard lock(mutex_);
        for (const auto& [values, child] : children_) visit(values, *child);
    }

private:
    std::vector<std::string> labelNames_;
    std::function<std::unique_ptr<Metric>()> make_;
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;
};

// The metrics of one process. Names are registered once, at start, before
// any scrape; values change from any thread.
class MetricRegistry {
public:
    Family<Counter>& counter(std::string name, std::string help,
                             std::vector<std::string> labelNames = {});
    Family<Gauge>& gauge(std::string name, std::string help,
                         std::vector<std::string> labelNames = {});
    Family<Histogram>& histogram(std::string name, std::string help,
                                 std::vector<double> upperBounds,
                                 std::vector<std::string> labelNames = {});
    // A gauge read when scraped, from the thread that renders.
    void gaugeFunction(std::string name, std::string help, std::function<double()> read);
    // "NAME_info{labels} 1", for build data.
    void info(std::string name, std::string help,
              std::vector<std::pair<std::string, std::string>> labels);

    // Every metric with its HELP and TYPE lines, in the order registered.
    std::string render() const;

private:
    struct Entry {
        std::string name;
        std::string help;
        std::string type;
        std::function<void(const Entry&, std::string&)> write;
    };
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::unique_ptr<Family<Counter>>> counters_;
    std::vector<std::unique_ptr<Family<Gauge>>> gauges_;
    std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
};

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);
// A sample value: integers without a fraction, +Inf, -Inf, NaN.
std::string sampleValue(double value);

}  // namespace zvdice::bot::ops
