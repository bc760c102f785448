// Percent-encoding as URLs, forms and the API's ASCII-only headers use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvdice::bot::api {

// "%41b+c" as "Ab c" when `plusIsSpace` (form and query encoding); nothing
// when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Every byte but ASCII letters, digits and "-._~" as %XX, so that the text
// is ASCII and holds no comma, blank or quote: "#ZVdamage 5 3" as
// "%23ZVdamage%205%203".
std::string percentEncode(std::string_view text);
void appendPercentEncoded(std::string& out, std::string_view text);

}  // namespace zvdice::bot::api
