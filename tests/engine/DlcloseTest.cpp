// A client that loads the library, senses, and closes the library again, as plugin hosts do
// at shutdown. This binary does not link the library, so its dlclose is the last reference.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HostSensorService.h"
#include "NativeLightSensor.h"  // the interface's declaration only: calls go through the object

namespace {

bool eventually(bool (*predicate)(const alshost::HostSensorService&),
                const alshost::HostSensorService& service) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!predicate(service)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads until `lux` comes; each read returns with a published value.
bool readsLevel(ALS* als, int lux) {
    for (int read = 0; read < 10; ++read) {
        if (als->ALSReadSensor() == lux) return true;
    }
    return false;
}

// The instance is never freed, and its worker runs the library's code: the code stays loaded
// after the client's dlclose, and the next light event is handled as before.
TEST(DlcloseTest, SensingGoesOnAfterTheClientClosesTheLibrary) {
    android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
    ASSERT_TRUE(service->registerService());
    void* library = dlopen(ALS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto getSensor = reinterpret_cast<ALS* (*)()>(dlsym(library, "getSensor"));
    ASSERT_NE(nullptr, getSensor);
    ALS* const als = getSensor();
    ASSERT_EQ(0, als->ALSRun(false));
    ASSERT_TRUE(eventually(
            [](const alshost::HostSensorService& s) { return s.enabledConnections() == 1; },
            *service));
    ASSERT_GT(service->publish(25.0f), 0);
    ASSERT_TRUE(readsLevel(als, 25));

    EXPECT_EQ(0, dlclose(library));
    EXPECT_NE(nullptr, dlopen(ALS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) << "unloaded";

    ASSERT_GT(service->publish(26.0f), 0);  // handled by the worker, in the library's code
    EXPECT_TRUE(readsLevel(als, 26));
    EXPECT_EQ(0, als->ALSCleanup());
    service->unregisterService();
}

}  // namespace
