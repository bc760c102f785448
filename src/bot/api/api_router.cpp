// Routing a request to its endpoint and writing the contract's JSON.
#include "bot/api/api_router.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "bot/api/roll_command.h"
#include "hostkit/log_text.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSystemName = "ZVダイス";
// BCDice sorts by a kana reading without voicing marks.
constexpr std::string_view kSystemSortKey = "ZVたいす";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kCommandParameter = "command";
constexpr std::string_view kPreflightMaxAge = "86400";

// The contract's own reasons.
constexpr std::string_view kUnsupportedSystem = "unsupported game system";
constexpr std::string_view kUnsupportedCommand = "unsupported command";

enum class Endpoint { version, admin, systems, system, roll };

struct Route {
    std::string_view shape;  // "{id}" stands for one path segment
    Endpoint endpoint;
    bool takesPost;
};

constexpr std::array<Route, 5> kRoutes{{
    {"/v2/version", Endpoint::version, false},
    {"/v2/admin", Endpoint::admin, false},
    {"/v2/game_system", Endpoint::systems, false},
    {"/v2/game_system/{id}", Endpoint::system, false},
    {"/v2/game_system/{id}/roll", Endpoint::roll, true},
}};

constexpr std::string_view kIdSegment = "{id}";

// The id when `path` has the route's shape.
std::optional<std::string_view> matchRoute(std::string_view path, std::string_view shape) {
    const std::size_t hole = shape.find(kIdSegment);
    if (hole == std::string_view::npos) {
        return path == shape ? std::optional<std::string_view>("") : std::nullopt;
    }
    const std::string_view before = shape.substr(0, hole);
    const std::string_view after = shape.substr(hole + kIdSegment.size());
    if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
        path.substr(path.size() - after.size()) != after) {
        return std::nullopt;
    }
    const std::string_view id =
        path.substr(before.size(), path.size() - before.size() - after.size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return id;
}

std::string allowedMethods(const Route& route) {
    return route.takesPost ? "GET, POST, OPTIONS" : "GET, OPTIONS";
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

struct Parameter {
    std::optional<std::string> value;  // the first "command=", decoded
    bool malformed = false;
};

// The command from "a=1&command=...&b" in query or form encoding.
Parameter findCommand(std::string_view encoded) {
    Parameter found;
    while (!encoded.empty()) {
        const std::size_t end = encoded.find('&');
        const std::string_view pair = encoded.substr(0, end);
        encoded = end == std::string_view::npos ? std::string_view() : encoded.substr(end + 1);
        const std::size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        const auto value = equals == std::string_view::npos
                               ? std::optional<std::string>("")
                               : percentDecode(pair.substr(equals + 1), true);
        if (!key || !value) return {std::nullopt, true};
        if (*key == kCommandParameter && !found.value) found.value = *value;
    }
    return found;
}

std::string mediaType(std::string_view contentType) {
    return hostkit::asciiLower(
        hostkit::trimBlanks(contentType.substr(0, contentType.find(';')), " \t"));
}

bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char byte) {
        const auto value = static_cast<unsigned char>(byte);
        return value >= 0x20 && value < 0x7F && byte != '"' && byte != '\\';
    });
}

// Printable ASCII stands in quotes as it is; anything else is the library's.
void appendJsonString(std::string& body, const std::string& text) {
    if (isPlainAscii(text)) {
        body += '"';
        body += text;
        body += '"';
        return;
    }
    body += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void appendNumber(std::string& body, std::int64_t number) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    body.append(digits, end);
}

// The one body made anew for each request, so it is written out directly:
// a JSON tree of fifteen draws costs several times the roll itself.
std::string rollBody(const Roll& roll) {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string body;
    body.reserve(192 + 2 * (roll.text.size() + roll.command.size()) +
                 (roll.rands ? roll.rands->size() * 40 : 0));
    body += R"({"ok":true,"text":)";
    appendJsonString(body, roll.text);
    body += R"(,"secret":)";
    body += flag(roll.secret);
    body += R"(,"success":false,"failure":false,"critical":)";
    body += flag(roll.critical);
    body += R"(,"fumble":false)";
    if (roll.rands) {
        body += R"(,"rands":[)";
        for (std::size_t i = 0; i < roll.rands->size(); ++i) {
            const Rand& rand = (*roll.rands)[i];
            body += i == 0 ? R"({"kind":"normal","sides":)" : R"(,{"kind":"normal","sides":)";
            appendNumber(body, rand.sides);
            body += R"(,"value":)";
            appendNumber(body, rand.value);
            body += '}';
        }
        body += ']';
    }
    body += R"(,"second":)";
    appendNumber(body, roll.second);
    body += R"(,"command":)";
    appendJsonString(body, roll.command);
    body += '}';
    return body;
}

std::string errorBody(std::string_view reason) {
    return Json{{"ok", false}, {"reason", reason}}.dump();
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plusIsSpace) {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return decoded;
}

ApiRouter::ApiRouter(RouterSettings settings, const DiceRoller& roller)
    : settings_(std::move(settings)), roller_(roller) {
    const Json entry = {{"id", kSystemId}, {"name", kSystemName}, {"sort_key", kSystemSortKey}};
    systemsBody_ = Json{{"game_system", Json::array({entry})}}.dump();
    Json system = {{"ok", true}};
    system.update(entry);
    system["command_pattern"] = commandPattern();
    system["help_message"] = helpMessage();
    systemBody_ = system.dump();
    // "bcdice" names the dice engine behind the contract: here ZVdice.
    versionBody_ =
        Json{{"api", settings_.version}, {"bcdice", "ZVdice " + settings_.version}}.dump();
    adminBody_ = Json{{"name", settings_.admin.name},
                      {"url", settings_.admin.url},
                      {"email", settings_.admin.email}}
                     .dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response ApiRouter::json(http::status status, const std::string& body, std::string_view origin,
                         unsigned httpVersion, bool keepAlive) const {
    Response response(status, httpVersion);
    response.set(http::field::server, "zvdice-bot");
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    const auto& origins = settings_.corsOrigins;
    if (origins.size() == 1 && origins.front() == "*") {
        response.set(http::field::access_control_allow_origin, "*");
    } else {
        // The answer differs by Origin, so caches must keep them apart.
        response.set(http::field::vary, "Origin");
        for (const auto& allowed : origins) {
            if (!origin.empty() && allowed == origin) {
                response.set(http::field::access_control_allow_origin, origin);
            }
        }
    }
    response.keep_alive(keepAlive);
    response.body() = body;
    response.prepare_payload();
    return response;
}

Response ApiRouter::errorResponse(http::status status, std::string_view reason,
                                  std::string_view origin, unsigned httpVersion,
                                  bool keepAlive) const {
    return json(status, errorBody(reason), origin, httpVersion, keepAlive);
}

Handled ApiRouter::handle(const Request& request, const std::string&) const {
    const std::string_view origin = request[http::field::origin];
    const auto answer = [&](http::status status, const std::string& body) {
        Handled handled;
        handled.response = json(status, body, origin, request.version(), request.keep_alive());
        return handled;
    };
    const std::string_view target = request.target();
    const auto path = percentDecode(target.substr(0, target.find('?')), false);
    if (!path) {
        return answer(http::status::bad_request,
                      errorBody("malformed percent-encoding in the path"));
    }

    for (const Route& route : kRoutes) {
        const auto id = matchRoute(*path, route.shape);
        if (!id) continue;
        if (request.method() == http::verb::options) {
            Handled preflight = answer(http::status::no_content, "");
            Response& response = preflight.response;
            response.set(http::field::access_control_allow_methods, allowedMethods(route));
            response.set(http::field::access_control_allow_headers, "Content-Type");
            response.set(http::field::access_control_max_age, kPreflightMaxAge);
            response.erase(http::field::content_type);
            response.content_length(0);
            return preflight;
        }
        const bool allowed = request.method() == http::verb::get ||
                             (route.takesPost && request.method() == http::verb::post);
        if (!allowed) {
            Handled refused =
                answer(http::status::method_not_allowed, errorBody("method not allowed"));
            refused.response.set(http::field::allow, allowedMethods(route));
            return refused;
        }
        switch (route.endpoint) {
            case Endpoint::version:
                return answer(http::status::ok, versionBody_);
            case Endpoint::admin:
                return answer(http::status::ok, adminBody_);
            case Endpoint::systems:
                return answer(http::status::ok, systemsBody_);
            case Endpoint::system:
                if (*id != kSystemId) {
                    return answer(http::status::bad_request, errorBody(kUnsupportedSystem));
                }
                return answer(http::status::ok, systemBody_);
            case Endpoint::roll:
                return roll(request, *id);
        }
    }
    return answer(http::status::not_found, errorBody("no such endpoint"));
}

Handled ApiRouter::resume(std::shared_ptr<PendingWork>) const {
    Handled failed;
    failed.response = errorResponse(http::status::internal_server_error,
                                    "the server failed to answer", "", 11, false);
    return failed;
}

Handled ApiRouter::roll(const Request& request, std::string_view id) const {
    const std::string_view origin = request[http::field::origin];
    const auto answer = [&](http::status status, const std::string& body) {
        Handled handled;
        handled.response = json(status, body, origin, request.version(), request.keep_alive());
        return handled;
    };
    if (id != kSystemId) return answer(http::status::bad_request, errorBody(kUnsupportedSystem));

    // A command in the body wins over one in the query.
    std::optional<std::string> command;
    if (request.method() == http::verb::post && !request.body().empty()) {
        const std::string type = mediaType(request[http::field::content_type]);
        if (type == kJsonType) {
            const Json body = Json::parse(request.body(), nullptr, false);
            if (body.is_discarded() || !body.is_object() ||
                (body.contains(kCommandParameter) && !body[kCommandParameter].is_string())) {
                return answer(http::status::bad_request,
                              errorBody("the body is not a JSON object with a command string"));
            }
            if (body.contains(kCommandParameter)) command = body[kCommandParameter];
        } else if (type.empty() || type == kFormType) {
            const Parameter form = findCommand(request.body());
            if (form.malformed) {
                return answer(http::status::bad_request,
                              errorBody("malformed percent-encoding in the body"));
            }
            command = form.value;
        } else {
            return answer(http::status::unsupported_media_type,
                          errorBody("the body must be application/x-www-form-urlencoded or "
                                    "application/json"));
        }
    }
    if (!command) {
        const std::string_view target = request.target();
        const std::size_t question = target.find('?');
        const Parameter query = findCommand(
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
        if (query.malformed) {
            return answer(http::status::bad_request,
                          errorBody("malformed percent-encoding in the query"));
        }
        command = query.value;
    }
    if (!command) return answer(http::status::bad_request, errorBody("no command was given"));
    if (!isPlainAscii(*command) && !hostkit::isValidUtf8(*command)) {
        return answer(http::status::bad_request, errorBody("the command is not valid UTF-8"));
    }
    if (command->find('\0') != std::string::npos) {
        return answer(http::status::bad_request, errorBody("the command holds a NUL character"));
    }

    RollAnswer rolled = roller_.roll(*command);
    switch (rolled.status) {
        case RollAnswer::Status::notACommand:
            return answer(http::status::bad_request, errorBody(kUnsupportedCommand));
        case RollAnswer::Status::moduleFault: {
            Handled failed =
                answer(http::status::internal_server_error, errorBody("the dice module failed"));
            failed.problem = std::move(rolled.problem);
            return failed;
        }
        case RollAnswer::Status::answered:
            break;
    }
    Handled rolledResponse = answer(http::status::ok, rollBody(rolled.roll));
    rolledResponse.logLines.push_back("answered: " + rolled.roll.replayCommand + "  # " +
                                      hostkit::utcStamp(rolled.roll.second));
    rolledResponse.problem = std::move(rolled.problem);
    return rolledResponse;
}

std::string_view routeShape(std::string_view path) {
    for (const Route& route : kRoutes) {
        if (matchRoute(path, route.shape)) return route.shape;
    }
    return {};
}

std::string_view rollRouteShape() {
    for (const Route& route : kRoutes) {
        if (route.endpoint == Endpoint::roll) return route.shape;
    }
    return {};
}

}  // namespace zvdice::bot::api
