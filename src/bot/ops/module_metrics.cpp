// Calls, faults and rolls by command word, counted around the module.
#include "bot/ops/module_metrics.h"

#include "module/commands/commands.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::ops {

namespace {
thread_local bool moduleCalled = false;
}

ModuleMetrics::ModuleMetrics(MetricRegistry& registry)
    : calls(registry.counter("zvdice_module_calls_total", "Calls of the dice module.").with({})),
      faults(registry
                 .counter("zvdice_module_faults_total",
                          "Module calls whose reply broke the contract (no NUL, a write past "
                          "the buffer).")
                 .with({})),
      rolls(registry.counter("zvdice_rolls_total", "Rolls the module answered, by command word.",
                             {"command"})) {
    for (const auto& entry : kCommandWords) rolls.with({std::string(entry.word)});
}

bool ModuleMetrics::calledOnThisThread() { return moduleCalled; }
void ModuleMetrics::forgetCallOnThisThread() { moduleCalled = false; }

hostkit::ModuleCaller countModuleCalls(hostkit::ModuleCaller module, ModuleMetrics& metrics) {
    // The word's own entry in the list, so that a label is one of its words.
    std::vector<Counter*> byWord;
    for (const auto& entry : kCommandWords) {
        byWord.push_back(&metrics.rolls.with({std::string(entry.word)}));
    }
    return [module = std::move(module), &metrics, byWord](
               const std::string& sender, const std::string& target, const std::string& message) {
        moduleCalled = true;
        metrics.calls.add();
        hostkit::ModuleOutcome outcome = module(sender, target, message);
        if (!outcome.fault.empty()) {
            metrics.faults.add();
        } else if (outcome.reply) {
            const std::string_view word = firstToken(message);
            for (std::size_t i = 0; i < kCommandWords.size(); ++i) {
                if (kCommandWords[i].word == word) byWord[i]->add();
            }
        }
        return outcome;
    };
}

}  // namespace zvdice::bot::ops
