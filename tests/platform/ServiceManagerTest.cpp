// The typed lookup the sensor client relies on: 0 with the interface, -2 otherwise.
#include <gtest/gtest.h>

#include "TestSensorService.h"
#include "sensor/ISensorServer.h"
#include "sensor/ServiceManager.h"

namespace {

using android::sp;
using android::String16;

// Registers objects by name with the service manager, then checks both what the typed lookup
// answers and what it leaves in the caller's reference. A failed lookup treats that reference in
// two ways: with a manager present it ends up null, without one it keeps its old value. The
// manager's entries and its availability switch outlast a test, so the teardown resets both for
// the next one.
class ServiceManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Must come first: while the switch is off, defaultServiceManager() gives null and the
        // removal below would be skipped.
        android::setServiceManagerAvailable(true);
        if (const sp<android::IServiceManager> sm = android::defaultServiceManager()) {
            sm->removeService(String16("test.service"));
        }
    }
};

TEST_F(ServiceManagerTest, ARegisteredServiceIsFoundAsItsInterface) {
    sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    ASSERT_EQ(0, android::defaultServiceManager()->addService(String16("test.service"),
                                                              sp<android::RefBase>(service)));
    sp<android::ISensorServer> found;
    EXPECT_EQ(0, android::getService(String16("test.service"), &found));
    EXPECT_EQ(service.get(), found.get());
}

TEST_F(ServiceManagerTest, AMissingServiceStoresNullAndAnswersNameNotFound) {
    // Non-null to begin with, so the null check below shows that the lookup overwrote it.
    sp<android::ISensorServer> found = new alstest::TestSensorService();
    EXPECT_EQ(-2, android::getService(String16("test.absent"), &found));
    EXPECT_EQ(nullptr, found);
}

TEST_F(ServiceManagerTest, AnObjectOfAnotherKindIsNotTheInterface) {
    // Being a RefBase is enough for addService, so the mismatch shows only at the typed lookup.
    class Other : public android::RefBase {};
    ASSERT_EQ(0, android::defaultServiceManager()->addService(String16("test.service"),
                                                              sp<android::RefBase>(new Other)));
    sp<android::ISensorServer> found;
    EXPECT_EQ(-2, android::getService(String16("test.service"), &found));
    EXPECT_EQ(nullptr, found);
}

TEST_F(ServiceManagerTest, WithoutAServiceManagerTheStoredReferenceIsLeftAlone) {
    sp<android::ISensorServer> before = new alstest::TestSensorService();
    // Shares the object with `before`, whose address then tells whether the failed lookup touched
    // `found`.
    sp<android::ISensorServer> found = before;
    android::setServiceManagerAvailable(false);
    EXPECT_EQ(nullptr, android::defaultServiceManager());
    EXPECT_EQ(-2, android::getService(String16("sensorservice"), &found));
    EXPECT_EQ(before.get(), found.get());
}

}  // namespace
