// The search for the seconds that give a reply, per engine on one thread: the
// engine's first outputs alone, and whole searches of a window for claims of
// each command. Items are seconds searched.
#include <benchmark/benchmark.h>

#include <string>

#include "module/plugin/dispatch.h"
#include "verify/search.h"
#include "verify/seed_lanes.h"

namespace {

using zvdice::verify::Engine;

constexpr std::int64_t kClaimSecond = 1000000000;
constexpr std::int64_t kWindowSeconds = 1 << 18;

void leadingOutputs(benchmark::State& state, Engine engine) {
    zvdice::verify::LeadingOutputs block{};
    std::uint32_t seed = kClaimSecond;
    for (auto _ : state) {
        zvdice::verify::computeLeadingOutputs(engine, seed, block);
        benchmark::DoNotOptimize(block.outputs.data());
        seed += zvdice::verify::kBlockSeeds;
    }
    state.SetItemsProcessed(state.iterations() * zvdice::verify::kBlockSeeds);
}

// A genuine claim, searched for in a window that holds its second.
void search(benchmark::State& state, Engine engine, const std::string& message) {
    const auto reply =
        zvdice::composeReply("player", "#table", message, static_cast<std::uint32_t>(kClaimSecond));
    const zvdice::verify::ReplyMatcher matcher({"player", "#table", message, reply.value()});
    for (auto _ : state) {
        const auto found = zvdice::verify::searchRange(matcher, kClaimSecond - kWindowSeconds / 2,
                                                       kWindowSeconds, engine);
        if (found.matchCount == 0) state.SkipWithError("the claim's own second was not found");
    }
    state.SetItemsProcessed(state.iterations() * kWindowSeconds);
}

void registerAll() {
    const std::string messages[] = {"#ZVdamage 5 3", "#ZVdamage 100 3", "#ZVmake1", "#ZVmake2"};
    for (const Engine engine : zvdice::verify::availableEngines()) {
        const std::string name(zvdice::verify::engineName(engine));
        benchmark::RegisterBenchmark(("outputs/" + name).c_str(), leadingOutputs, engine);
        for (const auto& message : messages) {
            benchmark::RegisterBenchmark(("search/" + name + "/" + message).c_str(), search, engine,
                                         message)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
