// Linked into every test binary: the host's own sensor service socket and properties file
// stay out of the tests, which name their own where they want one. Runs before main, while
// no other thread can read the environment.
#include <stdlib.h>

namespace {

const bool sIsolated = [] {
    setenv("ALS_SENSOR_SERVICE", "", 1);
    setenv("ALS_PROPERTIES", "", 1);
    return true;
}();

}  // namespace
