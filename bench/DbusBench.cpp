// The light level on the system bus, as desktops read it (net.hadess.SensorProxy): als-dbus, a
// client of the real als-sensord that samples an emulated IIO light sensor under umockdev, side
// by side with iio-sensor-proxy on the same emulated sensor (tests/dbus/iio-light.umockdev),
// each on a private bus of its own, both sampling at 50 Hz (the daemon's --rate 50; the peer
// polls every in_illuminance_integration_time, 0.02 s), a rate at which 30 changes tell each
// side's own time from the wait for the next sample. The client is the bench's own sd-bus
// connection, with a match on the object's PropertiesChanged.
//   dbus-first-level  from the client's ClaimLight until its first PropertiesChanged with the
//                     sensor's level, which changed while nobody held a claim
//   dbus-change-seen  with the claim held, from a change of the device's value until the
//                     client's PropertiesChanged with it, over 30 changes at random times within
//                     the sampling period
//   dbus-idle         with no claim: voluntary switches of all the serving program's threads
//                     over a window
// Without umockdev-run, als-dbus is measured on a fake IIO tree (--iio-root) and the peer not at
// all; without iio-sensor-proxy its side says so, and the rows carry als-dbus's figures alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ProcessSupport.h"

namespace alsbench {
namespace {

constexpr const char kName[] = "net.hadess.SensorProxy";
constexpr const char kPath[] = "/net/hadess/SensorProxy";
constexpr const char kInterface[] = "net.hadess.SensorProxy";
constexpr const char kPeer[] = "/usr/sbin/iio-sensor-proxy";
constexpr const char kUmockdevRun[] = "/usr/bin/umockdev-run";
constexpr const char kRate[] = "50";
// The device as the emulated sysfs holds it, below the testbed's folder.
constexpr const char kEmulatedInput[] =
        "/sys/devices/platform/opt3001.0/iio:device0/in_illuminance_input";
// A start, a claim's first level or a change seen all come far sooner than this.
constexpr int64_t kLimitNs = 5'000'000'000;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool umockdevWorks() {
    if (access(kUmockdevRun, X_OK) != 0) return false;
    const std::string command = std::string(kUmockdevRun) +
                                " -d " ALS_DBUS_DEVICE
                                " -- /bin/cat /sys/bus/iio/devices/iio:device0/name 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return false;
    char text[64] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, out);
    return pclose(out) == 0 && std::string(text, n).rfind("opt3001", 0) == 0;
}

// The level file of the light sensor a subject reads. Each value is written in place, in one
// write of the same length, so that a reader never sees a file cut short.
bool setLevel(const std::string& input, int lux) {
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%d.000000\n", lux);
    const int fd = open(input.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = pwrite(fd, text, static_cast<size_t>(length), 0) == length;
    close(fd);
    return written;
}

// Ends a program that umockdev-run runs, and then umockdev-run, which cleans up its testbed
// once its program has ended.
void endEmulated(ClientProcess* process, pid_t pid) {
    if (pid > 0) ::kill(pid, SIGTERM);
    for (int round = 0; round < 20 && process->howEnded() == "running"; ++round) {
    }
    process->kill();
}

// A program run under umockdev-run on the emulated sensor. The testbed's folder and the
// program's pid come through `infoFile`, which the shell in between writes before its exec.
bool startEmulated(ClientProcess* process, const std::string& infoFile,
                   const std::vector<std::string>& command, const std::vector<std::string>& env,
                   pid_t* pid, std::string* testbed) {
    std::vector<std::string> args = {"-d",
                                     ALS_DBUS_DEVICE,
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "echo \"$$ $UMOCKDEV_DIR\" > \"$0.new\" && "
                                     "mv \"$0.new\" \"$0\" && exec \"$@\"",
                                     infoFile};
    args.insert(args.end(), command.begin(), command.end());
    if (!process->start(kUmockdevRun, args, env)) return false;
    const int64_t deadline = nowNs() + kLimitNs;
    while (!exists(infoFile)) {
        if (nowNs() > deadline) return false;
        sleepForNs(2'000'000);
    }
    std::ifstream info(infoFile);
    info >> *pid >> *testbed;
    return *pid > 0 && !testbed->empty();
}

// A private bus: tests/dbus/private-bus.conf, on a socket of the scratch folder.
class Bus {
public:
    bool start(const std::string& socket) {
        mAddress = "unix:path=" + socket;
        if (!mProcess.start(ALS_DBUS_DAEMON,
                            {"--config-file=" ALS_DBUS_BUS_CONFIG, "--address=" + mAddress,
                             "--nofork", "--nopidfile"})) {
            return false;
        }
        const int64_t deadline = nowNs() + kLimitNs;
        while (!exists(socket)) {
            if (nowNs() > deadline) return false;
            sleepForNs(2'000'000);
        }
        return true;
    }
    const std::string& address() const { return mAddress; }
    std::string variable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + mAddress; }

private:
    ClientProcess mProcess;
    std::string mAddress;
};

// A desktop's client: a connection that follows the object's PropertiesChanged.
class Client {
public:
    ~Client() {
        sd_bus_slot_unref(mMatch);
        sd_bus_flush_close_unref(mBus);
    }
    bool connect(const std::string& address) {
        if (sd_bus_new(&mBus) < 0 || sd_bus_set_address(mBus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(mBus, 1) < 0 || sd_bus_start(mBus) < 0) {
            return false;
        }
        return sd_bus_match_signal(mBus, &mMatch, nullptr, kPath, "org.freedesktop.DBus.Properties",
                                   "PropertiesChanged", onChanged, this) >= 0;
    }
    // Whether the name has an owner.
    bool served() {
        sd_bus_message* reply = nullptr;
        int has = 0;
        const bool answered =
                sd_bus_call_method(mBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                   kName) >= 0 &&
                sd_bus_message_read(reply, "b", &has) >= 0;
        sd_bus_message_unref(reply);
        return answered && has != 0;
    }
    // Sends the call and returns once it is on its way; its answer is taken with the signals.
    bool send(const char* method) {
        return sd_bus_call_method_async(mBus, nullptr, kName, kPath, kInterface, method, nullptr,
                                        nullptr, "") >= 0 &&
               sd_bus_flush(mBus) >= 0;
    }
    bool call(const char* method) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int result =
                sd_bus_call_method(mBus, kName, kPath, kInterface, method, &error, nullptr, "");
        sd_bus_error_free(&error);
        return result >= 0;
    }
    // Drops the levels seen so far.
    void forget() {
        while (sd_bus_process(mBus, nullptr) > 0) {
        }
        mLevels.clear();
    }
    // Waits until a PropertiesChanged brings `lux` as LightLevel, and gives when it was seen.
    bool waitLevel(int lux, int64_t* seenNs) {
        const int64_t deadline = nowNs() + kLimitNs;
        for (;;) {
            for (const auto& [value, at] : mLevels) {
                if (value == lux) {
                    *seenNs = at;
                    mLevels.clear();
                    return true;
                }
            }
            mLevels.clear();
            const int processed = sd_bus_process(mBus, nullptr);
            if (processed < 0) return false;
            if (processed > 0) continue;
            const int64_t left = deadline - nowNs();
            if (left <= 0 || sd_bus_wait(mBus, static_cast<uint64_t>(left / 1000)) < 0) {
                return false;
            }
        }
    }

private:
    static int onChanged(sd_bus_message* signal, void* data, sd_bus_error*) {
        Client* self = static_cast<Client*>(data);
        const int64_t at = nowNs();
        const char* interface = nullptr;
        if (sd_bus_message_read(signal, "s", &interface) < 0 ||
            sd_bus_message_enter_container(signal, 'a', "{sv}") < 0) {
            return 0;
        }
        while (sd_bus_message_enter_container(signal, 'e', "sv") > 0) {
            const char* name = nullptr;
            double level = 0;
            if (sd_bus_message_read(signal, "s", &name) < 0) return 0;
            if (std::string(name) == "LightLevel" &&
                sd_bus_message_enter_container(signal, 'v', "d") > 0) {
                sd_bus_message_read(signal, "d", &level);
                sd_bus_message_exit_container(signal);
                self->mLevels.emplace_back(static_cast<int>(std::lround(level)), at);
            } else {
                sd_bus_message_skip(signal, "v");
            }
            sd_bus_message_exit_container(signal);
        }
        return 0;
    }

    sd_bus* mBus = nullptr;
    sd_bus_slot* mMatch = nullptr;
    std::vector<std::pair<int, int64_t>> mLevels;  // LightLevel values seen, and when
};

// One of the two: its bus, the program that serves it, and the level file it reads.
class Side {
public:
    virtual ~Side() = default;
    const std::string& error() const { return mError; }
    pid_t servingPid() const { return mServingPid; }
    Client& client() { return mClient; }
    const std::string& input() const { return mInput; }
    // Until nothing samples for it any more once its claim is released.
    virtual bool waitReleased() = 0;

protected:
    bool connectClient() {
        if (!mClient.connect(mBus.address())) {
            mError = "the bench's client could not connect to the private bus";
            return false;
        }
        const int64_t deadline = nowNs() + kLimitNs;
        while (!mClient.served()) {
            if (nowNs() > deadline) {
                mError = "nobody took the name on the private bus";
                return false;
            }
            sleepForNs(5'000'000);
        }
        return true;
    }

    Bus mBus;
    Client mClient;
    std::string mError;
    std::string mInput;
    pid_t mServingPid = -1;
};

// als-dbus, a client of the real als-sensord that reads the emulated (or fake) sensor.
class OursSide : public Side {
public:
    OursSide(const std::string& dir, bool emulated) {
        mSocket = dir + "/sensorservice";
        if (!mBus.start(dir + "/bus")) {
            mError = "the private bus could not be started";
            return;
        }
        const std::vector<std::string> daemonArgs = {
                ALS_SENSORD_PATH, "--socket", mSocket, "--source", "iio", "--rate", kRate};
        if (emulated) {
            pid_t daemonPid = -1;
            std::string testbed;
            if (!startEmulated(&mDaemon, dir + "/daemon.info", daemonArgs, {}, &daemonPid,
                               &testbed)) {
                mError = "als-sensord did not start under umockdev-run";
                return;
            }
            mDaemonPid = daemonPid;
            mInput = testbed + kEmulatedInput;
        } else {
            const std::string device = dir + "/iio/iio:device0";
            std::filesystem::create_directories(device);
            std::ofstream(device + "/name") << "opt3001\n";
            mInput = device + "/in_illuminance_input";
            std::ofstream(mInput) << "412.000000\n";
            if (!setLevel(mInput, 412)) {
                mError = "the fake IIO tree could not be made";
                return;
            }
            std::vector<std::string> args(daemonArgs.begin() + 1, daemonArgs.end());
            args.insert(args.end(), {"--iio-root", dir + "/iio"});
            if (!mDaemon.start(ALS_SENSORD_PATH, args)) {
                mError = "als-sensord did not start";
                return;
            }
        }
        const int64_t deadline = nowNs() + kLimitNs;
        while (!exists(mSocket + ".ctl")) {
            if (nowNs() > deadline) {
                mError = "als-sensord never made its sockets";
                return;
            }
            sleepForNs(2'000'000);
        }
        if (!mDbus.start(ALS_DBUS_PATH, {"--service", mSocket}, {mBus.variable()})) {
            mError = "als-dbus did not start";
            return;
        }
        mServingPid = mDbus.pid();
        if (!connectClient()) return;
        // Its look at the library at the start is over, and the library paused.
        if (!waitReleased()) mError = "als-dbus never paused the library after its start";
    }
    ~OursSide() override {
        mDbus.kill();
        endEmulated(&mDaemon, mDaemonPid);
    }
    // The library paused: the daemon has no enabled connection left.
    bool waitReleased() override {
        const int64_t deadline = nowNs() + kLimitNs;
        while (enabled() != 0) {
            if (nowNs() > deadline) return false;
            sleepForNs(20'000'000);
        }
        return true;
    }

private:
    int enabled() const {
        const std::string command =
                std::string(ALS_SENSORCTL_PATH) + " --socket '" + mSocket + "' status 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) return -1;
        char line[256];
        int enabled = -1;
        while (std::fgets(line, sizeof(line), out) != nullptr) {
            std::sscanf(line, "enabled %d", &enabled);
        }
        pclose(out);
        return enabled;
    }

    std::string mSocket;
    ClientProcess mDaemon;
    pid_t mDaemonPid = -1;
    ClientProcess mDbus;
};

// iio-sensor-proxy on the emulated sensor.
class PeerSide : public Side {
public:
    explicit PeerSide(const std::string& dir) {
        if (!mBus.start(dir + "/peer-bus")) {
            mError = "the peer's private bus could not be started";
            return;
        }
        std::string testbed;
        if (!startEmulated(&mPeer, dir + "/peer.info", {kPeer}, {mBus.variable()}, &mServingPid,
                           &testbed)) {
            mError = "iio-sensor-proxy did not start under umockdev-run";
            return;
        }
        mInput = testbed + kEmulatedInput;
        connectClient();
    }
    ~PeerSide() override { endEmulated(&mPeer, mServingPid); }
    // It stops polling when the last claim goes; a poll under way ends within its period.
    bool waitReleased() override {
        sleepForNs(300'000'000);
        return true;
    }

private:
    ClientProcess mPeer;
};

struct Figures {
    std::vector<int64_t> first;
    std::vector<int64_t> change;
    int64_t idleWakeups = -1;
};

double mean(const std::vector<int64_t>& v) {
    return v.empty() ? 0
                     : static_cast<double>(std::accumulate(v.begin(), v.end(), int64_t{0})) /
                               static_cast<double>(v.size());
}

double p95(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(0.95 * v.size()))]);
}

// One claim's first level: the level changes while nobody claims, then the claim.
bool firstLevel(Side* side, int lux, std::vector<int64_t>* out) {
    if (!side->waitReleased() || !setLevel(side->input(), lux)) return false;
    // The write has settled in before the claim.
    sleepForNs(50'000'000);
    side->client().forget();
    const int64_t sent = nowNs();
    int64_t seen = 0;
    if (!side->client().send("ClaimLight") || !side->client().waitLevel(lux, &seen)) return false;
    out->push_back(seen - sent);
    return side->client().call("ReleaseLight");
}

// One change seen by a claimed client: the device's value changes at `atNs`, and the time until
// the client sees it is kept.
bool changeSeen(Side* side, int lux, int64_t atNs, std::vector<int64_t>* out) {
    const int64_t left = atNs - nowNs();
    if (left > 0) sleepForNs(left);
    side->client().forget();
    const int64_t changed = nowNs();
    int64_t seen = 0;
    if (!setLevel(side->input(), lux) || !side->client().waitLevel(lux, &seen)) return false;
    out->push_back(seen - changed);
    return true;
}

void BM_DbusLight(benchmark::State& state) {
    for (auto _ : state) {
        const int firstTrials = byPass(20, 8, 3);
        // 30 in every pass: fewer fall too coarsely over a sampling period for the mean.
        const int changes = 30;
        const int64_t window = byPass<int64_t>(1'000'000'000, 500'000'000, 200'000'000);
        const bool emulated = umockdevWorks();
        const bool peerThere = emulated && access(kPeer, X_OK) == 0;
        ScratchDir dir;
        std::vector<std::unique_ptr<Side>> sides;
        sides.push_back(std::make_unique<OursSide>(dir.path(), emulated));
        if (peerThere) sides.push_back(std::make_unique<PeerSide>(dir.path()));
        std::string error;
        for (size_t k = 0; k < sides.size() && error.empty(); ++k) {
            if (!sides[k]->error().empty())
                error = (k == 0 ? "als-dbus: " : "iio-sensor-proxy: ") + sides[k]->error();
        }
        std::vector<Figures> figures(sides.size());
        const char* names[2] = {"als-dbus", "iio-sensor-proxy"};
        // In turns, so that both meet the machine as it is.
        for (int i = 0; i < firstTrials && error.empty(); ++i) {
            for (size_t turn = 0; turn < sides.size() && error.empty(); ++turn) {
                const size_t k = (static_cast<size_t>(i) + turn) % sides.size();
                if (!firstLevel(sides[k].get(), 300 + 11 * i, &figures[k].first)) {
                    error = std::string(names[k]) + ": no first level after a claim";
                }
            }
        }
        for (size_t k = 0; k < sides.size() && error.empty(); ++k) {
            sides[k]->client().forget();
            if (!sides[k]->client().send("ClaimLight")) error = "a claim could not be sent";
        }
        // Each change comes two sampling periods after the one before and a random part of a
        // period more, the same draws for both sides: so it falls anywhere in a side's period,
        // whatever that side's own period and phase, and the mean waits half a period on both
        // sides; the rest is each side's own time from a sample to the client. The sides take
        // turns in halves.
        const int64_t period = 1'000'000'000 / std::atoi(kRate);
        std::mt19937_64 draws(1);
        std::vector<int64_t> steps;
        for (int i = 0; i < changes; ++i) {
            steps.push_back(2 * period +
                            static_cast<int64_t>(draws() % static_cast<uint64_t>(period)));
        }
        for (int half = 0; half < 2 && error.empty(); ++half) {
            for (size_t turn = 0; turn < sides.size() && error.empty(); ++turn) {
                const size_t k = (static_cast<size_t>(half) + turn) % sides.size();
                int64_t at = nowNs();
                for (int i = half * changes / 2; i < (half + 1) * changes / 2 && error.empty();
                     ++i) {
                    at += steps[static_cast<size_t>(i)];
                    if (!changeSeen(sides[k].get(), 500 + 7 * i, at, &figures[k].change)) {
                        error = std::string(names[k]) + ": a change was never seen";
                    }
                }
            }
        }
        for (size_t k = 0; k < sides.size() && error.empty(); ++k) {
            if (!sides[k]->client().call("ReleaseLight") || !sides[k]->waitReleased()) {
                error = std::string(names[k]) + ": the release did not pause it";
            }
        }
        for (size_t k = 0; k < sides.size() && error.empty(); ++k) {
            TaskCost before, after;
            const bool read = processCost(sides[k]->servingPid(), &before);
            sleepForNs(window);
            if (!read || !processCost(sides[k]->servingPid(), &after)) {
                error = std::string(names[k]) + ": its /proc entries could not be read";
                break;
            }
            figures[k].idleWakeups =
                    static_cast<int64_t>(after.voluntarySwitches - before.voluntarySwitches);
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        const char* keys[2] = {"ours", "peer"};
        for (size_t k = 0; k < sides.size(); ++k) {
            const Summary first = summarize(figures[k].first);
            state.counters[std::string(keys[k]) + "_first_p50_ns"] = first.p50;
            state.counters[std::string(keys[k]) + "_first_max_ns"] = first.max;
            state.counters[std::string(keys[k]) + "_change_mean_ns"] = mean(figures[k].change);
            state.counters[std::string(keys[k]) + "_change_p95_ns"] = p95(figures[k].change);
            state.counters[std::string(keys[k]) + "_idle_wakeups"] =
                    static_cast<double>(figures[k].idleWakeups);
        }
        state.counters["peer_installed"] = peerThere ? 1 : 0;
        state.counters["emulated"] = emulated ? 1 : 0;
        state.counters["first_trials"] = firstTrials;
        state.counters["changes"] = changes;
        state.counters["rate_hz"] = std::atoi(kRate);
        state.counters["window_ns"] = static_cast<double>(window);
        state.SetIterationTime(summarize(figures[0].first).p50 * 1e-9);
    }
}

}  // namespace

BENCHMARK(BM_DbusLight)
        ->Name("dbus")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace alsbench
