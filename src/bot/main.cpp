// zvdice-bot: runs a ZVdice module in a terminal, on IRC or over HTTP, or replays a past roll.
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>
#include <variant>

#include "bot/api/api_command.h"
#include "bot/irc/config/irc_config.h"
#include "bot/irc/core/irc_client.h"
#include "bot/irc/credentials/client_certificate.h"
#include "bot/irc/credentials/sts_policy_store.h"
#include "bot/irc/transport/irc_metrics.h"
#include "bot/irc/transport/irc_transport.h"
#include "bot/log/batched_log_buffer.h"
#include "bot/log/bot_log.h"
#include "bot/ops/module_metrics.h"
#include "bot/ops/ops_handler.h"
#include "bot/ops/service_notifier.h"
#include "bot/options/listen_address.h"
#include "bot/server/buffered_log.h"
#include "bot/server/http_server.h"
#include "bot/terminal.h"
#include "bot/verify_command.h"
#include "hostkit/dice_responder.h"
#include "hostkit/loaded_module.h"
#include "hostkit/module_caller.h"
#include "hostkit/module_probe.h"
#include "hostkit/replay.h"
#include "hostkit/text_codec.h"

namespace po = boost::program_options;

namespace {

// Picks one of five modes by the first argument and turns the outcome into an exit code: each mode
// is a function that returns its code, and what it throws ends up in main. The terminal mode loads
// the module and chats through it, while replay recomputes a reply from a clock second without
// loading one. The IRC mode builds its log, core, transport, metrics and signal handlers on one
// io_context, in an order where what is referred to is declared before what refers to it. There
// the transport passes the core's events to StsKeeper, which hands stored policies back at startup
// and when a reload changes the host.
constexpr int kExitNoReply = 1;
// For a command line that cannot be used: main returns it for every po::error, including the one
// runReplayCommand throws itself.
constexpr int kExitUsage = 2;
// For every other std::exception that reaches main, such as a module that does not load or a
// metrics address that cannot be bound.
constexpr int kExitFailure = 3;
constexpr std::string_view kDefaultTarget = "#console";

// Tries the account of the effective user id, then USER, then a fixed name, so the result is there
// even for a user id without a passwd entry. An empty USER counts as unset. The name is copied
// into the returned string, as getpwuid's entry may be overwritten by a later call.
std::string loginName() {
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr) return entry->pw_name;
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
    return "player";
}

// Shared by the terminal and replay modes, so both start from the same defaults. The default nick
// is that of whoever runs the command: replaying a roll made under another name needs --nick,
// since the name is part of what the reply is computed from.
void addNameOptions(po::options_description& options) {
    options.add_options()("nick", po::value<std::string>()->default_value(loginName()),
                          "sender name written into every reply")(
        "target", po::value<std::string>()->default_value(std::string(kDefaultTarget)),
        "reply target (channel or user) written into every reply");
}

// The version, then the module this program would load and its reply
// capacity; a module that cannot be loaded fails as it would in use.
int printVersion(const std::filesystem::path& modulePath, std::ostream& out) {
    // Flushed before the module is loaded, so the version is shown even when the load throws and
    // the exit code becomes 3.
    out << "zvdice-bot " ZVDICE_VERSION "\n" << std::flush;
    const zvdice::hostkit::LoadedModule module(modulePath);
    const auto capacity = zvdice::hostkit::probeReplyCapacity(
        [&module](const std::string& sender, const std::string& target,
                  const std::string& message) { return module.offer(sender, target, message); });
    out << "module: " << module.path().string() << "\nreply capacity: ";
    // An empty capacity is an ordinary outcome, not a failure: the exit code stays 0.
    if (capacity) {
        out << *capacity << " bytes\n";
    } else {
        out << "unknown (no probe request showed it)\n";
    }
    return 0;
}

int runTerminalCommand(int argc, char** argv) {
    po::options_description options(
        "Usage: zvdice-bot [options]            chat with the dice in this terminal\n"
        "       zvdice-bot irc --help           answer dice commands on an IRC network\n"
        "       zvdice-bot api --help           serve web tabletops and chat bots over HTTP\n"
        "       zvdice-bot replay --help        recompute a past roll\n"
        "       zvdice-bot verify --help        find the second that gave a reply\n"
        "Options");
    options.add_options()("help,h", "show this help")(
        "version", "show the version, the module loaded and its reply capacity")(
        "plugin", po::value<std::string>(), "path of the ZVdice module to load");
    addNameOptions(options);
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);
    // Answered before any module is looked for, so the help works on a machine that has none.
    if (values.count("help")) {
        std::cout << options
                  << "\nReads chat lines (UTF-8) from standard input and prints the "
                     "module's replies.\n";
        return 0;
    }
    const auto path = values.count("plugin")
                          ? std::filesystem::path(values["plugin"].as<std::string>())
                          : zvdice::hostkit::defaultModulePath();
    if (values.count("version")) return printVersion(path, std::cout);
    const zvdice::hostkit::LoadedModule module(path);
    // The last value is true only when standard input is a terminal; for a pipe or a file isatty
    // gives 0.
    zvdice::bot::TerminalOptions terminal{values["nick"].as<std::string>(),
                                          values["target"].as<std::string>(),
                                          isatty(STDIN_FILENO) == 1};
    return zvdice::bot::runTerminal(module, terminal, std::cin, std::cout, std::cerr);
}

int runReplayCommand(int argc, char** argv) {
    po::options_description options(
        "Usage: zvdice-bot replay --at TIME [--nick N] [--target T] [--raw] MESSAGE...\n"
        "Prints the reply the module gives to MESSAGE in the clock second TIME\n"
        "(seconds since the epoch, or an ISO 8601 UTC time such as 2001-09-09T01:46:40Z).\n"
        "Options");
    // required() is enforced by po::notify, not by po::store, which is why the help check sits
    // between the two.
    options.add_options()("help,h", "show this help")("at", po::value<std::string>()->required(),
                                                      "clock second of the roll")(
        "raw", "names, message and reply as raw CP932 bytes, lines joined by CR LF")(
        "message", po::value<std::vector<std::string>>()->required(), "the chat message");
    addNameOptions(options);
    po::positional_options_description positional;
    // -1 lets the message take any number of words, so it need not be quoted in the shell.
    positional.add("message", -1);
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(),
              values);
    // Must come before po::notify: otherwise "replay --help" alone would be refused for lacking
    // --at and a message.
    if (values.count("help")) {
        std::cout << options;
        return 0;
    }
    po::notify(values);

    const auto at = zvdice::hostkit::parseClockTime(values["at"].as<std::string>());
    // Thrown as po::error so that main treats it as a usage mistake: exit code 2 and a pointer to
    // "zvdice-bot replay --help".
    if (!at) throw po::error("--at takes seconds since the epoch or an ISO 8601 UTC time");
    std::string message;
    for (const auto& word : values["message"].as<std::vector<std::string>>()) {
        // Joins the words with single spaces: the arguments a, b and c give "a b c". Runs of
        // spaces survive only inside a quoted argument, which matters when the message has to
        // match the original exactly.
        message += message.empty() ? word : " " + word;
    }
    std::string nick = values["nick"].as<std::string>();
    std::string target = values["target"].as<std::string>();
    const bool raw = values.count("raw") > 0;
    // replayReply works on CP932 bytes. Without --raw the UTF-8 arguments are converted here and
    // the reply is converted back below; with it, both directions pass through untouched, and no
    // line end is added to the reply.
    if (!raw) {
        nick = zvdice::hostkit::utf8ToCp932(nick);
        target = zvdice::hostkit::utf8ToCp932(target);
        message = zvdice::hostkit::utf8ToCp932(message);
    }
    const auto reply = zvdice::hostkit::replayReply(*at, nick, target, message);
    if (!reply) {
        std::cerr << "zvdice-bot: no reply to that message\n";
        return kExitNoReply;
    }
    std::cout << (raw ? *reply : zvdice::bot::replyToUtf8Lines(*reply)) << std::flush;
    return 0;
}

// The STS policies of the state directory: read into the core for its
// host, and kept up to date from the core's events. Wall-clock time is read
// here, never in the core.
class StsKeeper {
public:
    // Without a state directory store_ stays empty, and load() and keep() then do nothing, so
    // callers need no check of their own.
    StsKeeper(const std::filesystem::path& stateDirectory, zvdice::bot::BotLog& log) : log_(log) {
        if (stateDirectory.empty()) {
            log.warning("no state directory (--state-dir): STS policies are not remembered");
        } else {
            store_.emplace(stateDirectory);
        }
    }

    // Hands the core the policy held for `host`, if any.
    void load(zvdice::bot::irc::IrcClient& client, const std::string& host) const {
        if (!store_) return;
        try {
            // One reading of the clock serves both the lookup and the subtraction. The store keeps
            // expiry as wall-clock seconds while the core counts on its own Clock, so only the
            // time left crosses over: an expiry of 5000 at second 4400 is handed on as 600 seconds
            // from Clock::now().
            const std::int64_t now = wallSeconds();
            if (const auto held = store_->policyFor(host, now)) {
                client.knowStsPolicy(host, held->port, std::chrono::seconds(held->expiry - now),
                                     held->duration, zvdice::bot::irc::Clock::now());
            }
        } catch (const std::exception& error) {
            // A store that cannot be read costs the remembered policy, not the bot: the failure
            // ends here as a warning.
            log_.warning(std::string("cannot read the STS policies: ") + error.what());
        }
    }

    // Gets every event the transport logs and picks out the one kind it stores; for the others
    // get_if gives null. Failures are only logged, so a full disk does not break into the
    // transport's handling of a connection.
    void keep(const zvdice::bot::irc::Event& event) const {
        const auto* learnt = std::get_if<zvdice::bot::irc::event::StsPolicyLearnt>(&event);
        if (!learnt || !store_) return;
        try {
            store_->record(learnt->host, learnt->port, learnt->duration, wallSeconds());
        } catch (const std::exception& failure) {
            log_.warning(std::string("cannot keep the STS policy: ") + failure.what());
        }
    }

private:
    static std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

    // Empty when no state directory is set.
    std::optional<zvdice::bot::irc::StsPolicyStore> store_;
    zvdice::bot::BotLog& log_;
};

// Empty when no certificate is configured. A failing load throws: at startup that ends the
// program, in a reload it refuses the new configuration. `log` may be null, which leaves out the
// warning about the key's permissions.
std::optional<zvdice::bot::irc::ClientCertificate> loadCertificate(
    const zvdice::bot::irc::IrcSettings& settings, zvdice::bot::BotLog* log) {
    if (settings.tlsCertFile.empty()) return std::nullopt;
    auto certificate =
        zvdice::bot::irc::ClientCertificate::load(settings.tlsCertFile, settings.tlsKeyFile);
    if (log != nullptr && certificate.keyReadableByOthers()) {
        log->warning("the key of " + settings.tlsCertFile.string() +
                     " can be read by other users; it is the account's only credential");
    }
    return certificate;
}

// Reads the configuration again and applies it through the transport, which
// takes the TLS settings for the next connection and hands the rest to the
// core. A configuration that no longer reads (or whose certificate or CA
// file does not load) is refused and the running one kept; an option that
// takes a restart is refused alone. True when the new one was applied.
bool reloadIrcConfig(int argc, char** argv, std::optional<zvdice::bot::irc::IrcSettings>& config,
                     zvdice::bot::irc::IrcTransport& transport, zvdice::bot::irc::IrcClient& client,
                     const StsKeeper& sts, zvdice::bot::BotLog& log) {
    namespace irc = zvdice::bot::irc;
    // Whatever throws in here does so before `config` is replaced, so the running settings remain
    // the base for the next reload.
    try {
        // Takes any help text the reader writes, which at startup goes to standard output.
        std::ostringstream ignoredHelp;
        auto reloaded = irc::readIrcConfig(argc, argv, ignoredHelp, &*config);
        if (!reloaded) return false;
        // Done before the transport is given the settings. Each refused option gets its own error
        // line, and the rest of the configuration still goes through.
        for (const auto& option : irc::keepRestartOnlySettings(*config, *reloaded)) {
            log.error("refused the new --" + option +
                      ": it changes only with a restart; the running one is kept");
        }
        // Read afresh: a renewed certificate under the same name counts.
        const auto newCertificate = loadCertificate(*reloaded, &log);
        // The pointer is good for this call only: newCertificate goes at the end of the block.
        transport.reload(*reloaded, newCertificate ? &*newCertificate : nullptr);
        // Has to stand before the move below, while both the old and the new host can be compared.
        // An unchanged host needs no second load, as its policy was handed over earlier.
        if (reloaded->host != config->host) sts.load(client, reloaded->host);
        // The SIGHUP handler passes this same variable each time, so the next reload is compared
        // with what was last applied.
        config = std::move(reloaded);
        return true;
    } catch (const std::exception& refused) {
        log.error(std::string("refused the new configuration: ") + refused.what());
        return false;
    }
}

// /metrics, /healthz and /readyz for `--metrics-listen`, few connections and
// no rate limit: scrapes come from the monitoring host.
void listenForScrapes(std::optional<zvdice::bot::server::HttpServer>& into,
                      boost::asio::io_context& io, const std::string& address,
                      const zvdice::bot::ops::OpsHandler& handler,
                      zvdice::bot::server::BufferedLog& httpLog, zvdice::bot::BotLog& log) {
    // Leaves `into` empty, which runIrcCommand checks before it starts or stops the server.
    if (address.empty()) return;
    // The reader has refused any other form.
    const auto endpoint = zvdice::bot::parseListenAddress(address).value();
    zvdice::bot::server::ServerLimits limits;
    limits.maxConnections = 16;
    limits.sheddingConnections = 4;
    limits.rate.perSecond = 0;
    // Short, so that a kept-alive scrape does not hold the process at a stop.
    limits.idleTimeout = std::chrono::seconds(2);
    try {
        into.emplace(io, endpoint, limits, handler, httpLog);
    } catch (const boost::system::system_error& refused) {
        // Rethrown with the address, which the system's message alone does not name.
        throw std::runtime_error("cannot listen on " + zvdice::bot::endpointText(endpoint) + ": " +
                                 refused.code().message());
    }
    log.info("metrics on http://" + zvdice::bot::endpointText(into->localEndpoint()) + "/metrics");
}

// Runs until SIGINT or SIGTERM; SIGHUP reads the configuration again (see
// reloadIrcConfig).
int runIrcCommand(int argc, char** argv) {
    namespace irc = zvdice::bot::irc;
    namespace ops = zvdice::bot::ops;
    auto config = irc::readIrcConfig(argc, argv, std::cout);
    if (!config) return 0;
    // Answered before the log, the module and the transport exist, hence the null log.
    if (config->printCertFingerprint) {
        std::cout << loadCertificate(*config, nullptr)->sha256Fingerprint() << '\n';
        return 0;
    }
    // Declared before the log, so that they go after it: a write-out still
    // waiting then is dropped and the buffer writes what it holds as it goes.
    // Log lines leave at most 50 ms after they are written, in one write
    // however many commands came in between (as the API server does).
    boost::asio::io_context io;
    boost::asio::steady_timer logTimer(io);
    // The buffer asks for one write-out at a time, so setting the expiry does not cut short a wait
    // already running. A line at 0 ms starts the wait, lines at 10 and 30 ms join it, and all
    // three leave at 50 ms. Lines logged before io.run() wait for the loop, or for the buffer's
    // destructor when startup throws.
    zvdice::bot::BatchedLogBuffer logBuffer(std::cerr, [&logTimer](std::function<void()> writeOut) {
        logTimer.expires_after(std::chrono::milliseconds(50));
        logTimer.async_wait(
            [writeOut = std::move(writeOut)](const boost::system::error_code&) { writeOut(); });
    });
    std::ostream logStream(&logBuffer);
    zvdice::bot::BotLog log(logStream);
    const auto certificate = loadCertificate(*config, &log);
    const zvdice::hostkit::LoadedModule module(
        config->pluginPath ? *config->pluginPath : zvdice::hostkit::defaultModulePath());
    log.info("zvdice-bot " ZVDICE_VERSION " with module " + module.path().string());

    const ops::ServiceNotifier notifier;
    ops::MetricRegistry registry;
    registry.info("zvdice_build_info", "The running build: its version and module path.",
                  {{"version", ZVDICE_VERSION}, {"module", module.path().string()}});
    ops::ModuleMetrics moduleMetrics(registry);
    irc::IrcClient client(
        *config, ops::countModuleCalls(zvdice::hostkit::makeModuleCaller(module), moduleMetrics));
    const StsKeeper sts(config->stateDir, log);
    // Before transport.start(), so that the core knows the stored policy when it plans its first
    // connection.
    sts.load(client, config->host);
    irc::IrcTransport transport(io, client, *config, log, certificate ? &*certificate : nullptr,
                                [&sts](const irc::Event& event) { sts.keep(event); });
    irc::IrcMetrics metrics(registry, client, notifier, config->host);
    // Set before transport.start(), or the first Actions would go by unobserved.
    transport.observe([&metrics](const irc::Actions& actions) { metrics.observe(actions); });

    // On the transport's own io_context, so that a scrape reads the core's
    // state on the thread that changes it.
    zvdice::bot::server::BufferedLog httpLog(std::cerr);
    ops::OpsSettings opsSettings;
    opsSettings.serveMetrics = true;
    opsSettings.ready = [&metrics] { return metrics.registered(); };
    const ops::OpsHandler opsHandler(nullptr, &registry, nullptr, opsSettings);
    std::optional<zvdice::bot::server::HttpServer> metricsServer;
    // Binds before the IRC connection is begun, so an address in use ends startup without the bot
    // having appeared on the network.
    listenForScrapes(metricsServer, io, config->metricsListen, opsHandler, httpLog, log);
    ops::WatchdogTimer watchdog(io, notifier);

    // From here on these signals reach the handlers below instead of taking their default action.
    boost::asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    boost::asio::signal_set reloadSignal(io, SIGHUP);
    // io.run() returns once no work is left, so the stop ends each source of work: the reload
    // wait, the watchdog, the metrics server and, last, the transport, which still needs the loop
    // to send its QUIT. The references captured here stay good because the locals outlive
    // io.run().
    stopSignals.async_wait([&](const boost::system::error_code& error, int number) {
        if (error) return;
        notifier.stopping();
        reloadSignal.cancel();
        watchdog.stop();
        if (metricsServer) metricsServer->stop();
        transport.stop(number == SIGINT ? "interrupted" : "terminated");
    });
    // A wait delivers one signal, so the handler arms the next; a named std::function lets it call
    // itself. The cancel at a stop arrives as an error and returns without arming again, since a
    // pending wait would keep io.run() from ending.
    std::function<void()> awaitReload = [&] {
        reloadSignal.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            metrics.reloading();
            // The whole reload runs inside this handler on the loop's one thread, so no IRC line
            // or scrape is handled halfway through it.
            metrics.reloadFinished(
                reloadIrcConfig(argc, argv, config, transport, client, sts, log));
            awaitReload();
        });
    };
    awaitReload();
    if (metricsServer) metricsServer->start();
    transport.start();
    watchdog.start();
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The subcommand's name moves into the program name's place: "zvdice-bot replay --at 5 x"
        // reaches the parser as "replay --at 5 x", where the first word is skipped.
        if (argc > 1 && std::string_view(argv[1]) == "replay") {
            return runReplayCommand(argc - 1, argv + 1);
        }
        if (argc > 1 && std::string_view(argv[1]) == "verify") {
            return zvdice::bot::runVerifyCommand(argc - 1, argv + 1);
        }
        if (argc > 1 && std::string_view(argv[1]) == "irc") {
            return runIrcCommand(argc - 1, argv + 1);
        }
        if (argc > 1 && std::string_view(argv[1]) == "api") {
            return zvdice::bot::api::runApiCommand(argc - 1, argv + 1, ZVDICE_VERSION, std::cout);
        }
        // Any other first argument, an option included, belongs to the terminal mode.
        return runTerminalCommand(argc, argv);
    } catch (const po::error& error) {
        // po::error is itself a std::exception, so its handler has to come first. The names are
        // tested again to point at the right help, "zvdice-bot irc --help" rather than "zvdice-bot
        // --help"; a new subcommand has to be added here as well as above.
        const bool subcommand =
            argc > 1 &&
            (std::string_view(argv[1]) == "replay" || std::string_view(argv[1]) == "verify" ||
             std::string_view(argv[1]) == "irc" || std::string_view(argv[1]) == "api");
        std::cerr << "zvdice-bot: " << error.what() << "\nTry 'zvdice-bot "
                  << (subcommand ? std::string(argv[1]) + " " : "") << "--help'.\n";
        return kExitUsage;
    } catch (const std::exception& error) {
        std::cerr << "zvdice-bot: " << error.what() << '\n';
        return kExitFailure;
    }
}
