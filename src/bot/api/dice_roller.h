// One roll for the HTTP API: the command through the loaded module, its reply
// as UTF-8 text, and the dice behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/api/dice/rand.h"
#include "bot/api/roll_command.h"
#include "hostkit/dice_responder.h"

namespace zvdice::bot::api {

struct Roll {
    std::string command;  // the module form rolled (UTF-8)
    bool secret = false;
    std::string text;  // the reply after "NAME -> ", lines joined by "\n" (UTF-8)
    std::int64_t second = 0;
    bool critical = false;
    // Every draw behind the text in draw order; nothing when the loaded
    // module's text is not what this build's commands give for that second.
    std::optional<std::vector<Rand>> rands;
};

struct RollAnswer {
    enum class Status {
        answered,     // `roll` holds it
        notACommand,  // the module gave no reply
        moduleFault,  // the module misbehaved; `problem` says how
    };
    Status status = Status::notACommand;
    Roll roll;
    // For the log: why there is no answer, or that the rands were left out.
    std::string problem;
};

// Thread-safe: the module caller is called from any thread (the module
// serialises its calls itself), and the text converters are per thread.
class DiceRoller {
public:
    // `module` must stay callable for the roller's lifetime.
    explicit DiceRoller(hostkit::ModuleCaller module);

    // `command` is valid UTF-8 without NUL, as the client sent it.
    RollAnswer roll(std::string_view command) const;
    // The same, for a command read already.
    RollAnswer roll(const RollCommand& request) const;

private:
    hostkit::ModuleCaller module_;
};

}  // namespace zvdice::bot::api
