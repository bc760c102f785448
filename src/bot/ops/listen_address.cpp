// Reading and writing listening endpoints.
#include "bot/ops/listen_address.h"

#include "hostkit/text_helpers.h"

namespace zvdice::bot::ops {

std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = hostkit::parseNumber<std::uint16_t>(text.substr(colon + 1));
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(host), error);
    if (!port || error) return std::nullopt;
    return boost::asio::ip::tcp::endpoint{address, *port};
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace zvdice::bot::ops
