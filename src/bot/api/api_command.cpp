// Options of `zvdice-bot api`, and the server put together and run.
#include "bot/api/api_command.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "bot/api/api_router.h"
#include "bot/api/dice_roller.h"
#include "bot/ops/module_metrics.h"
#include "bot/ops/ops_handler.h"
#include "bot/ops/service_notifier.h"
#include "bot/options/ini_file.h"
#include "bot/options/key_file.h"
#include "bot/options/listen_address.h"
#include "bot/options/option_values.h"
#include "bot/server/buffered_log.h"
#include "bot/server/http_server.h"
#include "hostkit/loaded_module.h"
#include "hostkit/module_caller.h"
#include "hostkit/module_probe.h"
#include "hostkit/text_helpers.h"

namespace zvdice::bot::api {

namespace po = boost::program_options;
using server::BufferedLog;
using server::HttpServer;
using server::ServerLimits;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Upper bound for --threads. readLimits relies on it when it narrows the parsed value to unsigned.
constexpr unsigned kMostThreads = 64;
// Beyond what one process can hold open, or count, in any use.
constexpr std::uint64_t kMostConnections = 1000000;
constexpr double kMostRate = 1000000;
// Small enough that a double holds every whole number up to it exactly, which matters because
// readLimits stores the burst as a double.
constexpr std::uint64_t kMostBurst = 1000000;
// How long a stopping server answers what it has read: as long as a request
// may wait in the handler for the second its dice come from.
constexpr std::chrono::seconds kStopGrace{5};

// The value types given here must match the as<T>() calls in readApiConfig and readLimits, since a
// mismatch throws at run time. An option with a default is always present and is read directly;
// one without, such as plugin or tls-cert, must be tested with count() first.
po::options_description apiOptions() {
    po::options_description options("API options (INI keys in --config use the same names)");
    // clang-format off
    options.add_options()
        ("help,h", "show this help")
        ("config", po::value<std::string>(), "INI file with any of these options")
        ("listen", po::value<std::string>()->default_value("127.0.0.1:8080"),
         "ADDRESS:PORT to serve on ([ADDRESS]:PORT for IPv6; port 0 takes a free one)")
        ("plugin", po::value<std::string>(), "path of the ZVdice module to load")
        ("cors-origin", po::value<std::vector<std::string>>()->composing(),
         "origin of the web pages that may read the answers, such as "
         "https://tabletop.example.org (repeat for more; default *: any page, "
         "as the API holds no credentials)")
        ("trust-proxy", po::bool_switch(), "count requests by the last X-Forwarded-For "
                                           "address: only behind a proxy that sets it")
        ("tls-cert", po::value<std::string>(), "PEM file with the server's certificate chain "
                                               "(and its key): serve HTTPS")
        ("tls-key", po::value<std::string>(), "PEM file of the key, when not in --tls-cert")
        ("admin-name", po::value<std::string>()->default_value(""), "who runs the server "
                                                                    "(/v2/admin)")
        ("admin-url", po::value<std::string>()->default_value(""), "page with the terms of use")
        ("admin-email", po::value<std::string>()->default_value(""), "contact address")
        ("max-connections", wholeNumber(1024),
         "connections served at once; more are answered 503")
        ("max-connections-per-address", wholeNumber(32),
         "connections one client address (an IPv6 /64) may hold open; more are answered "
         "429 (default: 32, or --max-connections with --trust-proxy)")
        ("rate-limit", decimal("10"),
         "requests per second one client address may make, sustained (0: no limit)")
        ("rate-burst", wholeNumber(50),
         "requests one address may make at once; more are answered 429")
        ("metrics", po::bool_switch(), "serve GET /metrics (Prometheus text format) on --listen")
        ("metrics-listen", po::value<std::string>(),
         "ADDRESS:PORT to serve /metrics, /healthz and /readyz on, apart from the API")
        ("request-timeout", decimal("5"),
         "seconds from a request's first byte to its end, and for a new connection "
         "to send its first byte")
        ("idle-timeout", decimal("30"),
         "seconds a kept-alive connection may wait for its next request")
        ("threads", wholeNumber(1),
         "threads serving connections; one serves tens of thousands of rolls a "
         "second (the module rolls one call at a time, the HTTP work around it "
         "can run side by side)");
    // clang-format on
    return options;
}

// What readApiConfig hands to runApiCommand. An empty pluginPath means the default module path, an
// empty tlsCertFile means plain HTTP, and an empty tlsKeyFile means the key is in the certificate
// file. router.version is not an option: runApiCommand fills it in afterwards.
struct ApiConfig {
    tcp::endpoint listen;
    std::optional<std::filesystem::path> pluginPath;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    RouterSettings router;
    ServerLimits limits;
    unsigned threads = 1;
    bool metrics = false;
    std::optional<tcp::endpoint> metricsListen;
};

void printApiHelp(const po::options_description& options, std::ostream& out) {
    out << "Usage: zvdice-bot api [--listen 127.0.0.1:8080] [--config FILE] [options]\n"
           "Answers the BCDice-API v2 contract (GET /v2/version, /v2/admin, /v2/game_system,\n"
           "/v2/game_system/{ZVdice,DiceBot}, GET or POST .../roll?command=..., POST\n"
           "/v2/original_table) for ZVdice and BCDice's common dice, so that a web tabletop\n"
           "or a chat bot that rolls through such a server rolls ZVdice when given its URL,\n"
           "for example http://127.0.0.1:8080 (in Udonarium's assets/config.yaml: dice:\n"
           "url: ... api: 2). Besides the module's own forms it takes #ZVdamage5,3 and\n"
           "#ZVdamage5,3,1,6 (and #ZVdice so), the words in any letter case, S for a\n"
           "secret roll and x3 CMD for three; and 2D6, 1D100<=50, 3B6>=4, D66, C(1+2),\n"
           "choice[a,b]. A ZVdice roll's answer names the clock second its dice came from\n"
           "in its ZVdice-Second header: zvdice-bot replay --at SECOND --nick api --target\n"
           "'#api' COMMAND gives the same text, and zvdice-bot verify --api-reply FILE\n"
           "checks an answer saved with curl -i. SIGINT or SIGTERM stops the server after\n"
           "answering the requests already read.\n\n"
        << options;
}

// The limits on connections, request rates, waits and threads.
void readLimits(const po::variables_map& values, const OptionRefusal& refuse, ApiConfig& config) {
    ServerLimits& limits = config.limits;
    // Read first, because the share per address below is checked against it or capped by it. With
    // --max-connections 10 and nothing else set, the default share of 32 becomes 10, while an
    // explicit --max-connections-per-address 20 is out of range.
    limits.maxConnections = wholeNumberIn(values, "max-connections", 1, kMostConnections, refuse);
    // Has to be set before the share per address is chosen, as the choice depends on it.
    limits.trustProxy = values["trust-proxy"].as<bool>();
    // The default share shrinks with a smaller cap, and behind a trusted
    // proxy, which is one address for every player, it is the whole cap; a
    // share set by hand must fit the cap.
    limits.maxConnectionsPerAddress =
        !values["max-connections-per-address"].defaulted()
            ? wholeNumberIn(values, "max-connections-per-address", 1, limits.maxConnections, refuse)
        : limits.trustProxy
            ? limits.maxConnections
            : std::min<std::size_t>(limits.maxConnectionsPerAddress, limits.maxConnections);
    // Zero is within the range and switches the limit off, which is also how runApiCommand exempts
    // the metrics listener.
    limits.rate.perSecond = decimalIn(values, "rate-limit", 0, kMostRate, refuse);
    limits.rate.burst =
        static_cast<double>(wholeNumberIn(values, "rate-burst", 1, kMostBurst, refuse));
    limits.requestTimeout = secondsIn(values, "request-timeout", refuse);
    limits.idleTimeout = secondsIn(values, "idle-timeout", refuse);
    config.threads =
        static_cast<unsigned>(wholeNumberIn(values, "threads", 1, kMostThreads, refuse));
}

// Returns nothing only when help was asked for and printed, which runApiCommand turns into exit
// status 0. An option refused here leaves as an exception instead, so a returned config has passed
// these checks.
std::optional<ApiConfig> readApiConfig(int argc, char** argv, std::ostream& helpOut) {
    const po::options_description options = apiOptions();
    const ReadOptions read(argc, argv, options);
    // Help comes before the checks below, so --help together with a lone --tls-key still prints
    // the help instead of the refusal.
    if (read.helpAsked()) {
        printApiHelp(options, helpOut);
        return std::nullopt;
    }
    const po::variables_map& values = read.values;
    const OptionRefusal& refuse = read.refuse;

    ApiConfig config;
    config.listen = listenAddressIn(values, "listen", refuse);
    if (values.count("plugin")) config.pluginPath = values["plugin"].as<std::string>();
    if (values.count("tls-cert")) config.tlsCertFile = values["tls-cert"].as<std::string>();
    if (values.count("tls-key")) config.tlsKeyFile = values["tls-key"].as<std::string>();
    // TLS is switched on by the certificate alone, so without this check a lone --tls-key would be
    // ignored and the server would come up on plain HTTP.
    if (!config.tlsKeyFile.empty() && config.tlsCertFile.empty()) {
        throw po::error("--tls-key needs --tls-cert");
    }
    if (values.count("cors-origin")) {
        config.router.corsOrigins = values["cors-origin"].as<std::vector<std::string>>();
        for (const auto& origin : config.router.corsOrigins) {
            // The length 6 is spelled out because the set ends in a NUL, which a view made from
            // the bare literal would stop at. The comma is in the set so that a list such as a,b
            // is refused: each origin needs its own --cors-origin.
            if (origin.empty() ||
                origin.find_first_of(std::string_view(" \t\r\n,\0", 6)) != std::string::npos) {
                throw po::error("--cors-origin '" + origin + "' is not one origin");
            }
        }
    }
    // Filled by position, so the order name, url, email must follow the order of the fields in the
    // router's settings.
    config.router.admin = {values["admin-name"].as<std::string>(),
                           values["admin-url"].as<std::string>(),
                           values["admin-email"].as<std::string>()};
    config.metrics = values["metrics"].as<bool>();
    if (values.count("metrics-listen")) {
        config.metricsListen = listenAddressIn(values, "metrics-listen", refuse);
    }
    readLimits(values, refuse, config);
    return config;
}

// A descriptor for every connection the limits let in, as far as the hard
// limit allows: the soft limit is often 1024.
void raiseDescriptorLimit(std::size_t needed, BufferedLog& log) {
    rlimit limit{};
    // Leaves the limit alone when it cannot be read or is already high enough; this function never
    // lowers it.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    // A process may raise its soft limit up to the hard one without privileges. With 2000 needed,
    // a soft limit of 1024 and a hard limit of 1500, this asks for 1500 and the warning below is
    // logged; the server starts all the same.
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        log.warning("only " + std::to_string(limit.rlim_cur) +
                    " open files are allowed; lower --max-connections or raise the limit");
    }
}

// Runs only when a certificate is configured. The servers get a plain pointer to this context, so
// the caller has to keep the returned owner alive longer than them. A file that cannot be loaded
// throws and ends the start.
std::unique_ptr<ssl::context> makeTlsContext(const ApiConfig& config, BufferedLog& log) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    // tls_server negotiates the version, and the exclusions here leave TLS 1.2 as the oldest one a
    // client can get.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    const std::string& keyFile = config.tlsKeyFile.empty() ? config.tlsCertFile : config.tlsKeyFile;
    // The certificate goes in before the key: OpenSSL then compares the key with it, so a pair
    // that does not match fails here at the start and not in the first handshake.
    tls->use_certificate_chain_file(config.tlsCertFile);
    tls->use_private_key_file(keyFile, ssl::context::pem);
    if (keyReadableByOthers(keyFile)) {
        log.warning("the key " + keyFile + " can be read by other users");
    }
    return tls;
}

// The registry and its counters, made only when metrics are served (on
// --listen or on --metrics-listen).
struct ApiMetrics {
    ApiMetrics(bool served, const std::string& version, const std::filesystem::path& modulePath)
        : on(served) {
        // With metrics off, http and module stay empty, and the rest of the program tests those
        // two to decide whether to count.
        if (!on) return;
        registry.info("zvdice_build_info", "The running build: its version and module path.",
                      {{"version", version}, {"module", modulePath.string()}});
        http.emplace(registry);
        module.emplace(registry);
    }

    // The open connections and readiness as gauges, and the server's own
    // refusals counted.
    void watch(HttpServer& server, bool moduleReady) {
        // Makes the call harmless when metrics are off, so runApiCommand need not ask first.
        if (!http) return;
        // The gauge holds a reference to the server, so the registry may be read out only while
        // that server exists.
        registry.gaugeFunction("zvdice_api_open_connections", "Connections the API serves now.",
                               [&server] { return static_cast<double>(server.openConnections()); });
        registry.gaugeFunction("zvdice_ready", "1 when the module loaded and answered its probe.",
                               [moduleReady] { return moduleReady ? 1.0 : 0.0; });
        // The callback keeps a pointer to this object, which therefore must not be moved and must
        // outlive the server's use of it. runApiCommand declares it ahead of the io_context and
        // the servers for that reason.
        server.onRefusal([this](unsigned status) { http->countServerRefusal(status); });
    }

    bool on;
    // Stands before http and module because both are built from it: members are destroyed in
    // reverse order, so the registry goes last.
    ops::MetricRegistry registry;
    std::optional<ops::HttpMetrics> http;
    std::optional<ops::ModuleMetrics> module;
};

// A module that does not load leaves the server up but not ready (/readyz
// answers 503, rolls fail), so that the unit shows why. Probed once:
// readiness is read from the result, never worked out per request.
bool loadModule(std::optional<hostkit::LoadedModule>& module, const std::filesystem::path& path,
                const std::string& version, BufferedLog& log) {
    try {
        module.emplace(path);
    } catch (const std::exception& missing) {
        log.warning(
            std::string("the module cannot be used: ") + missing.what() +
            "; rolls fail and /readyz answers 503 until it is fixed and the server restarted");
        return false;
    }
    // Only whether the probe found a capacity counts here, not the value. A module that loads but
    // stays silent remains loaded: /readyz reports it as not ready, yet rolls are still passed to
    // it.
    const bool ready =
        hostkit::probeReplyCapacity([&module](const std::string& sender, const std::string& target,
                                              const std::string& message) {
            return module->offer(sender, target, message);
        }).has_value();
    log.info("zvdice-bot " + version + " api with module " + module->path().string() +
             (ready ? "" : " (which does not answer a probe: not ready)"));
    return ready;
}

hostkit::ModuleCaller moduleCaller(const std::optional<hostkit::LoadedModule>& module,
                                   ApiMetrics& metrics) {
    // Chosen by whether a module is loaded, not by readiness. Without one, each call yields an
    // outcome with no reply and a reason, so DiceRoller needs no special case for a missing
    // module.
    hostkit::ModuleCaller caller =
        module ? hostkit::makeModuleCaller(*module)
               : [](const std::string&, const std::string&, const std::string&) {
                     return hostkit::ModuleOutcome{std::nullopt, 0, "no module is loaded"};
                 };
    // Wraps whichever caller was chosen, so calls made while no module is loaded go through the
    // counting too.
    if (metrics.module) caller = ops::countModuleCalls(std::move(caller), *metrics.module);
    return caller;
}

ops::OpsSettings apiSide(bool serveMetrics, bool moduleReady) {
    ops::OpsSettings settings;
    settings.serveMetrics = serveMetrics;
    // Captures the result of the start-up probe by value, so the answer cannot change until the
    // process restarts.
    settings.ready = [moduleReady] { return moduleReady; };
    settings.endpointOf = routeShape;
    settings.rollEndpoint = std::string(rollRouteShape());
    settings.moduleCalled = ops::ModuleMetrics::calledOnThisThread;
    settings.forgetModuleCall = ops::ModuleMetrics::forgetCallOnThisThread;
    return settings;
}

// Leaves the routing and module-call hooks unset, since the handler that gets these settings has
// no router behind it.
ops::OpsSettings metricsSide(bool moduleReady) {
    ops::OpsSettings settings;
    settings.serveMetrics = true;
    settings.ready = [moduleReady] { return moduleReady; };
    return settings;
}

void listenOn(std::optional<HttpServer>& into, net::io_context& io, const tcp::endpoint& endpoint,
              const ServerLimits& limits, const server::HttpHandler& serving, BufferedLog& log,
              ssl::context* context) {
    // Builds the server in place inside the caller's optional. The bare system error would not say
    // which address failed, so it is thrown again with the endpoint, which tells --listen from
    // --metrics-listen. A null context means plain HTTP.
    try {
        into.emplace(io, endpoint, limits, serving, log, context);
    } catch (const boost::system::system_error& refused) {
        throw std::runtime_error("cannot listen on " + endpointText(endpoint) + ": " +
                                 refused.code().message());
    }
}

// Runs `io` on `threads` threads until it runs out of work. A failure in
// one request must not end the server: it is logged and the thread serves on.
void serveOnThreads(net::io_context& io, unsigned threads, BufferedLog& log) {
    const auto serve = [&io, &log] {
        for (;;) {
            try {
                // A normal return means there is no work left, so the thread is done. An exception
                // from a handler does not stop the io_context, so run() can be called again
                // without a restart().
                io.run();
                return;
            } catch (const std::exception& failure) {
                log.warning(std::string("a serving thread caught: ") + failure.what());
            }
        }
    };
    std::vector<std::thread> helpers;
    // Counts from 1 because the calling thread serves as well: --threads 4 starts three helpers,
    // --threads 1 none.
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(serve);
    serve();
    for (auto& helper : helpers) helper.join();
}

}  // namespace

int runApiCommand(int argc, char** argv, const std::string& version, std::ostream& helpOut) {
    auto config = readApiConfig(argc, argv, helpOut);
    if (!config) return 0;
    config->router.version = version;

    // Declared in this order so that the io_context, and the connections it
    // holds, go before what they use.
    BufferedLog log(std::cerr);
    const ops::ServiceNotifier notifier;
    const std::filesystem::path modulePath =
        config->pluginPath ? *config->pluginPath : hostkit::defaultModulePath();
    // Either option turns counting on, so the registry is filled even when only the separate
    // listener shows it.
    ApiMetrics metrics(config->metrics || config->metricsListen, version, modulePath);
    std::optional<hostkit::LoadedModule> module;
    const bool moduleReady = loadModule(module, modulePath, version, log);
    const DiceRoller roller(moduleCaller(module, metrics));
    const ApiRouter router(config->router, roller);
    std::unique_ptr<ssl::context> tls;
    if (!config->tlsCertFile.empty()) tls = makeTlsContext(*config, log);
    raiseDescriptorLimit(config->limits.maxConnections + config->limits.sheddingConnections + 64,
                         log);
    // Gets config->metrics and not metrics.on: with --metrics-listen alone, requests to the API
    // are counted but /metrics is not offered on its port.
    const ops::OpsHandler handler(&router, metrics.on ? &metrics.registry : nullptr,
                                  metrics.http ? &*metrics.http : nullptr,
                                  apiSide(config->metrics, moduleReady));
    // Built in any case but put to use only with --metrics-listen, which also guarantees that the
    // registry was filled in.
    const ops::OpsHandler metricsHandler(nullptr, &metrics.registry, nullptr,
                                         metricsSide(moduleReady));

    net::io_context io(static_cast<int>(config->threads));
    std::optional<HttpServer> server;
    std::optional<HttpServer> metricsServer;
    listenOn(server, io, config->listen, config->limits, handler, log, tls.get());
    if (config->metricsListen) {
        // Scrapes are few and from the monitoring host: no rate limit there.
        ServerLimits scrapeLimits = config->limits;
        scrapeLimits.rate.perSecond = 0;
        // Passes no TLS context, so this listener speaks plain HTTP even when the API serves
        // HTTPS.
        listenOn(metricsServer, io, *config->metricsListen, scrapeLimits, metricsHandler, log,
                 nullptr);
    }
    // Needs the server to exist, and comes before start() so that no refusal goes uncounted.
    metrics.watch(*server, moduleReady);
    // Takes the address from the server and not from the options, because with port 0 the real
    // port is known only once the socket is bound.
    const std::string listening = std::string("listening on ") + (tls ? "https" : "http") + "://" +
                                  endpointText(server->localEndpoint());
    log.info(listening);
    if (metricsServer) {
        log.info("metrics on http://" + endpointText(metricsServer->localEndpoint()) + "/metrics");
    }
    log.flush();

    // The requests already read are answered, then the process ends; the
    // io_context runs out of work once the last connection is gone.
    ops::WatchdogTimer watchdog(io, notifier);
    // The wait is armed once, so a second signal during the grace period neither shortens it nor
    // kills the process. While pending, the wait also counts as work for the io_context.
    net::signal_set stopSignals(io, SIGINT, SIGTERM);
    stopSignals.async_wait([&](const boost::system::error_code& error, int) {
        // Set when the wait was cancelled and no signal came, so there is nothing to shut down.
        if (error) return;
        notifier.stopping();
        log.info("stopping: answering the requests already read");
        // A timer still pending would be work for the io_context and keep run() from returning
        // after the last connection has closed.
        watchdog.stop();
        server->shutdown(kStopGrace);
        if (metricsServer) metricsServer->shutdown(kStopGrace);
    });
    server->start();
    if (metricsServer) metricsServer->start();
    // Sent only after every listener is bound, so whoever waits for it can connect. A missing or
    // silent module does not hold it back but is named in the text.
    notifier.ready(listening + (moduleReady ? "" : "; not ready: the module is missing or silent"));
    watchdog.start();
    // Blocks until the shutdown is complete and all helper threads are joined, so the locals that
    // the handlers refer to are still alive whenever one runs.
    serveOnThreads(io, config->threads, log);
    log.info("stopped");
    log.flush();
    return 0;
}

}  // namespace zvdice::bot::api
