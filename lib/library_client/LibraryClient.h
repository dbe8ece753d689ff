// Drives liborel-als.so for a program that loads it: its start against the service hosted in
// the process or a daemon's socket, and its stop, which never waits long on a daemon that does
// not answer. Lines go through the program's own log, with its own prefix.
#pragma once

#include <string>

#include <utils/StrongPointer.h>

#include "HostSensorService.h"

class ALS;

namespace alsclient {

// Says one line about the library, as the program says its own lines.
using LibraryLog = void (*)(const std::string& line);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts from now on, so
// that only the run's control loop takes them (through a signalfd). Call before any thread.
int blockStopSignals();

// The control loop's descriptors: a signalfd for the stop signals and an eventfd its threads
// wake it through. Returns 0, or -1 after a line to `log`.
int openControlFds(int* signalFd, int* wakeFd, LibraryLog log);

// What woke the control loop.
enum ControlWake {
    kControlWoken,    // a wake through the eventfd, or the time
    kControlStopped,  // a stop signal
    kControlFailed,   // the wait itself failed
};
// Waits on the control loop's descriptors at most `timeoutMs` (-1: without a bound), and takes
// in what woke it. A stop and a failure come with *reason.
ControlWake waitForControl(int signalFd, int wakeFd, int timeoutMs, std::string* reason);

// Sets liblog's threshold (the library's lines share it), loads the library from `library` or
// the usual places, asks for its debug lines when `debug`, registers `service` unless it is
// null (a client of a daemon), and makes the instance. Returns 0 with *sensor and *path set,
// or -1 after a line to `log`.
int openLibrary(const std::string& library, bool debug,
                const android::sp<alshost::HostSensorService>& service, LibraryLog log,
                ALS** sensor, std::string* path);

// Says so when nothing serves at a daemon's socket yet, as the library waits there quietly.
void noteAMissingSocket(const std::string& socketPath, LibraryLog log);

// Whether something takes connections at the daemon's socket `socketPath` now. A connection is
// made and closed at once, before any word: the daemon sees a session that ended. Any thread;
// does not block.
bool serviceAnswers(const std::string& socketPath);

// Whether a client of a daemon starts the library's worker again once the library has stopped
// sensing. A worker that finds nothing at the socket ends after its lookups (400 x 250 ms,
// twice); then another is started, and the client keeps waiting as the library did. A worker
// that never made a read wait did not look at all, and one that ended with the daemon there
// found no light sensor in it, or failed otherwise: started again once, since the daemon may
// have come just after its last look, and then not again. Control thread only.
class WorkerRestarts {
public:
    // The library stopped sensing. `looked`: a read waited since the worker's last start;
    // `answers`: serviceAnswers() now. True: start the worker again.
    bool restartAfterStop(bool looked, bool answers);
    // The same, asking serviceAnswers(socketPath); when true, the ended worker is joined
    // (ALSCleanup) and, if `start`, another started (ALSRun; otherwise the caller's next ALSRun
    // starts it, a resume's). Call before the reader reads again, so that its next read waits
    // for the new worker. Blocks for the join of a worker that has ended.
    bool restart(ALS* sensor, const std::string& socketPath, bool looked, bool start);

private:
    bool mAnsweredAtLastStop = false;  // control thread only
};

// Pauses and cleans up the library. A client of the daemon at `socketPath` (not empty) waits
// for both 250 ms at most, whatever the library is doing then. Returns true when they were left
// running: then the process must end with _exit, as the library's worker still uses what exit
// handlers would tear down, and a reader may still be blocked in ALSReadSensor. Blocks; any
// thread but a reader's.
bool stopLibrary(ALS* sensor, const std::string& socketPath, LibraryLog log);

// The last of a run, once the library is stopped: unregisters `service` unless it is null and
// gives back `status`; where the library's cleanup was left running, ends the process with it.
int endRun(const android::sp<alshost::HostSensorService>& service, bool cleanupLeft, int status);

}  // namespace alsclient
