// The BCDice-API v2 contract for ZVdice: one HTTP request in, its response
// out, with no socket of its own, so that every endpoint can be tried
// in-process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/api/dice_roller.h"
#include "bot/server/http_handler.h"

namespace zvdice::bot::api {

namespace http = boost::beast::http;
using server::Handled;
using server::PendingWork;
using server::Request;
using server::Response;

// The system's one entry in /v2/game_system.
inline constexpr std::string_view kSystemId = "ZVdice";

// Who runs the server, for /v2/admin; empty strings when not given.
struct AdminInfo {
    std::string name;
    std::string url;
    std::string email;
};

struct RouterSettings {
    // Origins a browser page may read the answers from: "*" for any (the API
    // holds no credentials), or a list, of which the request's Origin is
    // echoed when it is one.
    std::vector<std::string> corsOrigins{"*"};
    AdminInfo admin;
    std::string version;  // zvdice-bot's
};

// Thread-safe: it keeps nothing between requests.
class ApiRouter : public server::HttpHandler {
public:
    // `roller` must outlive the router.
    ApiRouter(RouterSettings settings, const DiceRoller& roller);

    // `client` names the client's address (rateLimitKey), which rolls that
    // must not repeat a second are counted by.
    Handled handle(const Request& request, const std::string& client = {}) const override;
    // Goes on with a request whose rolls waited for their second.
    Handled resume(std::shared_ptr<PendingWork> pending) const override;

    // An answer the server gives without routing (431, 413, 429, 503): the
    // JSON error body with its reason and the CORS headers. `origin` is the
    // request's Origin header when it was read, else empty.
    Response errorResponse(http::status status, std::string_view reason, std::string_view origin,
                           unsigned httpVersion, bool keepAlive) const override;

private:
    Handled roll(const Request& request, std::string_view id) const;
    Response json(http::status status, const std::string& body, std::string_view origin,
                  unsigned httpVersion, bool keepAlive) const;

    RouterSettings settings_;
    const DiceRoller& roller_;
    std::string systemsBody_;  // the fixed answers, made once
    std::string systemBody_;
    std::string versionBody_;
    std::string adminBody_;
};

// The route a path takes, as its shape ("/v2/game_system/{id}/roll"), for
// counting requests by endpoint; empty when none.
std::string_view routeShape(std::string_view path);
// The shape of the roll route.
std::string_view rollRouteShape();

// "%41b+c" as "Ab c" when `plusIsSpace` (form and query encoding); nothing
// when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace zvdice::bot::api
