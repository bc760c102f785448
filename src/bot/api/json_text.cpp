// JSON strings by hand for valid UTF-8, the library's writer otherwise.
#include "bot/api/json_text.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::api {

namespace {

bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The same for eight bytes at once: answers' texts are mostly plain.
bool holdsEscape(std::uint64_t word) {
    return hostkit::holdsByteBelow(word, 0x20) || hostkit::holdsByte(word, '"') ||
           hostkit::holdsByte(word, '\\');
}

void appendEscaped(std::string& body, unsigned char byte) {
    switch (byte) {
        case '"':
            body += "\\\"";
            return;
        case '\\':
            body += "\\\\";
            return;
        case '\b':
            body += "\\b";
            return;
        case '\f':
            body += "\\f";
            return;
        case '\n':
            body += "\\n";
            return;
        case '\r':
            body += "\\r";
            return;
        case '\t':
            body += "\\t";
            return;
        default: {
            constexpr std::string_view kHex = "0123456789abcdef";
            body += "\\u00";
            body += kHex[byte >> 4];
            body += kHex[byte & 0xF];
        }
    }
}

}  // namespace

// Valid UTF-8 needs only its quotes, backslashes and control characters
// escaped; every answer's text passes here, so it is not made a JSON value
// first. Text that is not valid UTF-8 is the library's to mend.
void appendJsonString(std::string& body, std::string_view text) {
    if (!hostkit::isValidUtf8(text)) {
        body += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    body += '"';
    // Function objects, so that the tests are inlined into the scan.
    hostkit::appendEscaping(
        body, text, [](std::uint64_t word) { return holdsEscape(word); },
        [](unsigned char byte) { return needsEscape(byte); },
        [](std::string& escaped, unsigned char byte) { appendEscaped(escaped, byte); });
    body += '"';
}

}  // namespace zvdice::bot::api
