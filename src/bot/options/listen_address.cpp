// Reading and writing listening endpoints.
#include "bot/options/listen_address.h"

namespace zvdice::bot {

std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text) {
    const auto parsed = parseHostPort(text);
    if (!parsed || !parsed->port) return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(parsed->host, error);
    if (error) return std::nullopt;
    return boost::asio::ip::tcp::endpoint{address, *parsed->port};
}

boost::asio::ip::tcp::endpoint listenAddressIn(const boost::program_options::variables_map& values,
                                               const std::string& option,
                                               const OptionRefusal& refuse) {
    const std::string text = values[option].as<std::string>();
    const auto endpoint = parseListenAddress(text);
    if (!endpoint) refuse(option, "takes ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080", text);
    return *endpoint;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

}  // namespace zvdice::bot
