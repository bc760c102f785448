// Reading a saved API answer for verify: curl -i output, or the JSON body
// with the headers' values beside it.
#include "bot/api_reply.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bot/api/api_router.h"
#include "bot/api/roll_command.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot {

namespace po = boost::program_options;

namespace {

std::string readAll(const std::string& path) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw po::error("cannot read the API reply " + path);
        text << file.rdbuf();
    }
    return text.str();
}

struct SavedAnswer {
    std::string body;
    std::optional<std::string> second;  // the headers' values
    std::optional<std::string> command;
};

// "HTTP/1.1 200 OK\r\nZVdice-Second: ...\r\n\r\n{...}": the last header block
// (curl -i shows a "100 Continue" or a proxy's answer before it) and the body.
SavedAnswer splitCurlOutput(std::string_view text) {
    SavedAnswer saved;
    while (text.starts_with("HTTP/")) {
        std::size_t end = text.find("\r\n\r\n");
        std::size_t gap = 4;
        const std::size_t bare = text.find("\n\n");
        if (bare < end) {
            end = bare;
            gap = 2;
        }
        if (end == std::string_view::npos) throw po::error("the API reply has no blank line");
        std::istringstream lines{std::string(text.substr(0, end))};
        saved.second.reset();
        saved.command.reset();
        for (std::string line; std::getline(lines, line);) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string_view name =
                hostkit::trimBlanks(std::string_view(line).substr(0, colon));
            const std::string value(hostkit::trimBlanks(std::string_view(line).substr(colon + 1)));
            if (hostkit::equalsIgnoringAsciiCase(name, api::kSecondHeader)) saved.second = value;
            if (hostkit::equalsIgnoringAsciiCase(name, api::kCommandHeader)) saved.command = value;
        }
        text.remove_prefix(end + gap);
    }
    saved.body = std::string(text);
    return saved;
}

}  // namespace

po::parsed_options verifyOptionsForApiReply(const std::string& path,
                                            const std::optional<std::string>& second,
                                            const std::optional<std::string>& command,
                                            const po::options_description& options) {
    SavedAnswer saved = splitCurlOutput(readAll(path));
    if (second) saved.second = second;
    if (command) saved.command = command;
    const auto reply = nlohmann::json::parse(saved.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("text") || !reply["text"].is_string()) {
        throw po::error("the API reply " + path + " is not a roll answer of zvdice-bot api");
    }
    // Answers of older servers had both in the body.
    if (!saved.second && reply.contains("second") && reply["second"].is_number_integer()) {
        saved.second = std::to_string(reply["second"].get<std::int64_t>());
    }
    if (!saved.command && reply.contains("command") && reply["command"].is_string()) {
        saved.command = api::percentEncode(reply["command"].get<std::string>());
    }
    if (!saved.second || !saved.command) {
        throw po::error("the API reply " + path + " lacks its " + std::string(api::kSecondHeader) +
                        " and " + std::string(api::kCommandHeader) +
                        " headers: save it with curl -i, or give --api-second and --api-command");
    }
    if (saved.second->find(',') != std::string::npos ||
        saved.command->find(',') != std::string::npos) {
        throw po::error("the API reply " + path +
                        " is a repeated roll: check each roll with --message, --reply and "
                        "--around SECOND --window 0");
    }
    const auto decoded = api::percentDecode(*saved.command, false);
    if (!hostkit::parseNumber<std::int64_t>(*saved.second) || !decoded) {
        throw po::error("the API reply's second or command is malformed");
    }
    const std::vector<std::pair<std::string, std::string>> values{
        {"nick", std::string(api::kSenderName)},
        {"target", std::string(api::kReplyTarget)},
        {"message", *decoded},
        {"reply", reply["text"].get<std::string>()},
        {"around", *saved.second},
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

}  // namespace zvdice::bot
