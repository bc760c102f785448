// The checks of a request's header and the client address a proxy names.
#include "bot/server/request_front.h"

#include <boost/beast/core/string.hpp>

#include "hostkit/text_helpers.h"

namespace zvdice::bot::server {

namespace beast = boost::beast;

namespace {

// How many elements of `elements` (comma-separated, as in a list-valued
// header) are `wanted`, ignoring case; the other non-empty ones are added to
// `others`.
std::size_t countListElements(std::string_view elements, std::string_view wanted,
                              std::size_t& others) {
    std::size_t found = 0;
    while (!elements.empty()) {
        const std::size_t comma = elements.find(',');
        const std::string_view element = hostkit::trimBlanks(elements.substr(0, comma), " \t");
        if (beast::iequals(element, wanted)) {
            ++found;
        } else if (!element.empty()) {
            ++others;
        }
        if (comma == std::string_view::npos) break;
        elements.remove_prefix(comma + 1);
    }
    return found;
}

}  // namespace

std::string_view headerProblem(const Request& request) {
    std::size_t chunked = 0;
    std::size_t otherCodings = 0;
    bool transferEncoding = false;
    const auto [first, last] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        transferEncoding = true;
        chunked += countListElements(field->value(), "chunked", otherCodings);
    }
    if (transferEncoding) {
        if (request.count(http::field::content_length) > 0) {
            return "Transfer-Encoding and Content-Length together";
        }
        if (chunked != 1 || otherCodings > 0) return "a Transfer-Encoding other than chunked";
    }
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
        return "an HTTP/1.1 request needs exactly one Host header";
    }
    return {};
}

std::string originFormOf(std::string_view target) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || target.front() == '/') return {};
    const std::string_view name = target.substr(0, scheme);
    if (!beast::iequals(name, "http") && !beast::iequals(name, "https")) return {};
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) return "/";
    const std::string_view path = rest.substr(pathStart);
    return path.front() == '?' ? "/" + std::string(path) : std::string(path);
}

std::string_view rawOrigin(std::string_view header) {
    constexpr std::string_view kName = "origin:";
    for (std::size_t at = 0;;) {
        const std::size_t end = header.find('\n', at);
        const std::string_view line =
            header.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.size() >= kName.size() && beast::iequals(line.substr(0, kName.size()), kName)) {
            return hostkit::trimBlanks(line.substr(kName.size()), " \t\r");
        }
        if (end == std::string_view::npos) return {};
        at = end + 1;
    }
}

boost::asio::ip::address forwardedClient(const Request& request,
                                         const boost::asio::ip::address& peer) {
    std::string_view forwarded;
    const auto [first, end] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != end; ++field) forwarded = field->value();
    const std::size_t comma = forwarded.rfind(',');
    const std::string_view last = hostkit::trimBlanks(
        comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1), " \t");
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(last), error);
    return error ? peer : address;
}

}  // namespace zvdice::bot::server
