// Calling a loaded module and telling the second its dice came from.
#include "host/module_caller.h"

#include <ctime>
#include <utility>

#include "host/replay.h"

namespace zvdice::host {

std::int64_t systemSecond() { return static_cast<std::int64_t>(std::time(nullptr)); }

ModuleCaller makeModuleCaller(const PluginModule& module, SecondClock clock) {
    return [&module, clock = std::move(clock)](const std::string& sender, const std::string& target,
                                               const std::string& message) {
        const std::int64_t before = clock();
        PluginModule::Answer answer = module.call(sender, target, message);
        ModuleOutcome outcome{std::move(answer.reply), before, std::move(answer.fault)};
        if (const std::int64_t after = clock(); outcome.reply && after != before) {
            if (replayReply(after, sender, target, message) == outcome.reply) {
                outcome.second = after;
            }
        }
        return outcome;
    };
}

}  // namespace zvdice::host
