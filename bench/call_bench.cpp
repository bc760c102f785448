// Per-call cost of every command, through the shipped module and the seeded
// entry, each beside its floor: std::mt19937 seeded alike and drawn as often.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/plugin/dispatch.h"
#include "module/random/mt19937.h"
#include "ticking_clock.h"
#include "zvdice.h"

namespace {

// Every benchmark starts here and moves on one second per call, as the clock
// does between calls.
constexpr std::uint32_t kFirstSecond = 1000000000;
const std::string kSender = "player";
const std::string kTarget = "#table";

using ExportFunction = decltype(&::ZVdice);

ExportFunction loadModule() {
    void* handle = dlopen(ZVDICE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    void* symbol = dlsym(handle, "ZVdice");
    if (symbol == nullptr) throw std::runtime_error(dlerror());
    return reinterpret_cast<ExportFunction>(symbol);
}

// The draws a command makes, which the floor repeats on std::mt19937.
struct Draws {
    int count = 0;            // draws before any critical
    std::uint32_t sides = 6;  // each kept as output % sides
    bool dice = true;         // kept as faces 1 to 6 rather than rows from 0
    bool critical = false;    // 4 bonus dice when sixes beat ones by 2
};

struct Case {
    std::string name;
    std::string message;
    Draws draws;
};

void throughExport(benchmark::State& state, const std::string& message) {
    static const ExportFunction callExport = loadModule();
    std::vector<char> buffer(ZVDICE_REPLY_CAPACITY, '\0');
    zvdice::bench::startTickingClock(kFirstSecond);
    for (auto _ : state) {
        callExport(kSender.c_str(), nullptr, nullptr, nullptr, kTarget.c_str(), message.c_str(),
                   buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    zvdice::bench::stopTickingClock();
    state.SetLabel(message);
}

void throughSeededEntry(benchmark::State& state, const std::string& message) {
    std::uint32_t second = kFirstSecond;
    for (auto _ : state) {
        auto reply = zvdice::composeReply(kSender, kTarget, message, second++);
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel(message);
}

// std::mt19937 seeded with the same second and drawn exactly as the command
// draws, the faces kept in a buffer allocated once.
void floorOf(benchmark::State& state, Draws draws) {
    std::mt19937 generator;
    std::vector<std::uint32_t> faces(static_cast<std::size_t>(draws.count) + 4);
    const std::uint32_t offset = draws.dice ? 1 : 0;
    std::uint32_t second = kFirstSecond;
    for (auto _ : state) {
        generator.seed(second++);
        int sixes = 0;
        int ones = 0;
        for (int i = 0; i < draws.count; ++i) {
            const std::uint32_t face = generator() % draws.sides + offset;
            faces[static_cast<std::size_t>(i)] = face;
            sixes += face == 6 ? 1 : 0;
            ones += face == 1 ? 1 : 0;
        }
        if (draws.critical && sixes - ones >= 2) {
            for (std::size_t i = 0; i < 4; ++i) {
                faces[static_cast<std::size_t>(draws.count) + i] = generator() % 6 + 1;
            }
        }
        benchmark::DoNotOptimize(faces.data());
        benchmark::DoNotOptimize(&generator);
        benchmark::ClobberMemory();
    }
}

// The module's own generator, seeded and drawn as the floor is: what a
// command costs beyond this is the plug-in's own work.
void generatorAlone(benchmark::State& state, int count) {
    std::vector<std::uint32_t> faces(static_cast<std::size_t>(count));
    std::uint32_t second = kFirstSecond;
    for (auto _ : state) {
        const std::lock_guard lock(zvdice::rngMutex);
        zvdice::rngSeed(second++);
        for (auto& face : faces) face = static_cast<std::uint32_t>(zvdice::rollD6(zvdice::rng));
        benchmark::DoNotOptimize(faces.data());
        benchmark::ClobberMemory();
    }
}

// The largest pool "#ZVdamage n 3" that the reply buffer takes: the answer
// does not depend on the dice, so any second shows it.
int largestPool() {
    int n = 1;
    while (zvdice::composeReply(kSender, kTarget, "#ZVdamage " + std::to_string(n + 1) + " 3",
                                kFirstSecond)) {
        ++n;
    }
    return n;
}

void registerCommands(int largest) {
    const std::string largestMessage = "#ZVdamage " + std::to_string(largest) + " 3";
    const std::vector<Case> cases = {
        {"make1", "#ZVmake1", {15, 6, true, false}},
        {"make2", "#ZVmake2", {3, 56, false, false}},
        {"damage_5_3", "#ZVdamage 5 3", {5, 6, true, true}},
        {"damage_100_3", "#ZVdamage 100 3", {100, 6, true, true}},
        {"damage_largest_3", largestMessage, {largest, 6, true, true}},
        {"chat", "hello everyone, shall we start?", {0, 6, true, false}},
        {"declined", "#ZVdamage 2147483647 3", {0, 6, true, false}},
    };
    for (const auto& c : cases) {
        benchmark::RegisterBenchmark(("export/" + c.name).c_str(), throughExport, c.message);
        benchmark::RegisterBenchmark(("entry/" + c.name).c_str(), throughSeededEntry, c.message);
        benchmark::RegisterBenchmark(("floor/" + c.name).c_str(), floorOf, c.draws);
    }
}

// The cost per die: the pool from one die to the largest the buffer takes.
void registerPoolScaling(int largest) {
    std::vector<int> pools = {1, 2, 4, 8, 16, 32, 64, 100, 128, 160, 192, 224, 256, 288};
    pools.push_back(largest);
    for (const int n : pools) {
        const std::string message = "#ZVdamage " + std::to_string(n) + " 3";
        benchmark::RegisterBenchmark(("pool/entry/" + std::to_string(n)).c_str(),
                                     throughSeededEntry, message);
        benchmark::RegisterBenchmark(("pool/floor/" + std::to_string(n)).c_str(), floorOf,
                                     Draws{n, 6, true, true});
    }
}

void registerGenerator() {
    for (const int count : {0, 3, 15, 100}) {
        benchmark::RegisterBenchmark(("generator/ours/" + std::to_string(count)).c_str(),
                                     generatorAlone, count);
        benchmark::RegisterBenchmark(("generator/std/" + std::to_string(count)).c_str(), floorOf,
                                     Draws{count, 6, true, false});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int largest = largestPool();
    registerCommands(largest);
    registerPoolScaling(largest);
    registerGenerator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
