// ASCII case folding and trimming. The folding touches A-Z alone, so that
// no locale of the host's can change it, and costs no locale lookup: it is
// on the path of every command a server reads.
#include "hostkit/text_helpers.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace zvdice::hostkit {

namespace {

constexpr char lowerAscii(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), lowerAscii);
    return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() &&
           equalsIgnoringAsciiCase(text.substr(0, start.size()), start);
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
