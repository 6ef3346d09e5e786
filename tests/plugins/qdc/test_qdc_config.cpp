// The configuration commands read back from the simulated board's registers.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qdc_fixture.h"

namespace {

// One parameterised case: each setting is written under general_config, send_configuration is
// sent, and check inspects the registers the simulated board then holds.
struct ConfigCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;  // path below general_config, value
    std::function<void(const KelvraSimTestRegisters &)> check;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

const std::vector<ConfigCase> &ConfigCases()
{
    using R = KelvraSimTestRegisters;
    // A function-local static builds the cases once, and ValuesIn below copies them when the suite
    // is instantiated.
    static const std::vector<ConfigCase> cases = {
        {"FreshBoardWritesZerosAndMinimums",
         {},
         [](const R &r) {
             EXPECT_EQ(r.mon_sel, 0u);
             EXPECT_EQ(r.pol, 0u);
             EXPECT_EQ(r.offset, 0u);
             EXPECT_EQ(r.trg_sel, 0u);
             // The time registers of a fresh board hold one tick, not zero. The veto is all ones
             // because an unset trigger mask of zero is complemented, as the veto cases further
             // down show.
             EXPECT_EQ(r.inib, 1u);
             EXPECT_EQ(r.coinc_w, 1u);
             EXPECT_EQ(r.veto, 0xFFFFFFFFu);
             EXPECT_EQ(r.pre_trig, 1u);
             EXPECT_EQ(r.int_time, 1u);
             for (int i = 0; i < 16; ++i) {
                 EXPECT_EQ(r.gain_a[i], 0u) << i;
                 EXPECT_EQ(r.gain_b[i], 0u) << i;
                 EXPECT_EQ(r.thrs[i], 0u) << i;
             }
             EXPECT_EQ(r.bl_sel, 0u);
             EXPECT_EQ(r.bl_const, 0u);
             EXPECT_EQ(r.bl_len, 0u);
             EXPECT_EQ(r.bl_hold, 1u);
             EXPECT_EQ(r.nf, 0u);
             EXPECT_EQ(r.ext_t0, 1u);
         }},
        {"TicksRoundHalfAwayFromZero",
         {{"trigger_holdoff", "12"}, {"trigger_ow", "4"}, {"pre_gate", "20"}, {"gate_width", "400"},
          {"baseline_holdoff", "100"}},
         [](const R &r) {
             // Times are divided by 8 and rounded half away from zero: 12/8 = 1.5 gives 2, 4/8 =
             // 0.5 gives 1, 20/8 = 2.5 gives 3, 400/8 = 50, and 100/8 = 12.5 gives 13.
             EXPECT_EQ(r.inib, 2u);       // 1.5
             EXPECT_EQ(r.coinc_w, 1u);    // 0.5
             EXPECT_EQ(r.pre_trig, 3u);   // 2.5
             EXPECT_EQ(r.int_time, 50u);
             EXPECT_EQ(r.bl_hold, 13u);   // 12.5
         }},
        {"TicksBelowOneTickAreOne",
         {{"trigger_holdoff", "0"}, {"trigger_ow", "3.9"}, {"pre_gate", "-80"}},
         [](const R &r) {
             EXPECT_EQ(r.inib, 1u);
             // 3.9/8 = 0.4875 rounds to 0 and is then raised to the one-tick minimum. The values 0
             // and -80 land on 1 the same way.
             EXPECT_EQ(r.coinc_w, 1u);  // 0.4875 rounds to 0
             EXPECT_EQ(r.pre_trig, 1u);
         }},
        {"TicksOfHugeTimesSaturate",
         {{"gate_width", "1e12"}},
         [](const R &r) { EXPECT_EQ(r.int_time, 0xFFFFFFFFu); }},
        {"GainsClampAndTruncate",
         {{"int_gain_a_0", "1.5"}, {"int_gain_b_0", "-0.2"}, {"int_gain_a_7", "0.5"}, {"int_gain_b_15", "1"},
          {"int_gain_a_15", "0.99999"}},
         [](const R &r) {
             // A gain is clamped to [0, 1], scaled by 65535 and truncated. 1.5 clamps to 1 and
             // gives 65535, -0.2 gives 0, 0.5 gives 32767.5 and becomes 32767, and 0.99999 gives
             // about 65534.3 and becomes 65534. gain_b[7] was never set, so it stays 0.
             EXPECT_EQ(r.gain_a[0], 65535u);
             EXPECT_EQ(r.gain_b[0], 0u);
             EXPECT_EQ(r.gain_a[7], 32767u);
             EXPECT_EQ(r.gain_b[15], 65535u);
             EXPECT_EQ(r.gain_a[15], 65534u);
             EXPECT_EQ(r.gain_b[7], 0u);
         }},
        {"ThresholdsGoToTheirPair",
         {{"trigger_threshold_0", "300"}, {"trigger_threshold_15", "4095"}},
         [](const R &r) {
             // trigger_threshold_i lands unchanged in thrs[i], and the pairs that were not set
             // keep 0.
             EXPECT_EQ(r.thrs[0], 300u);
             EXPECT_EQ(r.thrs[15], 4095u);
             EXPECT_EQ(r.thrs[1], 0u);
         }},
        {"BaselineModeZeroDisablesBaseline",
         {{"baseline_mode", "0"}},
         [](const R &r) {
             // Mode 0 turns the baseline off and leaves its length at 0.
             EXPECT_EQ(r.bl_sel, 0u);
             EXPECT_EQ(r.bl_len, 0u);
         }},
        {"BaselineLengthIsCappedAtTen",
         {{"baseline_mode", "15"}},
         [](const R &r) {
             // A nonzero mode sets bl_sel to 1 and uses the mode as the length, capped at 10, so
             // 15 gives 10.
             EXPECT_EQ(r.bl_sel, 1u);
             EXPECT_EQ(r.bl_len, 10u);
         }},
        {"BaselineLengthBelowTheCapPassesThrough",
         {{"baseline_mode", "4"}},
         [](const R &r) {
             // 4 is under the cap and passes through as the length.
             EXPECT_EQ(r.bl_sel, 1u);
             EXPECT_EQ(r.bl_len, 4u);
         }},
        {"NoiseFilterAboveNineIsNine", {{"noise_filter", "12"}}, [](const R &r) { EXPECT_EQ(r.nf, 9u); }},
        {"NegativeNoiseFilterIsZero", {{"noise_filter", "-3"}}, [](const R &r) { EXPECT_EQ(r.nf, 0u); }},
        {"NoiseFilterInRange", {{"noise_filter", "4"}}, [](const R &r) { EXPECT_EQ(r.nf, 4u); }},
        {"VetoIsTheComplementOfTheMask",
         {{"trigger_mask", "5"}},
         [](const R &r) { EXPECT_EQ(r.veto, 0xFFFFFFFAu); }},
        {"FullMaskVetoesNothing", {{"trigger_mask", "-1"}}, [](const R &r) { EXPECT_EQ(r.veto, 0u); }},
        {"SwitchesAreZeroOrOneAndValuesPassThrough",
         {{"polarity", "3"}, {"analog_probe", "-2"}, {"digital_offset", "100"}, {"trigger_mode", "2"}},
         [](const R &r) {
             // Polarity 3 and analog_probe -2 both become 1. The offset and the trigger mode are
             // written as given.
             EXPECT_EQ(r.pol, 1u);
             EXPECT_EQ(r.mon_sel, 1u);
             EXPECT_EQ(r.offset, 100u);
             EXPECT_EQ(r.trg_sel, 2u);
         }},
        {"ExternalT0IsAlwaysEnabled", {{"t0_ext_enable", "0"}}, [](const R &r) { EXPECT_EQ(r.ext_t0, 1u); }},
    };
    // The same static vector is returned on every call.
    return cases;
}

// Each case gets the plugin fixture, which reloads the plugin per test, together with its
// ConfigCase parameter.
class QdcConfigTest : public QdcPluginTest, public ::testing::WithParamInterface<ConfigCase> {};

}  // namespace

// A fresh simulated board per case means the registers reflect only this case's settings over the
// board's defaults.
TEST_P(QdcConfigTest, SendConfigurationWritesTheRegisters)
{
    const uint32_t b = OpenSim();
    for (const auto &[path, value] : GetParam().settings) {
        // Streaming path names the setting that was refused.
        ASSERT_EQ(Set(b, "general_config\\" + path, value), 0) << path;
    }
    ASSERT_EQ(Command(b, "send_configuration"), 0);
    // Registers() reads the first connection, which is the only board this test opens.
    GetParam().check(Registers());
}

// Tests are named after ConfigCase::name, so each name must be unique and a valid gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(Conversions, QdcConfigTest, ::testing::ValuesIn(ConfigCases()),
                         [](const ::testing::TestParamInfo<ConfigCase> &info) { return info.param.name; });

using QdcCommandTest = QdcPluginTest;

// send_waveform_configuration must pass every oscilloscope setting to the board under its own
// label.
TEST_F(QdcCommandTest, OscilloscopeConfigurationTakesEachSettingByItsLabel)
{
    const uint32_t b = OpenSim();
    // Distinct values are used, so a setting copied into the wrong register would show up below.
    const std::pair<const char *, const char *> settings[] = {
        {"decimator", "2"},        {"pre", "100"},           {"software_trigger", "1"},
        {"analog_trigger", "3"},   {"digital0_trigger", "4"}, {"digital1_trigger", "5"},
        {"digital2_trigger", "6"}, {"digital3_trigger", "7"}, {"trigger_channel", "8"},
        {"trigger_edge", "9"},     {"trigger_level", "1234"},
    };
    for (const auto &[name, value] : settings) {
        ASSERT_EQ(Set(b, std::string("general_config\\") + name, value), 0) << name;
    }
    ASSERT_EQ(Command(b, "send_waveform_configuration"), 0);
    const KelvraSimTestRegisters r = Registers();
    // All the settings travel in a single set-parameters call.
    EXPECT_EQ(r.osc_set_parameters_calls, 1u);
    EXPECT_EQ(r.osc_decimator, 2u);
    EXPECT_EQ(r.osc_pre, 100u);
    EXPECT_EQ(r.osc_software_trigger, 1u);
    EXPECT_EQ(r.osc_analog_trigger, 3u);
    EXPECT_EQ(r.osc_digital0_trigger, 4u);
    EXPECT_EQ(r.osc_digital1_trigger, 5u);
    EXPECT_EQ(r.osc_digital2_trigger, 6u);
    EXPECT_EQ(r.osc_digital3_trigger, 7u);
    EXPECT_EQ(r.osc_trigger_channel, 8u);
    EXPECT_EQ(r.osc_trigger_edge, 9u);
    EXPECT_EQ(r.osc_trigger_level, 1234u);
}

// send_configuration prints each pair's gains and threshold and ends with ConfigureFilter.
TEST_F(QdcCommandTest, ConfigurationPrintsGainsThresholdsAndConfigureFilter)
{
    const uint32_t b = OpenSim();
    ASSERT_EQ(Set(b, "general_config\\int_gain_a_0", "0.5"), 0);
    ASSERT_EQ(Set(b, "general_config\\int_gain_b_3", "0.123456789"), 0);
    ASSERT_EQ(Set(b, "general_config\\trigger_threshold_15", "42"), 0);
    ::testing::internal::CaptureStdout();
    const int32_t status = Command(b, "send_configuration");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    // rfind with position 0 tests whether the output starts with this text: pair 0 prints gain A,
    // gain B and threshold in that order, and then pair 1 follows.
    EXPECT_EQ(out.rfind("gain A [0] : 0.5\ngain B [0] : 0\nthreshold [0] : 0\ngain A [1] : 0\n", 0), 0u) << out;
    // 0.123456789 prints as 0.123457, the six significant digits of default stream formatting.
    EXPECT_NE(out.find("\ngain B [3] : 0.123457\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nthreshold [15] : 42\nConfigureFilter\n"), std::string::npos) << out;
    // 16 is the length of "ConfigureFilter\n", so that line must be the last thing printed.
    EXPECT_EQ(out.substr(out.size() - 16), "ConfigureFilter\n");
}

// Each command changes the simulated board's state and call counters, and the three acquisition
// commands print their names.
TEST_F(QdcCommandTest, RunStopAndFlushDriveTheBoardAndPrintTheirNames)
{
    const uint32_t b = OpenSim();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    KelvraSimTestRegisters r = Registers();
    EXPECT_EQ(r.run, 1u);
    EXPECT_EQ(r.cpack_started, 1u);
    EXPECT_EQ(r.cpack_start_calls, 1u);

    ASSERT_EQ(Command(b, "stop_acquisition"), 0);
    r = Registers();
    EXPECT_EQ(r.run, 0u);
    EXPECT_EQ(r.cpack_started, 0u);
    EXPECT_EQ(r.cpack_stop_calls, 1u);

    ASSERT_EQ(Command(b, "fifo_flush"), 0);
    EXPECT_EQ(Registers().flush_calls, 1u);

    ASSERT_EQ(Command(b, "run_waveform"), 0);
    r = Registers();
    EXPECT_EQ(r.osc_start_calls, 1u);
    EXPECT_EQ(r.osc_armed, 1u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // run_waveform prints nothing, so only three names are expected.
    EXPECT_EQ(out, "RunAcquisition\nStopAcquisition\nFlushFIFO\n");
}

// After Close, configuration commands fail with NOT_CONNECTED and no write reaches the board.
TEST_F(QdcCommandTest, ClosedBoardRefusesConfigurationWithoutTouchingRegisters)
{
    const uint32_t b = OpenSim();
    ASSERT_EQ(Set(b, "general_config\\digital_offset", "55"), 0);
    // The handle stays known to the plugin after Close; the commands below are refused rather than
    // unknown.
    ASSERT_EQ(plugin.Close(b), 0);
    EXPECT_EQ(Command(b, "send_configuration"), VARKOS2_ERR_NOT_CONNECTED);
    EXPECT_EQ(Command(b, "send_waveform_configuration"), VARKOS2_ERR_NOT_CONNECTED);
    // The seam can still read the board. An offset other than 55 shows that the stored setting was
    // never sent.
    EXPECT_NE(Registers().offset, 55u);
    EXPECT_EQ(Registers().osc_set_parameters_calls, 0u);
}
