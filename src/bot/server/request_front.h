// The checks a request's header meets before the handler sees it, computed
// from its text alone: no socket, no clock.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "bot/server/http_handler.h"

namespace zvdice::bot::server {

// Why a request's header cannot be served, or empty. A body is framed by
// Content-Length or by Transfer-Encoding: chunked alone, never both: a
// proxy in front that reads the framing another way would otherwise let a
// second request ride in the body.
std::string_view headerProblem(const Request& request);

// "http://host:8080/v2/version?x" -> "/v2/version?x"; empty for a target
// in origin form (or any other).
std::string originFormOf(std::string_view target);

// The Origin header of a header the parser did not finish (too long, or
// malformed further on), for the CORS header of the error answer: the
// handler only echoes an origin it allows, so a wrong guess costs nothing.
std::string_view rawOrigin(std::string_view header);

// The address a trusted proxy saw: the last X-Forwarded-For entry of the
// last such header (what came before it is the client's own word); `peer`
// when there is none or it is no address.
boost::asio::ip::address forwardedClient(const Request& request,
                                         const boost::asio::ip::address& peer);

}  // namespace zvdice::bot::server
