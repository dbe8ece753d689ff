// What the programs share of their command lines: CLI11 reports through exceptions, which stay
// inside parseCommandLine.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace alscli {

enum class Parsed { kRun, kHelp, kBad };

// kHelp with the help text, or kBad with a one-line reason, in *text.
inline Parsed parseCommandLine(CLI::App& app, int argc, char** argv, std::string* text) {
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

// Prints the help (exit status 0) or the reason (2); -1 when the program is to run.
inline int exitStatusFor(Parsed parsed, const char* name, const std::string& text) {
    switch (parsed) {
        case Parsed::kHelp:
            std::fputs(text.c_str(), stdout);
            return 0;
        case Parsed::kBad:
            std::fprintf(stderr, "%s: %s\n", name, text.c_str());
            return 2;
        case Parsed::kRun:
            break;
    }
    return -1;
}

}  // namespace alscli
