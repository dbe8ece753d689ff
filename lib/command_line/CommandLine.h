// What the programs share of their command lines: CLI11 reports through exceptions, which stay
// inside parseCommandLine; checks that word their refusals alike.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace alscli {

enum class Parsed { kRun, kHelp, kBad };

// A value as an error line quotes it: at most 60 bytes, anything unprintable as '?'.
inline std::string shown(const std::string& value) {
    std::string out;
    for (const char c : value.substr(0, 60)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return "\"" + out + (value.size() > 60 ? "...\"" : "\"");
}

// A check as CLI11 runs it on an option's text before converting it: "" takes the value,
// anything else is the reason it is refused.
using Check = std::function<std::string(const std::string& value)>;

// Takes what `accepts` takes; refuses the rest with "VALUE" is not accepted; expected WHAT.
inline Check accepting(std::function<bool(const std::string&)> accepts, std::string expected) {
    return [accepts = std::move(accepts), expected = std::move(expected)](const std::string& v) {
        return accepts(v) ? std::string() : shown(v) + " is not accepted; expected " + expected;
    };
}

// For a flag, which CLI11 would also take as --flag=VALUE: a bare flag reads "true", so any
// other text was given to it.
inline Check noValue(const std::string& name) {
    return [name](const std::string& v) {
        return v == "true" ? std::string() : name + " takes no value (found " + shown(v) + ")";
    };
}

namespace detail {

// CLI11 gives a refused value as "NAME: REASON". A reason that names its option already is not
// given the name twice, and the line keeps to one line of printable text whatever was typed.
inline std::string reasonLine(const CLI::ParseError& error) {
    std::string text = error.what();
    const size_t colon = text.find(": ");
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr &&
        colon != std::string::npos) {
        const std::string name = text.substr(0, colon);
        const std::string reason = text.substr(colon + 2);
        if (reason.compare(0, name.size(), name) == 0 &&
            (reason.size() == name.size() || reason[name.size()] == ' ' ||
             reason[name.size()] == ':')) {
            text = reason;
        }
    }
    constexpr size_t kMaxLine = 512;
    if (text.size() > kMaxLine) text = text.substr(0, kMaxLine) + "...";
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) c = '?';
    }
    return text;
}

}  // namespace detail

// kHelp with the help text, or kBad with a one-line reason, in *text.
inline Parsed parseCommandLine(CLI::App& app, int argc, const char* const* argv,
                               std::string* text) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        *text = app.help();
        return Parsed::kHelp;
    } catch (const CLI::ParseError& e) {
        *text = detail::reasonLine(e);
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
