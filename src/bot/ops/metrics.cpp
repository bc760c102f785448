// The registry and its rendering in the text exposition format.
#include "bot/ops/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zvdice::bot::ops {

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
    std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::observe(double value) {
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::bucketCounts() const {
    std::vector<std::uint64_t> counts(bounds_.size() + 1);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = counts_[i].load(std::memory_order_relaxed);
    }
    return counts;
}

std::vector<double> durationBuckets() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view help) {
    std::string escaped;
    for (const char c : help) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        text += text.empty() ? "{" : ",";
        text += names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
    }
    if (!extraName.empty()) {
        text += text.empty() ? "{" : ",";
        text.append(extraName).append("=\"").append(extraValue).append("\"");
    }
    if (!text.empty()) text += "}";
    return text;
}

void sampleLine(std::string& out, std::string_view name, const std::string& labels,
                std::string_view value) {
    out.append(name).append(labels).append(" ").append(value).append("\n");
}

}  // namespace

std::string sampleValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

Family<Counter>& MetricRegistry::counter(std::string name, std::string help,
                                         std::vector<std::string> labelNames) {
    std::lock_guard lock(mutex_);
    auto& family = *counters_.emplace_back(std::make_unique<Family<Counter>>(
        std::move(labelNames), [] { return std::make_unique<Counter>(); }));
    // A counter without labels shows 0 from the start.
    if (family.labelNames().empty()) family.with({});
    entries_.push_back(std::make_unique<Entry>(Entry{
        std::move(name), std::move(help), "counter",
        [&family](const Entry& entry, std::string& out) {
            family.forEach([&](const std::vector<std::string>& values, const Counter& counter) {
                sampleLine(out, entry.name, labelText(family.labelNames(), values),
                           std::to_string(counter.value()));
            });
        }}));
    return family;
}

Family<Gauge>& MetricRegistry::gauge(std::string name, std::string help,
                                     std::vector<std::string> labelNames) {
    std::lock_guard lock(mutex_);
    auto& family = *gauges_.emplace_back(std::make_unique<Family<Gauge>>(
        std::move(labelNames), [] { return std::make_unique<Gauge>(); }));
    if (family.labelNames().empty()) family.with({});
    entries_.push_back(std::make_unique<Entry>(Entry{
        std::move(name), std::move(help), "gauge", [&family](const Entry& entry, std::string& out) {
            family.forEach([&](const std::vector<std::string>& values, const Gauge& gauge) {
                sampleLine(out, entry.name, labelText(family.labelNames(), values),
                           sampleValue(gauge.value()));
            });
        }}));
    return family;
}

Family<Histogram>& MetricRegistry::histogram(std::string name, std::string help,
                                             std::vector<double> upperBounds,
                                             std::vector<std::string> labelNames) {
    std::lock_guard lock(mutex_);
    auto& family = *histograms_.emplace_back(std::make_unique<Family<Histogram>>(
        std::move(labelNames), [upperBounds] { return std::make_unique<Histogram>(upperBounds); }));
    if (family.labelNames().empty()) family.with({});
    entries_.push_back(std::make_unique<Entry>(Entry{
        std::move(name), std::move(help), "histogram",
        [&family](const Entry& entry, std::string& out) {
            family.forEach([&](const std::vector<std::string>& values, const Histogram& histogram) {
                const auto counts = histogram.bucketCounts();
                const auto& bounds = histogram.upperBounds();
                std::uint64_t cumulative = 0;
                for (std::size_t i = 0; i < counts.size(); ++i) {
                    cumulative += counts[i];
                    const std::string le = i < bounds.size() ? sampleValue(bounds[i]) : "+Inf";
                    sampleLine(out, entry.name + "_bucket",
                               labelText(family.labelNames(), values, "le", le),
                               std::to_string(cumulative));
                }
                const std::string labels = labelText(family.labelNames(), values);
                sampleLine(out, entry.name + "_sum", labels, sampleValue(histogram.sum()));
                sampleLine(out, entry.name + "_count", labels, std::to_string(cumulative));
            });
        }}));
    return family;
}

void MetricRegistry::gaugeFunction(std::string name, std::string help,
                                   std::function<double()> read) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::make_unique<Entry>(
        Entry{std::move(name), std::move(help), "gauge",
              [read = std::move(read)](const Entry& entry, std::string& out) {
                  sampleLine(out, entry.name, "", sampleValue(read()));
              }}));
}

void MetricRegistry::info(std::string name, std::string help,
                          std::vector<std::pair<std::string, std::string>> labels) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (auto& [label, value] : labels) {
        names.push_back(label);
        values.push_back(value);
    }
    std::lock_guard lock(mutex_);
    entries_.push_back(std::make_unique<Entry>(
        Entry{std::move(name), std::move(help), "gauge",
              [text = labelText(names, values)](const Entry& entry, std::string& out) {
                  sampleLine(out, entry.name, text, "1");
              }}));
}

std::string MetricRegistry::render() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& entry : entries_) {
        out += "# HELP " + entry->name + " " + escapeHelp(entry->help) + "\n";
        out += "# TYPE " + entry->name + " " + entry->type + "\n";
        entry->write(*entry, out);
    }
    return out;
}

}  // namespace zvdice::bot::ops
