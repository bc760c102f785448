// "ADDRESS:PORT" as a listening endpoint, for every server option that takes one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bot/options/option_values.h"

namespace zvdice::bot {

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0"; addresses only, as a name
// could stand for several. Nothing when `text` is not of that form.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// The value of an ADDRESS:PORT option as an endpoint, else refused: "takes
// ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080".
boost::asio::ip::tcp::endpoint listenAddressIn(const boost::program_options::variables_map& values,
                                               const std::string& option,
                                               const OptionRefusal& refuse);

// "127.0.0.1:8080", "[::1]:8080"
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zvdice::bot
