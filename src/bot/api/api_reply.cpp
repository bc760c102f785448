// Reading a saved API answer for verify.
#include "bot/api/api_reply.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bot/api/roll_command.h"

namespace zvdice::bot::api {

namespace po = boost::program_options;

// Turns one saved JSON answer into verify options as if they had been typed. The text is read
// whole, parsed without exceptions and checked for its three keys and their types; a fixed list of
// name and value pairs then becomes the parsed options. An incomplete answer ends in po::error
// before any option is made.
po::parsed_options verifyOptionsForApiReply(const std::string& path,
                                            const po::options_description& options) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw po::error("cannot read the API reply " + path);
        text << file.rdbuf();
    }
    const auto reply = nlohmann::json::parse(text.str(), nullptr, false);
    // Tests the object and the key before reply[key], because the const operator[] must not be
    // given a missing key. Text that failed to parse is no object, so it is refused here too.
    const auto has = [&reply](const char* key, bool number) {
        return reply.is_object() && reply.contains(key) &&
               (number ? reply[key].is_number_integer() : reply[key].is_string());
    };
    if (!has("command", false) || !has("text", false) || !has("second", true)) {
        throw po::error("the API reply " + path +
                        " is not a JSON answer of zvdice-bot api with command, text and second");
    }
    const std::vector<std::pair<std::string, std::string>> values{
        {"nick", std::string(kSenderName)},
        {"target", std::string(kReplyTarget)},
        {"message", reply["command"].get<std::string>()},
        {"reply", reply["text"].get<std::string>()},
        {"around", std::to_string(reply["second"].get<std::int64_t>())},
        {"window", "0"},
    };
    po::parsed_options parsed(&options);
    for (const auto& [key, value] : values) {
        po::option option(key, {value});
        option.original_tokens = {"--" + key, value};
        parsed.options.push_back(std::move(option));
    }
    return parsed;
}

}  // namespace zvdice::bot::api
