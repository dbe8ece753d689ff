// The one reading of a control command's words, for the rule of who may give it (the front
// end) and for what it does (the daemon).
#pragma once

#include <string>

namespace alsd {

struct ControlCommand {
    std::string verb;        // the first word, or empty
    std::string argument;    // the second word, or empty
    bool moreWords = false;  // a third word follows
};

// Splits a command at its blanks (spaces, tabs, line ends). Any thread.
ControlCommand parseControlCommand(const std::string& text);

// Whether the command only reads (status): the one open to a peer that may not change
// anything.
bool onlyReads(const ControlCommand& command);

}  // namespace alsd
