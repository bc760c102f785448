// Calling a loaded module and telling the second its dice came from.
#include "hostkit/module_caller.h"

#include <ctime>
#include <utility>

#include "hostkit/replay.h"

namespace zvdice::hostkit {

std::int64_t systemSecond() { return static_cast<std::int64_t>(std::time(nullptr)); }

ModuleCaller makeModuleCaller(const LoadedModule& module, SecondClock clock) {
    return [&module, clock = std::move(clock)](const std::string& sender, const std::string& target,
                                               const std::string& message) {
        const std::int64_t before = clock();
        LoadedModule::Answer answer = module.call(sender, target, message);
        ModuleOutcome outcome{std::move(answer.reply), before, std::move(answer.fault)};
        if (const std::int64_t after = clock(); outcome.reply && after != before) {
            if (replayReply(after, sender, target, message) == outcome.reply) {
                outcome.second = after;
            }
        }
        return outcome;
    };
}

}  // namespace zvdice::hostkit
