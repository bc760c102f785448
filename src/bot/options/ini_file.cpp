// Reading settings files into the options of a command.
#include "bot/options/ini_file.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hostkit/text_helpers.h"

namespace zvdice::bot {

namespace po = boost::program_options;

namespace {

// What some editors put at the start of a UTF-8 file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) { return hostkit::trimBlanks(text, " \t\r"); }

}  // namespace

std::optional<std::string> IniOrigins::where(std::string_view key, std::string_view value) const {
    for (const auto& setting : settings) {
        if (setting.key == key && (value.empty() || setting.value == value)) return setting.where;
    }
    return std::nullopt;
}

po::parsed_options parseIniText(std::string_view text, const po::options_description& options,
                                std::string_view source, IniOrigins* origins) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.remove_prefix(kByteOrderMark.size());
    }
    po::parsed_options parsed(&options);
    std::map<std::string, std::size_t> singleValueLines;  // key -> line it was first set on
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        const std::string where = std::string(source) + ":" + std::to_string(lineNumber);
        // A NUL would cut every message that quotes the line.
        if (line.find('\0') != std::string_view::npos) {
            throw po::error(where + ": a NUL byte in the line");
        }
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw po::error(where + ": '" + std::string(line.substr(0, 40)) +
                            "' is not 'key = value'");
        }
        const std::string key(trim(line.substr(0, equals)));
        const std::string value(trim(line.substr(equals + 1)));
        const po::option_description* option =
            key == "help" || key == "config" ? nullptr : options.find_nothrow(key, false);
        if (option == nullptr) {
            throw po::error(where + ": unrecognised option '" + key + "'");
        }
        // The value is read here, as store() will read it, so that a bad one
        // is reported with its line.
        try {
            boost::any scratch;
            option->semantic()->parse(scratch, {value}, false);
        } catch (po::error_with_option_name& bad) {
            bad.set_option_name(key);
            throw po::error(where + ": " + bad.what());
        } catch (const po::error& bad) {
            throw po::error(where + ": " + bad.what());
        }
        if (!option->semantic()->is_composing()) {
            const auto [first, fresh] = singleValueLines.emplace(key, lineNumber);
            if (!fresh) {
                throw po::error(where + ": '" + key + "' is set again (first on line " +
                                std::to_string(first->second) + ")");
            }
        }
        if (origins != nullptr) origins->settings.push_back({key, value, where});
        po::option parsedOption(key, {value});
        parsedOption.original_tokens = {key, value};
        parsed.options.push_back(std::move(parsedOption));
    }
    return parsed;
}

IniOrigins storeIniFile(const std::string& path, const po::options_description& options,
                        po::variables_map& values) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw po::error("cannot read the config file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    IniOrigins origins;
    po::store(parseIniText(text.str(), options, path, &origins), values);
    return origins;
}

}  // namespace zvdice::bot
