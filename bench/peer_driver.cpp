// The module's side of bench/peers.sh: CPU microseconds per command through
// the export, as the median of timed batches, measured as the Node side is.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "ticking_clock.h"
#include "zvdice.h"

namespace {

constexpr int kBatches = 31;
constexpr int kCallsPerBatch = 20000;

double cpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double medianMicroseconds(decltype(&::ZVdice) callExport, const char* message) {
    std::vector<char> buffer(ZVDICE_REPLY_CAPACITY, '\0');
    std::vector<double> batches;
    zvdice::bench::startTickingClock(1000000000u);
    for (int batch = 0; batch < kBatches; ++batch) {
        const double start = cpuMicroseconds();
        for (int call = 0; call < kCallsPerBatch; ++call) {
            callExport("player", nullptr, nullptr, nullptr, "#table", message, buffer.data());
        }
        batches.push_back((cpuMicroseconds() - start) / kCallsPerBatch);
    }
    zvdice::bench::stopTickingClock();
    std::nth_element(batches.begin(), batches.begin() + kBatches / 2, batches.end());
    return batches[kBatches / 2];
}

}  // namespace

// Prints "ZVdice<TAB>roll<TAB>microseconds" lines for the rolls that the peers
// make too.
int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : ZVDICE_MODULE_PATH;
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "peer_driver: %s\n", dlerror());
        return 1;
    }
    auto* callExport = reinterpret_cast<decltype(&::ZVdice)>(dlsym(module, "ZVdice"));
    if (callExport == nullptr) {
        std::fprintf(stderr, "peer_driver: %s has no ZVdice export\n", path);
        return 1;
    }
    std::printf("ZVdice\t100d6 above 3\t%.3f\n", medianMicroseconds(callExport, "#ZVdamage 100 3"));
    std::printf("ZVdice\t3d6 five times\t%.3f\n", medianMicroseconds(callExport, "#ZVmake1"));
    return 0;
}
