// Text as a JSON string, written straight into an answer's body.
#pragma once

#include <string>
#include <string_view>

namespace zvdice::bot::api {

// Appends `text` quoted and escaped as nlohmann::json writes it (UTF-8 kept,
// control characters escaped); bytes that are not valid UTF-8 become U+FFFD.
void appendJsonString(std::string& body, std::string_view text);

}  // namespace zvdice::bot::api
