// /metrics, /healthz and /readyz, and the counting of every other request.
#include "bot/ops/ops_handler.h"

#include <boost/beast/http/field.hpp>

namespace zvdice::bot::ops {

namespace http = server::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kOtherEndpoint = "other";

// A request waiting for its second, with when it began and where it went.
struct TimedWork : PendingWork {
    std::shared_ptr<PendingWork> inner;
    std::string endpoint;
    Clock::time_point start;
    bool moduleCalled = false;  // before the wait
};

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

HttpMetrics::HttpMetrics(MetricRegistry& registry)
    : requests(registry.counter("zvdice_api_requests_total",
                                "HTTP requests answered by the API, by endpoint and status.",
                                {"endpoint", "status"})),
      duration(registry
                   .histogram("zvdice_api_request_duration_seconds",
                              "Time from a request read to its answer, waits for a second "
                              "included.",
                              durationBuckets())
                   .with({})),
      refusals(registry.counter("zvdice_api_refusals_total",
                                "Requests refused, by reason: too_many_requests (429), "
                                "body_too_large (413), headers_too_large (431), busy (503), "
                                "malformed (400 before routing), bad_command (400 from the "
                                "roll endpoint).",
                                {"reason"})),
      commonDiceRolls(registry
                          .counter("zvdice_api_common_dice_rolls_total",
                                   "Rolls of common dice (such as 2D6) answered without the "
                                   "module.")
                          .with({})) {
    for (const unsigned status : {429u, 413u, 431u, 503u, 400u}) {
        refusals.with({std::string(refusalReason(status))});
    }
    refusals.with({"bad_command"});
}

std::string_view HttpMetrics::refusalReason(unsigned status) {
    switch (status) {
        case 429:
            return "too_many_requests";
        case 413:
            return "body_too_large";
        case 431:
            return "headers_too_large";
        case 503:
            return "busy";
        case 400:
            return "malformed";
        default:
            return {};
    }
}

void HttpMetrics::countServerRefusal(unsigned status) {
    const std::string_view reason = refusalReason(status);
    if (!reason.empty()) refusals.with({std::string(reason)}).add();
}

OpsHandler::OpsHandler(const server::HttpHandler* inner, const MetricRegistry* registry,
                       HttpMetrics* counted, OpsSettings settings)
    : inner_(inner), registry_(registry), counted_(counted), settings_(std::move(settings)) {}

Response OpsHandler::plain(http::status status, std::string body, std::string_view contentType,
                           const Request& request) const {
    Response response(status, request.version());
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

Handled OpsHandler::handle(const Request& request, const std::string& client) const {
    const std::string_view path = pathOf(request.target());
    const bool own = path == "/healthz" || path == "/readyz" ||
                     (path == "/metrics" && settings_.serveMetrics && registry_ != nullptr);
    if (own) {
        Handled handled;
        if (request.method() != http::verb::get) {
            handled.response =
                plain(http::status::method_not_allowed, "GET only\n", kTextType, request);
            handled.response.set(http::field::allow, "GET");
        } else if (path == "/healthz") {
            handled.response = plain(http::status::ok, "ok\n", kTextType, request);
        } else if (path == "/readyz") {
            const bool ready = !settings_.ready || settings_.ready();
            handled.response = plain(ready ? http::status::ok : http::status::service_unavailable,
                                     ready ? "ready\n" : "not ready\n", kTextType, request);
        } else {
            handled.response =
                plain(http::status::ok, registry_->render(), kExpositionContentType, request);
        }
        return handled;
    }
    if (inner_ == nullptr) {
        Handled handled;
        handled.response = plain(http::status::not_found, "not found\n", kTextType, request);
        return handled;
    }
    if (counted_ == nullptr) return inner_->handle(request, client);

    const auto start = Clock::now();
    std::string endpoint(settings_.endpointOf ? settings_.endpointOf(path) : std::string_view());
    if (endpoint.empty()) endpoint = kOtherEndpoint;
    if (settings_.forgetModuleCall) settings_.forgetModuleCall();
    return counted(inner_->handle(request, client), std::move(endpoint), start, false);
}

Handled OpsHandler::resume(std::shared_ptr<PendingWork> pending) const {
    auto* timed = counted_ != nullptr ? dynamic_cast<TimedWork*>(pending.get()) : nullptr;
    if (timed == nullptr) return inner_->resume(std::move(pending));
    if (settings_.forgetModuleCall) settings_.forgetModuleCall();
    return counted(inner_->resume(timed->inner), std::move(timed->endpoint), timed->start,
                   timed->moduleCalled);
}

Handled OpsHandler::counted(Handled handled, std::string endpoint, Clock::time_point start,
                            bool moduleCalledBefore) const {
    const bool moduleCalled =
        moduleCalledBefore || (settings_.moduleCalled && settings_.moduleCalled());
    if (handled.resumeAt) {
        auto timed = std::make_shared<TimedWork>();
        timed->inner = std::move(handled.pending);
        timed->endpoint = std::move(endpoint);
        timed->start = start;
        timed->moduleCalled = moduleCalled;
        handled.pending = std::move(timed);
        return handled;
    }
    const unsigned status = handled.response.result_int();
    counted_->requests.with({endpoint, std::to_string(status)}).add();
    counted_->duration.observe(std::chrono::duration<double>(Clock::now() - start).count());
    if (endpoint == settings_.rollEndpoint) {
        if (status == 400) {
            counted_->refusals.with({"bad_command"}).add();
        } else if (status == 200 && settings_.moduleCalled && !moduleCalled) {
            counted_->commonDiceRolls.add();
        }
    }
    return handled;
}

Response OpsHandler::errorResponse(http::status status, std::string_view reason,
                                   std::string_view origin, unsigned httpVersion,
                                   bool keepAlive) const {
    if (inner_ != nullptr) {
        return inner_->errorResponse(status, reason, origin, httpVersion, keepAlive);
    }
    Response response(status, httpVersion);
    response.set(http::field::content_type, kTextType);
    response.keep_alive(keepAlive);
    response.body() = std::string(reason) + "\n";
    response.prepare_payload();
    return response;
}

}  // namespace zvdice::bot::ops
