// The BCDice-API v2 contract for ZVdice: one HTTP request in, its response
// out (or the moment to go on at), with no socket of its own, so that every
// endpoint can be tried in-process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bot/api/dice_roller.h"
#include "bot/api/percent_encoding.h"
#include "bot/api/second_ledger.h"
#include "bot/server/http_handler.h"

namespace zvdice::bot::api {

namespace http = boost::beast::http;
using server::Handled;
using server::PendingWork;
using server::Request;
using server::Response;

// The systems in /v2/game_system: ZVdice, and DiceBot, the system every
// BCDice-API has, which answers the common dice alone.
inline constexpr std::string_view kSystemId = "ZVdice";
inline constexpr std::string_view kDiceBotId = "DiceBot";
// The version of the contract the server speaks, as /v2/version's "api":
// clients speak v2 to a server whose major version is 2.
inline constexpr std::string_view kContractVersion = "2.0.0";
// The answer's clock second and the module's command of a ZVdice roll (for
// a repeated roll, comma-separated in roll order); the command percent-encoded.
inline constexpr std::string_view kSecondHeader = "ZVdice-Second";
inline constexpr std::string_view kCommandHeader = "ZVdice-Command";

// Who runs the server, for /v2/admin; empty strings when not given.
struct AdminInfo {
    std::string name;
    std::string url;
    std::string email;
};

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct RouterSettings {
    // Origins a browser page may read the answers from: "*" for any (the API
    // holds no credentials), or a list, of which the request's Origin is
    // echoed when it is one.
    std::vector<std::string> corsOrigins{"*"};
    AdminInfo admin;
    std::string version;  // zvdice-bot's
    // The time the seconds of rolls are counted by: the module's own clock,
    // the system's. Tests give another, with a module of their own.
    SystemClock clock = [] { return std::chrono::system_clock::now(); };
    LedgerLimits ledger;
};

// Thread-safe: what it keeps between requests is the ledger of used seconds.
class ApiRouter : public server::HttpHandler {
public:
    // `roller` must outlive the router.
    ApiRouter(RouterSettings settings, const DiceRoller& roller);

    // `client` names the client's address (rateLimitKey): a ZVdice command
    // it asks again in a second already used for that command is rolled in
    // the next unused second, after a wait (see resume).
    Handled handle(const Request& request, const std::string& client = {}) const override;
    // Goes on with a roll that waited for its second: rolls it when the clock
    // has reached it, else asks to wait again.
    Handled resume(std::shared_ptr<PendingWork> pending) const override;

    // An answer the server gives without routing (431, 413, 429, 503): the
    // JSON error body with its reason and the CORS headers. `origin` is the
    // request's Origin header when it was read, else empty.
    Response errorResponse(http::status status, std::string_view reason, std::string_view origin,
                           unsigned httpVersion, bool keepAlive) const override;

    // How to answer one request: for the headers, and HEAD without a body.
    struct ReplyContext {
        std::string origin;
        unsigned httpVersion = 11;
        bool keepAlive = true;
        bool head = false;
    };
    struct ZvdiceRolls;

private:
    Handled roll(const Request& request, const ReplyContext& context, std::string_view id,
                 const std::string& client) const;
    Handled rollCommon(const ReplyContext& context, const std::string& command, bool secret,
                       int repeats) const;
    Handled continueZvdice(const std::shared_ptr<ZvdiceRolls>& rolls) const;
    Handled originalTable(const Request& request, const ReplyContext& context) const;
    Response reply(http::status status, std::string body, std::string_view contentType,
                   const ReplyContext& context) const;
    Handled answer(http::status status, std::string body, const ReplyContext& context) const;

    RouterSettings settings_;
    const DiceRoller& roller_;
    mutable SecondLedger ledger_;
    std::string systemsBody_;  // the fixed answers, made once
    std::string systemBody_;
    std::string diceBotBody_;
    std::string versionBody_;
    std::string adminBody_;
};

// The route a path takes, as its shape ("/v2/game_system/{id}/roll"), for
// counting requests by endpoint; empty when none.
std::string_view routeShape(std::string_view path);
// The shape of the roll route.
std::string_view rollRouteShape();

}  // namespace zvdice::bot::api
