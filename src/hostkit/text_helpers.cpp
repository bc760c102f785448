// Case folding and trimming with Boost's string algorithms, in the classic
// locale so that no locale of the host's can change them.
#include "hostkit/text_helpers.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <locale>

namespace zvdice::hostkit {

std::string asciiLower(std::string_view text) {
    return boost::algorithm::to_lower_copy(std::string(text), std::locale::classic());
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

std::string_view trimBlanks(std::string_view text, std::string_view blanks) {
    return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(blanks));
}

std::vector<std::string> splitList(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(separators, start)) != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, start);
        pieces.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

}  // namespace zvdice::hostkit
