// Finds liborel-als.so at run time, as a client that does not link it would.
#pragma once

#include <string>
#include <vector>

class ALS;

namespace alsload {

using GetSensorFunction = ALS* (*)();

// Where the library is looked for, in order: `explicitPath` alone when given; otherwise beside
// an installed program (bin/../lib...), beside the program itself, then the build tree.
std::vector<std::string> libraryCandidates(const std::string& explicitPath);

// Loads the first candidate that opens and resolves getSensor. Returns 0 with *getSensor and
// *loadedPath set, or -1 with a one-line *error naming what was tried. The library stays
// loaded for the life of the process: its instance and worker live there.
int loadLibrary(const std::vector<std::string>& candidates, GetSensorFunction* getSensor,
                std::string* loadedPath, std::string* error);

}  // namespace alsload
