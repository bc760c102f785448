// A saved answer of `zvdice-bot api` as the options of `zvdice-bot verify`
// that check it.
#pragma once

#include <boost/program_options.hpp>
#include <string>

namespace zvdice::bot::api {

// The JSON answer in the file at `path` ("-": standard input) as the verify
// options it stands for: --nick and --target as the server names them to
// the module, --message its "command", --reply its "text", --around its
// "second" and --window 0, parsed for `options`, so that options given on
// the command line still win. Throws boost::program_options::error when the
// file cannot be read or lacks one of the three.
boost::program_options::parsed_options verifyOptionsForApiReply(
    const std::string& path, const boost::program_options::options_description& options);

}  // namespace zvdice::bot::api
