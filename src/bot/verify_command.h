// zvdice-bot verify: the clock seconds in which the module gives a reply a player pasted.
#pragma once

namespace zvdice::bot {

// Exit 0 with the matching seconds listed, 1 when no second of the window
// gives the reply; throws boost::program_options::error on a usage error.
int runVerifyCommand(int argc, char** argv);

}  // namespace zvdice::bot
