// Light sources that feed the host sensor service: one small interface, one file per source,
// and a table that names them for --source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace alslight {

class LightSource {
public:
    enum Result { kLevel = 0, kEnd = 1, kFault = -1 };

    virtual ~LightSource() = default;

    // One line for the start of a run, e.g. "simulated day of 6 s, seed 1".
    virtual std::string describe() const = 0;

    // The level of sample `index`, due `timeS` after the start (index / rate, not the clock,
    // so that a run replays alike). kLevel with *lux set; kEnd when the source has no more;
    // kFault with *fault saying why no level could be had. A source that holds its last level
    // through a fault (see SourceSettings) answers kLevel and sets *fault to a line to report,
    // once when the fault begins and once when it ends; pass an empty *fault to tell.
    virtual int sample(uint64_t index, double timeS, double* lux, std::string* fault) = 0;

    // A descriptor that turns readable when the source's files were replaced in a way that its
    // reads would not see soon by themselves, or -1 (the default: none). The sampling loop
    // (lib/feed/SourceFeed) waits on it beside its own descriptors, where it costs nothing
    // until it fires, and then calls filesChanged(); the next sample reads what changed. Owned by
    // the source, and the same for its whole life.
    virtual int changeFd() const { return -1; }
    // Takes what made changeFd() readable. Any thread, also while another samples; it never
    // blocks.
    virtual void filesChanged() {}
};

// What a source may need besides its own argument.
struct SourceSettings {
    double dayLengthS = 6.0;  // sim: the length of the compressed day
    uint64_t seed = 1;        // sim
    double speed = 1.0;       // trace: recorded time per real time
    std::string iioRoot = "/sys/bus/iio/devices";
    // iio: a device that goes away, or stays unreadable, is reported once and its last level
    // held; a device that went away is looked for again by its name (possibly under another
    // iio:deviceN) and read again once found. Without it, either ends the source with kFault.
    bool holdThroughLoss = false;
    // iio: how many reads in a row may fail with EAGAIN, EIO or ETIMEDOUT, each holding the
    // last level, before the failure counts as a fault.
    unsigned transientFailureLimit = 3;
};

// The settings of a source that a long-running program samples (the daemon, als-backlight,
// als-dbus): sim's day, trace's speed, the IIO tree, and a device that comes and goes held
// through.
SourceSettings longRunningSettings(double dayLengthS, double speed, const std::string& iioRoot);

// Checks the shape of a --source value ("sim", "trace:FILE", "iio", "iio:DEVICE",
// "const:LUX") without touching files. Returns 0, or -1 with a one-line *error.
int checkSourceName(const std::string& text, std::string* error);

// Builds the source a checked --source value names: reads and checks its file or device. Returns 0
// with *source set, or -1 with a one-line *error; nothing is left open on failure.
int makeLightSource(const std::string& text, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error);

// The sources, one file each. `argument` is what follows "name:" (empty without it).
int makeSimSource(const std::string& argument, const SourceSettings& settings,
                  std::unique_ptr<LightSource>* source, std::string* error);
int makeTraceSource(const std::string& argument, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error);
// The most bytes a trace file may hold (see kMaxTraceRows for its rows).
constexpr size_t kMaxTraceBytes = size_t{4} << 20;
// trace:FILE from `fd`, an open descriptor of the file that someone else opened: read from its
// start without moving its offset, and not closed here. `name` only names it in the
// description and the errors, which never hold what the file holds.
int makeTraceSourceFrom(int fd, const std::string& name, const SourceSettings& settings,
                        std::unique_ptr<LightSource>* source, std::string* error);
// makeTraceSourceFrom in two steps, for a reader that reads on one thread and parses on
// another: the file's bytes, checked as above (a regular file, within kMaxTraceBytes); then
// the trace they hold.
int readTraceFile(int fd, const std::string& name, std::string* text, std::string* error);
int makeTraceSourceFromText(const std::string& text, const std::string& name,
                            const SourceSettings& settings, std::unique_ptr<LightSource>* source,
                            std::string* error);
int makeIioSource(const std::string& argument, const SourceSettings& settings,
                  std::unique_ptr<LightSource>* source, std::string* error);
int makeConstSource(const std::string& argument, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error);
// Parses const's LUX: a number >= 0.
int parseConstLux(const std::string& argument, double* lux, std::string* error);

}  // namespace alslight
