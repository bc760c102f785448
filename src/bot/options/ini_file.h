// Settings files: INI text read as the options a command takes on its
// command line, so that every key of a file is an option of the same name.
#pragma once

#include <boost/program_options.hpp>
#include <string_view>

namespace zvdice::bot {

// INI text (key = value lines, '#' or ';' comment lines, [section] headers
// for the reader's eye only) as options for `options`. Comments take whole
// lines only: a '#' inside a value is a channel name, not a comment. Throws
// boost::program_options::error for a line that is not "key = value", or a
// key that is no option (or is "help" or "config").
boost::program_options::parsed_options parseIniText(
    std::string_view text, const boost::program_options::options_description& options);

// The file at `path` read and stored into `values` as parseIniText reads it.
void storeIniFile(const std::string& path,
                  const boost::program_options::options_description& options,
                  boost::program_options::variables_map& values);

}  // namespace zvdice::bot
