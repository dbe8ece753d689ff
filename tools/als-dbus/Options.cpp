/*
 * Declares the command line of the bus service with CLI11 and parses it into Options. The options
 * are first set to their defaults, then each flag is bound to its field, and the parse at the end
 * fills those fields in. The help text states the bus choice and the exit statuses, so it must
 * change along with the behaviour it describes.
 */
#include "Options.h"

#include "SensorProxyNames.h"

namespace alsdbus {

namespace {

constexpr const char kName[] = "als-dbus";

using alscli::within;

}  // namespace

alscli::Parsed parseOptions(int argc, const char* const* argv, Options* options,
                            std::string* text) {
    *options = Options{};
    // The name is given here so that the help shows it rather than argv[0].
    CLI::App app{
            std::string("Serves the ambient light level that liborel-als.so reads on the system "
                        "bus, as the interface ") +
                    kInterface + " (name " + kBusName + ", object " + kObjectPath +
                    ") that desktops read light from. A client claims the light sensor "
                    "(ClaimLight) and follows the LightLevel property, in whole lux; while no "
                    "client holds a claim, the library is paused.",
            kName};

    alscli::addLightOptions(app, options);

    // CLI11 lets a flag carry a value, as in --session=false, hence the check added to each flag
    // here.
    app.add_flag("--session", options->session,
                 "serve on the session bus instead of the system bus, for trying it out")
            ->check(alscli::noValue("--session"));
    app.add_flag("--wait-name", options->waitName,
                 std::string("when another program owns ") + kBusName +
                         ", wait until it lets the name go rather than exit with status 1")
            ->check(alscli::noValue("--wait-name"));
    alscli::addLibraryOption(app, &options->library);
    app.add_flag("-v,--debug", options->debug,
                 "log every claim and release, every level served, and all of the library's "
                 "log lines with its debug lines")
            ->check(alscli::noValue("--debug"));
    app.footer(
            "The bus is the one DBUS_SYSTEM_BUS_ADDRESS names (DBUS_SESSION_BUS_ADDRESS with "
            "--session), else the system's. Lines go to stderr. Ctrl-C or SIGTERM stops it.\n"
            "Exit status: 0 after a stop or the end of the source, 1 when the name is taken "
            "(without --wait-name) or the bus, the library or the light source fails, 2 for a "
            "bad option or value.");

    // Comes last, since CLI11 knows only the options added before it parses.
    return alscli::parseLightCommandLine(app, argc, argv, text, options);
}

}  // namespace alsdbus
