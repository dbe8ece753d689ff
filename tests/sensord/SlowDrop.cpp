// Preloaded (LD_PRELOAD) into als-sensord started as root: its setuid() to another user
// first says so on stderr ("setuid to UID in PAUSE ms") and waits ALS_TEST_DROP_PAUSE_MS
// (default 1500), so that a test sees what the daemon does in its root phase, before the drop.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" int setuid(uid_t uid) {
    using Call = int (*)(uid_t);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "setuid"));
    if (uid != 0) {
        const char* text = std::getenv("ALS_TEST_DROP_PAUSE_MS");
        const int pauseMs = text != nullptr ? std::atoi(text) : 1500;
        const std::string line =
                "setuid to " + std::to_string(uid) + " in " + std::to_string(pauseMs) + " ms\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return real(uid);
}
