// The exposition text: HELP and TYPE lines, escaped label values, and
// histograms as cumulative _bucket lines ending in le="+Inf", _sum, _count.
#include "bot/ops/metrics.h"

#include <gtest/gtest.h>

namespace zvdice::bot::ops {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
    const struct {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"#ZVmake1", "#ZVmake1"},
        {"日本語", "日本語"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.value;

    MetricRegistry registry;
    registry.counter("zvdice_x_total", "Counts \\ things\nover lines.", {"word"})
        .with({"say \"hi\"\n"})
        .add(3);
    EXPECT_EQ(registry.render(),
              "# HELP zvdice_x_total Counts \\\\ things\\nover lines.\n"
              "# TYPE zvdice_x_total counter\n"
              "zvdice_x_total{word=\"say \\\"hi\\\"\\n\"} 3\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
    MetricRegistry registry;
    Histogram& histogram = registry.histogram("zvdice_d_seconds", "Durations.", {0.1, 1}).with({});
    for (const double value : {0.05, 0.1, 0.5, 2.0, 3.0}) histogram.observe(value);
    EXPECT_EQ(registry.render(),
              "# HELP zvdice_d_seconds Durations.\n"
              "# TYPE zvdice_d_seconds histogram\n"
              "zvdice_d_seconds_bucket{le=\"0.1\"} 2\n"
              "zvdice_d_seconds_bucket{le=\"1\"} 3\n"
              "zvdice_d_seconds_bucket{le=\"+Inf\"} 5\n"
              "zvdice_d_seconds_sum 5.65\n"
              "zvdice_d_seconds_count 5\n");
}

TEST(MetricsText, LabelledHistogramPutsLeLastAndUnlabelledMetricsStartAtZero) {
    MetricRegistry registry;
    registry.counter("zvdice_c_total", "C.");
    registry.gauge("zvdice_g", "G.").with({}).set(-1.5);
    registry.gaugeFunction("zvdice_f", "F.", [] { return 7.0; });
    registry.info("zvdice_build_info", "B.", {{"version", "1.0"}});
    registry.histogram("zvdice_h_seconds", "H.", {1}, {"endpoint"}).with({"/v2"}).observe(0.5);
    EXPECT_EQ(registry.render(),
              "# HELP zvdice_c_total C.\n# TYPE zvdice_c_total counter\nzvdice_c_total 0\n"
              "# HELP zvdice_g G.\n# TYPE zvdice_g gauge\nzvdice_g -1.5\n"
              "# HELP zvdice_f F.\n# TYPE zvdice_f gauge\nzvdice_f 7\n"
              "# HELP zvdice_build_info B.\n# TYPE zvdice_build_info gauge\n"
              "zvdice_build_info{version=\"1.0\"} 1\n"
              "# HELP zvdice_h_seconds H.\n# TYPE zvdice_h_seconds histogram\n"
              "zvdice_h_seconds_bucket{endpoint=\"/v2\",le=\"1\"} 1\n"
              "zvdice_h_seconds_bucket{endpoint=\"/v2\",le=\"+Inf\"} 1\n"
              "zvdice_h_seconds_sum{endpoint=\"/v2\"} 0.5\n"
              "zvdice_h_seconds_count{endpoint=\"/v2\"} 1\n");
}

TEST(MetricsText, SampleValues) {
    EXPECT_EQ(sampleValue(0), "0");
    EXPECT_EQ(sampleValue(0.25), "0.25");
    EXPECT_EQ(sampleValue(1.0 / 0.0), "+Inf");
    EXPECT_EQ(sampleValue(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(sampleValue(0.0 / 0.0), "NaN");
}

}  // namespace
}  // namespace zvdice::bot::ops
