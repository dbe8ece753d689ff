/*
 * Takes a program from its first step to its run, turning a failed step into a line on stderr and
 * a nonzero status. The stop signals must be blocked before any thread exists, since threads
 * inherit the mask of the one that starts them. After that the light is chosen: a named service
 * reaches the library through the environment and run gets a null source, otherwise run is handed
 * ownership of a new one.
 */
#include "ProgramStart.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "LibraryClient.h"

namespace alsclient {

void sayAs(const char* program, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program, text);
}

int blockStopSignalsOf(const char* program) {
    if (blockStopSignals() == 0) return 0;
    std::fprintf(stderr, "%s: cannot block SIGINT and SIGTERM\n", program);
    return 1;
}

int runWithLight(const char* program, const std::string& service, const std::string& sourceName,
                 const alslight::SourceSettings& settings,
                 const std::function<int(std::unique_ptr<alslight::LightSource>)>& run) {
    if (!service.empty()) {
        // Read by the library at each lookup of the service; set before any thread starts.
        if (setenv("ALS_SENSOR_SERVICE", service.c_str(), 1) != 0) {
            std::fprintf(stderr, "%s: cannot set ALS_SENSOR_SERVICE\n", program);
            return 1;
        }
        return run(nullptr);
    }
    std::unique_ptr<alslight::LightSource> source;
    std::string error;
    // When this fails, run is not called at all.
    if (alslight::makeLightSource(sourceName, settings, &source, &error) != 0) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 2;
    }
    return run(std::move(source));
}

}  // namespace alsclient
