/*
 * Runs a private D-Bus bus for each test, starts als-dbus on it and talks to both through sd-bus.
 * The bus must come up first: its printed address feeds the test's own connection and the
 * environment of the programs that are to join it. Results come back as plain values, with
 * negative codes, false or empty strings for failure, so that tests can poll until a state is
 * reached. Teardown runs the other way, als-dbus first and the bus last. The remaining helpers
 * read a process's memory and wake-ups from outside it.
 */
#include "DbusFixture.h"

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

namespace dbustest {

// Tries the import in the same interpreter that runs the desktop client, so the answer holds for
// that script. An empty string means it can run; anything else is the reason to give for skipping.
std::string whyNoGio() {
    const RunResult probe =
            sensordtest::runProgram(kPython, {"-c", "from gi.repository import Gio"}, 30);
    if (probe.status == 0) return "";
    return std::string(kPython) +
           " cannot import gi.repository.Gio (Debian: python3-gi, installed by "
           "scripts/install-deps)";
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(const std::string& config, const std::string& socketPath,
                       std::string* error) {
    mProcess = std::make_unique<ChildProcess>();
    if (!mProcess->start(ALS_DBUS_DAEMON,
                         {"--config-file=" + config, "--address=unix:path=" + socketPath,
                          "--nofork", "--nopidfile", "--print-address=1"})) {
        *error = "dbus-daemon could not be started (Debian: dbus-daemon)";
        return false;
    }
    // With --print-address=1 the daemon writes its address to standard output once it listens, so
    // this line is both the sign that clients may connect and the address they use.
    if (!mProcess->waitForLines(1, 30)) {
        *error = "dbus-daemon printed no address: " + mProcess->err();
        return false;
    }
    mAddress = mProcess->outLines().front();
    return true;
}

// May be called repeatedly: the reset makes a second call, such as the destructor's after
// TearDown, return at once.
void PrivateBus::stop() {
    if (mProcess == nullptr) return;
    mProcess->sendSignal(SIGTERM);
    mProcess->wait(30);
    mProcess.reset();
}

CallResult::CallResult(CallResult&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former reply to the other one, whose destructor drops it, so each
// reference is released once.
CallResult& CallResult::operator=(CallResult&& other) noexcept {
    std::swap(result, other.result);
    std::swap(errorName, other.errorName);
    std::swap(errorMessage, other.errorMessage);
    std::swap(reply, other.reply);
    return *this;
}

CallResult::~CallResult() { sd_bus_message_unref(reply); }

// mBus is set only after every step succeeded; a connection that fails halfway is dropped here.
// Being a bus client makes sd-bus send the Hello call that earns a unique name.
BusClient::BusClient(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    mBus = bus;
}

// Sends what is still queued, then closes, so the bus sees this client leave. A null connection is
// accepted.
BusClient::~BusClient() { sd_bus_flush_close_unref(mBus); }

std::string BusClient::uniqueName() const {
    const char* name = nullptr;
    return mBus != nullptr && sd_bus_get_unique_name(mBus, &name) >= 0 ? name : "";
}

// An error reply and a local failure both end as a negative result. The error's name is filled
// only if the call itself was tried: when building the message or appending its arguments fails,
// it stays empty. An empty interface is sent as none at all.
CallResult BusClient::call(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& member,
                           const std::function<int(sd_bus_message*)>& append) {
    CallResult out;
    sd_bus_message* message = nullptr;
    out.result = sd_bus_message_new_method_call(mBus, &message, destination.c_str(), path.c_str(),
                                                interface.empty() ? nullptr : interface.c_str(),
                                                member.c_str());
    if (out.result >= 0 && append) out.result = append(message);
    if (out.result >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        out.result = sd_bus_call(mBus, message, 30 * 1000000ULL, &error, &out.reply);
        // sd-bus may report success with a positive number; tests compare with 0.
        if (out.result >= 0) out.result = 0;
        if (out.result < 0) {
            out.errorName = error.name != nullptr ? error.name : "";
            out.errorMessage = error.message != nullptr ? error.message : "";
        }
        sd_bus_error_free(&error);
    }
    sd_bus_message_unref(message);
    return out;
}

namespace {

// The answer is a variant, so each reader below must enter it with the type it expects; a property
// of another type makes the reader return false.
CallResult getProperty(BusClient* client, const std::string& property) {
    return client->call(kName, kPath, kProperties, "Get", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", kInterface, property.c_str());
    });
}

}  // namespace

bool BusClient::getBool(const std::string& property, bool* value) {
    CallResult r = getProperty(this, property);
    // sd-bus stores a D-Bus boolean through an int pointer; a bool here would be too small for it.
    int v = 0;
    if (r.result < 0 || sd_bus_message_enter_container(r.reply, 'v', "b") < 0 ||
        sd_bus_message_read(r.reply, "b", &v) < 0) {
        return false;
    }
    *value = v != 0;
    return true;
}

bool BusClient::getDouble(const std::string& property, double* value) {
    CallResult r = getProperty(this, property);
    return r.result >= 0 && sd_bus_message_enter_container(r.reply, 'v', "d") >= 0 &&
           sd_bus_message_read(r.reply, "d", value) >= 0;
}

bool BusClient::getString(const std::string& property, std::string* value) {
    CallResult r = getProperty(this, property);
    // Points into the reply, which r releases on return, so the text has to be copied out before
    // that.
    const char* text = nullptr;
    if (r.result < 0 || sd_bus_message_enter_container(r.reply, 'v', "s") < 0 ||
        sd_bus_message_read(r.reply, "s", &text) < 0) {
        return false;
    }
    *value = text;
    return true;
}

// A name without an owner is answered with an error and gives an empty string, which lets callers
// poll until a service appears.
std::string BusClient::owner(const std::string& name) {
    CallResult r = call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); });
    const char* unique = nullptr;
    if (r.result < 0 || sd_bus_message_read(r.reply, "s", &unique) < 0) return "";
    return unique;
}

// Passes on sd-bus's own result: negative on failure, positive when the name was acquired, 0 when
// the request was queued.
int BusClient::requestName(const std::string& name, uint64_t flags) {
    return sd_bus_request_name(mBus, name.c_str(), flags);
}

int BusClient::releaseName(const std::string& name) {
    return sd_bus_release_name(mBus, name.c_str());
}

bool DesktopClient::start(const PrivateBus& bus, const std::vector<std::string>& args) {
    std::vector<std::string> all{ALS_DBUS_TEST_DIR "/desktop_client.py"};
    all.insert(all.end(), args.begin(), args.end());
    return mProcess.start(kPython, all, {bus.variable()});
}

// Consumes lines as it searches: mSeen moves past the match and all lines before it. After "level
// 400" and "level 401", asking for the second uses up both, and asking for the first then waits
// for a new one. Expected lines must therefore be asked for in the order they are printed.
bool DesktopClient::sees(const std::string& line, double timeoutS) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutS);
    for (;;) {
        const std::vector<std::string> lines = mProcess.outLines();
        // The last line may still be on its way.
        const size_t whole =
                lines.empty() || mProcess.out().back() == '\n' ? lines.size() : lines.size() - 1;
        while (mSeen < whole) {
            if (lines[mSeen++] == line) return true;
        }
        // Checked after the scan, so a line already collected counts even when the time is up.
        if (Clock::now() > deadline) return false;
        const auto asked = Clock::now();
        constexpr double kSliceS = 0.2;
        // Back before its slice without a line: both pipes closed, the client is gone.
        if (!mProcess.waitForLines(whole + 1, kSliceS) &&
            Clock::now() - asked < std::chrono::duration<double>(kSliceS)) {
            return false;
        }
    }
}

// Looks at the whole output so far and leaves mSeen alone, so lines that sees() has consumed are
// found too.
std::vector<std::string> DesktopClient::linesStartingWith(const std::string& prefix) {
    mProcess.collect();
    std::vector<std::string> found;
    for (const std::string& line : mProcess.outLines()) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

void DbusTest::SetUp() {
    useFolder(false);
    if (HasFatalFailure()) return;
}

void DbusTest::TearDown() {
    if (mAlsDbus != nullptr) {
        mAlsDbus->sendSignal(SIGTERM);
        mAlsDbus->wait(30);
    }
    // Read after als-dbus has been told to stop and waited for, so that its messages from shutting
    // down can be included.
    if (HasFailure()) {
        if (mAlsDbus != nullptr) std::cerr << "als-dbus's log:\n" << mAlsDbus->err() << "\n";
        if (mDaemon != nullptr) std::cerr << "als-sensord's log:\n" << daemonLog() << "\n";
    }
    mClient.reset();
    mBus.stop();
}

void DbusTest::startBus(const std::string& config) {
    std::string error;
    ASSERT_TRUE(mBus.start(ALS_DBUS_TEST_DIR "/" + config, mDir.path() + "/bus", &error)) << error;
    mClient = std::make_unique<BusClient>(mBus.address());
    ASSERT_TRUE(mClient->connected()) << "cannot connect to the private bus at " << mBus.address();
}

void DbusTest::startBusForGio() {
    const std::string why = whyNoGio();
    if (!why.empty()) ALS_SKIP_FOR_PACKAGE(why);
    startBus();
}

void DbusTest::startBusAndDaemon() {
    startBus();
    // A failed ASSERT returns only from the function it stands in, so startBus() may come back
    // without a bus or client; each caller has to ask.
    if (HasFatalFailure()) return;
    startServingDaemon({"--source", "const:321", "--rate", "20"});
}

void DbusTest::launchAlsDbus(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
    mAlsDbus = std::make_unique<ChildProcess>();
    std::vector<std::string> env{mBus.variable()};
    env.insert(env.end(), environment.begin(), environment.end());
    ASSERT_TRUE(mAlsDbus->start(ALS_DBUS_PATH, args, env));
}

// Returns once the name has an owner, since calls made earlier would find no service. That says
// nothing of a light level yet; tests wait for it with hasLightBecomes().
void DbusTest::startAlsDbus(const std::vector<std::string>& args,
                            const std::vector<std::string>& environment) {
    launchAlsDbus(args, environment);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
            eventually([&] { return !mClient->owner(kName).empty(); }, std::chrono::seconds(30)))
            << "als-dbus never owned " << kName << ": " << alsDbusLog();
}

std::string DbusTest::alsDbusLog() {
    // No output reaches this count, so the call just gathers what arrives within 0.05 seconds.
    mAlsDbus->waitForLines(std::numeric_limits<size_t>::max(), 0.05);
    return mAlsDbus->err();
}

bool DbusTest::alsDbusLogs(const std::string& text) {
    return eventually([&] { return alsDbusLog().find(text) != std::string::npos; },
                      std::chrono::seconds(30));
}

// Keeps mAlsDbus, so the log can still be read after the exit.
int DbusTest::stopAlsDbus() {
    mAlsDbus->sendSignal(SIGTERM);
    const int status = mAlsDbus->wait(30);
    return status;
}

// Asks the bus which process owns the name, so it needs als-dbus to be serving already; -1 if that
// cannot be learned.
pid_t DbusTest::alsDbusPid() const {
    sd_bus_creds* creds = nullptr;
    pid_t pid = -1;
    if (sd_bus_get_name_creds(mClient->bus(), kName, SD_BUS_CREDS_PID, &creds) >= 0) {
        sd_bus_creds_get_pid(creds, &pid);
    }
    sd_bus_creds_unref(creds);
    return pid;
}

int DbusTest::enabledConnections() {
    const RunResult status = ctl({"status"});
    for (const std::string& line : status.lines) {
        int enabled = 0;
        if (std::sscanf(line.c_str(), "enabled %d", &enabled) == 1) return enabled;
    }
    // Differs from 0, so a status that could not be read is not taken for a paused library by
    // tests waiting for no enabled connections.
    return -1;
}

bool DbusTest::hasLightBecomes(bool value) {
    return eventually(
            [&] {
                bool has = !value;
                // A failed read counts as not yet, whichever value is awaited.
                return mClient->getBool("HasAmbientLight", &has) && has == value;
            },
            std::chrono::seconds(30));
}

// Gives -1 when the process cannot be read or its memory does not settle, so callers must check
// the sign before comparing.
long settledRssKiB(pid_t pid) {
    long rss = -1;
    const bool held = alstest::settled(
            [pid](long* now) {
                *now = sensordtest::residentKiB(pid);
                return *now >= 0;
            },
            &rss);
    return held ? rss : -1;
}

// Adds up the voluntary context switches of all threads: two threads with 120 and 30 give 150. The
// counts run from each thread's start, so only the difference between two calls tells of a period,
// and a thread that ends in between takes its count with it. Returns -1 if the process has no task
// folder.
long long wakeUps(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long sum = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end after it was listed; its file then fails to open, the loop below does
        // not run and it adds nothing.
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string key;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:") {
                long long n = 0;
                status >> n;
                sum += n;
                break;
            }
            // Skips the rest of the line, so the next word read is again a key and never part of a
            // value.
            status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
    }
    closedir(dir);
    return sum;
}

}  // namespace dbustest
