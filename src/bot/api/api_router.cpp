// Routing a request to its endpoint and writing the contract's JSON.
#include "bot/api/api_router.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "bot/api/dice/common_dice.h"
#include "bot/api/dice/original_table.h"
#include "bot/api/json_text.h"
#include "bot/api/roll_command.h"
#include "hostkit/log_text.h"
#include "hostkit/text_codec.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::api {

namespace {

using Json = nlohmann::ordered_json;
using ReplyContext = ApiRouter::ReplyContext;

// Turns one HTTP request into a finished answer or into a step of unfinished work. handle()
// decodes the path, finds the route and sends a body built once in the constructor or goes on to
// roll() or originalTable(). Common dice are rolled at once, while a ZVdice command becomes a
// ZvdiceRolls that continueZvdice() advances. When its reserved second has not come yet, the step
// carries that object and a resume time, and resume() takes it up again. The ledger is shared by
// all requests and settles which second a roll may use.
constexpr std::string_view kSystemName = "ZVダイス";
// BCDice sorts by a kana reading without voicing marks; DiceBot's comes first.
constexpr std::string_view kSystemSortKey = "ZVたいす";
constexpr std::string_view kDiceBotSortKey = "*たいすほつと";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kJsonContent = "application/json; charset=utf-8";
constexpr std::string_view kTextContent = "text/plain; charset=utf-8";
constexpr std::string_view kCommandParameter = "command";
constexpr std::string_view kTableParameter = "table";
constexpr std::string_view kPreflightMaxAge = "86400";
constexpr auto kClockMargin = std::chrono::milliseconds(20);
constexpr std::string_view kHealthText =
    "zvdice-bot api: a BCDice-API v2 server for ZVdice (and DiceBot) at /v2/\n";

// The contract's own reasons.
constexpr std::string_view kUnsupportedSystem = "unsupported game system";
constexpr std::string_view kUnsupportedCommand = "unsupported command";

enum class Endpoint { health, version, admin, systems, system, roll, originalTable };

struct Route {
    std::string_view shape;  // "{id}" stands for one path segment
    Endpoint endpoint;
    bool takesGet;  // and HEAD
    bool takesPost;
};

// Searched from the top, and the first shape that fits wins. The order is free only because an id
// cannot hold a slash, so no path fits two rows.
constexpr std::array<Route, 7> kRoutes{{
    {"/", Endpoint::health, true, false},
    {"/v2/version", Endpoint::version, true, false},
    {"/v2/admin", Endpoint::admin, true, false},
    {"/v2/game_system", Endpoint::systems, true, false},
    {"/v2/game_system/{id}", Endpoint::system, true, false},
    {"/v2/game_system/{id}/roll", Endpoint::roll, true, true},
    {"/v2/original_table", Endpoint::originalTable, false, true},
}};

constexpr std::string_view kIdSegment = "{id}";

// The id when `path` has the route's shape.
std::optional<std::string_view> matchRoute(std::string_view path, std::string_view shape) {
    const std::size_t hole = shape.find(kIdSegment);
    // A shape without a hole must equal the whole path. The match is then an empty view, not
    // nullopt: callers test whether there is a value, not whether it has text.
    if (hole == std::string_view::npos) {
        return path == shape ? std::optional<std::string_view>("") : std::nullopt;
    }
    const std::string_view before = shape.substr(0, hole);
    const std::string_view after = shape.substr(hole + kIdSegment.size());
    // The size test comes first, so that the substr positions below cannot wrap around. Being <=
    // and not <, it also refuses an empty id: "/v2/game_system/" alone does not fit
    // "/v2/game_system/{id}".
    if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
        path.substr(path.size() - after.size()) != after) {
        return std::nullopt;
    }
    // For "/v2/game_system/DiceBot/roll" the path has 28 characters, 16 before the hole and 5
    // after it, which leaves the 7 of "DiceBot".
    const std::string_view id =
        path.substr(before.size(), path.size() - before.size() - after.size());
    // Without this, "/v2/game_system/X/roll" would fit the earlier "/v2/game_system/{id}" row with
    // the id "X/roll" and never reach the roll endpoint. handle() matches the decoded path, so an
    // encoded slash counts as well.
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return id;
}

// Serves both the Allow header of a 405 and the preflight answer. The roll route gives "GET, HEAD,
// POST, OPTIONS", the original table "POST, OPTIONS".
std::string allowedMethods(const Route& route) {
    std::string methods = route.takesGet ? "GET, HEAD, " : "";
    if (route.takesPost) methods += "POST, ";
    return methods + "OPTIONS";
}

// No value and not malformed means the name did not occur. A bare "command" or "command=" did
// occur and has an empty value.
struct Parameter {
    std::optional<std::string> value;  // the first "name=", decoded
    bool malformed = false;
};

// The parameter `name` from "a=1&name=...&b" in query or form encoding.
Parameter findParameter(std::string_view encoded, std::string_view name) {
    Parameter found;
    // Goes on after the name was found, so that bad encoding later in the text is still noticed.
    // "a=1&command=2d6&command=1d6" gives "2d6" for command, as a later value never replaces the
    // first.
    while (!encoded.empty()) {
        const std::size_t end = encoded.find('&');
        const std::string_view pair = encoded.substr(0, end);
        encoded = end == std::string_view::npos ? std::string_view() : encoded.substr(end + 1);
        const std::size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        auto value = equals == std::string_view::npos
                         ? std::optional<std::string>("")
                         : percentDecode(pair.substr(equals + 1), true);
        // Bad encoding in any pair refuses the whole text, even when the pair belongs to another
        // parameter.
        if (!key || !value) return {std::nullopt, true};
        if (*key == name && !found.value) found.value = std::move(value);
    }
    return found;
}

// "Application/JSON; charset=utf-8" becomes "application/json", ready to compare with the
// lower-case constants. A missing header gives an empty string, which readParameter() takes as a
// form.
std::string mediaType(std::string_view contentType) {
    return hostkit::asciiLower(
        hostkit::trimBlanks(contentType.substr(0, contentType.find(';')), " \t"));
}

// One roll of a command, as the answer lists it.
struct RollPart {
    std::string text;
    std::vector<Rand> rands;
    bool success = false;
    bool failure = false;
    bool critical = false;
    bool fumble = false;
};

// Each entry made in place and appended once: fifteen of them answer a
// #ZVmake1, and appending them piece by piece cost more than the rest of the
// body.
void appendRands(std::string& body, const std::vector<Rand>& rands, bool& first) {
    constexpr std::string_view kOpening = R"(,{"kind":"normal","sides":)";
    constexpr std::string_view kBetween = R"(,"value":)";
    constexpr std::size_t kNumberBytes = 11;  // an int's digits and sign
    for (const Rand& rand : rands) {
        // Big enough for two ints of 11 characters each ("-2147483648") and the closing brace,
        // which is why the result of to_chars is used without looking at its error code. A wider
        // number type in Rand would need a larger kNumberBytes.
        std::array<char, kOpening.size() + kBetween.size() + 2 * kNumberBytes + 1> entry;
        std::memcpy(entry.data(), kOpening.data(), kOpening.size());
        char* end = entry.data() + kOpening.size();
        end = std::to_chars(end, end + kNumberBytes, rand.sides).ptr;
        std::memcpy(end, kBetween.data(), kBetween.size());
        end += kBetween.size();
        end = std::to_chars(end, end + kNumberBytes, rand.value).ptr;
        *end++ = '}';
        // The first entry has no comma before it.
        body.append(entry.data() + (first ? 1 : 0), end);
        // The flag belongs to the caller and lives on between calls, so the commas are right
        // across the lists of several repeats, even when some of them are empty.
        first = false;
    }
}

// The one body made anew for each request, so it is written out directly:
// a JSON tree of fifteen draws costs several times the roll itself. It has
// the contract's eight keys and no more, as strict clients ask.
std::string rollBody(const std::vector<RollPart>& parts, bool secret) {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    // A verdict is true when at least one repeat has it. With one repeat succeeding and another
    // failing, both "success" and "failure" are true.
    const auto any = [&parts](bool RollPart::*verdict) {
        return std::any_of(parts.begin(), parts.end(),
                           [verdict](const RollPart& part) { return part.*verdict; });
    };
    // One roll's text as it is; repeats' texts joined.
    std::string joined;
    if (parts.size() != 1) {
        std::vector<std::string> texts;
        for (const RollPart& part : parts) texts.push_back(part.text);
        joined = joinRepeatedTexts(texts);
    }
    // Both arms name strings that live until the return, so the view never points to a temporary.
    // That is why joined is declared outside the if.
    const std::string_view text = parts.size() == 1 ? parts.front().text : joined;
    std::size_t randCount = 0;
    for (const RollPart& part : parts) randCount += part.rands.size();
    std::string body;
    // Room for the usual entries (a die of six sides is 39 bytes), kept
    // within what the allocator hands out from its per-thread cache.
    body.reserve(160 + 2 * text.size() + randCount * 40);
    body += R"({"ok":true,"text":)";
    appendJsonString(body, text);
    body += R"(,"secret":)";
    body += flag(secret);
    body += R"(,"success":)";
    body += flag(any(&RollPart::success));
    body += R"(,"failure":)";
    body += flag(any(&RollPart::failure));
    body += R"(,"critical":)";
    body += flag(any(&RollPart::critical));
    body += R"(,"fumble":)";
    body += flag(any(&RollPart::fumble));
    body += R"(,"rands":[)";
    bool first = true;
    for (const RollPart& part : parts) appendRands(body, part.rands, first);
    body += "]}";
    return body;
}

// dump() throws on text that is not valid UTF-8, so a reason must be valid. Input that failed the
// UTF-8 check is therefore described and never quoted.
std::string errorBody(std::string_view reason) {
    return Json{{"ok", false}, {"reason", reason}}.dump();
}

// floor, unlike a plain cast, rounds down before the epoch too. A time of 12.98 seconds belongs to
// second 12.
std::int64_t secondOf(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// A parameter from the body (form or JSON) or else from the query, or the
// refusal: status and reason.
using ParameterRead =
    std::variant<std::optional<std::string>, std::pair<http::status, std::string>>;

// A parameter's value as given: valid UTF-8 without NUL.
ParameterRead checkedText(std::string value, const std::string& label) {
    // Both tests are needed: NUL is valid UTF-8, and "%00" in a query decodes to it.
    if (!hostkit::isValidUtf8(value)) {
        return std::pair{http::status::bad_request, "the " + label + " is not valid UTF-8"};
    }
    if (value.find('\0') != std::string::npos) {
        return std::pair{http::status::bad_request, "the " + label + " holds a NUL character"};
    }
    return std::optional<std::string>(std::move(value));
}

// Looks in the body of a POST first, then in the query. A body that is well formed but lacks the
// name falls through to the query, while a malformed one is refused without looking further.
// Success comes only through checkedText(), so the optional inside a successful result has a
// value, and roll() and originalTable() dereference it without a test.
ParameterRead readParameter(const Request& request, std::string_view name) {
    const std::string label(name);
    // One in the body wins over one in the query.
    if (request.method() == http::verb::post && !request.body().empty()) {
        const std::string type = mediaType(request[http::field::content_type]);
        if (type == kJsonType) {
            // With exceptions off, a syntax error gives a discarded value. That and a value which
            // is no object are ruled out before any key is looked up.
            const Json body = Json::parse(request.body(), nullptr, false);
            if (body.is_discarded() || !body.is_object() ||
                (body.contains(label) && !body[label].is_string())) {
                return std::pair{http::status::bad_request,
                                 "the body is not a JSON object with a " + label + " string"};
            }
            if (body.contains(label)) return checkedText(body[label], label);
        } else if (type.empty() || type == kFormType) {
            Parameter form = findParameter(request.body(), name);
            if (form.malformed) {
                return std::pair{http::status::bad_request,
                                 std::string("malformed percent-encoding in the body")};
            }
            if (form.value) return checkedText(std::move(*form.value), label);
        } else {
            return std::pair{http::status::unsupported_media_type,
                             std::string("the body must be application/x-www-form-urlencoded or "
                                         "application/json")};
        }
    }
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    Parameter query = findParameter(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
        name);
    if (query.malformed) {
        return std::pair{http::status::bad_request,
                         std::string("malformed percent-encoding in the query")};
    }
    // A missing parameter is a refusal of its own; an empty one is not and goes on to the caller
    // as an empty string.
    if (!query.value) return std::pair{http::status::bad_request, "no " + label + " was given"};
    return checkedText(std::move(*query.value), label);
}

}  // namespace

// A ZVdice command being rolled, one repeat after another, each in a second
// of its own.
struct ApiRouter::ZvdiceRolls : PendingWork {
    // Kept here because resume() gets only the pending work, not the request, yet the final answer
    // still needs the origin, HTTP version and HEAD flag.
    ReplyContext context;
    RollCommand command;  // as the client sent it, without the repeat, read
    std::string key;      // the client and the module's message
    bool secret = false;
    int repeats = 1;
    std::vector<RollPart> parts;
    // The answer's headers, a roll added to each as it is made: its second,
    // and the module's command percent-encoded, separated by commas.
    std::string seconds;
    std::string commands;
    // The second the ledger granted for the next roll. While waiting is true it has been granted
    // but not yet reached, so a resumed step must use it and not reserve another.
    std::int64_t reserved = 0;
    bool waiting = false;
};

// The parameter has been moved from by the time ledger_ is made, so ledger_ reads the member
// settings_. Members are initialized in the order of their declaration, so settings_ must stay
// declared before ledger_.
ApiRouter::ApiRouter(RouterSettings settings, const DiceRoller& roller)
    : settings_(std::move(settings)), roller_(roller), ledger_(settings_.ledger) {
    const Json entry = {{"id", kSystemId}, {"name", kSystemName}, {"sort_key", kSystemSortKey}};
    const Json diceBot = {{"id", kDiceBotId}, {"name", kDiceBotId}, {"sort_key", kDiceBotSortKey}};
    systemsBody_ = Json{{"game_system", Json::array({diceBot, entry})}}.dump();
    Json system = {{"ok", true}};
    // Json keeps insertion order, so "ok" comes first, followed by the id, name and sort key of
    // the list entry and then the pattern and help.
    system.update(entry);
    system["command_pattern"] = commandPattern();
    // The common dice help belongs here as well, because roll() passes commands that are not
    // ZVdice's own to the common dice under this id too.
    system["help_message"] = helpMessage() + "\n" + commonDiceHelp();
    systemBody_ = system.dump();
    Json diceBotSystem = {{"ok", true}};
    diceBotSystem.update(diceBot);
    diceBotSystem["command_pattern"] = commonDicePattern();
    diceBotSystem["help_message"] = commonDiceHelp();
    diceBotBody_ = diceBotSystem.dump();
    // "bcdice" names the dice engine behind the contract: here ZVdice.
    versionBody_ =
        Json{{"api", kContractVersion}, {"bcdice", "ZVdice " + settings_.version}}.dump();
    // These strings come from the settings. The replace handler puts a replacement character for
    // invalid UTF-8, where the default one would throw and end the construction.
    adminBody_ = Json{{"name", settings_.admin.name},
                      {"url", settings_.admin.url},
                      {"email", settings_.admin.email}}
                     .dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each response is made here, errors included, so a header that all answers need has one place.
// Callers add or remove their special headers afterwards.
Response ApiRouter::reply(http::status status, std::string body, std::string_view contentType,
                          const ReplyContext& context) const {
    Response response(status, context.httpVersion);
    response.set(http::field::server, "zvdice-bot");
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    const auto& origins = settings_.corsOrigins;
    // "*" counts as a wildcard only when it is the single entry. Next to others it is compared
    // literally with the request's origin.
    if (origins.size() == 1 && origins.front() == "*") {
        response.set(http::field::access_control_allow_origin, "*");
    } else {
        // The answer differs by Origin, so caches must keep them apart.
        response.set(http::field::vary, "Origin");
        for (const auto& allowed : origins) {
            // An allowed origin is echoed back, since the header can name just one. For any other
            // origin the header is left out, and a browser then withholds the answer from the
            // page.
            if (!context.origin.empty() && allowed == context.origin) {
                response.set(http::field::access_control_allow_origin, context.origin);
            }
        }
    }
    // A page's script sees only the headers it is allowed to.
    response.set(http::field::access_control_expose_headers,
                 std::string(kSecondHeader) + ", " + std::string(kCommandHeader) + ", Retry-After");
    response.keep_alive(context.keepAlive);
    // Taken before the body is moved away or left out. The length is set by hand below because one
    // computed from the response would be 0 for HEAD.
    const std::size_t length = body.size();
    // HEAD: the GET answer's headers, its length included, and no body.
    if (!context.head) response.body() = std::move(body);
    response.content_length(length);
    return response;
}

Handled ApiRouter::answer(http::status status, std::string body,
                          const ReplyContext& context) const {
    Handled handled;
    handled.response = reply(status, std::move(body), kJsonContent, context);
    return handled;
}

// For callers without a ReplyContext, such as resume(). The HEAD flag is fixed to false, so the
// body is always included.
Response ApiRouter::errorResponse(http::status status, std::string_view reason,
                                  std::string_view origin, unsigned httpVersion,
                                  bool keepAlive) const {
    return reply(status, errorBody(reason), kJsonContent,
                 {std::string(origin), httpVersion, keepAlive, false});
}

Handled ApiRouter::handle(const Request& request, const std::string& client) const {
    ReplyContext context{std::string(request[http::field::origin]), request.version(),
                         request.keep_alive(), request.method() == http::verb::head};
    const std::string_view target = request.target();
    // The query is cut off before decoding, so an encoded question mark in the path stays part of
    // the path.
    const auto path = percentDecode(target.substr(0, target.find('?')), false);
    if (!path) {
        return answer(http::status::bad_request,
                      errorBody("malformed percent-encoding in the path"), context);
    }

    for (const Route& route : kRoutes) {
        // The id is a view into path, which lives until handle() returns. roll() only compares it
        // and must not keep it in work that outlives the call.
        const auto id = matchRoute(*path, route.shape);
        if (!id) continue;
        // Answered before the method check, as OPTIONS is in neither flag of a route. Whether the
        // origin is allowed was already decided in reply().
        if (request.method() == http::verb::options) {
            Handled preflight = answer(http::status::no_content, "", context);
            Response& response = preflight.response;
            response.set(http::field::access_control_allow_methods, allowedMethods(route));
            response.set(http::field::access_control_allow_headers, "Content-Type");
            response.set(http::field::access_control_max_age, kPreflightMaxAge);
            // reply() has set a JSON type, but a 204 has no content to describe.
            response.erase(http::field::content_type);
            response.content_length(0);
            return preflight;
        }
        const bool allowed = (route.takesGet && (request.method() == http::verb::get ||
                                                 request.method() == http::verb::head)) ||
                             (route.takesPost && request.method() == http::verb::post);
        // The path is matched before the method, so a known path with a wrong method gives 405
        // with the allowed ones, and only an unknown path gives 404.
        if (!allowed) {
            Handled refused =
                answer(http::status::method_not_allowed, errorBody("method not allowed"), context);
            refused.response.set(http::field::allow, allowedMethods(route));
            return refused;
        }
        // Each case returns. An endpoint added without a case would fall through to the next
        // routes and end as 404.
        switch (route.endpoint) {
            case Endpoint::health: {
                Handled health;
                health.response =
                    reply(http::status::ok, std::string(kHealthText), kTextContent, context);
                return health;
            }
            case Endpoint::version:
                return answer(http::status::ok, versionBody_, context);
            case Endpoint::admin:
                return answer(http::status::ok, adminBody_, context);
            case Endpoint::systems:
                return answer(http::status::ok, systemsBody_, context);
            case Endpoint::system:
                if (*id == kSystemId) return answer(http::status::ok, systemBody_, context);
                if (*id == kDiceBotId) return answer(http::status::ok, diceBotBody_, context);
                return answer(http::status::bad_request, errorBody(kUnsupportedSystem), context);
            case Endpoint::roll:
                return roll(request, context, *id, client);
            case Endpoint::originalTable:
                return originalTable(request, context);
        }
    }
    return answer(http::status::not_found, errorBody("no such endpoint"), context);
}

Handled ApiRouter::roll(const Request& request, const ReplyContext& context, std::string_view id,
                        const std::string& client) const {
    // An unknown id is refused before the command is read, so it is the reason given even when the
    // command is missing too.
    if (id != kSystemId && id != kDiceBotId) {
        return answer(http::status::bad_request, errorBody(kUnsupportedSystem), context);
    }
    const ParameterRead read = readParameter(request, kCommandParameter);
    if (const auto* refused = std::get_if<std::pair<http::status, std::string>>(&read)) {
        return answer(refused->first, errorBody(refused->second), context);
    }
    const std::string& command = *std::get<std::optional<std::string>>(read);

    const auto framed = readCommandFrame(command);
    if (const auto* refused = std::get_if<DiceRefusal>(&framed)) {
        return answer(http::status::bad_request, errorBody(refused->reason), context);
    }
    const CommandFrame& frame = std::get<CommandFrame>(framed);
    // The DiceBot id always means common dice, even for text that names a ZVdice command. Under
    // the ZVdice id the command itself decides.
    if (id == kDiceBotId || !namesZvdiceCommand(frame.body)) {
        return rollCommon(context, frame.body, frame.secret, frame.repeats);
    }
    // Shared, because the work has to outlive this call when it must wait for its second.
    auto rolls = std::make_shared<ZvdiceRolls>();
    rolls->context = context;
    rolls->command = readRollCommand(frame.body);
    rolls->key.reserve(client.size() + 1 + rolls->command.message.size());
    rolls->key += client;
    // The line break keeps the two parts distinct: without it, client "1" with "2x" and client
    // "12" with "x" would have the same key. The ledger thus counts seconds separately for each
    // client and message.
    rolls->key += '\n';
    rolls->key += rolls->command.message;
    rolls->secret = frame.secret || rolls->command.secret;
    // A count below 1 still means one roll.
    rolls->repeats = std::max(1, frame.repeats);
    rolls->parts.reserve(static_cast<std::size_t>(rolls->repeats));
    return continueZvdice(rolls);
}

Handled ApiRouter::rollCommon(const ReplyContext& context, const std::string& command, bool secret,
                              int repeats) const {
    // Made once outside the loop, so all repeats are handed the same budget and not a new one
    // each.
    DiceBudget budget;
    std::vector<RollPart> parts;
    for (int i = 0; i < std::max(1, repeats); ++i) {
        CommonOutcome outcome = rollCommonDice(command, systemDice(), budget);
        if (std::holds_alternative<NotCommonDice>(outcome)) {
            return answer(http::status::bad_request, errorBody(kUnsupportedCommand), context);
        }
        // One refused repeat refuses the whole request, and the parts rolled before it are
        // dropped.
        if (const auto* refused = std::get_if<DiceRefusal>(&outcome)) {
            return answer(http::status::bad_request, errorBody(refused->reason), context);
        }
        CommonRoll& rolled = std::get<CommonRoll>(outcome);
        parts.push_back({std::move(rolled.text), std::move(rolled.rands), rolled.success,
                         rolled.failure, rolled.critical, rolled.fumble});
    }
    return answer(http::status::ok, rollBody(parts, secret), context);
}

Handled ApiRouter::resume(std::shared_ptr<PendingWork> pending) const {
    auto rolls = std::dynamic_pointer_cast<ZvdiceRolls>(pending);
    // A null pointer or another kind of work ends here. The request's context is unknown then, so
    // the answer assumes HTTP/1.1 and closes the connection.
    if (!rolls) {
        Handled failed;
        failed.response = errorResponse(http::status::internal_server_error,
                                        "the server failed to answer", "", 11, false);
        return failed;
    }
    return continueZvdice(rolls);
}

// Makes as many rolls as it can now, then returns either the whole answer or a step to be resumed.
// Suppose two repeats start in second 100: the ledger grants 100 and the first roll is made at
// once. If it then grants 101, the step asks to be resumed at 101.020, and the next call finds
// waiting set and rolls without reserving again.
Handled ApiRouter::continueZvdice(const std::shared_ptr<ZvdiceRolls>& rolls) const {
    const ReplyContext& context = rolls->context;
    Handled step;
    const auto waitFor = [&](std::int64_t second) {
        // A little into the second: the module's clock (time()) may turn a
        // few milliseconds after the system's.
        step.resumeAt =
            std::chrono::system_clock::time_point(std::chrono::seconds(second)) + kClockMargin;
        step.pending = rolls;
        // step belongs to the enclosing function, so it needs the explicit move. Each use of
        // waitFor returns at once, and nothing reads step afterwards. The log lines of the rolls
        // made so far leave with it.
        return std::move(step);
    };
    // Counts finished parts, not passes, so a dropped roll is made again and does not shorten the
    // answer.
    while (rolls->parts.size() < static_cast<std::size_t>(rolls->repeats)) {
        const std::int64_t now = secondOf(settings_.clock());
        if (rolls->waiting) {
            // The module reads the clock itself: it must be in that second.
            if (now < rolls->reserved) return waitFor(rolls->reserved);
            rolls->waiting = false;
        } else {
            const SecondGrant grant = ledger_.reserve(rolls->key, now);
            // A refusal can come after some repeats were rolled. The client gets only the 429, but
            // the log lines of this step's rolls are still handed on.
            if (const auto* refused = std::get_if<SecondRefused>(&grant)) {
                Handled busy = answer(http::status::too_many_requests,
                                      errorBody("this command was asked for too often from this "
                                                "address; try again shortly"),
                                      context);
                busy.response.set(http::field::retry_after,
                                  std::to_string(refused->retryAfter.count()));
                busy.logLines = std::move(step.logLines);
                busy.problem = std::move(step.problem);
                return busy;
            }
            rolls->reserved = std::get<SecondGranted>(grant).second;
            if (rolls->reserved > now) {
                rolls->waiting = true;
                return waitFor(rolls->reserved);
            }
        }

        RollAnswer rolled = roller_.roll(rolls->command);
        if (rolled.status != RollAnswer::Status::answered) {
            // A fault of the module is the server's error, 500; any other status without an answer
            // means the command was not accepted, 400. The client sees a general reason, and the
            // detail goes into problem.
            const bool fault = rolled.status == RollAnswer::Status::moduleFault;
            Handled failed =
                answer(fault ? http::status::internal_server_error : http::status::bad_request,
                       errorBody(fault ? "the dice module failed" : kUnsupportedCommand), context);
            failed.logLines = std::move(step.logLines);
            failed.problem = std::move(rolled.problem);
            return failed;
        }
        Roll& roll = rolled.roll;
        // The module rolled in another second than the one reserved; when
        // that one was used already, the roll is dropped and made again.
        if (roll.second != rolls->reserved && !ledger_.markUsed(rolls->key, roll.second)) {
            continue;
        }
        // What recomputes the roll, written straight into the log line.
        std::string& logLine = step.logLines.emplace_back("answered: ");
        hostkit::appendReplayCommandLine(logLine, roll.second, kSenderName, kReplyTarget,
                                         roll.command);
        logLine += "  # ";
        hostkit::appendUtcStamp(logLine, roll.second);
        if (!rolled.problem.empty()) step.problem = std::move(rolled.problem);
        // Must be chosen before the part is added below, or the first value would already get a
        // comma. Seconds, commands and parts grow together, so the nth entry of each belongs to
        // the nth roll.
        const char* separator = rolls->parts.empty() ? "" : ",";
        rolls->seconds += separator;
        rolls->seconds += std::to_string(roll.second);
        rolls->commands += separator;
        appendPercentEncoded(rolls->commands, roll.command);
        // The strings are moved last, after the log and headers have used the command. A roll
        // without draws to report gives an empty "rands" list, and critical is the only verdict a
        // ZVdice roll can set.
        rolls->parts.push_back({std::move(roll.text),
                                std::move(roll.rands).value_or(std::vector<Rand>{}), false, false,
                                roll.critical, false});
    }

    Handled done = answer(http::status::ok, rollBody(rolls->parts, rolls->secret), context);
    // Headers no answer has yet, and no names the library knows: added as
    // they are, neither looked for first nor looked up among known names.
    done.response.insert(http::field::unknown, kSecondHeader, rolls->seconds);
    done.response.insert(http::field::unknown, kCommandHeader, rolls->commands);
    // Only the lines since the last wait: those of earlier steps went out with the steps
    // themselves.
    done.logLines = std::move(step.logLines);
    done.problem = std::move(step.problem);
    return done;
}

// Rolls the table once, within the call: no repeats, no ledger and nothing pending.
Handled ApiRouter::originalTable(const Request& request, const ReplyContext& context) const {
    const ParameterRead read = readParameter(request, kTableParameter);
    if (const auto* refused = std::get_if<std::pair<http::status, std::string>>(&read)) {
        return answer(refused->first, errorBody(refused->second), context);
    }
    auto rolled = rollOriginalTable(*std::get<std::optional<std::string>>(read), systemDice());
    if (const auto* refused = std::get_if<DiceRefusal>(&rolled)) {
        return answer(http::status::bad_request, errorBody(refused->reason), context);
    }
    const TableRoll& table = std::get<TableRoll>(rolled);
    // This answer has just ok, text and rands, without the secret flag and verdicts that
    // rollBody() writes.
    std::string body = R"({"ok":true,"text":)";
    appendJsonString(body, table.text);
    body += R"(,"rands":[)";
    bool first = true;
    appendRands(body, table.rands, first);
    body += "]}";
    return answer(http::status::ok, std::move(body), context);
}

// Gives the pattern, not the path: "/v2/game_system/DiceBot/roll" gives
// "/v2/game_system/{id}/roll", and an unknown path an empty view. The path must come without its
// query and is not decoded here. The view points into the constant table and stays valid.
std::string_view routeShape(std::string_view path) {
    for (const Route& route : kRoutes) {
        if (matchRoute(path, route.shape)) return route.shape;
    }
    return {};
}

// Read from the table, so that a caller can compare it with a result of routeShape() without
// repeating the text.
std::string_view rollRouteShape() {
    for (const Route& route : kRoutes) {
        if (route.endpoint == Endpoint::roll) return route.shape;
    }
    return {};
}

}  // namespace zvdice::bot::api
