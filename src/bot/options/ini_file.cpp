// Reading settings files into the options of a command.
#include "bot/options/ini_file.h"

#include <fstream>
#include <sstream>
#include <string>

#include "hostkit/text_helpers.h"

namespace zvdice::bot {

namespace po = boost::program_options;

namespace {

std::string_view trim(std::string_view text) { return hostkit::trimBlanks(text, " \t\r"); }

}  // namespace

po::parsed_options parseIniText(std::string_view text, const po::options_description& options) {
    po::parsed_options parsed(&options);
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw po::error("line " + std::to_string(lineNumber) +
                            " of the config file is not "
                            "'key = value'");
        }
        const std::string key(trim(line.substr(0, equals)));
        const std::string value(trim(line.substr(equals + 1)));
        if (key == "help" || key == "config" || options.find_nothrow(key, false) == nullptr) {
            throw po::unknown_option(key);
        }
        po::option option(key, {value});
        option.original_tokens = {key, value};
        parsed.options.push_back(std::move(option));
    }
    return parsed;
}

void storeIniFile(const std::string& path, const po::options_description& options,
                  po::variables_map& values) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw po::error("cannot read the config file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    po::store(parseIniText(text.str(), options), values);
}

}  // namespace zvdice::bot
