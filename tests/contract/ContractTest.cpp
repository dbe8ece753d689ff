// The library as a client built from the documented interface alone sees it: this file declares
// ALS and the light sensor's fields itself, without the project's header, loads the built
// library with dlopen, and checks that the object getSensor hands out has the slots and fields
// such a client calls and reads. A slot or field that moves in the header fails here even
// though everything built from the header still agrees with itself.
#include <android/log.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ContractLayout.h"

// The interface, slot by slot as documented. This program never links the library, so nothing
// here may need its definitions: the operations are pure and calls go through the slots; the
// destructor is inline, which leaves the class without a key function, so that the type info
// a sanitizer's checks refer to is emitted here.
class ALS {
public:
    virtual int ALSInfoQuery() = 0;
    virtual int ALSRegister() = 0;
    virtual int ALSDeRegister() = 0;
    virtual int ALSRun(bool) = 0;
    virtual int ALSCleanup() = 0;
    virtual int ALSPauseControl(bool) = 0;
    virtual int ALSReadSensor() = 0;
    virtual ~ALS() = default;

    uint8_t mDebug;
    uint8_t mFlag0;  // 0
    int32_t mWord0;  // 0
    int32_t mWord1;  // 5
    uint8_t mFlag1;  // 0
    uint8_t mFlag2;  // 0
    pthread_mutex_t mDataLock;
    pthread_cond_t mDataCond;
};

struct ALooper;  // opaque to a client

// A client reserves the one sensor event without knowing its fields.
struct SensorEventBytes {
    alignas(8) unsigned char bytes[104];
};

template <>
struct contract::SideKind<SensorEventBytes> {
    static constexpr Kind value = Kind::kEvent;
};

// The light sensor's fields after the interface's; never built, only measured and overlaid.
class NativeLightSensorFields : public ALS {
public:
    ALooper* mLooper;
    SensorEventBytes mEvent;
    void* mQueue;          // a strong pointer: the one pointer it holds
    void* pSensorManager;  // likewise
    const void* mLightSensor;
    uint8_t mLooperHalt;
    uint8_t mDataReady;
    uint8_t mThreadRunning;
    uint8_t mSensorEnabled;
    int32_t mALSValue;
    int32_t mPollResult;
    int32_t mSamplingPeriodUs;
    int32_t mThreadStatus;
    pthread_cond_t mStatusCond;
    pthread_mutex_t mStatusLock;
    pthread_t mThread;
};

namespace {

using GetSensor = ALS* (*)();

std::vector<contract::Field> ownAlsFields() {
    return {
            CONTRACT_FIELD(ALS, mDebug),    CONTRACT_FIELD(ALS, mFlag0),
            CONTRACT_FIELD(ALS, mWord0),    CONTRACT_FIELD(ALS, mWord1),
            CONTRACT_FIELD(ALS, mFlag1),    CONTRACT_FIELD(ALS, mFlag2),
            CONTRACT_FIELD(ALS, mDataLock), CONTRACT_FIELD(ALS, mDataCond),
    };
}

std::vector<contract::Field> ownSensorFields() {
    using F = NativeLightSensorFields;
    return {
            CONTRACT_FIELD(F, mLooper),        CONTRACT_FIELD(F, mEvent),
            CONTRACT_FIELD(F, mQueue),         CONTRACT_FIELD(F, pSensorManager),
            CONTRACT_FIELD(F, mLightSensor),   CONTRACT_FIELD(F, mLooperHalt),
            CONTRACT_FIELD(F, mDataReady),     CONTRACT_FIELD(F, mThreadRunning),
            CONTRACT_FIELD(F, mSensorEnabled), CONTRACT_FIELD(F, mALSValue),
            CONTRACT_FIELD(F, mPollResult),    CONTRACT_FIELD(F, mSamplingPeriodUs),
            CONTRACT_FIELD(F, mThreadStatus),  CONTRACT_FIELD(F, mStatusCond),
            CONTRACT_FIELD(F, mStatusLock),    CONTRACT_FIELD(F, mThread),
    };
}

// ---- log capture: liblog hands every line of the process, the library's included, to us.

constexpr char kDefaultTag[] = "als-contract-default";

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

std::mutex sLogLock;
std::vector<LogLine> sLines;  // guarded by sLogLock

void captureLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(sLogLock);
    sLines.push_back({data->priority, data->tag != nullptr ? data->tag : "",
                      message != nullptr ? message : ""});
}

std::vector<LogLine> takeLines() {
    std::lock_guard<std::mutex> lock(sLogLock);
    std::vector<LogLine> lines;
    lines.swap(sLines);
    return lines;
}

std::string dump(const std::vector<LogLine>& lines) {
    std::string out;
    for (const LogLine& line : lines) {
        out += std::to_string(line.priority) + " [" + line.tag + "] " + line.text + "\n";
    }
    return out;
}

// ---- symbols

struct Symbol {
    std::string mangled;    // empty when the address has no dynamic symbol
    std::string demangled;  // the mangled name when it does not demangle
    bool exact = false;     // the address is the symbol's start, not somewhere inside it
    size_t size = 0;
    std::string object;  // the file the address lies in
};

Symbol symbolAt(const void* address) {
    Symbol symbol;
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0) return symbol;
    symbol.object = info.dli_fname != nullptr ? info.dli_fname : "";
    if (info.dli_sname == nullptr) return symbol;
    symbol.mangled = info.dli_sname;
    symbol.exact = info.dli_saddr == address;
    symbol.size = entry != nullptr ? static_cast<const ElfW(Sym)*>(entry)->st_size : 0;
    int status = 0;
    char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    symbol.demangled = status == 0 && name != nullptr ? name : info.dli_sname;
    std::free(name);
    return symbol;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Which of the destructor pair a mangled name is. The complete destructor's slot may name the
// base-object destructor: with no virtual bases the two are one function, aliased.
std::string destructorKind(const std::string& mangled) {
    if (endsWith(mangled, "D1Ev") || endsWith(mangled, "D2Ev")) return "complete";
    if (endsWith(mangled, "D0Ev")) return "deleting";
    return "";
}

struct SlotCase {
    const char* symbol;
    const char* destructor;  // "complete" or "deleting" for the destructor pair, else ""
};

constexpr size_t kSlots = 9;

const SlotCase kAlsSlots[kSlots] = {
        {"ALS::ALSInfoQuery()", ""},  {"ALS::ALSRegister()", ""},
        {"ALS::ALSDeRegister()", ""}, {"ALS::ALSRun(bool)", ""},
        {"ALS::ALSCleanup()", ""},    {"ALS::ALSPauseControl(bool)", ""},
        {"ALS::ALSReadSensor()", ""}, {"ALS::~ALS()", "complete"},
        {"ALS::~ALS()", "deleting"},
};

// The light sensor keeps the two operations it does not support from the interface.
const SlotCase kSensorSlots[kSlots] = {
        {"ALS::ALSInfoQuery()", ""},
        {"NativeLightSensor::ALSRegister()", ""},
        {"NativeLightSensor::ALSDeRegister()", ""},
        {"NativeLightSensor::ALSRun(bool)", ""},
        {"NativeLightSensor::ALSCleanup()", ""},
        {"ALS::ALSPauseControl(bool)", ""},
        {"NativeLightSensor::ALSReadSensor()", ""},
        {"NativeLightSensor::~NativeLightSensor()", "complete"},
        {"NativeLightSensor::~NativeLightSensor()", "deleting"},
};

// The slots, as a vtable's address point (past offset-to-top and the type's info).
void* const* slotsOf(const ALS* object) { return *reinterpret_cast<void* const* const*>(object); }

// Checks one slot against what a client expects to call through it.
::testing::AssertionResult slotIs(void* const* slots, size_t index, const SlotCase& expected) {
    const Symbol symbol = symbolAt(slots[index]);
    if (symbol.mangled.empty()) {
        return ::testing::AssertionFailure()
               << "slot " << index << " (" << slots[index] << ", in '" << symbol.object
               << "') has no dynamic symbol; expected " << expected.symbol;
    }
    if (symbol.demangled != expected.symbol || !symbol.exact ||
        destructorKind(symbol.mangled) != expected.destructor) {
        return ::testing::AssertionFailure()
               << "slot " << index << " is " << (symbol.exact ? "" : "inside ") << symbol.demangled
               << " (" << symbol.mangled << "); expected " << expected.symbol
               << (*expected.destructor != '\0' ? std::string(", ") + expected.destructor : "");
    }
    if (!endsWith(symbol.object, "liborel-als.so")) {
        return ::testing::AssertionFailure()
               << "slot " << index << " lies in " << symbol.object << ", not the library";
    }
    return ::testing::AssertionSuccess();
}

// ---- the library, loaded as a client loads it

class ContractTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library logs through liblog, which is one per process: its lines come here.
        __android_log_set_logger(captureLine);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        // A line written without a tag gets this one.
        __android_log_set_default_tag(kDefaultTag);
    }

    void SetUp() override {
        mLibrary = dlopen(ALS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, mLibrary) << dlerror();
        mGetSensor = reinterpret_cast<GetSensor>(dlsym(mLibrary, "getSensor"));
        ASSERT_NE(nullptr, mGetSensor) << dlerror();
        // The instance is the library's for good: never deleted here.
        mSensor = mGetSensor();
        ASSERT_NE(nullptr, mSensor);
        takeLines();
    }

    void TearDown() override {
        if (mLibrary != nullptr) dlclose(mLibrary);
    }

    void* symbol(const char* name) {
        void* address = dlsym(mLibrary, name);
        EXPECT_NE(nullptr, address) << name << ": " << dlerror();
        return address;
    }

    void* mLibrary = nullptr;
    GetSensor mGetSensor = nullptr;
    ALS* mSensor = nullptr;
};

// ---- the entry point

TEST_F(ContractTest, GetSensorHandsOutOneInstance) { EXPECT_EQ(mSensor, mGetSensor()); }

// ---- slots

TEST_F(ContractTest, InstanceIsALightSensorWithTheInterfaceAtItsStart) {
    void* const* vtable = static_cast<void* const*>(symbol("_ZTV17NativeLightSensor"));
    ASSERT_NE(nullptr, vtable);
    void* const* slots = slotsOf(mSensor);
    EXPECT_EQ(vtable + 2, slots) << "the instance's slots are not the light sensor's";
    EXPECT_EQ(nullptr, slots[-2]) << "offset to top: ALS is not at the instance's start";
    EXPECT_EQ(symbol("_ZTI17NativeLightSensor"), slots[-1]);
}

struct VtableCase {
    const char* name;
    const char* vtableSymbol;  // empty: the instance's own, as its first word points to it
    const SlotCase* slots;
};

void PrintTo(const VtableCase& c, std::ostream* os) { *os << c.name; }

class ContractSlotTest : public ContractTest, public ::testing::WithParamInterface<VtableCase> {};

// Every slot is the named operation, in the interface's order, destructors last. The
// interface's own table serves other implementations of it; the instance's, the clients.
TEST_P(ContractSlotTest, EachSlotIsTheOperationNamed) {
    const VtableCase& c = GetParam();
    void* const* slots = nullptr;
    if (*c.vtableSymbol == '\0') {
        slots = slotsOf(mSensor);
    } else {
        void* const* vtable = static_cast<void* const*>(symbol(c.vtableSymbol));
        ASSERT_NE(nullptr, vtable);
        slots = vtable + 2;
        // Offset to top and type info, then the slots and no others.
        EXPECT_EQ((2 + kSlots) * sizeof(void*), symbolAt(vtable).size) << c.vtableSymbol;
    }
    for (size_t i = 0; i < kSlots; ++i) {
        EXPECT_TRUE(slotIs(slots, i, c.slots[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Vtables, ContractSlotTest,
                         ::testing::Values(VtableCase{"Interface", "_ZTV3ALS", kAlsSlots},
                                           VtableCase{"Instance", "", kSensorSlots}),
                         [](const ::testing::TestParamInfo<VtableCase>& p) {
                             return p.param.name;
                         });

// ---- calls through the client's own slots

struct UnsupportedCase {
    const char* name;
    const char* signature;
    size_t slot;
    int (*call)(ALS*);
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.signature; }

class ContractCallTest : public ContractTest,
                         public ::testing::WithParamInterface<UnsupportedCase> {};

// What the inherited defaults answer, reached as a client reaches them: one error line without
// a tag, "<signature> is not supported", and 0.
TEST_P(ContractCallTest, AnswersWithItsLineAndZero) {
    const UnsupportedCase& c = GetParam();
    // Only a slot that holds the operation is called: any other could stop, start or delete
    // the instance.
    ASSERT_TRUE(slotIs(slotsOf(mSensor), c.slot, kSensorSlots[c.slot]));
    EXPECT_EQ(0, c.call(mSensor));
    const std::vector<LogLine> lines = takeLines();
    ASSERT_EQ(1u, lines.size()) << dump(lines);
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
    EXPECT_EQ(kDefaultTag, lines[0].tag) << "the library named a tag of its own";
    EXPECT_EQ(std::string(c.signature) + " is not supported", lines[0].text);
}

INSTANTIATE_TEST_SUITE_P(
        Inherited, ContractCallTest,
        ::testing::Values(UnsupportedCase{"InfoQuery", "virtual int ALS::ALSInfoQuery()", 0,
                                          [](ALS* a) { return a->ALSInfoQuery(); }},
                          UnsupportedCase{"PauseControl", "virtual int ALS::ALSPauseControl(bool)",
                                          5, [](ALS* a) { return a->ALSPauseControl(true); }}),
        [](const ::testing::TestParamInfo<UnsupportedCase>& p) { return p.param.name; });

TEST_F(ContractTest, RegisterAnswersZeroAndWritesNothing) {
    ASSERT_TRUE(slotIs(slotsOf(mSensor), 1, kSensorSlots[1]));
    EXPECT_EQ(0, mSensor->ALSRegister());
    const std::vector<LogLine> lines = takeLines();
    EXPECT_TRUE(lines.empty()) << dump(lines);
}

// ---- fields

// The client's declaration against the header's, field by field: same place, size, alignment
// and kind of type.
void expectSameFields(const std::vector<contract::Field>& clientFields,
                      const std::vector<contract::Field>& headerFields) {
    ASSERT_EQ(clientFields.size(), headerFields.size());
    for (size_t i = 0; i < clientFields.size(); ++i) {
        const contract::Field& client = clientFields[i];
        const contract::Field& header = headerFields[i];
        SCOPED_TRACE(std::string("field ") + std::to_string(i) + ": " + client.name +
                     " (header: " + header.name + ")");
        EXPECT_NE(contract::Kind::kOther, client.kind);
        EXPECT_EQ(client.offset, header.offset);
        EXPECT_EQ(client.size, header.size);
        EXPECT_EQ(client.align, header.align);
        EXPECT_STREQ(contract::kindName(client.kind), contract::kindName(header.kind));
    }
}

TEST(ContractLayoutTest, InterfaceFieldsAreWhereAClientReadsThem) {
    const contract::HeaderLayout header = contract::headerLayout();
    expectSameFields(ownAlsFields(), header.alsFields);
    // A client deriving from the interface puts its own fields after these.
    EXPECT_EQ(sizeof(ALS), header.alsSize);
    EXPECT_EQ(alignof(ALS), header.alsAlign);
}

TEST(ContractLayoutTest, LightSensorFieldsAreWhereAClientReadsThem) {
    expectSameFields(ownSensorFields(), contract::headerLayout().sensorFields);
}

// The live instance, read through the client's own declaration: the interface's fields hold
// their documented initial values at the client's offsets.
TEST_F(ContractTest, InstanceHoldsTheInterfaceDefaultsAtTheClientsOffsets) {
    EXPECT_EQ(0, mSensor->mFlag0);
    EXPECT_EQ(0, mSensor->mWord0);
    EXPECT_EQ(5, mSensor->mWord1);
    EXPECT_EQ(0, mSensor->mFlag1);
    EXPECT_EQ(0, mSensor->mFlag2);
}

}  // namespace
