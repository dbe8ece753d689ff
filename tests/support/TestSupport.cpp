/*
 * Turns the library's log lines and waits into process-wide lists that tests can query, and runs
 * the fixture around them. The liblog logger fills sLines; the sleep hook fills sWaits and can
 * hold the calling thread at a gate. SetUp installs both before it registers a service, and
 * TearDown cleans up the sensor while that service is still registered. A Reader makes one
 * blocking read on its own thread and is joined before its state is freed.
 */
#include "TestSupport.h"

#include <android/log.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/properties.h"
#include "seams/sleep.h"
#include "seams/thread.h"
#include "sensor/ServiceManager.h"

namespace alstest {

namespace {

std::mutex sLogLock;
std::vector<LogLine> sLines;  // guarded by sLogLock

// Runs on whichever thread logs, hence the lock. Tag and text are copied into strings, and a null
// one becomes an empty string.
void captureLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(sLogLock);
    sLines.push_back({data->priority, data->tag != nullptr ? data->tag : "",
                      message != nullptr ? message : ""});
}

std::mutex sSleepLock;
std::condition_variable sGateCond;
std::vector<uint64_t> sWaits;  // guarded by sSleepLock
bool sGateClosed = false;      // guarded by sSleepLock
int sBlockedAtGate = 0;        // guarded by sSleepLock

void recordWait(uint64_t us, void*) {
    {
        std::unique_lock<std::mutex> lock(sSleepLock);
        // Recorded before the gate is tested, so a test can see the wait in waits() while its
        // thread is still held.
        sWaits.push_back(us);
        // With the gate open, the count goes up and down within one hold of the lock, so
        // blockedAtGate() never sees a thread that is just passing through.
        ++sBlockedAtGate;
        sGateCond.wait(lock, [] { return !sGateClosed; });
        --sBlockedAtGate;
    }
    // Long retries run in an instant; a yield keeps other threads moving meanwhile.
    std::this_thread::yield();
}

}  // namespace

void LogCapture::install() {
    __android_log_set_logger(captureLine);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

std::vector<LogLine> LogCapture::lines() {
    std::lock_guard<std::mutex> lock(sLogLock);
    return sLines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(sLogLock);
    sLines.clear();
}

// Works on the copy that lines() returns, so other threads can go on logging during the
// comparison. A negative priority matches any.
int LogCapture::count(const std::string& text, int priority) {
    int n = 0;
    for (const LogLine& line : lines()) {
        if (line.text == text && (priority < 0 || line.priority == priority)) ++n;
    }
    return n;
}

int LogCapture::countPrefix(const std::string& prefix, int priority) {
    int n = 0;
    for (const LogLine& line : lines()) {
        // rfind from position 0 can match only at the start of the text, so it is a prefix test;
        // an empty prefix matches any line.
        if (line.text.rfind(prefix, 0) == 0 && (priority < 0 || line.priority == priority)) ++n;
    }
    return n;
}

std::string LogCapture::dump() {
    std::ostringstream out;
    for (const LogLine& line : lines()) {
        out << "  [" << line.priority << "] " << line.tag << ": " << line.text << "\n";
    }
    return out.str();
}

void SleepRecorder::install() { platform_set_sleep_hook(recordWait, nullptr); }
void SleepRecorder::uninstall() { platform_set_sleep_hook(nullptr, nullptr); }

std::vector<uint64_t> SleepRecorder::waits() {
    std::lock_guard<std::mutex> lock(sSleepLock);
    return sWaits;
}

void SleepRecorder::clear() {
    std::lock_guard<std::mutex> lock(sSleepLock);
    sWaits.clear();
}

// Adds up the time asked for, not time spent: waits of 1000, 1000 and 500 give 2500 even when each
// returned at once.
uint64_t SleepRecorder::totalUs() {
    uint64_t total = 0;
    for (uint64_t us : waits()) total += us;
    return total;
}

void SleepRecorder::closeGate() {
    std::lock_guard<std::mutex> lock(sSleepLock);
    sGateClosed = true;
}

void SleepRecorder::openGate() {
    std::lock_guard<std::mutex> lock(sSleepLock);
    sGateClosed = false;
    // Several threads may be held at the gate, so all are woken.
    sGateCond.notify_all();
}

int SleepRecorder::blockedAtGate() {
    std::lock_guard<std::mutex> lock(sSleepLock);
    return sBlockedAtGate;
}

int SleepRecorder::count(uint64_t us) {
    int n = 0;
    for (uint64_t w : waits()) n += w == us ? 1 : 0;
    return n;
}

// The predicate runs before the clock is looked at, so it is tried at least once even with a zero
// timeout. One that blocks can overrun the deadline, which is checked only between tries.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void setDebugProperty(const char* value) { property_set("debug.als.logs", value); }

// ---- fixture ----

void AlsTest::SetUp() {
    LogCapture::install();
    LogCapture::clear();
    SleepRecorder::install();
    SleepRecorder::openGate();
    SleepRecorder::clear();
    platform_fail_thread_creation(0, 0);
    platform_set_thread_exit_hook(nullptr);
    android::setServiceManagerAvailable(true);
    // Set before any instance exists, because sensor() builds it on first use and the property is
    // read at that point. A test may still change it before that first call.
    setDebugProperty("0");
    mService = new alstest::TestSensorService();
    ASSERT_TRUE(mService->registerService());
}

void AlsTest::TearDown() {
    // Opened first, so that a thread held inside a retry can move on while the sensor is cleaned
    // up.
    SleepRecorder::openGate();
    // Null when the test never called sensor(), or took the instance over with takeSensor().
    if (mSensor != nullptr) {
        mSensor->ALSCleanup();
        delete mSensor;
        mSensor = nullptr;
    }
    mService->unregisterService();
    mService->hangUpAll();
    mService.clear();
    android::setServiceManagerAvailable(true);
    platform_fail_thread_creation(0, 0);
    platform_set_thread_exit_hook(nullptr);
    SleepRecorder::uninstall();
    setDebugProperty("0");
    if (HasFailure()) std::cerr << "Captured log:\n" << LogCapture::dump();
}

NativeLightSensor* AlsTest::sensor() {
    if (mSensor == nullptr) mSensor = NativeLightSensor::getInstance();
    return mSensor;
}

// A failed assertion returns from this helper only; the calling test goes on unless it checks
// HasFatalFailure().
void AlsTest::startAndWaitEnabled() {
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }))
            << "the light sensor was never enabled";
}

void AlsTest::publishAndWait(float lux) {
    ASSERT_GT(mService->publish(lux), 0);
    ASSERT_TRUE(eventually([&] { return NativeLightSensorTestPeer(sensor()).dataReady(); }));
}

// Lives on the heap and is shared with the reader's thread through a plain pointer, so it must not
// be freed before that thread is joined. The joined flag has no lock because the thread never
// touches it.
struct AlsTest::Reader::State {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;  // guarded by lock
    int value = 0;      // guarded by lock
    bool joined = false;
    NativeLightSensor* sensor = nullptr;
    std::thread thread;
};

AlsTest::Reader::Reader(NativeLightSensor* sensor) : mState(new State) {
    mState->sensor = sensor;
    State* state = mState;
    mState->thread = std::thread([state] {
        // Read before the lock is taken: the call may block for long, and done() needs the same
        // lock meanwhile.
        const int value = state->sensor->ALSReadSensor();
        std::lock_guard<std::mutex> lock(state->lock);
        state->value = value;
        state->done = true;
        state->cond.notify_all();
    });
}

AlsTest::Reader::~Reader() {
    if (!mState->joined) {
        // Never leave a blocked reader behind: force wakes until it returns.
        while (!done()) {
            // Repeated because the thread may not have reached its read when the first call is
            // made. The sensor must therefore outlive the Reader.
            mState->sensor->ALSDeRegister();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mState->thread.join();
    }
    delete mState;
}

bool AlsTest::Reader::done() const {
    std::lock_guard<std::mutex> lock(mState->lock);
    return mState->done;
}

int AlsTest::Reader::join(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mState->lock);
    if (!mState->cond.wait_for(lock, timeout, [&] { return mState->done; })) {
        // done() takes this same mutex, so holding it through the loop would deadlock. ADD_FAILURE
        // does not return, so the thread is still woken and joined after a timeout.
        lock.unlock();
        ADD_FAILURE() << "the reader did not return";
        while (!done()) {
            mState->sensor->ALSDeRegister();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lock.lock();
    }
    lock.unlock();
    mState->thread.join();
    mState->joined = true;
    // Needs no lock, as the only writer has ended. Call join() once: a second call would join a
    // thread that is no longer joinable, which throws.
    return mState->value;
}

}  // namespace alstest
