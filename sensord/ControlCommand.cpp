/*
 * Splits control commands by stream extraction; missing words stay empty and are no error here.
 */
#include "ControlCommand.h"

#include <sstream>

namespace alsd {

ControlCommand parseControlCommand(const std::string& text) {
    ControlCommand command;
    std::istringstream in(text);
    std::string extra;
    in >> command.verb >> command.argument >> extra;
    command.moreWords = !extra.empty();
    return command;
}

// Judges the verb alone: "status x" passes here, and Daemon::control answers it as unknown.
bool onlyReads(const ControlCommand& command) { return command.verb == "status"; }

}  // namespace alsd
