// Reading the ISUPPORT tokens the core heeds.
#include "bot/irc/core/server_features.h"

#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {

namespace {

std::optional<std::size_t> parseCount(std::string_view text) {
    const auto value = hostkit::parseNumber<std::size_t>(text);
    if (value == 0u) return std::nullopt;
    return value;
}

}  // namespace

ServerFeatures::Changed ServerFeatures::apply(std::string_view token) {
    const std::size_t equals = token.find('=');
    const std::string_view key = token.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : token.substr(equals + 1);
    if (key == "CASEMAPPING") {
        const auto mapping = hostkit::parseCaseMapping(value);
        if (!mapping || *mapping == caseMapping) return Changed::nothing;
        caseMapping = *mapping;
        return Changed::caseMapping;
    }
    if (key == "NICKLEN") {
        nickLen = parseCount(value);
        return Changed::nickLen;
    }
    if (key == "LINELEN") {
        // 512 is the protocol's floor: a server announcing less is wrong,
        // not a reason to stop sending PONG.
        // The first announcement holds: lines already queued were cut to it.
        const auto length = parseCount(value);
        if (!lineLen && length && *length >= kDefaultLineBytes && *length <= kLongestLineLen) {
            lineLen = length;
        }
    } else if (key == "CHANTYPES") {
        if (!value.empty()) chanTypes = std::string(value.substr(0, 16));
    } else if (key == "STATUSMSG") {
        statusPrefixes = std::string(value.substr(0, 16));
    } else if (key == "MONITOR") {
        return Changed::monitor;
    }
    return Changed::nothing;
}

}  // namespace zvdice::bot::irc
