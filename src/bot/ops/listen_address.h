// "ADDRESS:PORT" as a listening endpoint, for every server option that takes one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zvdice::bot::ops {

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0"; addresses only, as a name
// could stand for several. Nothing when `text` is not of that form.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080"
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zvdice::bot::ops
