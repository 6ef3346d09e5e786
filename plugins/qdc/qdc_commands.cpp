/*
 * Command and getter callbacks for one board. Each one casts the board object, reads parameter
 * values from the board's Settings folder in the shared plugin tree, converts times and gains to
 * register units, and calls the board library on the board's connection handle. Calls made under
 * board_lock cannot overlap a download by the acquisition thread. Run and Stop change the running
 * flag after their register writes and then wake the thread. FifoFlush empties the board FIFO,
 * then each download buffer, then the rate counters.
 */
#include "qdc_commands.h"

#include <cmath>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>

#include "Kelvra_LIB.h"
#include "qdc_board.h"
#include "qdc_clock.h"

using varkos2::FindChildByLabel;
using varkos2::FindChildByName;
using varkos2::PluginBoardObject;
using varkos2::PluginNode;
using varkos2::PluginTree;

namespace qdc {

namespace {

constexpr int kPairs = 16;

// There is no type check: the object must be a QdcBoard or null, and null stays null.
QdcBoard *Board(PluginBoardObject *object)
{
    return static_cast<QdcBoard *>(object);
}

// A null board reads as disconnected, so every command returns VARKOS2_ERR_NOT_CONNECTED before
// dereferencing it.
bool IsConnected(const QdcBoard *board)
{
    return board != nullptr && board->connected;
}

// Truncates toward zero into the signed 32-bit range (values are never out of
// it for parameters stored as integers, but the field is a double).
int32_t TruncateToInt32(double v)
{
    // Converting NaN to an integer is undefined, so NaN maps to 0; 3e9 clamps to the maximum, and
    // -2.7 truncates to -2.
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

// Finds the board node by the id it was built with, then its child labelled Settings; returns null
// when the board node is absent.
PluginNode *FindSettings(uint32_t board_index)
{
    PluginNode *board_node = PluginTree::Instance().FindById(board_index);
    if (!board_node) {
        return nullptr;
    }
    return FindChildByLabel(*board_node, "Settings");
}

// Parameter values read from the settings folder; a missing node reads as 0.
class SettingsView {
public:
    explicit SettingsView(PluginNode &settings) : settings_(settings) {}

    // Name lookups match a node's name, such as pre_gate. The Label variants match its label, such
    // as Pre, and SendWaveformConfiguration uses them.
    int32_t IntByName(const std::string &name) const
    {
        const PluginNode *n = FindChildByName(settings_, name);
        return n ? n->value_s32 : 0;
    }
    double RealByName(const std::string &name) const
    {
        const PluginNode *n = FindChildByName(settings_, name);
        return n ? n->real_value : 0.0;
    }
    int32_t IntByLabel(const std::string &label) const
    {
        const PluginNode *n = FindChildByLabel(settings_, label);
        return n ? n->value_s32 : 0;
    }
    double RealByLabel(const std::string &label) const
    {
        const PluginNode *n = FindChildByLabel(settings_, label);
        return n ? n->real_value : 0.0;
    }

private:
    PluginNode &settings_;
};

std::string Describe(const char *what, int index, double value)
{
    std::ostringstream line;
    // The classic locale keeps the output independent of the global locale, e.g. "gain A [3] :
    // 0.5".
    line.imbue(std::locale::classic());
    line << what << " [" << index << "] : " << value;
    return line.str();
}

std::string Describe(const char *what, int index, int32_t value)
{
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << what << " [" << index << "] : " << value;
    return line.str();
}

}  // namespace

uint32_t NanosecondsToTicks(double nanoseconds)
{
    // One tick is 8 ns, so the factor is 1/8, and std::round rounds half away from zero: 100 ns
    // gives 12.5, rounded to 13; 3 ns gives 0.375, rounded to 0 and then raised to 1. The float
    // keeps 24 bits of mantissa, so large times lose precision.
    const float ticks = static_cast<float>(nanoseconds * 0.125);
    const float rounded = std::round(ticks);
    // Out-of-range and non-numeric times saturate rather than wrap.
    if (std::isnan(rounded) || rounded < 1.0f) {
        return 1;
    }
    // 4294967295 is not exact in float and becomes 4294967296, so every rounded value at or above
    // it saturates.
    if (rounded >= 4294967295.0f) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

uint32_t GainToRegister(double gain)
{
    if (std::isnan(gain) || gain <= 0.0) {
        return 0;
    }
    if (gain >= 1.0) {
        return 65535;
    }
    // This truncates: 0.5 gives 32767.5, stored as 32767.
    return static_cast<uint32_t>(gain * 65535.0);
}

int32_t SendConfiguration(uint32_t board_index, PluginBoardObject *object)
{
    PluginNode *settings_node = FindSettings(board_index);
    if (!settings_node) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    const SettingsView settings(*settings_node);

    // Every value is read before the connection is checked, so the per-pair lines print even for a
    // disconnected board, while a missing Settings node returns VARKOS2_ERR_UNKNOWN_NODE first.
    const int32_t analog_probe = settings.IntByName("analog_probe");
    const int32_t polarity = settings.IntByName("polarity");
    const int32_t digital_offset = settings.IntByName("digital_offset");
    const int32_t baseline_mode = settings.IntByName("baseline_mode");
    const int32_t trigger_mode = settings.IntByName("trigger_mode");
    const int32_t trigger_mask = settings.IntByName("trigger_mask");
    const double pre_gate = settings.RealByName("pre_gate");
    const double gate_width = settings.RealByName("gate_width");
    const double trigger_holdoff = settings.RealByName("trigger_holdoff");
    const double trigger_ow = settings.RealByName("trigger_ow");
    const double baseline_holdoff = settings.RealByName("baseline_holdoff");
    double gain_a[kPairs];
    double gain_b[kPairs];
    int32_t threshold[kPairs];
    for (int i = 0; i < kPairs; ++i) {
        const std::string n = std::to_string(i);
        gain_a[i] = settings.RealByName("int_gain_a_" + n);
        PrintLine(Describe("gain A", i, gain_a[i]));
        gain_b[i] = settings.RealByName("int_gain_b_" + n);
        PrintLine(Describe("gain B", i, gain_b[i]));
        threshold[i] = settings.IntByName("trigger_threshold_" + n);
        PrintLine(Describe("threshold", i, threshold[i]));
    }
    // Read from the real field and truncated, then clamped to 0..9 below.
    const int32_t noise_filter = TruncateToInt32(settings.RealByName("noise_filter"));

    QdcBoard *board = Board(object);
    if (board && board->verbosity >= 1) {
        PrintLine("ConfigureFilter");
    }
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    KELVRA_CONNECTION *h = board->Handle();
    // Keeps the bit pattern: -1 becomes 0xFFFFFFFF.
    const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };

    // Each group short-circuits at the first failed write and reports it as
    // VARKOS2_ERR_NOT_CONNECTED; registers written before it keep their new values. Nonzero probe
    // and polarity become 1.
    if (REG_MON_SEL_SET(analog_probe != 0 ? 1u : 0u, h) != 0 || REG_POL_SET(polarity != 0 ? 1u : 0u, h) != 0 ||
        REG_OFFSET_SET(u32(digital_offset), h) != 0 || REG_TRG_SEL_SET(u32(trigger_mode), h) != 0) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // The veto register gets the complement of the mask: mask 0x0000000F writes 0xFFFFFFF0, so
    // only the bits set in the mask are left clear.
    if (REG_INIB_SET(NanosecondsToTicks(trigger_holdoff), h) != 0 ||
        REG_COINC_W_SET(NanosecondsToTicks(trigger_ow), h) != 0 || REG_VETO_SET(~u32(trigger_mask), h) != 0 ||
        REG_PRE_TRIG_SET(NanosecondsToTicks(pre_gate), h) != 0 ||
        REG_INT_TIME_SET(NanosecondsToTicks(gate_width), h) != 0) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // Pair i gets its own A and B gains and its own threshold, indexed 0..15.
    for (uint32_t i = 0; i < kPairs; ++i) {
        if (REG_GAIN_A_ARRAY_SET(i, GainToRegister(gain_a[i]), h) != 0 ||
            REG_GAIN_B_ARRAY_SET(i, GainToRegister(gain_b[i]), h) != 0 ||
            REG_THRS_ARRAY_SET(i, u32(threshold[i]), h) != 0) {
            return VARKOS2_ERR_NOT_CONNECTED;
        }
    }
    // Example: 12 gives 9, and -3 gives 0.
    const int32_t noise_clamped = noise_filter < 0 ? 0 : (noise_filter > 9 ? 9 : noise_filter);
    // baseline_mode both selects and sizes the baseline: 0 writes select 0, while 15 writes select
    // 1 with the length capped at 10.
    if (REG_BL_SEL_SET(baseline_mode > 0 ? 1u : 0u, h) != 0 || REG_BL_CONST_SET(0, h) != 0 ||
        REG_BL_LEN_SET(u32(baseline_mode > 10 ? 10 : baseline_mode), h) != 0 ||
        REG_BL_HOLD_SET(NanosecondsToTicks(baseline_holdoff), h) != 0 || REG_NF_SET(u32(noise_clamped), h) != 0) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // The external T0 input is always enabled; a failure here is not fatal.
    REG_EXT_T0_SET(1, h);
    // OK is returned even when the external T0 write failed.
    return VARKOS2_OK;
}

int32_t SendWaveformConfiguration(uint32_t board_index, PluginBoardObject *object)
{
    PluginNode *settings_node = FindSettings(board_index);
    if (!settings_node) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    const SettingsView settings(*settings_node);
    const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };
    // These are looked up by label rather than by name. The Analog and Digital0 triggers come from
    // the real field and are truncated; the rest come from the integer field.
    const uint32_t decimator = u32(settings.IntByLabel("Decimator"));
    const uint32_t pre = u32(settings.IntByLabel("Pre"));
    const uint32_t software_trigger = u32(settings.IntByLabel("Software Trigger"));
    const uint32_t analog_trigger = u32(TruncateToInt32(settings.RealByLabel("Analog Trigger")));
    const uint32_t digital0_trigger = u32(TruncateToInt32(settings.RealByLabel("Digital0 Trigger")));
    const uint32_t digital1_trigger = u32(settings.IntByLabel("Digital1 Trigger"));
    const uint32_t digital2_trigger = u32(settings.IntByLabel("Digital2 Trigger"));
    const uint32_t digital3_trigger = u32(settings.IntByLabel("Digital3 Trigger"));
    const uint32_t trigger_channel = u32(settings.IntByLabel("Trigger Channel"));
    const uint32_t trigger_edge = u32(settings.IntByLabel("Trigger Edge"));
    const uint32_t trigger_level = u32(settings.IntByLabel("Trigger Level"));

    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // Stored before the library call and kept even if that call fails.
    board->pre_trigger = pre;
    // Held for the library call so it cannot run during a download by the acquisition thread.
    std::lock_guard<std::mutex> lock(board->board_lock);
    return OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(decimator, pre, software_trigger, analog_trigger,
                                                      digital0_trigger, digital1_trigger, digital2_trigger,
                                                      digital3_trigger, trigger_channel, trigger_edge,
                                                      trigger_level, board->Handle());
}

int32_t FifoFlush(uint32_t, PluginBoardObject *object)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    if (board->verbosity >= 1) {
        PrintLine("FlushFIFO");
    }
    {
        // The board FIFO is flushed first, then each download buffer under its own lock; buffers
        // whose allocation failed are null and are skipped.
        std::lock_guard<std::mutex> lock(board->board_lock);
        CPACK_CP_0_FLUSH(board->Handle());
    }
    for (int k = 0; k < kDownloadBuffers; ++k) {
        std::lock_guard<std::mutex> lock(board->buffer_locks[k]);
        if (board->download_buffers[k]) {
            ClearBuffer(board->download_buffers[k]);
        }
    }
    // Counts and rates restart at zero from the time of the flush.
    board->rates.Reset(NowWallTime());
    return VARKOS2_OK;
}

int32_t RunAcquisition(uint32_t, PluginBoardObject *object)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    if (board->verbosity >= 1) {
        PrintLine("RunAcquisition");
    }
    // Only the status of REG_RUN_SET is returned; the status of CPACK_CP_0_START is not checked.
    int32_t status = 0;
    {
        std::lock_guard<std::mutex> lock(board->board_lock);
        CPACK_CP_0_START(board->Handle());
        status = REG_RUN_SET(1, board->Handle());
    }
    // Set whatever the status. The wake lets the idle thread start downloading without waiting out
    // its one-second timeout.
    board->running = true;
    board->WakeAcquisition();
    return status;
}

int32_t StopAcquisition(uint32_t, PluginBoardObject *object)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    if (board->verbosity >= 1) {
        PrintLine("StopAcquisition");
    }
    int32_t status = 0;
    {
        // This is the reverse of Run's order: the run register is cleared before CPACK_CP_0_STOP.
        std::lock_guard<std::mutex> lock(board->board_lock);
        status = REG_RUN_SET(0, board->Handle());
        CPACK_CP_0_STOP(board->Handle());
    }
    // Cleared after the writes; the wake sends the thread back to its idle wait.
    board->running = false;
    board->WakeAcquisition();
    return status;
}

int32_t RunWaveform(uint32_t, PluginBoardObject *object)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    std::lock_guard<std::mutex> lock(board->board_lock);
    return OSCILLOSCOPE_Oscilloscope_0_START(board->Handle());
}

int32_t GetAvailableWords(void *out, PluginBoardObject *object, int32_t)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // The channel argument is unused; the board library writes the count into out, and its status
    // is returned unchanged.
    return CPACK_CP_0_DATA_AVAILABLE(static_cast<int32_t *>(out), board->Handle());
}

int32_t GetT0Counter(void *out, PluginBoardObject *object, int32_t)
{
    QdcBoard *board = Board(object);
    if (!IsConnected(board)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    // T0 pulses since the run started, as the board counts them (0 with its T0 input off);
    // the 32-bit counter is reported as the parameter's signed integer.
    uint32_t pulses = 0;
    int32_t status = 0;
    {
        std::lock_guard<std::mutex> lock(board->board_lock);
        status = REG_T0_COUNTER_GET(&pulses, board->Handle());
    }
    // On failure, out is left untouched; otherwise a count above 2147483647 appears negative, e.g.
    // 3000000000 reads as -1294967296.
    if (status != 0) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    *static_cast<int32_t *>(out) = static_cast<int32_t>(pulses);
    return VARKOS2_OK;
}

}  // namespace qdc
