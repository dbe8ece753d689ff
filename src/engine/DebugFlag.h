#pragma once

namespace als {

// Whether a "debug.als.logs" value turns debug logging on: its leading decimal integer, read as
// atoi reads it (leading blanks, optional sign, digits), is greater than 0. Out-of-range
// numbers saturate instead of overflowing.
bool debugFlagFromProperty(const char* value, int length);

}  // namespace als
