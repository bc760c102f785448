// What the server announced in ISUPPORT (005) that the core heeds: its case
// mapping, channel and status prefixes, nick and line lengths, MONITOR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hostkit/irc_message.h"
#include "hostkit/line_budget.h"

namespace zvdice::bot::irc {

struct ServerFeatures {
    // The protocol's line is the floor: a server announcing less (LINELEN=10)
    // is ignored, as is one announcing more than a line with all its tags.
    static constexpr std::size_t kDefaultLineBytes = hostkit::kIrcLineBytes;
    static constexpr std::size_t kLongestLineLen = 8191;

    // What a token changed that other parts act on, in the order announced.
    enum class Changed { nothing, caseMapping, nickLen, monitor };
    Changed apply(std::string_view token);

    std::size_t lineLimit() const { return lineLen.value_or(kDefaultLineBytes); }
    std::size_t heldBytes() const { return chanTypes.size() + statusPrefixes.size(); }

    hostkit::CaseMapping caseMapping = hostkit::CaseMapping::rfc1459;
    std::string chanTypes = "#&";
    std::string statusPrefixes;
    std::optional<std::size_t> nickLen;
    std::optional<std::size_t> lineLen;
};

}  // namespace zvdice::bot::irc
