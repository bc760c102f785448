// Reading a server's STS policy.
#include "bot/irc/login/sts_policy.h"

#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {
using hostkit::parseNumber;

std::optional<StsPolicy> parseStsPolicy(std::string_view value, std::string& error) {
    error.clear();
    StsPolicy policy;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view token = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        const auto equals = token.find('=');
        const std::string_view key = token.substr(0, equals);
        const std::string_view text =
            equals == std::string_view::npos ? std::string_view{} : token.substr(equals + 1);
        if (key == "port") {
            policy.port = parseNumber<std::uint16_t>(text);
            if (!policy.port || *policy.port == 0) {
                error = "STS port \"" + std::string(text.substr(0, 20)) + "\" is not a port number";
                return std::nullopt;
            }
        } else if (key == "duration") {
            policy.duration = parseNumber<std::uint64_t>(text);
            if (!policy.duration) {
                error = "STS duration \"" + std::string(text.substr(0, 20)) +
                        "\" is not a number of seconds";
                return std::nullopt;
            }
        } else if (key == "preload") {
            policy.preload = true;
        }
    }
    return policy;
}

}  // namespace zvdice::bot::irc
