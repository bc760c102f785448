// Counting what the module is asked and gives: calls, faults and rolls by
// command word, around any ModuleCaller.
#pragma once

#include "bot/ops/metrics.h"
#include "hostkit/dice_responder.h"

namespace zvdice::bot::ops {

struct ModuleMetrics {
    explicit ModuleMetrics(MetricRegistry& registry);

    Counter& calls;
    Counter& faults;
    Family<Counter>& rolls;  // by command word, as the module's list spells it

    // Whether the module was called on this thread since the last forget:
    // how the HTTP side tells a module roll from a common-dice roll.
    static bool calledOnThisThread();
    static void forgetCallOnThisThread();
};

// `module` with every call counted in `metrics` (which must outlive it).
hostkit::ModuleCaller countModuleCalls(hostkit::ModuleCaller module, ModuleMetrics& metrics);

}  // namespace zvdice::bot::ops
