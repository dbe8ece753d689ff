// trace:FILE: replays a recorded time_ms,lux trace, sampled at the run's rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "LightSource.h"
#include "TraceParser.h"

namespace alslight {

namespace {

class TraceSource : public LightSource {
public:
    TraceSource(std::string path, std::vector<TracePoint> points, double speed)
        : mPath(std::move(path)), mPoints(std::move(points)), mSpeed(speed) {}

    std::string describe() const override {
        char buffer[96];
        std::snprintf(buffer, sizeof(buffer), ": %zu rows over %.3f s, speed %g", mPoints.size(),
                      (mPoints.back().timeMs - mPoints.front().timeMs) / 1000.0, mSpeed);
        return "trace " + mPath + buffer;
    }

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

// Reads the whole file behind `fd` from its start (pread, so that a descriptor handed over
// keeps its offset), up to the bound: 0, or -1 with *error.
int readWholeFile(int fd, const std::string& name, std::string* text, std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "trace " + name + ": not a regular file";
        return -1;
    }
    const std::string tooLarge =
            "trace " + name + ": larger than " + std::to_string(kMaxTraceBytes >> 20) + " MiB";
    if (st.st_size > static_cast<off_t>(kMaxTraceBytes)) {
        *error = tooLarge;
        return -1;
    }
    // One byte past the bound shows a file that grew since.
    text->assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t length = 0;
    for (;;) {
        if (length == text->size()) {
            if (length > kMaxTraceBytes) {
                *error = tooLarge;
                return -1;
            }
            text->resize(std::min(kMaxTraceBytes + 1, std::max<size_t>(length * 2, 4096)));
        }
        const ssize_t n =
                pread(fd, &(*text)[length], text->size() - length, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "trace " + name + ": cannot read: " + std::strerror(errno);
            return -1;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    if (length > kMaxTraceBytes) {
        *error = tooLarge;
        return -1;
    }
    text->resize(length);
    return 0;
}

}  // namespace

int readTraceFile(int fd, const std::string& name, std::string* text, std::string* error) {
    return readWholeFile(fd, name, text, error);
}

int makeTraceSourceFromText(const std::string& text, const std::string& name,
                            const SourceSettings& settings, std::unique_ptr<LightSource>* source,
                            std::string* error) {
    std::vector<TracePoint> points;
    TraceError fault;
    if (parseTrace(text, &points, &fault) != 0) {
        *error = "trace " + name +
                 (fault.line > 0 ? " line " + std::to_string(fault.line) : std::string()) + ": " +
                 fault.message;
        return -1;
    }
    *source = std::make_unique<TraceSource>(name, std::move(points), settings.speed);
    return 0;
}

int makeTraceSourceFrom(int fd, const std::string& name, const SourceSettings& settings,
                        std::unique_ptr<LightSource>* source, std::string* error) {
    std::string text;
    if (readWholeFile(fd, name, &text, error) != 0) return -1;
    return makeTraceSourceFromText(text, name, settings, source, error);
}

int makeTraceSource(const std::string& argument, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error) {
    // Non-blocking, so that a FIFO in its place cannot hold the open.
    const int fd = open(argument.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = "trace " + argument + ": cannot open: " + std::strerror(errno);
        return -1;
    }
    const int rc = makeTraceSourceFrom(fd, argument, settings, source, error);
    close(fd);
    return rc;
}

}  // namespace alslight
