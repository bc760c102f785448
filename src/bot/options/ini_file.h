// Settings files: INI text read as the options a command takes on its
// command line, so that every key of a file is an option of the same name.
#pragma once

#include <boost/program_options.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvdice::bot {

// Where each setting of a file was read: "FILE:LINE", for error messages
// about a value that read well but cannot be used.
struct IniOrigins {
    struct Setting {
        std::string key;
        std::string value;
        std::string where;
    };
    std::vector<Setting> settings;

    // Where `key` was set (to `value`, when given; else its first setting).
    std::optional<std::string> where(std::string_view key, std::string_view value = {}) const;
};

// INI text (key = value lines, '#' or ';' comment lines, [section] headers
// for the reader's eye only; a UTF-8 byte-order mark at the start is
// skipped) as options for `options`. Comments take whole lines only: a '#'
// inside a value is a channel name, not a comment. Throws
// boost::program_options::error naming `source` and the line for a line
// that is not "key = value", a key that is no option (or is "help" or
// "config"), a key given twice that takes one value, a value the option
// cannot read, or a NUL byte. `origins`, when given, receives where each
// setting was read.
boost::program_options::parsed_options parseIniText(
    std::string_view text, const boost::program_options::options_description& options,
    std::string_view source = "the config file", IniOrigins* origins = nullptr);

// The file at `path` read and stored into `values` as parseIniText reads it;
// errors name the file. Gives where each setting came from.
IniOrigins storeIniFile(const std::string& path,
                        const boost::program_options::options_description& options,
                        boost::program_options::variables_map& values);

}  // namespace zvdice::bot
