// The simulated high-voltage supply on its own: system, lists, parameter
// access and the channel physics, with the clock driven by the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VarkosHVWrapper.h"
#include "VarkosHVWrapper_test.h"

namespace {

// Each test starts from a reset simulator with the test clock at zero and none of the three
// simulator environment variables set. Teardown resets and clears again, so open systems,
// outstanding lists and settings never carry over into the next test.
class HvSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearEnvironment();
        VarkosHVSimTest_ResetAll();
        VarkosHVSimTest_SetClock(0.0);
    }
    void TearDown() override {
        VarkosHVSimTest_ResetAll();
        ClearEnvironment();
    }
    static void ClearEnvironment() {
        // Tests that use these variables call setenv before Init. Clearing them here keeps one
        // test's channel count, read-only list or absent list out of the next test.
        unsetenv("VARKOSHV_SIM_CHANNELS");
        unsetenv("VARKOSHV_SIM_READONLY");
        unsetenv("VARKOSHV_SIM_ABSENT");
    }

    // Opens one M2270H system at the address "sim". A failed call is recorded by EXPECT but still
    // returns, giving -1 if the library never wrote the handle.
    int32_t Init() {
        int32_t handle = -1;
        EXPECT_EQ(VarkosHV_InitSystem(VARKOSHV_SYSTEM_M2270H, 0, "sim", "", "", &handle), VARKOSHV_OK);
        return handle;
    }

    // SetReal and SetWord differ only in the pointer type they pass: float for real-valued names,
    // int32_t for word-valued ones. Both pass a one-element channel list, and the caller must pick
    // the helper that matches the parameter.
    int32_t SetReal(int32_t h, const char *name, uint16_t channel, float value) {
        return VarkosHV_SetChParam(h, 0, name, 1, &channel, &value);
    }
    int32_t SetWord(int32_t h, const char *name, uint16_t channel, int32_t value) {
        return VarkosHV_SetChParam(h, 0, name, 1, &channel, &value);
    }
    float Real(int32_t h, const char *name, uint16_t channel) {
        // Starts at -1 so that a call which writes nothing shows up in the result. The parameter
        // name is streamed into the failure message.
        float value = -1.0f;
        EXPECT_EQ(VarkosHV_GetChParam(h, 0, name, 1, &channel, &value), VARKOSHV_OK) << name;
        return value;
    }
    uint32_t Word(int32_t h, const char *name, uint16_t channel) {
        // Starts at a sentinel so that a call which writes nothing shows up in the result.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(VarkosHV_GetChParam(h, 0, name, 1, &channel, &value), VARKOSHV_OK) << name;
        return value;
    }

    // Channel 0 on, aiming at `volts` with the given ramps.
    void SwitchOn(int32_t h, float volts, float up, float down) {
        // VSet and both ramps are set before Pw, so the first clock step already ramps toward the
        // right target at the right rate. ASSERT inside a void helper only leaves the helper, and
        // the calling test carries on.
        ASSERT_EQ(SetReal(h, "VSet", 0, volts), VARKOSHV_OK);
        ASSERT_EQ(SetReal(h, "RUp", 0, up), VARKOSHV_OK);
        ASSERT_EQ(SetReal(h, "RDwn", 0, down), VARKOSHV_OK);
        ASSERT_EQ(SetWord(h, "Pw", 0, 1), VARKOSHV_OK);
    }
};

// Walks a flat list of fixed-size VARKOSHV_PARAM_NAME_SIZE slots and stops at the first slot whose
// first byte is NUL. For example, three names fill slots 0, 1 and 2, and slot 3 ends the list.
// Each name must end with a NUL inside its own slot.
std::vector<std::string> Names(const char *list) {
    std::vector<std::string> names;
    for (const char *entry = list; entry[0] != '\0'; entry += VARKOSHV_PARAM_NAME_SIZE) names.emplace_back(entry);
    return names;
}

struct InitCase {
    const char *name;
    int32_t system_type;
    const char *address;
    int32_t expected;
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class HvSimInitTest : public HvSimTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(HvSimInitTest, OnlyTheSimulatedAddressIsAccepted) {
    int32_t handle = -7;
    // The handle starts at -7 so that a rejected call which wrote through the pointer would be
    // caught.
    EXPECT_EQ(VarkosHV_InitSystem(GetParam().system_type, 0, GetParam().address, "", "", &handle), GetParam().expected);
    // Exactly one system is open on success and none after a refusal.
    EXPECT_EQ(VarkosHVSimTest_OpenSystems(), GetParam().expected == VARKOSHV_OK ? 1 : 0);
    if (GetParam().expected != VARKOSHV_OK) {
        EXPECT_EQ(handle, -7);
    }
}

// The name generator returns info.param.name, so every case name must be unique and usable as a
// test name. Rejected cases: a network address, system type 2, and a null address.
INSTANTIATE_TEST_SUITE_P(Systems, HvSimInitTest,
                         ::testing::Values(InitCase{"Sim", VARKOSHV_SYSTEM_M2270H, "sim", VARKOSHV_OK},
                                           InitCase{"NetworkAddress", VARKOSHV_SYSTEM_M2270H, "10.0.0.2",
                                                    VARKOSHV_ERR_SYSTEM},
                                           InitCase{"OtherSystemType", 2, "sim", VARKOSHV_ERR_SYSTEM},
                                           InitCase{"NoAddress", VARKOSHV_SYSTEM_M2270H, nullptr,
                                                    VARKOSHV_ERR_SYSTEM}),
                         [](const ::testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

TEST_F(HvSimTest, DeinitClosesOnce) {
    const int32_t h = Init();
    EXPECT_EQ(VarkosHV_DeinitSystem(h), VARKOSHV_OK);
    // The second Deinit of the same handle is refused. A closed handle also fails board calls with
    // ERR_HANDLE.
    EXPECT_EQ(VarkosHV_DeinitSystem(h), VARKOSHV_ERR_HANDLE);
    uint32_t value = 0;
    const uint16_t slot = 0;
    EXPECT_EQ(VarkosHV_GetBdParam(h, 1, &slot, "BDHVmax", &value), VARKOSHV_ERR_HANDLE);
}

TEST_F(HvSimTest, CrateMapDescribesOneM2270HSlotAndEveryListIsReleased) {
    // The channel count is read at Init, so the crate map reports 6 channels and a description
    // containing "6 Ch".
    setenv("VARKOSHV_SIM_CHANNELS", "6", 1);
    const int32_t h = Init();
    uint16_t slots = 0;
    uint16_t *channels = nullptr, *serials = nullptr;
    char *models = nullptr, *descriptions = nullptr;
    unsigned char *minor = nullptr, *major = nullptr;
    ASSERT_EQ(VarkosHV_GetCrateMap(h, &slots, &channels, &models, &descriptions, &serials, &minor, &major),
              VARKOSHV_OK);
    EXPECT_EQ(slots, 1);
    EXPECT_EQ(channels[0], 6);
    EXPECT_STREQ(models, "M2270H");
    EXPECT_NE(std::string(descriptions).find("6 Ch"), std::string::npos);
    EXPECT_GT(serials[0], 0);
    EXPECT_GT(major[0], 0);
    // The crate map hands out six lists, and the simulator counts each one as outstanding until
    // VarkosHV_Free is called on it. Freeing all six brings the count back to zero.
    EXPECT_EQ(VarkosHVSimTest_OutstandingLists(), 6);
    for (void *list : {static_cast<void *>(channels), static_cast<void *>(models), static_cast<void *>(descriptions),
                       static_cast<void *>(serials), static_cast<void *>(minor), static_cast<void *>(major)})
        EXPECT_EQ(VarkosHV_Free(list), VARKOSHV_OK);
    EXPECT_EQ(VarkosHVSimTest_OutstandingLists(), 0);
    int local = 0;
    // Freeing a pointer the library never handed out returns ERR_FREE.
    EXPECT_EQ(VarkosHV_Free(&local), VARKOSHV_ERR_FREE);
}

TEST_F(HvSimTest, ParameterListsHonourReadOnlyAndAbsentNames) {
    // VSet and BdIlkm become read-only but stay in the name lists. Trip is removed, so the channel
    // list holds ten names instead of eleven.
    setenv("VARKOSHV_SIM_READONLY", "VSet,BdIlkm", 1);
    setenv("VARKOSHV_SIM_ABSENT", "Trip", 1);
    const int32_t h = Init();
    char *board = nullptr;
    ASSERT_EQ(VarkosHV_GetBdParamInfo(h, 0, &board), VARKOSHV_OK);
    EXPECT_EQ(Names(board), (std::vector<std::string>{"BdIlkm", "BdIlk", "BdStatus", "BDHVmax", "BDHImax"}));
    char *channel = nullptr;
    int32_t count = 0;
    ASSERT_EQ(VarkosHV_GetChParamInfo(h, 0, 0, &channel, &count), VARKOSHV_OK);
    EXPECT_EQ(Names(channel), (std::vector<std::string>{"Pw", "VSet", "ISet", "RUp", "RDwn", "IMRange", "PDwn", "VMon",
                                                        "IMon", "Status"}));
    EXPECT_EQ(count, 10);
    EXPECT_EQ(VarkosHV_Free(board), VARKOSHV_OK);
    EXPECT_EQ(VarkosHV_Free(channel), VARKOSHV_OK);

    uint32_t mode = 9, type = 9;
    EXPECT_EQ(VarkosHV_GetChParamProp(h, 0, 0, "VSet", "Mode", &mode), VARKOSHV_OK);
    EXPECT_EQ(mode, static_cast<uint32_t>(VARKOSHV_MODE_RDONLY));
    EXPECT_EQ(VarkosHV_GetChParamProp(h, 0, 0, "Pw", "Mode", &mode), VARKOSHV_OK);
    EXPECT_EQ(mode, static_cast<uint32_t>(VARKOSHV_MODE_RDWR));
    EXPECT_EQ(VarkosHV_GetChParamProp(h, 0, 0, "Pw", "Type", &type), VARKOSHV_OK);
    // Pw is a word-valued switch, so its Type is anything but NUMERIC, while IMon is NUMERIC.
    EXPECT_NE(type, static_cast<uint32_t>(VARKOSHV_TYPE_NUMERIC));
    EXPECT_EQ(VarkosHV_GetChParamProp(h, 0, 0, "IMon", "Type", &type), VARKOSHV_OK);
    EXPECT_EQ(type, static_cast<uint32_t>(VARKOSHV_TYPE_NUMERIC));
    EXPECT_EQ(VarkosHV_GetBdParamProp(h, 0, "BdIlkm", "Mode", &mode), VARKOSHV_OK);
    EXPECT_EQ(mode, static_cast<uint32_t>(VARKOSHV_MODE_RDONLY));
    // An absent name fails both property queries and writes with ERR_PARAM, not READONLY.
    EXPECT_EQ(VarkosHV_GetChParamProp(h, 0, 0, "Trip", "Mode", &mode), VARKOSHV_ERR_PARAM);

    EXPECT_EQ(SetReal(h, "VSet", 0, 10.0f), VARKOSHV_ERR_READONLY);
    EXPECT_EQ(SetReal(h, "Trip", 0, 1.0f), VARKOSHV_ERR_PARAM);
    // VMon is read-only without being listed in the environment variable, because it is a
    // monitored value.
    EXPECT_EQ(SetReal(h, "VMon", 0, 1.0f), VARKOSHV_ERR_READONLY);
}

TEST_F(HvSimTest, BoardWithoutChannelsHasNoChannelZero) {
    setenv("VARKOSHV_SIM_CHANNELS", "0", 1);
    const int32_t h = Init();
    char *names = nullptr;
    int32_t count = 0;
    // With zero channels, channel 0 does not exist: the info call fails and leaves the output
    // pointer null.
    EXPECT_EQ(VarkosHV_GetChParamInfo(h, 0, 0, &names, &count), VARKOSHV_ERR_CHANNEL);
    EXPECT_EQ(names, nullptr);
    uint32_t value = 0;
    // An empty channel list with a null array succeeds, since no channel has to be checked.
    EXPECT_EQ(VarkosHV_GetChParam(h, 0, "Pw", 0, nullptr, &value), VARKOSHV_OK);
}

TEST_F(HvSimTest, OutOfRangeChannelAndSlotAreRefused) {
    const int32_t h = Init();
    // Channel 4 lies beyond the default board. A single bad entry in a two-channel list fails the
    // whole call.
    const uint16_t channels[] = {0, 4};
    uint32_t values[2] = {};
    EXPECT_EQ(VarkosHV_GetChParam(h, 0, "Pw", 2, channels, values), VARKOSHV_ERR_CHANNEL);
    // The crate has only slot 0, so slot 1 is refused by both the channel and the board calls.
    EXPECT_EQ(VarkosHV_GetChParam(h, 1, "Pw", 1, channels, values), VARKOSHV_ERR_SLOT);
    const uint16_t slot1 = 1;
    EXPECT_EQ(VarkosHV_GetBdParam(h, 1, &slot1, "BDHVmax", values), VARKOSHV_ERR_SLOT);
}

TEST_F(HvSimTest, VMonRampsUpAndDownAtTheConfiguredRates) {
    const int32_t h = Init();
    // Worked ramp: at RUp 100 V/s, 4 s gives 400 V, still ramping up. IMon of 4 at 400 V matches
    // the 100 Mohm load used below. At 14 s the ramp has stopped at 1000 V and Status is ON alone.
    SwitchOn(h, 1000.0f, 100.0f, 50.0f);
    VarkosHVSimTest_AdvanceClock(4.0);
    EXPECT_NEAR(Real(h, "VMon", 0), 400.0f, 0.01f);
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_ON | VARKOSHV_CHSTATUS_RAMP_UP);
    EXPECT_NEAR(Real(h, "IMon", 0), 4.0f, 0.01f);
    VarkosHVSimTest_AdvanceClock(10.0);
    EXPECT_NEAR(Real(h, "VMon", 0), 1000.0f, 0.01f);
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_ON);

    // Lowering the target ramps down at RDwn with the channel still on.
    ASSERT_EQ(SetReal(h, "VSet", 0, 900.0f), VARKOSHV_OK);
    // From 1000 V toward 900 V at RDwn 50 V/s, 1 s gives 950 V with RAMP_DOWN set alongside ON.
    VarkosHVSimTest_AdvanceClock(1.0);
    EXPECT_NEAR(Real(h, "VMon", 0), 950.0f, 0.01f);
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_ON | VARKOSHV_CHSTATUS_RAMP_DOWN);

    ASSERT_EQ(SetWord(h, "Pw", 0, 0), VARKOSHV_OK);
    // Switching off keeps the ramp-down rate: 950 - 2 × 50 = 850 V. The ON bit is gone while VMon
    // falls.
    VarkosHVSimTest_AdvanceClock(2.0);
    EXPECT_NEAR(Real(h, "VMon", 0), 850.0f, 0.01f);
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_RAMP_DOWN);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_EQ(Real(h, "VMon", 0), 0.0f);
    EXPECT_EQ(Word(h, "Status", 0), 0u);
    // Channel 1 was never switched on and stays at zero.
    EXPECT_NEAR(Real(h, "VMon", 1), 0.0f, 1e-6f);
}

// With PDwn 0, switching off drops VMon to 0 without any clock step. At RDwn 1 V/s the ramp would
// otherwise take 500 s.
TEST_F(HvSimTest, KillModeDropsAtOnce) {
    const int32_t h = Init();
    SwitchOn(h, 500.0f, 500.0f, 1.0f);
    ASSERT_EQ(SetWord(h, "PDwn", 0, 0), VARKOSHV_OK);
    VarkosHVSimTest_AdvanceClock(2.0);
    ASSERT_NEAR(Real(h, "VMon", 0), 500.0f, 0.01f);
    ASSERT_EQ(SetWord(h, "Pw", 0, 0), VARKOSHV_OK);
    EXPECT_EQ(Real(h, "VMon", 0), 0.0f);
}

// Out-of-range settings are clamped rather than refused: VSet above BDHVmax reads back as BDHVmax,
// RUp 0 becomes 1, and a negative VSet becomes 0. An IMRange of 2 and a NaN ISet are refused with
// ERR_VALUE instead.
TEST_F(HvSimTest, SettingsAreClampedIntoTheirRanges) {
    const int32_t h = Init();
    EXPECT_EQ(SetReal(h, "VSet", 0, 9000.0f), VARKOSHV_OK);
    const uint16_t slot = 0;
    float hvmax = 0.0f;
    ASSERT_EQ(VarkosHV_GetBdParam(h, 1, &slot, "BDHVmax", &hvmax), VARKOSHV_OK);
    EXPECT_EQ(Real(h, "VSet", 0), hvmax);
    EXPECT_EQ(SetReal(h, "RUp", 0, 0.0f), VARKOSHV_OK);
    EXPECT_EQ(Real(h, "RUp", 0), 1.0f);
    EXPECT_EQ(SetReal(h, "VSet", 0, -5.0f), VARKOSHV_OK);
    EXPECT_EQ(Real(h, "VSet", 0), 0.0f);
    EXPECT_EQ(SetWord(h, "IMRange", 0, 2), VARKOSHV_ERR_VALUE);
    EXPECT_EQ(SetReal(h, "ISet", 0, std::numeric_limits<float>::quiet_NaN()), VARKOSHV_ERR_VALUE);
}

TEST_F(HvSimTest, OverCurrentLongerThanTripSwitchesTheChannelOff) {
    const int32_t h = Init();
    // 100 Mohm load: 5 uA at 500 V against a 2 uA limit.
    ASSERT_EQ(SetReal(h, "ISet", 0, 2.0f), VARKOSHV_OK);
    ASSERT_EQ(SetReal(h, "Trip", 0, 3.0f), VARKOSHV_OK);
    SwitchOn(h, 500.0f, 500.0f, 500.0f);
    // Worked numbers: at 500 V/s, VMon reaches 200 V at 0.4 s, and 200 V across 100 Mohm is the 2
    // uA limit. The over-current time therefore starts at 0.4 s.
    VarkosHVSimTest_AdvanceClock(1.5);  // at 500 V, over the limit since 200 V (0.4 s)
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_ON | VARKOSHV_CHSTATUS_OVER_CURRENT);
    VarkosHVSimTest_AdvanceClock(1.5);  // 2.6 s over the limit
    EXPECT_EQ(Word(h, "Pw", 0), 1u);
    VarkosHVSimTest_AdvanceClock(0.5);  // 3.1 s
    // 3.5 s - 0.4 s = 3.1 s is over the 3 s Trip, so the simulator switches Pw off and latches
    // TRIPPED.
    EXPECT_EQ(Word(h, "Pw", 0), 0u);
    EXPECT_TRUE(Word(h, "Status", 0) & VARKOSHV_CHSTATUS_TRIPPED);
    VarkosHVSimTest_AdvanceClock(5.0);
    EXPECT_EQ(Real(h, "VMon", 0), 0.0f);
    // After 5 s more VMon is 0 and only TRIPPED remains; the latch outlasts the ramp-down.
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_TRIPPED);

    // Switching on again clears the trip; a lighter load stays under the limit.
    ASSERT_EQ(VarkosHVSimTest_SetLoad(h, 0, 1000.0), VARKOSHV_OK);
    ASSERT_EQ(SetWord(h, "Pw", 0, 1), VARKOSHV_OK);
    VarkosHVSimTest_AdvanceClock(60.0);
    EXPECT_EQ(Word(h, "Status", 0), VARKOSHV_CHSTATUS_ON);
    EXPECT_NEAR(Real(h, "VMon", 0), 500.0f, 0.01f);
}

TEST_F(HvSimTest, ChannelNamesAreKeptAndLimited) {
    const int32_t h = Init();
    const uint16_t channels[] = {1, 2};
    // One call names both channels 1 and 2. A 12-character name is refused with ERR_NAME and
    // leaves channel 1 as "Anode".
    EXPECT_EQ(VarkosHV_SetChName(h, 0, 2, channels, "Anode"), VARKOSHV_OK);
    EXPECT_EQ(VarkosHV_SetChName(h, 0, 1, channels, "123456789012"), VARKOSHV_ERR_NAME);
    char name[32];
    for (uint16_t c : {1, 2}) {
        ASSERT_EQ(VarkosHVSimTest_GetChannelName(h, c, name, sizeof name), VARKOSHV_OK);
        EXPECT_STREQ(name, "Anode");
    }
    ASSERT_EQ(VarkosHVSimTest_GetChannelName(h, 0, name, sizeof name), VARKOSHV_OK);
    // Channel 0 was never named and keeps its default name.
    EXPECT_STREQ(name, "CH0");
}

TEST_F(HvSimTest, InjectedFailuresHitOnlyTheNamedCallsAndRunOut) {
    const int32_t h = Init();
    // Only calls to the named function count against the budget of two: the board read before them
    // succeeds, and the third channel read succeeds again.
    VarkosHVSimTest_FailCalls("VarkosHV_GetChParam", 2);
    uint32_t value = 0;
    const uint16_t channel = 0;
    const uint16_t slot = 0;
    EXPECT_EQ(VarkosHV_GetBdParam(h, 1, &slot, "BdStatus", &value), VARKOSHV_OK);
    EXPECT_EQ(VarkosHV_GetChParam(h, 0, "Pw", 1, &channel, &value), VARKOSHV_ERR_INJECTED);
    EXPECT_EQ(VarkosHV_GetChParam(h, 0, "Pw", 1, &channel, &value), VARKOSHV_ERR_INJECTED);
    EXPECT_EQ(VarkosHV_GetChParam(h, 0, "Pw", 1, &channel, &value), VARKOSHV_OK);
}

TEST_F(HvSimTest, WallClockDrivesTheRampWithoutATestClock) {
    // Ramp timing comes from real time here. 5 V at 500 V/s takes 10 ms, and the loop polls until
    // it gets there or until the 10 s deadline passes.
    VarkosHVSimTest_UseWallClock();
    const int32_t h = Init();
    SwitchOn(h, 5.0f, 500.0f, 500.0f);
    // 10 ms of ramp; poll with a deadline rather than sleeping a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Real(h, "VMon", 0) < 5.0f && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NEAR(Real(h, "VMon", 0), 5.0f, 1e-4f);
}

// A writer thread changes VSet on channel 1 and advances the clock 2000 × 1 ms, while the main
// thread reads channel 0. Channel 0 ramps at 10 V/s toward 100 V and reaches at most about 20 V in
// that time, so every read must be at least the one before it.
TEST_F(HvSimTest, ConcurrentCallersSeeConsistentState) {
    const int32_t h = Init();
    SwitchOn(h, 100.0f, 10.0f, 10.0f);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            SetReal(h, "VSet", 1, static_cast<float>(i % 100));
            VarkosHVSimTest_AdvanceClock(0.001);
        }
    });
    float last = 0.0f;
    bool monotonic = true;
    for (int i = 0; i < 2000; ++i) {
        const float v = Real(h, "VMon", 0);
        if (v < last) monotonic = false;
        last = v;
    }
    writer.join();
    EXPECT_TRUE(monotonic);
}

}  // namespace
