// The choice of the sensor that stands for a type.
#include "SensorManager.h"
#include "TestSupport.h"

namespace {

using alshost::SensorLists;
using alstest::AlsTest;
using android::Sensor;
using android::sp;

// Each table row gives the service a list of sensors, asks a new manager for the default of one
// type and compares the handle it gets. The expected handles show the rule: the first entry of
// that type whose wake-up flag fits, where types 8, 17 and 22 to 25 want a wake-up sensor and
// types 1 and 5 a non-wake-up one, and null when none fits. A separate test, outside the table,
// makes the manager while the service is unregistered and expects a later request to succeed.
struct ChoiceCase {
    const char* name;
    std::vector<Sensor> sensors;
    int type;
    int expectedHandle;  // 0: none
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name and
// not as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DefaultSensorTest : public AlsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(DefaultSensorTest, PicksTheFirstSensorWithTheWantedWakeUpProperty) {
    // Set before the manager is made, so the list is in place whenever the manager fetches it.
    mService->setSensors(GetParam().sensors);
    sp<als::SensorManager> manager = new als::SensorManager();
    Sensor const* chosen = manager->getDefaultSensor(GetParam().type);
    if (GetParam().expectedHandle == 0) {
        EXPECT_EQ(nullptr, chosen);
    } else {
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(GetParam().expectedHandle, chosen->getHandle());
        Sensor const* const* list = nullptr;
        const ssize_t count = manager->getSensorList(&list);
        // std::find compares addresses here, so a copy with the same handle would fail.
        EXPECT_TRUE(std::find(list, list + count, chosen) != list + count)
                << "points into the manager's own list";
    }
}

const std::vector<Sensor> kWakeUpProximityOnly = {SensorLists::of(8, 3, true, "Proximity")};
const std::vector<Sensor> kNonWakeUpProximityOnly = {SensorLists::of(8, 3, false, "Proximity")};
// The non-wake-up entry comes first: matching on type 17 alone would give handle 4, while the
// table expects 5.
const std::vector<Sensor> kMixedMotion = {SensorLists::of(17, 4, false, "Motion"),
                                          SensorLists::of(17, 5, true, "Motion (wake-up)")};
const std::vector<Sensor> kGestures = {SensorLists::of(22, 6, true, "Tilt"),
                                       SensorLists::of(23, 7, true, "Wake gesture"),
                                       SensorLists::of(24, 8, true, "Glance"),
                                       SensorLists::of(25, 9, true, "Pick-up"),
                                       SensorLists::of(1, 10, true, "Accelerometer (wake-up)"),
                                       SensorLists::of(1, 11, false, "Accelerometer")};

INSTANTIATE_TEST_SUITE_P(
        Table, DefaultSensorTest,
        ::testing::Values(ChoiceCase{"WakeUpLightFirst", SensorLists::wakeUpLightFirst(), 5, 2},
                          ChoiceCase{"OnlyWakeUpLight", SensorLists::onlyWakeUpLight(), 5, 0},
                          ChoiceCase{"TwoLightsEarlierWins", SensorLists::twoLights(), 5, 1},
                          ChoiceCase{"NoLight", SensorLists::noLight(), 5, 0},
                          ChoiceCase{"EmptyList", {}, 5, 0},
                          ChoiceCase{"ProximityWantsWakeUp", kWakeUpProximityOnly, 8, 3},
                          ChoiceCase{"NonWakeUpProximityIsNotTaken", kNonWakeUpProximityOnly, 8, 0},
                          ChoiceCase{"SignificantMotionWantsWakeUp", kMixedMotion, 17, 5},
                          ChoiceCase{"TiltWantsWakeUp", kGestures, 22, 6},
                          ChoiceCase{"WakeGestureWantsWakeUp", kGestures, 23, 7},
                          ChoiceCase{"GlanceWantsWakeUp", kGestures, 24, 8},
                          ChoiceCase{"PickUpWantsWakeUp", kGestures, 25, 9},
                          ChoiceCase{"OtherTypesWantNonWakeUp", kGestures, 1, 11}),
        [](const ::testing::TestParamInfo<ChoiceCase>& param) { return param.param.name; });

class DefaultSensorAfterGiveUpTest : public AlsTest {};

TEST_F(DefaultSensorAfterGiveUpTest, AServiceThatCameUpMeanwhileIsFoundByTheNextRequest) {
    // The manager is made while no service is registered; one that held on to that first failure
    // would return null below.
    mService->unregisterService();
    sp<als::SensorManager> manager = new als::SensorManager();
    mService->registerService();
    Sensor const* chosen = manager->getDefaultSensor(5);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(1, chosen->getHandle());
}

}  // namespace
