// als-sensord: the sensor service in a process of its own, shared by every client process
// through its socket, fed from a light source while some client listens.
#include <android/log.h>
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "Daemon.h"
#include "sensor/Wire.h"

namespace {

constexpr const char kName[] = "als-sensord";

enum class Parsed { kRun, kHelp, kBad };

// CLI11 reports through exceptions; they stay inside this function.
Parsed parseOptions(int argc, char** argv, alsd::DaemonOptions* options, std::string* text) {
    CLI::App app{
            "Serves the sensor service to client processes of liborel-als.so over a Unix-domain "
            "socket, and feeds it from a light source while at least one client has the light "
            "sensor enabled. A control socket beside the service socket (PATH.ctl) serves "
            "als-sensorctl.",
            kName};
    const std::string fromEnvironment = alswire::serviceSocketPath();
    options->socket = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    app.add_option("--socket", options->socket,
                   "the service socket (default $ALS_SENSOR_SERVICE, else " +
                           std::string(alswire::kDefaultSocketPath) + ")")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("an empty path") : std::string();
            });
    app.add_option("--source", options->source,
                   "sim, trace:FILE, iio[:DEVICE] or const:LUX (default sim)")
            ->check([](const std::string& value) {
                std::string error;
                if (alsmon::checkSourceName(value, &error) == 0) return std::string();
                // CLI11 names the option itself.
                const size_t start =
                        error.rfind("--source", 0) == 0 ? error.find_first_not_of(": ", 8) : 0;
                return error.substr(start == std::string::npos ? 0 : start);
            });
    app.add_option("--rate", options->rateHz,
                   "samples per second, above 0 and at most 1000 (default 5)")
            ->check(CLI::Range(0.001, 1000.0));
    app.add_flag("--on-change", options->onChange,
                 "publish only when the level in whole lux changes");
    app.add_option("--day", options->sources.simDayS,
                   "sim: the length of its day in seconds (default 60)")
            ->check(CLI::Range(0.01, 1e7));
    app.add_option("--speed", options->sources.traceSpeed,
                   "trace: replay X times as fast (default 1)")
            ->check(CLI::Range(1e-6, 1e6));
    app.add_option("--iio-root", options->sources.iioRoot,
                   "iio: where devices are looked for (default /sys/bus/iio/devices)");
    app.add_flag("-v,--debug", options->debug,
                 "a line for every request and every level published");
    app.footer(
            "Stops cleanly on SIGTERM or SIGINT: every connection is closed and the socket "
            "removed.\nExit status: 0 after a stop, 1 when it cannot serve, 2 for a bad option.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        *text = app.help();
        return Parsed::kHelp;
    } catch (const CLI::ParseError& e) {
        *text = e.what();
        return Parsed::kBad;
    }
    return Parsed::kRun;
}

std::mutex sLogLock;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(sLogLock);
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that only the wait below receives them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A client that goes away while a reply is on its way must not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    alsd::DaemonOptions options;
    std::string text;
    switch (parseOptions(argc, argv, &options, &text)) {
        case Parsed::kHelp:
            std::fputs(text.c_str(), stdout);
            return 0;
        case Parsed::kBad:
            std::fprintf(stderr, "%s: %s\n", kName, text.c_str());
            return 2;
        case Parsed::kRun:
            break;
    }
    __android_log_set_minimum_priority(options.debug ? ANDROID_LOG_VERBOSE : ANDROID_LOG_WARN);

    alsd::Daemon daemon(options, logLine);
    std::string error;
    if (daemon.start(&error) != 0) {
        logLine(error);
        return 1;
    }
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%g", options.rateHz);
    logLine("serving " + options.socket + "; source " + daemon.sampler().sourceDescription() +
            ", " + rate + " samples/s" + (options.onChange ? " (on change)" : ""));

    int signalNumber = 0;
    while (sigwait(&stops, &signalNumber) != 0) {
    }
    daemon.stop();
    logLine(std::string("stopped on ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}
