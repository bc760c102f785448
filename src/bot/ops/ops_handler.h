// The operator's endpoints in front of any HttpHandler: /metrics, /healthz
// and /readyz answered from state, every other request counted (endpoint,
// status, duration) and handed on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bot/ops/metrics.h"
#include "bot/server/http_handler.h"

namespace zvdice::bot::ops {

using server::Handled;
using server::PendingWork;
using server::Request;
using server::Response;

// What the HTTP side counts: filled by OpsHandler and by the server's
// observer (refusals it answers itself).
struct HttpMetrics {
    explicit HttpMetrics(MetricRegistry& registry);

    Family<Counter>& requests;
    Histogram& duration;
    Family<Counter>& refusals;
    Counter& commonDiceRolls;

    // The reason label of a refusal the server answers itself (429, 413,
    // 431, 503, a malformed request), or empty for other statuses.
    static std::string_view refusalReason(unsigned status);
    void countServerRefusal(unsigned status);
};

struct OpsSettings {
    // Serve /metrics from `registry` (else 404 there).
    bool serveMetrics = false;
    // Tells whether the service is ready; read per /readyz from state.
    std::function<bool()> ready;
    // The endpoint label of a path (a bounded set); empty counts as "other".
    std::function<std::string_view(std::string_view path)> endpointOf;
    // The endpoint whose 400 answers are bad commands, and whose 200 answers
    // without a module call are common-dice rolls.
    std::string rollEndpoint;
    // Tells, for the thread that just handled a request, whether the module
    // was called (see ModuleMetrics::calledOnThisThread).
    std::function<bool()> moduleCalled;
    std::function<void()> forgetModuleCall;
};

// Thread-safe as the handler it wraps. `inner` may be null: every other
// path is then answered 404 (the IRC mode's metrics listener). `registry`
// and `counted` may be null (no metrics: the health endpoints alone).
class OpsHandler : public server::HttpHandler {
public:
    OpsHandler(const server::HttpHandler* inner, const MetricRegistry* registry,
               HttpMetrics* counted, OpsSettings settings);

    Handled handle(const Request& request, const std::string& client) const override;
    Handled resume(std::shared_ptr<PendingWork> pending) const override;
    Response errorResponse(server::http::status status, std::string_view reason,
                           std::string_view origin, unsigned httpVersion,
                           bool keepAlive) const override;

private:
    Handled counted(Handled handled, std::string endpoint,
                    std::chrono::steady_clock::time_point start, bool moduleCalledBefore) const;
    Response plain(server::http::status status, std::string body, std::string_view contentType,
                   const Request& request) const;

    const server::HttpHandler* inner_;
    const MetricRegistry* registry_;
    HttpMetrics* counted_;
    OpsSettings settings_;
};

}  // namespace zvdice::bot::ops
