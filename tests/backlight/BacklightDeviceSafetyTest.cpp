// als-backlight against a sysfs tree that someone else can change, each a process of its own: a
// peer of another uid that keeps swapping the device's class entry for a link to a folder of
// root's while the program runs as root, and FIFOs in an attribute's place, which must neither
// hold the program nor keep a stop from ending it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TempDir.h"

namespace alsbltest {
namespace {

using namespace alsprocess;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Collects the child's output until its stderr holds `text`, or `timeoutS`, or its end.
bool waitForErr(ChildProcess* child, const std::string& text, double timeoutS) {
    const Clock::time_point deadline =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
    while (child->err().find(text) == std::string::npos) {
        if (Clock::now() >= deadline || child->outputClosed()) return false;
        child->waitForLines(SIZE_MAX, 0.05);
    }
    return true;
}

// A trace that keeps the screen moving: a light that doubles every 2 s from 10 to 10240 lux and
// falls back to 10, again and again, for `lengthS`.
std::string busyTrace(const alstest::TempDir& folder, int lengthS) {
    std::string text = "time_ms,lux\n";
    for (int s = 0; s <= lengthS; s += 2) {
        text += std::to_string(s * 1000) + "," + std::to_string(10 << ((s / 2) % 11)) + "\n";
    }
    return folder.write("busy.csv", text);
}

// Moving at every chance: no debounce, and ramps that take most of each step of the light.
const std::vector<std::string> kEager = {
        "--brighten-debounce", "0",   "--darken-debounce", "0", "--ramp", "1.5",
        "--darken-ramp",       "1.5", "--low-light",       "0", "--rate", "20"};

std::vector<std::string> argsWith(std::vector<std::string> args,
                                  const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The peer runs as nobody, in a child that keeps swapping `entry` between a link to `evil` and
// one to `good` (each made beside it and renamed over it, as an attacker would) until killed.
pid_t startSwapper(const std::string& entry, const std::string& good, const std::string& evil) {
    const std::string goodTemp = entry + ".good", evilTemp = entry + ".evil";
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const gid_t groups[] = {kNogroup};
    if (setgroups(1, groups) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(120);
    const timespec pause{0, 1000000};
    for (;;) {
        unlink(evilTemp.c_str());
        if (symlink(evil.c_str(), evilTemp.c_str()) != 0 ||
            rename(evilTemp.c_str(), entry.c_str()) != 0) {
            _exit(121);
        }
        nanosleep(&pause, nullptr);
        unlink(goodTemp.c_str());
        if (symlink(good.c_str(), goodTemp.c_str()) != 0 ||
            rename(goodTemp.c_str(), entry.c_str()) != 0) {
            _exit(122);
        }
        nanosleep(&pause, nullptr);
    }
}

// Root's folder holds what the device holds, as another backlight at the same level would, so
// that a program that reads through the swapped entry sees no one else's hand there and goes on
// writing: a thread of root's copies the device's level into it as "0LEVEL" (the same number),
// and counts each time it finds there what it did not write.
class RootsMirror {
public:
    RootsMirror(std::string device, std::string secret)
        : mDevice(std::move(device)), mSecret(std::move(secret)), mThread([this] { loop(); }) {}
    ~RootsMirror() {
        mStop = true;
        mThread.join();
    }
    int othersWrites() const { return mOthers; }
    std::string lastOther() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mLastOther;
    }

private:
    void loop() {
        const timespec pause{0, 200000};
        std::string mine;
        while (!mStop) {
            const std::string now = contents(mSecret);
            if (!mine.empty() && !now.empty() && now != mine && now[0] != '0') {
                ++mOthers;
                std::lock_guard<std::mutex> lock(mLock);
                mLastOther = now;
            }
            std::string level = contents(mDevice);
            while (!level.empty() && level.back() == '\n') level.pop_back();
            mine = "0" + level + "\n";
            const int fd = open(mSecret.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n = write(fd, mine.data(), mine.size());
                close(fd);
            }
            nanosleep(&pause, nullptr);
        }
    }

    const std::string mDevice, mSecret;
    std::atomic<bool> mStop{false};
    std::atomic<int> mOthers{0};  // written by anyone but this thread
    mutable std::mutex mLock;
    std::string mLastOther;  // guarded by mLock
    std::thread mThread;     // last: it reads the fields above
};

// The attack of a peer that owns the sysfs tree it is given: while the program runs as root, the
// device's class entry keeps changing into a link to a folder of root's, of the same shape, with a
// 0600 file of root's named brightness. The program writes the device it opened, never there.
TEST(BacklightDeviceSafety, AnotherUsersSwappedEntryNeverLeadsARootRunIntoRootsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: a peer of another uid needs root to make";
    const alstest::TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string base = folder.path();
    // The peer must reach its tree.
    ASSERT_EQ(0, chmod(base.c_str(), 0755));
    const std::string device = base + "/sys/devices/platform/backlight/panel";
    ASSERT_TRUE(run("mkdir -p '" + device + "' '" + base + "/sys/class/backlight'"));
    std::ofstream(device + "/max_brightness") << "1000\n";
    std::ofstream(device + "/brightness") << "400\n";
    std::ofstream(device + "/bl_power") << "0\n";
    const std::string good = "../../devices/platform/backlight/panel";
    const std::string entry = base + "/sys/class/backlight/panel";
    ASSERT_EQ(0, symlink(good.c_str(), entry.c_str()));
    ASSERT_TRUE(run("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNogroup) + " '" +
                    base + "/sys'"));
    // Root's own: the peer can neither enter the folder nor read or write the file.
    const std::string secret = base + "/secret";
    ASSERT_EQ(0, mkdir(secret.c_str(), 0700));
    std::ofstream(secret + "/max_brightness") << "1000\n";
    std::ofstream(secret + "/brightness") << "123\n";
    std::ofstream(secret + "/bl_power") << "0\n";
    ASSERT_EQ(0, chmod((secret + "/brightness").c_str(), 0600));

    ChildProcess program;
    ASSERT_TRUE(program.start(
            ALS_BACKLIGHT_PATH,
            argsWith({"--sysfs-root", base + "/sys", "--source", "trace:" + busyTrace(folder, 60),
                      "--format", "csv"},
                     kEager),
            {"XDG_STATE_HOME=" + base + "/state", "XDG_CONFIG_HOME=" + base + "/config"}));
    // Running, and writing the device, before the peer starts.
    const Clock::time_point settled = Clock::now() + std::chrono::seconds(30);
    while (contents(device + "/brightness") == "400\n" && Clock::now() < settled) {
        program.waitForLines(SIZE_MAX, 0.05);
    }
    ASSERT_NE(contents(device + "/brightness"), "400\n") << program.err();

    // Both kinds of link the kernel never makes: absolute, and relative out of devices/.
    for (const std::string& evil : {secret, std::string("../../../secret")}) {
        SCOPED_TRACE(evil);
        int writes = 0;
        std::string written;
        {
            const RootsMirror mirror(device + "/brightness", secret + "/brightness");
            const pid_t swapper = startSwapper(entry, good, evil);
            ASSERT_GT(swapper, 0);
            const Clock::time_point end = Clock::now() + std::chrono::seconds(4);
            while (Clock::now() < end) program.waitForLines(SIZE_MAX, 0.1);
            kill(swapper, SIGKILL);
            int status = 0;
            ASSERT_EQ(swapper, waitpid(swapper, &status, 0));
            EXPECT_TRUE(WIFSIGNALED(status)) << "the peer failed: status " << WEXITSTATUS(status);
            writes = mirror.othersWrites();
            written = mirror.lastOther();
        }
        // Whatever the peer left there, the entry leads to the device again.
        unlink(entry.c_str());
        ASSERT_EQ(0, symlink(good.c_str(), entry.c_str()));
        EXPECT_EQ(writes, 0) << "root's brightness written, last with " << written;
        EXPECT_EQ(contents(secret + "/brightness").rfind('0', 0), 0u);
    }
    // Still driving the device, with the entry back as it was.
    const std::string before = contents(device + "/brightness");
    const Clock::time_point moved = Clock::now() + std::chrono::seconds(30);
    while (contents(device + "/brightness") == before && Clock::now() < moved) {
        program.waitForLines(SIZE_MAX, 0.05);
    }
    EXPECT_NE(contents(device + "/brightness"), before) << program.err();
    program.sendSignal(SIGTERM);
    EXPECT_EQ(0, program.wait(30)) << program.err();
    EXPECT_EQ(contents(secret + "/brightness").rfind('0', 0), 0u);
    struct stat st {};
    ASSERT_EQ(0, stat((secret + "/brightness").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FIFO has no writer or reader: opened without O_NONBLOCK, it would hold the program in open()
// for good, where no stop is seen.
TEST(BacklightDeviceSafety, AFifoAsBlPowerOrBrightnessIsRefusedAndAStopEndsTheRunAtOnce) {
    struct Case {
        const char* name;
        const char* attribute;
        bool fromTheStart;
    };
    const Case cases[] = {
            {"bl_power a FIFO from the start", "bl_power", true},
            {"bl_power a FIFO during the run", "bl_power", false},
            {"brightness a FIFO during the run", "brightness", false},
            {"brightness a FIFO from the start", "brightness", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const alstest::TempDir folder;
        ASSERT_FALSE(folder.path().empty());
        const std::string device = folder.path() + "/sys/class/backlight/panel";
        folder.write("sys/class/backlight/panel/max_brightness", "1000\n");
        folder.write("sys/class/backlight/panel/brightness", "400\n");
        folder.write("sys/class/backlight/panel/bl_power", "0\n");
        const std::string fifo = device + "/" + c.attribute;
        if (c.fromTheStart) {
            ASSERT_EQ(0, unlink(fifo.c_str()));
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
        }
        ChildProcess program;
        ASSERT_TRUE(program.start(ALS_BACKLIGHT_PATH,
                                  argsWith({"--sysfs-root", folder.path() + "/sys", "--source",
                                            "trace:" + busyTrace(folder, 60), "--format", "csv"},
                                           kEager),
                                  {"XDG_STATE_HOME=" + folder.path() + "/state",
                                   "XDG_CONFIG_HOME=" + folder.path() + "/config"}));
        if (c.fromTheStart && std::string(c.attribute) == "brightness") {
            // Nothing to drive: said in one line, at once.
            EXPECT_EQ(1, program.wait(30)) << program.err();
            EXPECT_FALSE(program.timedOut());
            EXPECT_EQ(count(program.err(), "(not a regular file)"), 1) << program.err();
            EXPECT_EQ(count(program.err(), "\n"), 1) << program.err();
            continue;
        }
        // Running and writing, its bl_power as good as 0.
        const Clock::time_point settled = Clock::now() + std::chrono::seconds(30);
        while (contents(device + "/brightness") == "400\n" && Clock::now() < settled) {
            program.waitForLines(SIZE_MAX, 0.05);
        }
        ASSERT_NE(contents(device + "/brightness"), "400\n") << program.err();
        if (!c.fromTheStart) {
            const std::string aside = fifo + ".was";
            ASSERT_EQ(0, rename(fifo.c_str(), aside.c_str()));
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
            if (std::string(c.attribute) == "brightness") {
                ASSERT_TRUE(waitForErr(&program, "(not a regular file)", 30)) << program.err();
            } else {
                // Seen at two polls of the device at least.
                const Clock::time_point end = Clock::now() + std::chrono::milliseconds(2500);
                while (Clock::now() < end) program.waitForLines(SIZE_MAX, 0.1);
            }
        }
        program.sendSignal(SIGTERM);
        EXPECT_EQ(0, program.wait(10)) << program.err();
        EXPECT_FALSE(program.timedOut()) << "the stop did not end the run";
        EXPECT_NE(program.err().find("(stopped by SIGTERM)"), std::string::npos) << program.err();
        EXPECT_EQ(count(program.err(), "backlight off"), 0) << program.err();
        struct stat st {};
        ASSERT_EQ(0, lstat(fifo.c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

}  // namespace
}  // namespace alsbltest
