// zvdice-bot api: the BCDice-API v2 contract over HTTP, for web tabletops and
// chat bots that roll through such a server.
#pragma once

#include <iosfwd>
#include <string>

namespace zvdice::bot::api {

// Serves until SIGINT or SIGTERM and returns the exit code; --help prints to
// `helpOut`. Throws boost::program_options::error on a usage error and
// std::exception when the server cannot start.
int runApiCommand(int argc, char** argv, const std::string& version, std::ostream& helpOut);

}  // namespace zvdice::bot::api
