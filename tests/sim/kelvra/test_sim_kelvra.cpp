// Behaviour of the simulated M4410 board library, driven as the QDC plugin drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kelvra_LIB.h"
#include "Kelvra_LIB_test.h"

namespace {

// Nanoseconds per millisecond. Clock advances and the run lengths below are given in ns.
constexpr uint64_t kMs = 1000000ull;
// Words asked for per download call. download_all reads in chunks of this size.
constexpr uint32_t kDownloadWords = 4000;

// One decoded record, flattened. time is in 8 ns ticks, pair is the channel pair index, a and b
// are raw charges, and value_a and value_b are in keV.
struct Event {
    uint64_t time;
    uint32_t pair;
    uint32_t a;
    uint32_t b;
    double value_a;
    double value_b;
};

// Snapshot of the simulated registers. A failed read is recorded by EXPECT and still returns a
// zeroed struct.
KelvraSimTestRegisters registers(const KELVRA_CONNECTION &c) {
    KelvraSimTestRegisters r{};
    EXPECT_EQ(KelvraSimTest_ReadRegisters(&c, &r), 0);
    return r;
}

// Frees a reconstructed block as the plugin's FreePointer does.
void free_block(PluginDataBlock &block) {
    // Frees every payload, then the record array. The block is then zeroed, so a later free_block
    // on it frees only a null pointer.
    for (int32_t i = 0; i < block.count; ++i) std::free(block.records[i].payload);
    std::free(block.records);
    block = PluginDataBlock{};
}

// Decodes everything complete in `buffer` and checks the record invariants on the way.
std::vector<Event> reconstruct(KELVRA_DOWNLOAD_BUFFER *buffer) {
    PluginDataBlock block{};
    EXPECT_EQ(CPACK_CP_0_RECONSTRUCT_DATA(buffer, &block), 0);
    std::vector<Event> events;
    EXPECT_EQ(block.allocated, block.count);
    for (int32_t i = 0; i < block.count; ++i) {
        const auto *e = static_cast<const EnergyPairEvent *>(block.records[i].payload);
        EXPECT_EQ(block.records[i].timestamp, e->time);
        // The comparisons use each field's own size and read from this 16-byte array, so no
        // private field may be larger than 16 bytes.
        const uint8_t zeros[16] = {};
        EXPECT_EQ(std::memcmp(e->board_private0, zeros, sizeof e->board_private0), 0);
        EXPECT_EQ(std::memcmp(e->board_private2, zeros, sizeof e->board_private2), 0);
        EXPECT_EQ(e->board_private1, 0u);
        events.push_back(Event{e->time, e->channel, e->energy_a, e->energy_b, e->value_a, e->value_b});
    }
    free_block(block);
    return events;
}

class SimBoard : public ::testing::Test {
protected:
    // Every SimBoard test starts with board_ connected on the manual clock at 20000 events/s with
    // seed 1234.
    void SetUp() override { connect(board_, 20000.0, 1234); }

    // The manual clock, rate and seed are all set before any run. ASSERT here returns from the
    // helper only.
    static void connect(KELVRA_CONNECTION &c, double rate, uint64_t seed) {
        ASSERT_EQ(R_ConnectDevice("sim", 0, &c), 0);
        ASSERT_NE(c.device, nullptr);
        ASSERT_EQ(KelvraSimTest_UseManualClock(&c), 0);
        ASSERT_EQ(KelvraSimTest_SetRate(&c, rate), 0);
        ASSERT_EQ(KelvraSimTest_Reseed(&c, seed), 0);
    }

    // Starts the packer, then sets run. Both are needed before any events appear, as
    // RunRegisterAndPackerGateProduction shows.
    static void start(KELVRA_CONNECTION &c) {
        ASSERT_EQ(CPACK_CP_0_START(&c), 0);
        ASSERT_EQ(REG_RUN_SET(1, &c), 0);
    }

    static void advance(KELVRA_CONNECTION &c, uint64_t ns) { ASSERT_EQ(KelvraSimTest_AdvanceClock(&c, ns), 0); }

    // Every word the board has ready, in downloads of the plugin's size.
    static std::vector<uint32_t> download_all(KELVRA_CONNECTION &c) {
        std::vector<uint32_t> all;
        std::vector<uint32_t> chunk(16000);
        for (;;) {
            uint32_t status = 0;
            uint32_t read = 0;
            EXPECT_EQ(CPACK_CP_0_DOWNLOAD(chunk.data(), kDownloadWords, 1000, &c, &status, &read), 0);
            EXPECT_LE(read, kDownloadWords);
            if (read == 0) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + read);
        }
        return all;
    }

    // Advances the clock, drains the board, copies the words into a new buffer 16 words larger
    // than needed, and decodes them. The board hands out whole events only, so nothing may be left
    // in the buffer.
    std::vector<Event> events_after(KELVRA_CONNECTION &c, uint64_t ns) {
        advance(c, ns);
        const std::vector<uint32_t> words = download_all(c);
        KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
        EXPECT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, static_cast<uint32_t>(words.size() + 16)), 0);
        uint32_t taken = 0;
        EXPECT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), static_cast<uint32_t>(words.size()), &taken), 0);
        EXPECT_EQ(taken, words.size());
        std::vector<Event> events = reconstruct(buffer);
        EXPECT_EQ(KelvraSimTest_BufferedWords(buffer), 0u);
        return events;
    }

    KELVRA_CONNECTION board_{};
};

// ---- connection ----

struct AddressCase {
    const char *name;
    const char *address;
    int32_t port;
    bool accepted;
};

class Connection : public ::testing::TestWithParam<AddressCase> {};

// An accepted address gives a device and the connected register 1. A refused one leaves device
// null, and later register and packer calls on it fail.
TEST_P(Connection, OnlyTheSimulatedAddressConnects) {
    KELVRA_CONNECTION c{};
    const int32_t status = R_ConnectDevice(GetParam().address, GetParam().port, &c);
    if (GetParam().accepted) {
        EXPECT_EQ(status, 0);
        EXPECT_NE(c.device, nullptr);
        EXPECT_EQ(registers(c).connected, 1u);
    } else {
        EXPECT_NE(status, 0);
        EXPECT_EQ(c.device, nullptr);
        EXPECT_NE(REG_RUN_SET(1, &c), 0);
        int32_t words = 0;
        EXPECT_NE(CPACK_CP_0_DATA_AVAILABLE(&words, &c), 0);
    }
}

// The match is exact and case-sensitive, and the port is ignored: "sim" connects on ports 0 and
// 8888, while "SIM", "", an IP address and null fail.
INSTANTIATE_TEST_SUITE_P(Addresses, Connection,
                         ::testing::Values(AddressCase{"SimPortZero", "sim", 0, true},
                                           AddressCase{"SimAnyPort", "sim", 8888, true},
                                           AddressCase{"IpAddress", "192.168.50.2", 8888, false},
                                           AddressCase{"Empty", "", 0, false},
                                           AddressCase{"CaseMatters", "SIM", 0, false},
                                           AddressCase{"Null", nullptr, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimBoard, ClosedBoardRefusesCallsAndKeepsRegistersOnReconnect) {
    ASSERT_EQ(REG_INT_TIME_SET(77, &board_), 0);
    // A closed board refuses register writes, the packer start and a second close. Reconnecting
    // returns the same device object with int_time still 77, so closing keeps the registers.
    ASSERT_EQ(R_CloseConnection(&board_), 0);
    EXPECT_EQ(registers(board_).connected, 0u);
    EXPECT_NE(REG_INT_TIME_SET(5, &board_), 0);
    EXPECT_NE(CPACK_CP_0_START(&board_), 0);
    EXPECT_NE(R_CloseConnection(&board_), 0);
    void *device = board_.device;
    ASSERT_EQ(R_ConnectDevice("sim", 1, &board_), 0);
    EXPECT_EQ(board_.device, device);
    EXPECT_EQ(registers(board_).int_time, 77u);
}

// ---- registers ----

TEST_F(SimBoard, PowerOnValuesProduceData) {
    // Power-on state: run, veto and the packer are off, gains are at full scale 65535, and
    // thresholds are under 500. Starting with these defaults alone yields events.
    const KelvraSimTestRegisters r = registers(board_);
    EXPECT_EQ(r.run, 0u);
    EXPECT_EQ(r.veto, 0u);
    EXPECT_EQ(r.cpack_started, 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r.gain_a[i], 65535u);
        EXPECT_EQ(r.gain_b[i], 65535u);
        EXPECT_LT(r.thrs[i], 500u);
    }
    start(board_);
    EXPECT_FALSE(events_after(board_, 100 * kMs).empty());
}

// Pairs each setter with a pointer-to-member of the snapshot field it should change, so one loop
// covers every scalar register.
struct ScalarRegister {
    const char *name;
    int32_t (*set)(uint32_t, KELVRA_CONNECTION *);
    uint32_t KelvraSimTestRegisters::*field;
};

TEST_F(SimBoard, RegistersKeepWhatIsWritten) {
    const ScalarRegister cases[] = {
        {"run", REG_RUN_SET, &KelvraSimTestRegisters::run},
        {"mon_sel", REG_MON_SEL_SET, &KelvraSimTestRegisters::mon_sel},
        {"pol", REG_POL_SET, &KelvraSimTestRegisters::pol},
        {"offset", REG_OFFSET_SET, &KelvraSimTestRegisters::offset},
        {"trg_sel", REG_TRG_SEL_SET, &KelvraSimTestRegisters::trg_sel},
        {"inib", REG_INIB_SET, &KelvraSimTestRegisters::inib},
        {"coinc_w", REG_COINC_W_SET, &KelvraSimTestRegisters::coinc_w},
        {"veto", REG_VETO_SET, &KelvraSimTestRegisters::veto},
        {"pre_trig", REG_PRE_TRIG_SET, &KelvraSimTestRegisters::pre_trig},
        {"int_time", REG_INT_TIME_SET, &KelvraSimTestRegisters::int_time},
        {"bl_sel", REG_BL_SEL_SET, &KelvraSimTestRegisters::bl_sel},
        {"bl_const", REG_BL_CONST_SET, &KelvraSimTestRegisters::bl_const},
        {"bl_len", REG_BL_LEN_SET, &KelvraSimTestRegisters::bl_len},
        {"bl_hold", REG_BL_HOLD_SET, &KelvraSimTestRegisters::bl_hold},
        {"nf", REG_NF_SET, &KelvraSimTestRegisters::nf},
        {"ext_t0", REG_EXT_T0_SET, &KelvraSimTestRegisters::ext_t0},
    };
    // Incremented before each write, so the first register gets 0xA0000002 and every register gets
    // a different value. A setter that wrote the wrong field would fail its own check.
    uint32_t value = 0xA0000001u;
    for (const ScalarRegister &c : cases) {
        SCOPED_TRACE(c.name);
        ++value;
        ASSERT_EQ(c.set(value, &board_), 0);
        EXPECT_EQ(registers(board_).*c.field, value);
    }
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(REG_GAIN_A_ARRAY_SET(i, 100 + i, &board_), 0);
        ASSERT_EQ(REG_GAIN_B_ARRAY_SET(i, 200 + i, &board_), 0);
        ASSERT_EQ(REG_THRS_ARRAY_SET(i, 300 + i, &board_), 0);
    }
    const KelvraSimTestRegisters r = registers(board_);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(r.gain_a[i], 100 + i);
        EXPECT_EQ(r.gain_b[i], 200 + i);
        EXPECT_EQ(r.thrs[i], 300 + i);
    }
    // Index 16 and 0xFFFFFFFF are refused. thrs[15] still reads 315 afterwards, so the refused
    // write left the last entry alone.
    EXPECT_NE(REG_GAIN_A_ARRAY_SET(16, 1, &board_), 0);
    EXPECT_NE(REG_THRS_ARRAY_SET(0xFFFFFFFFu, 1, &board_), 0);
    EXPECT_EQ(registers(board_).thrs[15], 315u);

    // Arguments 1 to 11 land in the osc fields in this order: decimator, pre, software, analog,
    // four digital triggers, channel, edge, level.
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, &board_), 0);
    const KelvraSimTestRegisters o = registers(board_);
    const uint32_t osc[] = {o.osc_decimator,        o.osc_pre,              o.osc_software_trigger,
                            o.osc_analog_trigger,   o.osc_digital0_trigger, o.osc_digital1_trigger,
                            o.osc_digital2_trigger, o.osc_digital3_trigger, o.osc_trigger_channel,
                            o.osc_trigger_edge,     o.osc_trigger_level};
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(osc[i], i + 1) << "oscilloscope argument " << i;
}

struct GateCase {
    const char *name;
    bool cpack_start;
    uint32_t run;
    bool produces;
};

TEST_F(SimBoard, RunRegisterAndPackerGateProduction) {
    const GateCase cases[] = {
        {"neither", false, 0, false},
        {"run only", false, 1, false},
        {"packer only", true, 0, false},
        {"both", true, 1, true},
    };
    // Each case runs on a fresh board with seed 7. Only the case with both the packer started and
    // run 1 yields events within 50 ms.
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        KELVRA_CONNECTION b{};
        connect(b, 20000.0, 7);
        if (c.cpack_start) {
            ASSERT_EQ(CPACK_CP_0_START(&b), 0);
        }
        ASSERT_EQ(REG_RUN_SET(c.run, &b), 0);
        EXPECT_EQ(!events_after(b, 50 * kMs).empty(), c.produces);
    }
}

TEST_F(SimBoard, StopKeepsDueEventsAndProducesNoMore) {
    start(board_);
    advance(board_, 50 * kMs);
    ASSERT_EQ(REG_RUN_SET(0, &board_), 0);
    // Stopping after 50 ms of clock still delivers the events produced up to then. The latest of
    // them is at most 50 ms / 8 ns = 6,250,000 ticks, and a further 500 ms yields nothing.
    ASSERT_EQ(CPACK_CP_0_STOP(&board_), 0);
    const std::vector<Event> due = events_after(board_, 500 * kMs);
    ASSERT_FALSE(due.empty());
    EXPECT_LE(due.back().time, 50 * kMs / 8);
    EXPECT_TRUE(events_after(board_, 500 * kMs).empty());
    // A new run starts with an empty packer and time stamps from zero.
    start(board_);
    const std::vector<Event> next = events_after(board_, 10 * kMs);
    ASSERT_FALSE(next.empty());
    EXPECT_LE(next.back().time, 10 * kMs / 8);
}

TEST_F(SimBoard, FlushDiscardsPendingEvents) {
    start(board_);
    advance(board_, 50 * kMs);
    // The flush discards the 50 ms of pending words and counts the call in flush_calls. Unlike
    // stop and start, the clock keeps its count, so the next event is at or after 6,250,000 ticks.
    ASSERT_EQ(CPACK_CP_0_FLUSH(&board_), 0);
    EXPECT_EQ(registers(board_).flush_calls, 1u);
    EXPECT_TRUE(download_all(board_).empty());
    const std::vector<Event> later = events_after(board_, 10 * kMs);
    ASSERT_FALSE(later.empty());
    EXPECT_GE(later.front().time, 50 * kMs / 8);
}

// ---- T0 input ----

TEST_F(SimBoard, ExternalT0MakesTimesFlightTimesAndCountsPulses) {
    // Two boards on one seed: the T0 input moves the event times only.
    KELVRA_CONNECTION with_t0{};
    // Both boards use seed 99, so they see the same interactions. Only with_t0 gets the T0
    // register and signal, and any difference lies in the times.
    connect(with_t0, 20000.0, 99);
    connect(board_, 20000.0, 99);
    ASSERT_EQ(REG_EXT_T0_SET(1, &with_t0), 0);
    ASSERT_EQ(KelvraSimTest_SetT0Signal(&with_t0, 1), 0);
    uint32_t pulses = 7;
    ASSERT_EQ(REG_T0_COUNTER_GET(&pulses, &with_t0), 0);
    EXPECT_EQ(pulses, 0u);  // no run yet
    // A null output pointer is refused with KELVRA_ERR_ARGUMENT.
    EXPECT_EQ(REG_T0_COUNTER_GET(nullptr, &with_t0), KELVRA_ERR_ARGUMENT);
    start(with_t0);
    start(board_);
    // 400 ms + 50 us is 4000.5 periods by its comment. One pulse at the run start plus 4000 more
    // gives 4001, while board_ counts 0 with its T0 input off.
    const uint64_t run_ns = 400 * kMs + 50000;  // 4000.5 periods
    const std::vector<Event> flight = events_after(with_t0, run_ns);
    const std::vector<Event> plain = events_after(board_, run_ns);

    ASSERT_EQ(REG_T0_COUNTER_GET(&pulses, &with_t0), 0);
    EXPECT_EQ(pulses, 4001u);  // the first pulse comes at the run start
    ASSERT_EQ(REG_T0_COUNTER_GET(&pulses, &board_), 0);
    EXPECT_EQ(pulses, 0u);  // T0 input off

    ASSERT_EQ(flight.size(), plain.size());
    ASSERT_GT(flight.size(), 4000u);
    const uint64_t period_ticks = static_cast<uint64_t>(KELVRA_SIM_T0_PERIOD_NS / 8);
    const double peak_lo = (KELVRA_SIM_FLIGHT_NS - 3 * KELVRA_SIM_FLIGHT_SIGMA_NS) / 8;
    const double peak_hi = (KELVRA_SIM_FLIGHT_NS + 3 * KELVRA_SIM_FLIGHT_SIGMA_NS) / 8;
    size_t in_peak = 0;
    size_t early = 0;  // before the beam's flight time: the flat activity only
    for (size_t i = 0; i < flight.size(); ++i) {
        EXPECT_EQ(flight[i].pair, plain[i].pair);
        EXPECT_EQ(flight[i].a, plain[i].a);
        EXPECT_EQ(flight[i].b, plain[i].b);
        // With T0 on, each time counts from the last pulse, so it stays under one period in ticks.
        ASSERT_LT(flight[i].time, period_ticks);
        const double t = static_cast<double>(flight[i].time);
        // in_peak counts times within ±3 sigma of the flight time. early counts times below half
        // the window's lower edge, where only the flat, non-beam activity arrives.
        in_peak += t >= peak_lo && t < peak_hi ? 1 : 0;
        early += t < peak_lo / 2 ? 1 : 0;
    }
    const double n = static_cast<double>(flight.size());
    const double beam = KELVRA_SIM_BEAM_SHARE;
    const double peak_width = 6 * KELVRA_SIM_FLIGHT_SIGMA_NS / KELVRA_SIM_T0_PERIOD_NS;
    const double early_width = peak_lo * 8 / 2 / KELVRA_SIM_T0_PERIOD_NS;
    // Binomial shares; 0.03 is over four standard deviations at this count.
    EXPECT_NEAR(in_peak / n, 0.9973 * beam + (1 - beam) * peak_width, 0.03);
    EXPECT_NEAR(early / n, (1 - beam) * early_width, 0.03);
}

// ---- acquisition rules ----

struct VetoCase {
    const char *name;
    uint32_t veto;
    std::vector<uint32_t> silent_pairs;
};

TEST_F(SimBoard, VetoBitsSilenceTheirPairs) {
    // Each pair owns two veto bits: 2p for input A and 2p+1 for input B. Either bit alone silences
    // the pair, so bits 6 and 7 each mute pair 3, and 0x3 with 0x3<<30 mute pairs 0 and 15.
    const VetoCase cases[] = {
        {"input A of pair 3", 1u << 6, {3}},
        {"input B of pair 3", 1u << 7, {3}},
        {"pairs 0 and 15", 0x3u | (0x3u << 30), {0, 15}},
        {"mask 0 from a fresh configuration", 0xFFFFFFFFu, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const VetoCase &c : cases) {
        SCOPED_TRACE(c.name);
        KELVRA_CONNECTION b{};
        // At 50000/s for 100 ms, about 5000 events spread over 16 pairs, roughly 312 per pair, so
        // every pair left open is expected to show some.
        connect(b, 50000.0, 11);
        ASSERT_EQ(REG_VETO_SET(c.veto, &b), 0);
        start(b);
        std::vector<int> per_pair(16, 0);
        for (const Event &e : events_after(b, 100 * kMs)) ++per_pair.at(e.pair);
        for (uint32_t p = 0; p < 16; ++p) {
            const bool silent = std::find(c.silent_pairs.begin(), c.silent_pairs.end(), p) != c.silent_pairs.end();
            if (silent) {
                EXPECT_EQ(per_pair[p], 0) << "pair " << p;
            } else {
                EXPECT_GT(per_pair[p], 0) << "pair " << p;
            }
        }
    }
}

// Both boards use seed 99 with all thresholds at zero, so gain cannot change which events pass and
// the lists line up one to one. Gain A 32767 gives about 32767/65535 ≈ 0.5 of the unit raw a,
// within 1. Gain B 0 on pair 5 makes b zero there.
TEST_F(SimBoard, GainsScaleRawChargeInProportion) {
    // Same seed and no threshold: both boards see the same interactions.
    KELVRA_CONNECTION unit{};
    KELVRA_CONNECTION scaled{};
    connect(unit, 20000.0, 99);
    connect(scaled, 20000.0, 99);
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(REG_THRS_ARRAY_SET(i, 0, &unit), 0);
        ASSERT_EQ(REG_THRS_ARRAY_SET(i, 0, &scaled), 0);
        ASSERT_EQ(REG_GAIN_A_ARRAY_SET(i, 32767, &scaled), 0);
        ASSERT_EQ(REG_GAIN_B_ARRAY_SET(i, i == 5 ? 0 : 65535, &scaled), 0);
    }
    start(unit);
    start(scaled);
    const std::vector<Event> u = events_after(unit, 50 * kMs);
    const std::vector<Event> s = events_after(scaled, 50 * kMs);
    ASSERT_EQ(u.size(), s.size());
    ASSERT_GT(u.size(), 100u);
    for (size_t i = 0; i < u.size(); ++i) {
        ASSERT_EQ(u[i].pair, s[i].pair);
        EXPECT_NEAR(static_cast<double>(s[i].a), u[i].a * 32767.0 / 65535.0, 1.0);
        if (u[i].pair == 5) {
            EXPECT_EQ(s[i].b, 0u);
        } else {
            EXPECT_EQ(s[i].b, u[i].b);
        }
    }
}

TEST_F(SimBoard, PairThresholdOnRawSum) {
    // Pair 4 needs a raw sum a+b of 7000, which is 700 keV at 10 raw per keV. Pair 6 with
    // threshold 0 shows that sums under 7000 do occur.
    ASSERT_EQ(REG_THRS_ARRAY_SET(4, 7000, &board_), 0);  // 700 keV
    ASSERT_EQ(REG_THRS_ARRAY_SET(6, 0, &board_), 0);
    start(board_);
    size_t low_on_6 = 0;
    size_t on_4 = 0;
    for (const Event &e : events_after(board_, 300 * kMs)) {
        if (e.pair == 4) {
            ++on_4;
            EXPECT_GE(e.a + e.b, 7000u);
        }
        if (e.pair == 6 && e.a + e.b < 7000) ++low_on_6;
    }
    EXPECT_GT(on_4, 0u);
    EXPECT_GT(low_on_6, 0u);
}

// ---- event stream ----

TEST_F(SimBoard, EventsRoundTripThroughTheDownloadBuffer) {
    // Each event is three words, and the decoded count matches events_produced. The expected count
    // is 20000 × 0.2 = 4000 with sigma √4000 ≈ 63, so the 400 tolerance is over six sigma. Times
    // rise strictly and stay within 25,000,000 ticks.
    start(board_);
    const std::vector<Event> events = events_after(board_, 200 * kMs);
    const KelvraSimTestRegisters r = registers(board_);
    ASSERT_EQ(events.size(), r.events_produced);
    EXPECT_EQ(r.words_downloaded, 3 * events.size());
    // Poisson at 20000/s over 0.2 s: 4000 +- 63.
    EXPECT_NEAR(static_cast<double>(events.size()), 4000.0, 400.0);
    for (size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        EXPECT_LT(e.pair, 16u);
        EXPECT_DOUBLE_EQ(e.value_a, e.a / KELVRA_SIM_RAW_PER_KEV);
        EXPECT_DOUBLE_EQ(e.value_b, e.b / KELVRA_SIM_RAW_PER_KEV);
        EXPECT_LE(e.time, 200 * kMs / 8);
        if (i > 0) {
            EXPECT_GT(e.time, events[i - 1].time);
        }
    }
}

TEST_F(SimBoard, PartialEventsStayBufferedUntilComplete) {
    start(board_);
    advance(board_, 20 * kMs);
    const std::vector<uint32_t> words = download_all(board_);
    ASSERT_GT(words.size(), 30u);
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 64), 0);
    std::vector<Event> one_by_one;
    // Feeding one word at a time: after word i, one event is complete when (i+1) % 3 == 0, and
    // (i+1) % 3 words wait in the buffer. After word 2 one event is out and none wait; after word
    // 3 one word waits.
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t taken = 0;
        ASSERT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, &words[i], 1, &taken), 0);
        const std::vector<Event> got = reconstruct(buffer);
        EXPECT_EQ(got.size(), (i + 1) % 3 == 0 ? 1u : 0u) << "after word " << i;
        EXPECT_EQ(KelvraSimTest_BufferedWords(buffer), (i + 1) % 3);
        one_by_one.insert(one_by_one.end(), got.begin(), got.end());
    }
    EXPECT_EQ(one_by_one.size(), words.size() / 3);
}

TEST_F(SimBoard, DecoderResynchronisesAfterLostWords) {
    start(board_);
    advance(board_, 5 * kMs);
    std::vector<uint32_t> words = download_all(board_);
    ASSERT_GE(words.size(), 30u);
    const size_t events = words.size() / 3;
    // Index 10 is the middle word of event 3 (words 9 to 11). After that erase, index 20 holds the
    // original word 21, the first word of event 7. Each loss costs exactly one event, nothing is
    // left buffered, and times still rise.
    words.erase(words.begin() + 10);  // lose the middle word of event 3
    words.erase(words.begin() + 20);  // and the first word of another
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 100000), 0);
    uint32_t taken = 0;
    ASSERT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), static_cast<uint32_t>(words.size()), &taken), 0);
    const std::vector<Event> got = reconstruct(buffer);
    EXPECT_EQ(got.size(), events - 2);
    EXPECT_EQ(KelvraSimTest_BufferedWords(buffer), 0u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].time, got[i - 1].time);
}

TEST(SimDownloadBuffer, FullBufferTakesWhatFitsAndClears) {
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    // Capacity 10: 7 words fit, then only 3 of the next 5 fit and the call fails, then nothing
    // fits. ClearBuffer empties it so that 10 fit again, and a capacity of 0 is refused.
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 10), 0);
    const std::vector<uint32_t> words(12, 0x12345678u);
    uint32_t taken = 99;
    EXPECT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), 7, &taken), 0);
    EXPECT_EQ(taken, 7u);
    EXPECT_NE(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), 5, &taken), 0);
    EXPECT_EQ(taken, 3u);
    EXPECT_NE(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), 1, &taken), 0);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(KelvraSimTest_BufferedWords(buffer), 10u);
    ASSERT_EQ(ClearBuffer(buffer), 0);
    EXPECT_EQ(KelvraSimTest_BufferedWords(buffer), 0u);
    EXPECT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), 10, &taken), 0);
    EXPECT_EQ(taken, 10u);
    EXPECT_NE(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 0), 0);
}

TEST(SimDownloadBuffer, EmptyBufferReconstructsNothing) {
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 100), 0);
    PluginDataBlock block{};
    // An empty buffer gives an empty block with no record array allocated.
    EXPECT_EQ(CPACK_CP_0_RECONSTRUCT_DATA(buffer, &block), 0);
    EXPECT_EQ(block.count, 0);
    EXPECT_EQ(block.allocated, 0);
    EXPECT_EQ(block.records, nullptr);
}

TEST_F(SimBoard, EventsWrapAroundTheRingBuffer) {
    start(board_);
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    // Event boundaries fall at a different offset each time the writes wrap 1000 words. At
    // 20000/s, 2 ms gives about 40 events (120 words) per pass, which is around 2000 over 50
    // passes, with every event decoded.
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 1000), 0);  // not a multiple of 3
    size_t produced = 0;
    size_t decoded = 0;
    for (int pass = 0; pass < 50; ++pass) {
        advance(board_, 2 * kMs);
        const std::vector<uint32_t> words = download_all(board_);
        uint32_t taken = 0;
        ASSERT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), static_cast<uint32_t>(words.size()), &taken), 0);
        produced += words.size() / 3;
        decoded += reconstruct(buffer).size();
    }
    EXPECT_EQ(decoded, produced);
    EXPECT_GT(produced, 1000u);
}

TEST_F(SimBoard, ReaderFallingBehindLosesWholeEventsAndCountsThem) {
    // At 1e6/s, 1000 ms makes about 1e6 events. The 30000-word backlog holds at most 10000 of
    // them, so far more than 900000 are dropped as whole events, and the times still rise.
    ASSERT_EQ(KelvraSimTest_SetRate(&board_, 1e6), 0);
    ASSERT_EQ(KelvraSimTest_SetBacklogCap(&board_, 30000), 0);
    start(board_);
    advance(board_, 1 * kMs);
    ASSERT_FALSE(download_all(board_).empty());  // learns the acceptance
    const std::vector<Event> events = events_after(board_, 1000 * kMs);
    const KelvraSimTestRegisters r = registers(board_);
    EXPECT_LE(events.size(), 30000u / 3 + 10);
    EXPECT_GT(r.events_dropped, 900000u);
    for (size_t i = 1; i < events.size(); ++i) ASSERT_GT(events[i].time, events[i - 1].time);
    uint32_t counts[33] = {};
    ASSERT_EQ(RATE_METER_RateMeter_0_GET_DATA_COUNTS(counts, 33, 100, &board_, nullptr, nullptr), 0);
    // The rate meter's total agrees with produced plus dropped, so it counts events before the
    // backlog cap removes them.
    EXPECT_NEAR(static_cast<double>(counts[32]), static_cast<double>(r.events_produced + r.events_dropped), 2.0);
}

TEST_F(SimBoard, DataAvailableMatchesTheNextDownloads) {
    start(board_);
    advance(board_, 10 * kMs);
    int32_t available = -1;
    // DATA_AVAILABLE reports words, always whole events, and equals what the following downloads
    // drain. Asking again right after gives 0.
    ASSERT_EQ(CPACK_CP_0_DATA_AVAILABLE(&available, &board_), 0);
    EXPECT_GT(available, 0);
    EXPECT_EQ(available % 3, 0);
    EXPECT_EQ(static_cast<size_t>(available), download_all(board_).size());
    ASSERT_EQ(CPACK_CP_0_DATA_AVAILABLE(&available, &board_), 0);
    EXPECT_EQ(available, 0);
}

TEST_F(SimBoard, SpectrumAndPositionsLookLikeTheSource) {
    // 200000/s for 0.5 s gives about 100000 events. The spectrum uses 300 bins of 5 keV covering 0
    // to 1500 keV. Position is b's share of a+b in percent, taken only for sums above 3000 raw.
    ASSERT_EQ(KelvraSimTest_SetRate(&board_, 200000.0), 0);
    start(board_);
    const std::vector<Event> events = events_after(board_, 500 * kMs);
    ASSERT_GT(events.size(), 50000u);
    std::vector<int> spectrum(300, 0);  // 5 keV bins
    std::vector<int> position(100, 0);
    for (const Event &e : events) {
        const double kev = e.value_a + e.value_b;
        if (kev < 1500) ++spectrum[static_cast<size_t>(kev / 5)];
        if (e.a + e.b > 3000) ++position[std::min<size_t>(99, static_cast<size_t>(100.0 * e.b / (e.a + e.b)))];
    }
    // Average count per 5 keV bin over [from, to), so windows of different widths can be compared.
    auto sum = [&](double from, double to) {
        int n = 0;
        for (size_t i = static_cast<size_t>(from / 5); i < static_cast<size_t>(to / 5); ++i) n += spectrum[i];
        return n / ((to - from) / 5);
    };
    // 662 keV photopeak stands above the valley after the Compton edge (477 keV).
    EXPECT_GT(sum(640, 685), 3 * sum(520, 580));
    // Cobalt lines above the valley between them and the caesium peak.
    EXPECT_GT(sum(1160, 1190), 1.5 * sum(800, 900));
    EXPECT_GT(sum(1320, 1345), 1.5 * sum(800, 900));
    // Five slits: bins at 10, 30, 50, 70, 90 % well above the bins between them.
    for (int slit : {10, 30, 50, 70, 90}) EXPECT_GT(position[slit], 3 * position[slit + 10 < 100 ? slit + 10 : 0]) << slit;
}

// ---- rate meter ----

TEST_F(SimBoard, RateMeterAgreesWithTheEvents) {
    // Over 1500 ms, entries 2p and 2p+1 each equal pair p's event count, and entry 32 holds the
    // total.
    start(board_);
    std::vector<uint64_t> per_pair(16, 0);
    for (const Event &e : events_after(board_, 1500 * kMs)) ++per_pair[e.pair];
    uint32_t counts[33] = {};
    uint32_t read = 0;
    uint32_t valid = 0;
    ASSERT_EQ(RATE_METER_RateMeter_0_GET_DATA_COUNTS(counts, 33, 100, &board_, &read, &valid), 0);
    EXPECT_EQ(read, 33u);
    uint64_t total = 0;
    for (uint32_t p = 0; p < 16; ++p) {
        EXPECT_EQ(counts[2 * p], per_pair[p]);
        EXPECT_EQ(counts[2 * p + 1], per_pair[p]);
        total += per_pair[p];
    }
    EXPECT_EQ(counts[32], total);
    uint32_t rates[33] = {};
    ASSERT_EQ(RATE_METER_RateMeter_0_GET_DATA(rates, 33, 100, &board_, &read, &valid), 0);
    // The rate entry is the total over 1.5 s, close to the configured 20000/s.
    EXPECT_NEAR(rates[32], total / 1.5, 2.0);
    EXPECT_NEAR(rates[32], 20000.0, 1000.0);
}

// ---- oscilloscope ----

class SimScope : public SimBoard {
protected:
    // Traces hold 32 channels of 1024 samples. Sample k of channel ch sits at 1024*ch + k, and the
    // vectors are sized 65536.
    struct Capture {
        uint32_t position = 0;
        std::vector<int32_t> analog;
        std::vector<uint32_t> d[4];
    };

    // Reads the write position, downloads 32768 raw words, and splits them into the analog trace
    // and four digital traces. The osc_pre register value is passed along to the reconstruction.
    Capture capture() {
        Capture c;
        EXPECT_EQ(OSCILLOSCOPE_Oscilloscope_0_POSITION(&c.position, &board_), 0);
        std::vector<uint32_t> raw(65536);
        uint32_t read = 0;
        uint32_t valid = 0;
        EXPECT_EQ(OSCILLOSCOPE_Oscilloscope_0_DOWNLOAD(raw.data(), 32768, 1000, &board_, &read, &valid), 0);
        EXPECT_EQ(read, 32768u);
        c.analog.assign(65536, 0);
        for (auto &d : c.d) d.assign(65536, 0);
        EXPECT_EQ(OSCILLOSCOPE_Oscilloscope_0_RECONSTRUCT(raw.data(), c.position, registers(board_).osc_pre,
                                                         c.analog.data(), c.d[0].data(), c.d[1].data(),
                                                         c.d[2].data(), c.d[3].data()),
                  0);
        return c;
    }

    uint32_t status() {
        // Starts at a sentinel so a call that writes nothing is caught. 0 means armed or idle
        // without a capture, and 1 means a capture is ready.
        uint32_t s = 99;
        EXPECT_EQ(OSCILLOSCOPE_Oscilloscope_0_STATUS(&s, &board_), 0);
        return s;
    }
};

TEST_F(SimScope, NothingBeforeArming) {
    // Before the first START there is no capture: position and download are both refused.
    EXPECT_EQ(status(), 0u);
    uint32_t position = 0;
    EXPECT_NE(OSCILLOSCOPE_Oscilloscope_0_POSITION(&position, &board_), 0);
    std::vector<uint32_t> raw(32768);
    EXPECT_NE(OSCILLOSCOPE_Oscilloscope_0_DOWNLOAD(raw.data(), 32768, 1000, &board_, nullptr, nullptr), 0);
}

TEST_F(SimScope, SoftwareTriggerCompletesAtOnce) {
    // Software trigger 1 completes the capture as soon as START is called. Analog samples stay
    // within 0..16383, and digital samples are 0 or 1.
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(0, 200, 1, 0, 0, 0, 0, 0, 0, 0, 0, &board_), 0);
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_START(&board_), 0);
    EXPECT_EQ(status(), 1u);
    const Capture c = capture();
    for (uint32_t ch = 0; ch < 32; ++ch)
        for (uint32_t k = 0; k < 1024; ++k) {
            ASSERT_GE(c.analog[1024 * ch + k], 0);
            ASSERT_LE(c.analog[1024 * ch + k], 16383);
            for (const auto &d : c.d) ASSERT_LE(d[1024 * ch + k], 1u);
        }
}

TEST_F(SimScope, SelfTriggerNeedsFlowingEvents) {
    // Analog trigger on input 6 at level 100. Arming while the board is not running stays at 0
    // even after 1 s, and start alone, with no clock advance, also stays at 0.
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(0, 100, 0, 1, 0, 0, 0, 0, 6, 0, 100, &board_), 0);
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_START(&board_), 0);
    advance(board_, 1000 * kMs);
    EXPECT_EQ(status(), 0u);  // not running
    start(board_);
    EXPECT_EQ(status(), 0u);
    advance(board_, 1000 * kMs);
    EXPECT_EQ(status(), 1u);
    // Reading the status does not clear it. A new START re-arms the scope and resets the status to
    // 0.
    EXPECT_EQ(status(), 1u);
    ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_START(&board_), 0);
    EXPECT_EQ(status(), 0u);  // re-armed
}

struct PolarityCase {
    const char *name;
    uint32_t polarity;
    int sign;
};

TEST_F(SimScope, TriggerPulseSitsAtThePreTriggerWithItsPolarity) {
    const PolarityCase cases[] = {{"positive", 0, 1}, {"negative", 1, -1}};
    for (const PolarityCase &pc : cases) {
        SCOPED_TRACE(pc.name);
        ASSERT_EQ(REG_POL_SET(pc.polarity, &board_), 0);
        // Input 6 is input A of pair 3. Threshold 0 there lets the trigger pulse through as an
        // event.
        ASSERT_EQ(REG_THRS_ARRAY_SET(3, 0, &board_), 0);
        const uint32_t pre = 300;
        ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_SET_PARAMETERS(0, pre, 0, 1, 0, 0, 0, 0, 6, 0, 100, &board_), 0);
        // The first case starts the run; the second finds run already 1 and only re-arms the
        // scope.
        if (!registers(board_).run) start(board_);
        ASSERT_EQ(OSCILLOSCOPE_Oscilloscope_0_START(&board_), 0);
        advance(board_, 1000 * kMs);
        ASSERT_EQ(status(), 1u);
        const Capture c = capture();
        // Pair 3 holds the trigger pulse: inputs 6 and 7 share its charge.
        double swing = 0;
        for (uint32_t ch : {6u, 7u}) {
            // Sample 10 serves as the baseline, taken before the pre-trigger point at 300.
            // Multiplying by the sign makes the pulse positive for either polarity.
            const int32_t baseline = c.analog[1024 * ch + 10];
            int32_t extreme = 0;
            uint32_t at = 0;
            for (uint32_t k = 0; k < 1024; ++k) {
                const int32_t v = pc.sign * (c.analog[1024 * ch + k] - baseline);
                if (v > extreme) {
                    extreme = v;
                    at = k;
                }
            }
            // Only clear pulses, over 100 counts, must peak within 20 samples after pre. The sum
            // over both inputs must exceed 50.
            if (extreme > 100) {
                EXPECT_GE(at, pre);
                EXPECT_LT(at, pre + 20);
            }
            swing += extreme;
            // Digital trace 0 is the trigger probe and trace 1 the gate. Both are high at the
            // pre-trigger sample, and the probe is low 50 samples earlier.
            EXPECT_EQ(c.d[0][1024 * ch + pre], 1u);  // trigger probe
            EXPECT_EQ(c.d[1][1024 * ch + pre], 1u);  // gate
            EXPECT_EQ(c.d[0][1024 * ch + pre - 50], 0u);
        }
        EXPECT_GT(swing, 50.0);
    }
}

// ---- boards and seeds ----

TEST_F(SimBoard, BoardsAreIndependent) {
    KELVRA_CONNECTION other{};
    connect(other, 20000.0, 4321);
    // Settings stay on their own board: other's veto mutes only other, and board_'s int_time
    // leaves other's alone. Closing other does not stop board_.
    ASSERT_EQ(REG_VETO_SET(0xFFFFFFFFu, &other), 0);
    ASSERT_EQ(REG_INT_TIME_SET(3, &board_), 0);
    EXPECT_EQ(registers(board_).veto, 0u);
    EXPECT_NE(registers(other).int_time, 3u);
    start(board_);
    start(other);
    EXPECT_FALSE(events_after(board_, 10 * kMs).empty());
    EXPECT_TRUE(events_after(other, 10 * kMs).empty());
    ASSERT_EQ(R_CloseConnection(&other), 0);
    EXPECT_FALSE(events_after(board_, 10 * kMs).empty());
}

TEST_F(SimBoard, SameSeedSameEvents) {
    KELVRA_CONNECTION twin{};
    KELVRA_CONNECTION stranger{};
    // Same seed, same word stream: twin matches board_ word for word, while seed 1235 gives
    // different words.
    connect(twin, 20000.0, 1234);
    connect(stranger, 20000.0, 1235);
    start(board_);
    start(twin);
    start(stranger);
    advance(board_, 30 * kMs);
    advance(twin, 30 * kMs);
    advance(stranger, 30 * kMs);
    const std::vector<uint32_t> a = download_all(board_);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, download_all(twin));
    EXPECT_NE(a, download_all(stranger));
}

TEST(SimEnvironment, RateAndSeedComeFromTheEnvironment) {
    // The rate and seed are read at connect, so unsetting the variables afterwards does not change
    // this board. 100000/s × 0.1 s gives about 10000 events.
    ASSERT_EQ(setenv("KELVRA_SIM_RATE", "100000", 1), 0);
    ASSERT_EQ(setenv("KELVRA_SIM_SEED", "42", 1), 0);
    KELVRA_CONNECTION c{};
    ASSERT_EQ(R_ConnectDevice("sim", 0, &c), 0);
    unsetenv("KELVRA_SIM_RATE");
    unsetenv("KELVRA_SIM_SEED");
    ASSERT_EQ(KelvraSimTest_UseManualClock(&c), 0);
    ASSERT_EQ(CPACK_CP_0_START(&c), 0);
    ASSERT_EQ(REG_RUN_SET(1, &c), 0);
    ASSERT_EQ(KelvraSimTest_AdvanceClock(&c, 100 * kMs), 0);
    int32_t words = 0;
    ASSERT_EQ(CPACK_CP_0_DATA_AVAILABLE(&words, &c), 0);
    EXPECT_NEAR(words / 3.0, 10000.0, 1000.0);
}

// ---- threads, as the plugin uses the library ----

TEST_F(SimBoard, AcquisitionReaderAndCommandsInParallel) {
    KELVRA_CONNECTION live{};
    // No manual clock here, so the board runs on real time at 2e6 events/s into a one-million-word
    // buffer. One thread downloads about every 1 ms, another issues commands without pause, and
    // the main thread decodes.
    ASSERT_EQ(R_ConnectDevice("sim", 0, &live), 0);  // wall clock
    ASSERT_EQ(KelvraSimTest_SetRate(&live, 2e6), 0);
    KELVRA_DOWNLOAD_BUFFER *buffer = nullptr;
    ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, 1000000), 0);
    start(live);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lost{0};
    std::thread acquisition([&] {
        std::vector<uint32_t> words(16000);
        while (!stop) {
            uint32_t status = 0;
            uint32_t read = 0;
            CPACK_CP_0_DOWNLOAD(words.data(), kDownloadWords, 1000, &live, &status, &read);
            uint32_t taken = 0;
            if (read) Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(buffer, words.data(), read, &taken);
            // Words the buffer refused because it was full. Any such loss fails the test.
            lost += read - taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the plugin's pace
        }
    });
    std::thread commands([&] {
        uint32_t i = 0;
        while (!stop) {
            REG_INT_TIME_SET(i++ % 100 + 1, &live);
            uint32_t values[33];
            RATE_METER_RateMeter_0_GET_DATA(values, 33, 100, &live, nullptr, nullptr);
            int32_t available = 0;
            CPACK_CP_0_DATA_AVAILABLE(&available, &live);
            std::this_thread::yield();
        }
    });
    size_t decoded = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (decoded < 200000 && std::chrono::steady_clock::now() < deadline) decoded += reconstruct(buffer).size();
    ASSERT_EQ(REG_RUN_SET(0, &live), 0);
    stop = true;
    acquisition.join();
    commands.join();
    // A final decode after both threads have stopped collects what the acquisition thread enqueued
    // last.
    decoded += reconstruct(buffer).size();
    const KelvraSimTestRegisters r = registers(live);
    EXPECT_GE(decoded, 200000u);
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(r.words_downloaded % 3, KelvraSimTest_BufferedWords(buffer) % 3);
    // Every downloaded word is either decoded or still buffered. The buffered remainder has the
    // same value modulo 3 as words_downloaded, and whole events plus buffered events add up to the
    // downloaded count.
    EXPECT_EQ(decoded + KelvraSimTest_BufferedWords(buffer) / 3, r.words_downloaded / 3);
    ASSERT_EQ(R_CloseConnection(&live), 0);
}

}  // namespace
