// A saved answer of `zvdice-bot api` as the options of `zvdice-bot verify`
// that check it.
#pragma once

#include <boost/program_options.hpp>
#include <optional>
#include <string>

namespace zvdice::bot {

// The answer in the file at `path` ("-": standard input) as the verify
// options it stands for: --nick and --target as the server names them to
// the module, --message its command, --reply its "text", --around its second
// and --window 0, parsed for `options`, so that options given on the command
// line still win. The file is either what `curl -i` prints (the status line,
// the headers with ZVdice-Second and ZVdice-Command, a blank line and the
// JSON body) or the JSON body alone, the second and the command then given
// as `second` and `command` (the header's values; these win over the
// headers too). Throws boost::program_options::error when the file cannot be
// read or one of the three is missing, and for a repeated roll, whose rolls
// are checked one by one.
boost::program_options::parsed_options verifyOptionsForApiReply(
    const std::string& path, const std::optional<std::string>& second,
    const std::optional<std::string>& command,
    const boost::program_options::options_description& options);

}  // namespace zvdice::bot
