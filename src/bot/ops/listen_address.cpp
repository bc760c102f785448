// Reading and writing listening endpoints.
#include "bot/ops/listen_address.h"

#include "bot/options/option_values.h"

namespace zvdice::bot::ops {

std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text) {
    const auto parsed = parseHostPort(text);
    if (!parsed || !parsed->port) return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(parsed->host, error);
    if (error) return std::nullopt;
    return boost::asio::ip::tcp::endpoint{address, *parsed->port};
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace zvdice::bot::ops
