// zvdice-bot verify --log: the audit of a whole session from chat logs.
#pragma once

#include <string>

#include "verify/seed_lanes.h"

namespace zvdice::bot {

// True when the arguments name a log (--log), which makes verify an audit.
bool namesLogFile(int argc, char** argv);

// Exit 0 when every checkable roll of the logs is genuine, 1 otherwise;
// throws boost::program_options::error on a usage error (an unreadable log
// or one of no known format included).
int runVerifyLogCommand(int argc, char** argv);

// The engine named by --engine ("auto": the fastest this machine runs);
// throws boost::program_options::error for one it does not run.
verify::Engine chooseEngine(const std::string& name);

}  // namespace zvdice::bot
