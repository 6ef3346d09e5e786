// The acquisition thread and the three readers, with their FreePointer.
#include <chrono>
#include <string>
#include <vector>

#include "qdc_fixture.h"

namespace {

// Current wall-clock time in 100 ns ticks since the system_clock epoch, the unit that the record
// timestamps are compared in.
uint64_t NowTicks100ns()
{
    using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One minute is 60 * 10,000,000 = 600,000,000 ticks, the tolerance used for record timestamps.
constexpr uint64_t kMinute100ns = 60ull * 10000000ull;

}  // namespace

using QdcReaderTest = QdcPluginTest;

// Configured but never run, neither reader has anything: each returns NO_DATA and leaves the block
// empty.
TEST_F(QdcReaderTest, ReadsBeforeAnyRunFindNothing)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);

    BlockGuard energy(plugin, b, kEnergyPair);
    // The block stays null on NO_DATA, so the guard has nothing to free.
    EXPECT_EQ(plugin.ReadDataByQuery(b, kEnergyPair, 1000, &energy.block), VARKOS2_ERR_NO_DATA);
    EXPECT_EQ(energy.block.count, 0);
    EXPECT_EQ(energy.block.records, nullptr);

    BlockGuard waveform(plugin, b, kWaveform);
    EXPECT_EQ(plugin.ReadDataByQuery(b, kWaveform, 1000, &waveform.block), VARKOS2_ERR_NO_DATA);
    EXPECT_EQ(waveform.block.records, nullptr);
    EXPECT_EQ(waveform.block.count, 0);
    EXPECT_EQ(waveform.block.allocated, 0);
}

TEST_F(QdcReaderTest, EnergyPairsArriveWithTheirBoardAndAreCountedPerSlot)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);
    ASSERT_EQ(Command(b, "fifo_flush"), 0);
    ASSERT_EQ(Command(b, "run_acquisition"), 0);

    // Events are tallied by pair so they can be matched against the plugin's per-slot event counts
    // after the stop.
    uint64_t per_pair[16] = {};
    uint64_t total = 0;
    const uint64_t now = NowTicks100ns();
    // Each poll has its own guard, so a block is released even if an ASSERT leaves the lambda.
    // Polling stops once 200 events have been seen in total.
    ASSERT_TRUE(WaitFor([&] {
        BlockGuard energy(plugin, b, kEnergyPair);
        const int32_t status = plugin.ReadDataByQuery(b, kEnergyPair, 1000, &energy.block);
        if (status != 0) {
            EXPECT_EQ(status, VARKOS2_ERR_NO_DATA);
            EXPECT_EQ(energy.block.records, nullptr);
            return false;
        }
        EXPECT_GE(energy.block.count, 1);
        EXPECT_GE(energy.block.allocated, energy.block.count);
        uint64_t last_time = 0;
        // Times must not decrease within one block; last_time starts again at 0 for each block.
        for (int32_t i = 0; i < energy.block.count; ++i) {
            const PluginDataRecord &record = energy.block.records[i];
            EXPECT_EQ(record.source, b);
            const auto *event = static_cast<const EnergyPairEvent *>(record.payload);
            if (!event) {
                ADD_FAILURE() << "record " << i << " without payload";
                continue;
            }
            EXPECT_LT(event->channel, 16u);
            EXPECT_GE(event->time, last_time);
            last_time = event->time;
            // The % 16 keeps the index inside per_pair even when the channel check above has
            // failed.
            per_pair[event->channel % 16] += 1;
            ++total;
        }
        // FreePointer zeroes the block, so the guard's destructor then finds no records and does
        // nothing.
        EXPECT_EQ(plugin.FreePointerByQuery(b, kEnergyPair, &energy.block), 0);
        EXPECT_EQ(energy.block.records, nullptr);
        EXPECT_EQ(energy.block.count, 0);
        EXPECT_EQ(energy.block.allocated, 0);
        return total >= 200;
    }));
    // No T0 pulse reaches the simulated input unless KELVRA_SIM_T0=1: none counted, and
    // the times above count on from the run start.
    char pulses[VARKOS2_VALUE_TEXT_ROOM] = {};
    ASSERT_EQ(plugin.GetValueByQuery(b, "t0_counter", pulses), 0);
    // The counter comes back as text and is parsed here.
    EXPECT_EQ(std::stol(pulses), 0);
    ASSERT_EQ(Command(b, "stop_acquisition"), 0);

    // event_counts[2p] and [2p+1] must each equal the events of pair p delivered by the reads
    // above, and slot 32 must stay 0.
    BlockGuard rates(plugin, b, kRateCounters);
    ASSERT_EQ(plugin.ReadDataByQuery(b, kRateCounters, 1000, &rates.block), 0);
    ASSERT_EQ(rates.block.count, 1);
    const PluginDataRecord &record = rates.block.records[0];
    EXPECT_EQ(record.source, b);
    EXPECT_EQ(record.reserved, 0u);
    // The rate record carries a wall-clock timestamp within a minute of the moment the run began.
    EXPECT_NEAR(static_cast<double>(record.timestamp), static_cast<double>(now), kMinute100ns);
    const auto *set = static_cast<const RateCounterSet *>(record.payload);
    ASSERT_NE(set, nullptr);
    // Thirty-three slots, with a time base of 1e9.
    EXPECT_EQ(set->slots, 33);
    EXPECT_EQ(set->time_base, 1e9);
    ASSERT_NE(set->rates, nullptr);
    ASSERT_NE(set->counts, nullptr);
    ASSERT_NE(set->event_rates, nullptr);
    ASSERT_NE(set->event_counts, nullptr);
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(set->event_counts[2 * p], per_pair[p]) << "pair " << p;
        EXPECT_EQ(set->event_counts[2 * p + 1], per_pair[p]) << "pair " << p;
    }
    EXPECT_EQ(set->event_counts[32], 0u);
    uint64_t board_counts = 0;
    // The first 32 slots of counts come from the board's own counters; any nonzero total shows
    // that input reached it.
    for (int s = 0; s < 32; ++s) {
        board_counts += set->counts[s];
    }
    EXPECT_GT(board_counts, 0u) << "the board's own counters saw no input";
}

// After a stop, no download is made even though words wait unread. A flush then empties the
// buffer, the available-word count and the event counters.
TEST_F(QdcReaderTest, StopHaltsDownloadsAndFlushEmptiesBufferAndCounters)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    {
        // The first read only proves the thread delivers events, and the block is freed at once.
        PluginDataBlock first{};
        ASSERT_TRUE(WaitForEnergy(b, first));
        EXPECT_EQ(plugin.FreePointerByQuery(b, kEnergyPair, &first), 0);
    }
    // Let more words reach the download buffer, then stop without reading them.
    const auto buffers = kelvra_seam::Buffers();
    // The seam sees four download buffers, and only the first one is checked here.
    ASSERT_EQ(buffers.size(), 4u);
    ASSERT_TRUE(WaitFor([&] { return kelvra_seam::BufferedWords(buffers[0]) > 0; }));
    ASSERT_EQ(Command(b, "stop_acquisition"), 0);
    // ThreadSettled means every download that carried words has also been enqueued, so
    // words_downloaded no longer moves.
    ASSERT_TRUE(WaitFor(ThreadSettled));
    const uint64_t downloaded = Registers().words_downloaded;
    EXPECT_GT(kelvra_seam::BufferedWords(buffers[0]), 0u);

    // Absence of downloads can only be seen over a window: 50 thread passes.
    for (int pass = 0; pass < 50; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(Registers().words_downloaded, downloaded) << "downloads went on after stop";
    }

    {
        // The counters are still nonzero before the flush, which shows that the flush below is
        // what clears them.
        BlockGuard rates(plugin, b, kRateCounters);
        ASSERT_EQ(plugin.ReadDataByQuery(b, kRateCounters, 1000, &rates.block), 0);
        const auto *set = static_cast<const RateCounterSet *>(rates.block.records[0].payload);
        uint64_t counted = 0;
        for (int s = 0; s < 33; ++s) {
            counted += set->event_counts[s];
        }
        EXPECT_GT(counted, 0u);
    }

    // Right after the flush, the download buffer must be empty.
    ASSERT_EQ(Command(b, "fifo_flush"), 0);
    EXPECT_EQ(kelvra_seam::BufferedWords(buffers[0]), 0u);
    char words[VARKOS2_VALUE_TEXT_ROOM] = {};
    // The command node reports the buffered word count as text.
    ASSERT_EQ(plugin.GetValueByQuery(b, "commands\\available_words", words), 0);
    EXPECT_STREQ(words, "0");

    BlockGuard energy(plugin, b, kEnergyPair);
    EXPECT_EQ(plugin.ReadDataByQuery(b, kEnergyPair, 1000, &energy.block), VARKOS2_ERR_NO_DATA);
    EXPECT_EQ(energy.block.records, nullptr);

    BlockGuard rates(plugin, b, kRateCounters);
    ASSERT_EQ(plugin.ReadDataByQuery(b, kRateCounters, 1000, &rates.block), 0);
    const auto *set = static_cast<const RateCounterSet *>(rates.block.records[0].payload);
    for (int s = 0; s < 33; ++s) {
        EXPECT_EQ(set->event_counts[s], 0u) << "slot " << s;
        EXPECT_EQ(set->event_rates[s], 0u) << "slot " << s;
    }
}

// Each delivered waveform holds 32 channel records, and the oscilloscope is started again once per
// delivery.
TEST_F(QdcReaderTest, WaveformDeliversThirtyTwoChannelsAndRearms)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);
    ASSERT_EQ(Set(b, "general_config\\software_trigger", "1"), 0);
    ASSERT_EQ(Set(b, "general_config\\pre", "100"), 0);
    ASSERT_EQ(Command(b, "send_waveform_configuration"), 0);
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    ASSERT_EQ(Command(b, "run_waveform"), 0);
    // This count is taken after run_waveform, so a delivered waveform must add exactly one start,
    // the re-arm.
    const uint32_t starts_before = Registers().osc_start_calls;

    const uint64_t now = NowTicks100ns();
    BlockGuard waveform(plugin, b, kWaveform);
    // Only success and NO_DATA are acceptable while polling, and the guard keeps the block from
    // the read that succeeded.
    ASSERT_TRUE(WaitFor([&] {
        const int32_t status = plugin.ReadDataByQuery(b, kWaveform, 1000, &waveform.block);
        EXPECT_TRUE(status == 0 || status == VARKOS2_ERR_NO_DATA) << status;
        return status == 0;
    }));
    EXPECT_EQ(Registers().osc_start_calls, starts_before + 1);
    EXPECT_EQ(Registers().osc_armed, 1u);

    // One record per channel, in channel order: record c belongs to channel c.
    ASSERT_EQ(waveform.block.count, 32);
    ASSERT_EQ(waveform.block.allocated, 32);
    uint32_t position = 0;
    for (int32_t c = 0; c < 32; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const PluginDataRecord &record = waveform.block.records[c];
        EXPECT_EQ(record.source, b);
        EXPECT_NEAR(static_cast<double>(record.timestamp), static_cast<double>(now), kMinute100ns);
        const auto *frame = static_cast<const WaveformFrame *>(record.payload);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->time, record.timestamp);
        // Every frame holds 1024 samples, 8 apart, on a single track.
        EXPECT_EQ(frame->sample_period, 8.0);
        EXPECT_EQ(frame->samples, 1024);
        EXPECT_EQ(frame->tracks, 1);
        EXPECT_EQ(frame->reserved, 0u);
        if (c == 0) {
            // All 32 channels share the trigger position of channel 0.
            position = frame->trigger_position;
        }
        EXPECT_EQ(frame->trigger_position, position);
        ASSERT_NE(frame->track, nullptr);
        EXPECT_EQ(frame->track->channel, static_cast<uint32_t>(c));
        EXPECT_EQ(frame->track->gain, 1.0);
        EXPECT_EQ(frame->track->digital_probes, 4u);
        ASSERT_NE(frame->track->analog, nullptr);
        ASSERT_NE(frame->track->digital, nullptr);
        for (int k = 0; k < 1024; ++k) {
            // With four digital probes, each digital sample stays at or below 15.
            EXPECT_LE(frame->track->digital[k], 15u) << "sample " << k;
        }
    }
    EXPECT_EQ(plugin.FreePointerByQuery(b, kWaveform, &waveform.block), 0);
    EXPECT_EQ(waveform.block.records, nullptr);
}

// Rate counters can be read without any run, and right after a flush every event slot reads zero.
TEST_F(QdcReaderTest, RateCountersAfterFlushAreZero)
{
    const uint32_t b = OpenSim();
    ASSERT_EQ(Command(b, "fifo_flush"), 0);
    BlockGuard rates(plugin, b, kRateCounters);
    ASSERT_EQ(plugin.ReadDataByQuery(b, kRateCounters, 1000, &rates.block), 0);
    ASSERT_EQ(rates.block.count, 1);
    // The rate reader returns exactly one record in a block sized for one.
    ASSERT_EQ(rates.block.allocated, 1);
    const auto *set = static_cast<const RateCounterSet *>(rates.block.records[0].payload);
    ASSERT_NE(set, nullptr);
    for (int s = 0; s < 33; ++s) {
        EXPECT_EQ(set->event_counts[s], 0u);
        EXPECT_EQ(set->event_rates[s], 0u);
    }
    EXPECT_EQ(plugin.FreePointerByQuery(b, kRateCounters, &rates.block), 0);
    EXPECT_EQ(rates.block.records, nullptr);
}

// Running only the second board leaves the first board idle: it has no events and no downloads.
TEST_F(QdcReaderTest, TwoBoardsAcquireIndependently)
{
    const uint32_t first = OpenSim();
    const uint32_t second = OpenSim();
    ConfigureForData(first);
    ConfigureForData(second);
    ASSERT_EQ(Command(second, "run_acquisition"), 0);
    PluginDataBlock block{};
    // WaitForEnergy hands the block to the caller, so it is freed on the next lines; its records
    // carry the handle of the second board.
    ASSERT_TRUE(WaitForEnergy(second, block));
    EXPECT_EQ(block.records[0].source, second);
    EXPECT_EQ(plugin.FreePointerByQuery(second, kEnergyPair, &block), 0);

    BlockGuard idle(plugin, first, kEnergyPair);
    EXPECT_EQ(plugin.ReadDataByQuery(first, kEnergyPair, 1000, &idle.block), VARKOS2_ERR_NO_DATA);
    // Registers(0) is the first board to connect, the one opened first, which never ran.
    EXPECT_EQ(Registers(0).words_downloaded, 0u);
}

// With nobody reading at 5 M pairs/s, the 1,000,000-word buffer fills. The plugin prints that the
// buffer is full, counts the lost words and still delivers what it holds.
TEST_F(QdcReaderTest, FullDownloadBufferLosesWordsAndSaysSo)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);
    // Raises the event rate of the first connected board to 5,000,000 pairs per second.
    ASSERT_EQ(kelvra_seam::SetRate(kelvra_seam::Connections().at(0), 5000000.0), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    // Nobody reads, so the 1,000,000-word buffer fills within about a second.
    const bool refused = WaitFor([] { return kelvra_seam::WordsLost() > 0; },
                                 std::chrono::milliseconds(30000));
    // The report is printed after the refused enqueue, so the thread's next enqueue
    // comes after it.
    const uint64_t enqueues = kelvra_seam::Enqueues();
    // enqueues is captured by value, so the wait compares against the count taken just above.
    const bool passed_report = WaitFor([enqueues] { return kelvra_seam::Enqueues() > enqueues; });
    ASSERT_EQ(Command(b, "stop_acquisition"), 0);
    // The thread has settled before the capture ends, so nothing it prints can arrive after
    // GetCapturedStdout.
    ASSERT_TRUE(WaitFor(ThreadSettled));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The results are asserted only after the capture has ended, so a failure cannot leave stdout
    // captured.
    ASSERT_TRUE(refused);
    ASSERT_TRUE(passed_report);
    EXPECT_NE(out.find("\nCircular Buffer 0 Full\n"), std::string::npos) << out.substr(0, 200);
    // Exactly 1,000,000 words remain buffered: the buffer stayed full and nothing more was
    // enqueued.
    EXPECT_EQ(kelvra_seam::BufferedWords(kelvra_seam::Buffers().at(0)), 1000000u);

    // The server learns the loss from the rate record, whatever the event reader does.
    {
        BlockGuard rates(plugin, b, kRateCounters);
        ASSERT_EQ(plugin.ReadDataByQuery(b, kRateCounters, 1000, &rates.block), 0);
        ASSERT_EQ(rates.block.count, 1);
        // reserved in the rate record carries the number of words lost.
        EXPECT_EQ(rates.block.records[0].reserved, kelvra_seam::WordsLost());
    }

    // The buffered events stay readable; a read empties the buffer of whole events.
    BlockGuard energy(plugin, b, kEnergyPair);
    ASSERT_EQ(plugin.ReadDataByQuery(b, kEnergyPair, 1000, &energy.block), 0);
    // At least 333,000 events out of 1,000,000 words, with fewer than three words left over, fits
    // events of three words each.
    EXPECT_GE(energy.block.count, 333000);
    EXPECT_LT(kelvra_seam::BufferedWords(kelvra_seam::Buffers().at(0)), 3u);
}

TEST_F(QdcReaderTest, AFullPassIsFollowedAtOnceNotAfterTheIdleSleep)
{
    // At 5 M pairs/s the board holds far more than one pass takes. A thread that slept
    // 1 ms after every pass would move at most 4000 words a millisecond and leave the
    // rest to overflow the board's memory; it must fetch again at once instead.
    const uint32_t b = OpenSim();
    // At 5 M pairs/s a full pass must be followed by another download straight away. Ten such
    // quick follow-ups are required before the stop.
    ConfigureForData(b);
    ASSERT_EQ(kelvra_seam::SetRate(kelvra_seam::Connections().at(0), 5000000.0), 0);
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    const bool quick = WaitFor([] { return kelvra_seam::QuickDownloadsAfterFull() >= 10; });
    ASSERT_EQ(Command(b, "stop_acquisition"), 0);
    // The thread settles before the check, so the final counts printed on failure no longer
    // change.
    ASSERT_TRUE(WaitFor(ThreadSettled));
    EXPECT_TRUE(quick) << kelvra_seam::QuickDownloadsAfterFull() << " quick follow-ups in "
                       << kelvra_seam::DownloadsWithWords() << " downloads";
}

// Unloading while the thread downloads must stop the thread and release the library.
TEST_F(QdcReaderTest, UnloadingWhileAcquiringStopsTheThreadCleanly)
{
    const uint32_t b = OpenSim();
    ConfigureForData(b);
    ASSERT_EQ(Command(b, "run_acquisition"), 0);
    // More than two enqueues shows that the thread is running when the unload starts.
    ASSERT_TRUE(WaitFor([] { return kelvra_seam::Enqueues() > 2; }));
    // The fixture unloads the plugin while its thread is downloading and checks
    // that the library left the process; a thread left running would crash here.
    EXPECT_TRUE(plugin.Unload());
}
