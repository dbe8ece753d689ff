// trace:FILE: replays a recorded time_ms,lux trace, sampled at the run's rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LightSource.h"
#include "TraceParser.h"

namespace alsmon {

namespace {

// A trace of a week at 100 Hz fits; anything larger is not a trace.
constexpr size_t kMaxTraceBytes = 64u << 20;

class TraceSource : public LightSource {
public:
    // The points must hold at least one row, as describe and sample use the first and last without
    // checking.
    TraceSource(std::string path, std::vector<TracePoint> points, double speed)
        : mPath(std::move(path)), mPoints(std::move(points)), mSpeed(speed) {}

    std::string describe() const override {
        char buffer[96];
        std::snprintf(buffer, sizeof(buffer), ": %zu rows over %.3f s, speed %g", mPoints.size(),
                      (mPoints.back().timeMs - mPoints.front().timeMs) / 1000.0, mSpeed);
        return "trace " + mPath + buffer;
    }

    // With a first row at 1000 ms and speed 2, time 0.5 s asks for the level at 1000 + 0.5 x 2 x
    // 1000 = 2000 ms. The last row's own time still gives a level; beyond it the result is kEnd
    // and *lux is untouched.
    int sample(uint64_t, double timeS, double* lux, std::string*) override {
        // Times count from the first row, so traces with absolute stamps replay at once.
        const double recordedMs = mPoints.front().timeMs + timeS * mSpeed * 1000.0;
        // A hair of slack keeps a tick computed as 0.6 = 3 / 5 from missing a row at 600 ms.
        if (recordedMs > mPoints.back().timeMs + 1e-6) return kEnd;
        *lux = traceLevelAt(mPoints, recordedMs + 1e-6);
        return kLevel;
    }

private:
    const std::string mPath;
    const std::vector<TracePoint> mPoints;
    const double mSpeed;
};

int readWholeFile(const std::string& path, std::string* text, std::string* error) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the regular-file check
    // then turns the pipe away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "trace " + path + ": cannot open: " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "trace " + path + ": not a regular file";
        return -1;
    }
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "trace " + path + ": cannot read: " + std::strerror(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        // Tested before appending, so the text never grows past the limit, and a file of exactly
        // 64 MiB is still accepted. Counting the bytes read also covers a file that grows
        // meanwhile.
        if (text->size() + static_cast<size_t>(n) > kMaxTraceBytes) {
            *error = "trace " + path + ": larger than " + std::to_string(kMaxTraceBytes >> 20) +
                     " MiB";
            close(fd);
            return -1;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

}  // namespace

int makeTraceSource(const std::string& argument, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error) {
    std::string text;
    // The whole trace is loaded and parsed before the run, so a bad file is reported at the start
    // and sampling does no file access.
    if (readWholeFile(argument, &text, error) != 0) return -1;
    std::vector<TracePoint> points;
    TraceError fault;
    if (parseTrace(text, &points, &fault) != 0) {
        *error = "trace " + argument +
                 (fault.line > 0 ? " line " + std::to_string(fault.line) : std::string()) + ": " +
                 fault.message;
        return -1;
    }
    *source = std::make_unique<TraceSource>(argument, std::move(points), settings.speed);
    return 0;
}

}  // namespace alsmon
