// The terminal mode: chat lines from standard input, replies on standard output.
#pragma once

#include <iosfwd>
#include <string>

#include "hostkit/loaded_module.h"

namespace zvdice::bot {

struct TerminalOptions {
    std::string nick;    // UTF-8
    std::string target;  // UTF-8
    bool interactive = false;
};

// Reads UTF-8 lines until end of input; returns the process exit code.
int runTerminal(const hostkit::LoadedModule& module, const TerminalOptions& options,
                std::istream& in, std::ostream& out, std::ostream& err);

// Splits a CP932 reply at CR LF and converts each line to UTF-8.
std::string replyToUtf8Lines(const std::string& reply);

}  // namespace zvdice::bot
