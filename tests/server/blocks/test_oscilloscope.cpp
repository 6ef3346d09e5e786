/*
 * Checks the Oscilloscope block: its construction by the factory, the layouts it refuses, the
 * require_data display and set_channel flags, the dump commands it answers, and the waveform dump
 * its worker writes as BIN, CSV or JSON. Display tests talk to a Rig through messages with cmd at
 * the top level, built by Top. The ScopeDump fixture creates the block with Make, then Start makes
 * a run folder in a temporary storage and starts a dump, so files land at storage/run/scope_index
 * plus extension. StopAndClose must run before a file is read, because the worker closes it
 * asynchronously after the stop.
 */
#include "analysis_test_util.h"
#include "captured_log.h"

#include "block_factory.h"
#include "blocks/oscilloscope.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstring>

using namespace analysis_test;

namespace {

// Builds a config for a block named scope taking waveform data; ch_analog defaults to 1, since any
// other count is refused.
QJsonObject ScopeConfig(const QJsonValue& samples, const QJsonValue& channels,
                        const QJsonValue& digital, const QJsonValue& analog = 1)
{
    QJsonObject cfg = Config({Param("sample_number", samples), Param("ch_number", channels),
                              Param("ch_digital", digital), Param("ch_analog", analog)},
                             QStringLiteral("scope"));
    cfg.insert(QStringLiteral("data_type"), QStringLiteral("waveform"));
    return cfg;
}

// Serialises the message compactly with cmd at its top level, the form the oscilloscope reads; a
// cmd inside args gets no reply.
QString Top(const QJsonObject& message)
{
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

QString SetChannel(const QJsonArray& flags)
{
    return Top({{"cmd", "set_channel"}, {"ch_enable", flags}});
}

// One waveform frame: track k holds analog[k] and digital[k] (same length).
struct Track
{
    std::vector<double> analog;
    std::vector<quint32> digital;
};

// With sample_count 0 the frame's count becomes the analog length of the last track, or stays 0
// without tracks; a nonzero value is stored as given, whatever the tracks hold.
PinEntry WaveEntry(quint64 timestamp, const std::vector<Track>& tracks, quint32 sample_count = 0)
{
    auto waves = std::make_unique<OrvanePayload_Waves>();
    waves->timestamp = timestamp;
    waves->sample_count = sample_count;
    for (const Track& t : tracks) {
        auto wave = std::make_unique<OrvanePayload_Wave>();
        wave->analog = t.analog;
        wave->digital = t.digital;
        if (sample_count == 0)
            waves->sample_count = quint32(t.analog.size());
        waves->tracks.push_back(std::move(wave));
    }
    std::vector<PayloadPtr> payloads;
    payloads.push_back(std::move(waves));
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("waveform"));
}

// `channels` tracks of `samples` samples; sample s of channel k is base + 10k + s and its
// digital word alternates between 1 and 2.
PinEntry Ramp(quint64 timestamp, int channels, int samples, double base = 0.0)
{
    // For example Ramp(t, 2, 3) gives channel 0 the samples 0, 1, 2 and channel 1 the samples 10,
    // 11, 12, with digital words 1, 2, 1 on both.
    std::vector<Track> tracks(static_cast<std::size_t>(channels));
    for (int k = 0; k < channels; ++k) {
        for (int s = 0; s < samples; ++s) {
            tracks[std::size_t(k)].analog.push_back(base + 10.0 * k + s);
            tracks[std::size_t(k)].digital.push_back(s % 2 == 0 ? 1u : 2u);
        }
    }
    return WaveEntry(timestamp, tracks);
}

// Copies sizeof(T) bytes at offset in host byte order; a read past the end records a test failure
// and returns zero, so one bad offset does not crash the remaining checks.
template <typename T>
T ReadLE(const QByteArray& bytes, int offset)
{
    T value{};
    if (offset < 0 || offset + int(sizeof value) > bytes.size()) {
        ADD_FAILURE() << "read at " << offset << " beyond " << bytes.size() << " bytes";
        return value;
    }
    std::memcpy(&value, bytes.constData() + offset, sizeof value);
    return value;
}

// A scope fed from a stand-in pin, dumping into a run folder of a temporary storage.
struct ScopeDump : ::testing::Test
{
    // Removed with its contents when the fixture ends, so every test starts with an empty storage.
    QTemporaryDir storage;
    // Created by Make inside each test, so one test can rebuild the block per case.
    std::unique_ptr<Rig<Oscilloscope>> rig;

    Oscilloscope& Block() { return *rig->block; }
    Oscilloscope_Thread& Worker() { return *rig->block->Thread(); }

    void Make(int samples, int channels, int digital)
    {
        rig = std::make_unique<Rig<Oscilloscope>>(ScopeConfig(samples, channels, digital));
    }

    QString File(const QString& run, int index, const char* ext) const
    {
        return storage.path() + "/" + run + "/scope_" + QString::number(index) + ext;
    }

    // The run folder must exist before StartDump, since a missing one makes the worker stop with a
    // warning.
    void Start(const QString& type, int dump_events, const QString& run = QStringLiteral("7"))
    {
        ASSERT_TRUE(QDir(storage.path()).mkpath(run));
        Block().ConfigureDump(dump_events, 0, type, storage.path());
        Block().StartDump(run);
    }

    ::testing::AssertionResult StopAndClose()
    {
        // The stop is only requested here; the worker closes the file on its own thread, so the
        // wait reports a failure if the file stays open.
        Block().StopDump();
        if (!orvane_test::WaitUntil([&] { return !Worker().FileOpen(); }))
            return ::testing::AssertionFailure() << "dump file not closed after the stop";
        return ::testing::AssertionSuccess();
    }
};

// ---- construction and layout ------------------------------------------------------------

TEST(Oscilloscope, IsARecordingBlockBuiltByTheFactory)
{
    BlockContext context;
    // Only the path is set on the context; the name and full path checked below come out of this
    // context and the config.
    context.full_path = QStringLiteral("processing/0/filter_chain/main/chain/scope");
    std::unique_ptr<OrvaneBlock> block(
        BlockFactory::Default().Create(QStringLiteral("oscilloscope"), context, ScopeConfig(4, 2, 1)));
    ASSERT_NE(block, nullptr);
    auto* scope = qobject_cast<Oscilloscope*>(block.get());
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->BlockType(), QStringLiteral("oscilloscope"));
    EXPECT_TRUE(scope->Records());
    EXPECT_EQ(scope->Name(), QStringLiteral("scope"));
    EXPECT_EQ(scope->FullPath(), context.full_path);
    ASSERT_EQ(scope->InputPins().size(), 1);
    EXPECT_EQ(scope->InputPins().first()->Name(), QStringLiteral("waveform"));
    EXPECT_TRUE(scope->OutputPins().isEmpty());
    // The worker's parsed config holds the three counts of ScopeConfig(4, 2, 1).
    EXPECT_EQ(scope->Thread()->Config().sample_number, 4);
    EXPECT_EQ(scope->Thread()->Config().ch_number, 2);
    EXPECT_EQ(scope->Thread()->Config().ch_digital, 1);
}

TEST(Oscilloscope, RefusedLayoutsWarnDrainAndShowNothing)
{
    struct Case
    {
        const char* name;
        QJsonObject cfg;
    };
    // A config whose parameters object is gone altogether.
    QJsonObject missing = ScopeConfig(4, 2, 1);
    missing.remove(QStringLiteral("parameters"));
    // ch_analog must be exactly 1, samples and channels at least 1, probes from 0 to 32 (one per
    // bit of a 32-bit word) and whole numbers; a buffer of 2147483647 samples on as many channels
    // is past the limit.
    const std::vector<Case> cases = {
        {"two analog traces", ScopeConfig(4, 2, 1, 2)},
        {"no analog trace", ScopeConfig(4, 2, 1, 0)},
        {"no parameters", missing},
        {"no samples", ScopeConfig(0, 2, 1)},
        {"no channels", ScopeConfig(4, 0, 1)},
        {"negative digital", ScopeConfig(4, 2, -1)},
        {"more probes than bits", ScopeConfig(4, 2, 33)},
        {"buffer beyond the limit", ScopeConfig(2147483647, 2147483647, 32)},
        {"fractional channel count", ScopeConfig(4, 2.5, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        Rig<Oscilloscope> rig(c.cfg);
        int warnings = 0;
        for (const QString& line : log.Lines())
            warnings += line.contains(QStringLiteral("it shows and stores nothing")) ? 1 : 0;
        // Exactly one warning per refused layout.
        EXPECT_EQ(warnings, 1);
        // A refused block still acks commands and drains its input, but shows no traces.
        EXPECT_EQ(rig.Ask(SetChannel({1, 1})), kAck);
        ASSERT_TRUE(rig.Feed(Ramp(1, 2, 4)));
        EXPECT_EQ(rig.Ask(Top({{"cmd", "require_data"}})), QStringLiteral("[]"));
    }
}

// ---- display ----------------------------------------------------------------------------

TEST(Oscilloscope, RequireDataShowsEnabledChannelsInOrder)
{
    Rig<Oscilloscope> rig(ScopeConfig(3, 4, 2));
    const QString require = Top({{"cmd", "require_data"}});
    // Before any waveform has arrived the display is empty.
    EXPECT_EQ(rig.Ask(require), QStringLiteral("[]"));

    ASSERT_TRUE(rig.Feed(WaveEntry(5, {{{1.5, -2, 3e7}, {0, 1, 3}},
                                       {{9, 9, 9}, {3, 3, 3}},
                                       {{-0.25, 100000, 7}, {2, 0, 1}}})));
    // Channels 0 and 2 on, 1 off; channel 3 is not in the list and stays off.
    EXPECT_EQ(rig.Ask(SetChannel({1, 0, 1})), kAck);
    // Each enabled channel shows its analog samples, then one trace per probe, probe p being bit p
    // of each digital word: channel 0's words 0, 1, 3 give 0, 1, 1 for bit 0 and 0, 0, 1 for bit
    // 1, and channel 2's words 2, 0, 1 give 0, 0, 1 and 1, 0, 0; 3e7 is written as 3e+07.
    EXPECT_EQ(rig.Ask(require),
              QStringLiteral("[{\"data\":[1.5,-2,3e+07]},{\"data\":[0,1,1]},{\"data\":[0,0,1]},"
                             "{\"data\":[-0.25,100000,7]},{\"data\":[0,0,1]},{\"data\":[1,0,0]}]"));
}

TEST(Oscilloscope, SetChannelEnablesOnlyTheNumberOne)
{
    Rig<Oscilloscope> rig(ScopeConfig(1, 3, 0));
    Oscilloscope_Thread& w = *rig.block->Thread();
    struct Step
    {
        const char* name;
        QJsonArray flags;
        std::vector<bool> expected; // channels 0..2 afterwards
    };
    // Steps run in order on one block. Only an entry equal to the number 1 enables its channel;
    // any other value at that position, including true, "1" and 2, disables it, channels past the
    // list keep their flag and entries past ch_number are skipped.
    const std::vector<Step> steps = {
        {"true is not 1", {true}, {false, false, false}},
        {"1 enables, the rest keep theirs", {1}, {true, false, false}},
        {"1.0 is the number 1", {0, 1.0, 1}, {false, true, true}},
        {"\"1\" and 2 clear", {"1", 2}, {false, false, true}},
        {"entries beyond ch_number are ignored", {1, 1, 1, 1, 1}, {true, true, true}},
        {"null and objects clear", {QJsonValue(), QJsonObject{}}, {false, false, true}},
        {"ch_enable not an array changes nothing", {}, {false, false, true}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // An empty flag list stands for a ch_enable that is the plain number 1 rather than an
        // array.
        const QString msg = s.flags.isEmpty() ? Top({{"cmd", "set_channel"}, {"ch_enable", 1}})
                                              : SetChannel(s.flags);
        EXPECT_EQ(rig.Ask(msg), kAck);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(w.ChannelEnabled(c), s.expected[std::size_t(c)]) << "channel " << c;
    }
}

TEST(Oscilloscope, TraceUpdateIgnoresWavesAndSamplesOutsideTheBuffer)
{
    Rig<Oscilloscope> rig(ScopeConfig(3, 2, 1));
    ASSERT_EQ(rig.Ask(SetChannel({1, 1})), kAck);
    // Three waves into two channels; four samples into three.
    ASSERT_TRUE(rig.Feed(WaveEntry(1, {{{1, 2, 3, 4}, {1, 0, 1, 0}},
                                       {{5, 6, 7, 8}, {0, 1, 0, 1}},
                                       {{9, 9, 9, 9}, {1, 1, 1, 1}}})));
    const QString require = Top({{"cmd", "require_data"}});
    EXPECT_EQ(rig.Ask(require), QStringLiteral("[{\"data\":[1,2,3]},{\"data\":[1,0,1]},"
                                               "{\"data\":[5,6,7]},{\"data\":[0,1,0]}]"));
    // A frame of one short track (its sample count says 3, it holds 1) updates sample 0
    // of channel 0 only; the rest keep the previous waveform.
    ASSERT_TRUE(rig.Feed(WaveEntry(2, {{{-1}, {0}}}, 3)));
    // Digital word 0 turns sample 0 of channel 0's probe trace from 1 to 0.
    EXPECT_EQ(rig.Ask(require), QStringLiteral("[{\"data\":[-1,2,3]},{\"data\":[0,0,1]},"
                                               "{\"data\":[5,6,7]},{\"data\":[0,1,0]}]"));
    // Empty packets, packets of other payloads and frames without tracks are freed.
    ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry({}, QStringLiteral("waveform"))));
    ASSERT_TRUE(rig.Feed({Ev(0, 5)}));
    ASSERT_TRUE(rig.Feed(WaveEntry(3, {})));
    // None of the three changed the traces.
    EXPECT_EQ(rig.Ask(require), QStringLiteral("[{\"data\":[-1,2,3]},{\"data\":[0,0,1]},"
                                               "{\"data\":[5,6,7]},{\"data\":[0,1,0]}]"));
}

TEST(Oscilloscope, MessagesSetTheDumpSettingsAndHostileOnesAreHarmless)
{
    Rig<Oscilloscope> rig(ScopeConfig(2, 2, 1));
    Oscilloscope_Thread& w = *rig.block->Thread();
    struct Case
    {
        const char* name;
        QString message;
        QString reply;
    };
    // 100000 flags, far more than the two channels.
    QJsonArray huge;
    for (int i = 0; i < 100000; ++i)
        huge.append(1);
    // Cases run in order on one block, so later ones see the state earlier ones left: start then
    // pause leave the dump paused, which is why a second pause is refused.
    const std::vector<Case> cases = {
        {"events", Top({{"cmd", "set_dump_events"}, {"dump_events", 9}}), kAck},
        {"time", Top({{"cmd", "set_dump_time"}, {"dump_time", 250}}), kAck},
        {"type", Top({{"cmd", "set_dump_type"}, {"file_type", "CSV"}}), kAck},
        // No storage folder configured: no dump path is inside it.
        {"path", Top({{"cmd", "set_dump_path"}, {"file_path", "/x"}}),
         QStringLiteral("[{\"response\": false, \"reason\": \"no storage folder configured\"}]")},
        {"start", Top({{"cmd", "start_dump"}}), kAck},
        {"pause", Top({{"cmd", "pause_dump"}}), kAck},
        {"not JSON", QStringLiteral("{\"cmd\": \"start_dump\""), QString()},
        {"array", QStringLiteral("[{\"cmd\": \"start_dump\"}]"), QString()},
        {"cmd in args is not read", Message({QJsonObject{{"cmd", "stop_dump"}}}), QString()},
        {"cmd of wrong type", Top({{"cmd", 3}}), QString()},
        {"other case", Top({{"cmd", "STOP_DUMP"}}), QString()},
        {"huge ch_enable", SetChannel(huge), kAck},
        {"events not a number", Top({{"cmd", "set_dump_events"}, {"dump_events", "12"}}),
         QStringLiteral("[{\"response\": false, \"reason\": \"dump_events must be a whole number from 1 to 2147483647\"}]")},
        {"events below one", Top({{"cmd", "set_dump_events"}, {"dump_events", 0}}),
         QStringLiteral("[{\"response\": false, \"reason\": \"dump_events must be a whole number from 1 to 2147483647\"}]")},
        {"pause while paused", Top({{"cmd", "pause_dump"}}),
         QStringLiteral("[{\"response\": false, \"reason\": \"the run is paused\"}]")},
        {"time beyond 32 bits", Top({{"cmd", "set_dump_time"}, {"dump_time", 1e12}}), kAck},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Ask(c.message), c.reply);
    }
    EXPECT_EQ(w.DumpEvents(), 9);  // refused values leave the last good one
    EXPECT_EQ(w.DumpTime(), 0);    // beyond 32 bits reads as 0
    EXPECT_EQ(w.FileType(), QStringLiteral("CSV"));
    // The refused path left no path behind.
    EXPECT_EQ(w.FilePath(), QString());
    // start_dump then pause_dump left it paused, and no later message changed that.
    EXPECT_EQ(w.State(), Oscilloscope_Thread::Paused);
    // The huge flag list enabled both channels; its extra entries were skipped.
    EXPECT_TRUE(w.ChannelEnabled(0));
    EXPECT_TRUE(w.ChannelEnabled(1));
    // stop_dump is answered from paused. With both channels on and no waveform fed, require_data
    // then shows a zero analog trace and one zero probe trace per channel.
    EXPECT_EQ(rig.Ask(Top({{"cmd", "stop_dump"}})), kAck);
    EXPECT_EQ(w.State(), Oscilloscope_Thread::Stopped);
    // Replies still come out whole after all that.
    EXPECT_EQ(rig.Ask(Top({{"cmd", "require_data"}})),
              QStringLiteral("[{\"data\":[0,0]},{\"data\":[0,0]},{\"data\":[0,0]},{\"data\":[0,0]}]"));
}

// ---- waveform dump ----------------------------------------------------------------------

TEST_F(ScopeDump, BinaryFileHasPrologueAndRecordsOf2432Bytes)
{
    // 100 samples on 2 channels with 1 probe: each record is a 32-byte header plus, per channel,
    // 100 doubles (800 bytes) and 100 32-bit words (400 bytes), so 32 + 2 × 1200 = 2432 bytes.
    Make(100, 2, 1);
    Start(QStringLiteral("BIN"), 1000);
    // The prologue holds a seconds-since-epoch time taken during the dump, which must lie between
    // this reading and the one after the stop.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // Waveform i has timestamp 1000 + i and base 100 i, so channel 1 starts at 100 i + 10.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig->Feed(Ramp(1000 + quint64(i), 2, 100, 100.0 * i)));
    ASSERT_TRUE(StopAndClose());
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QByteArray bytes = ReadAll(File("7", 0, ".bin"));
    // A 16-byte prologue, then three records.
    ASSERT_EQ(bytes.size(), 16 + 3 * 2432);
    // The prologue starts with these four letters and a zero byte; bytes 8 to 15 hold the time.
    EXPECT_EQ(bytes.left(5), QByteArray("ORVO\0", 5));
    EXPECT_GE(ReadLE<qint64>(bytes, 8), before);
    EXPECT_LE(ReadLE<qint64>(bytes, 8), after);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const int at = 16 + r * 2432;
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 0), 2u);    // n_channels
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 4), 100u);  // n_samples
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 8), 1u);    // n_analog
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 12), 1u);   // n_digital
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 16), 0u);
        EXPECT_EQ(ReadLE<quint32>(bytes, at + 20), 1u);
        // Then the waveform's timestamp, ending the 32-byte header.
        EXPECT_EQ(ReadLE<quint64>(bytes, at + 24), 1000u + quint64(r));
        // Channel 1: 100 doubles then 100 words, after channel 0's 1200 bytes.
        const int ch1 = at + 32 + 1200;
        EXPECT_EQ(ReadLE<double>(bytes, ch1), 100.0 * r + 10.0);
        // Channel 1's last analog sample is its first plus 99.
        EXPECT_EQ(ReadLE<double>(bytes, ch1 + 8 * 99), 100.0 * r + 10.0 + 99);
        // One probe: bit 0 of words 1, 2, 1, 2 ... reads back as 1, 0, 1, 0 ...
        EXPECT_EQ(ReadLE<quint32>(bytes, ch1 + 800), 1u);
        EXPECT_EQ(ReadLE<quint32>(bytes, ch1 + 804), 0u);
    }
}

TEST_F(ScopeDump, RecordsLeaveOutChannelsBeyondChNumber)
{
    Make(10, 2, 0);
    Start(QStringLiteral("BIN"), 1000);
    ASSERT_TRUE(rig->Feed(Ramp(1, 3, 10)));
    ASSERT_TRUE(StopAndClose());
    const QByteArray bytes = ReadAll(File("7", 0, ".bin"));
    // Though the frame holds three tracks, only ch_number 2 are written; with no probes each
    // sample still takes a double and a 32-bit word, 12 bytes, so the record is 32 + 2 × 10 × 12 =
    // 272 bytes.
    ASSERT_EQ(bytes.size(), 16 + 32 + 2 * 10 * 12);
    // n_channels in the first header reads 2.
    EXPECT_EQ(ReadLE<quint32>(bytes, 16), 2u);
}

TEST_F(ScopeDump, TextFormatsByteForByte)
{
    struct Case
    {
        const char* name;
        const char* type;
        const char* ext;
        QByteArray expected;
    };
    // CSV writes each record on one line: n_channels, n_samples, n_analog, n_digital, the
    // timestamp, the analog samples and the digital words, each followed by a comma. JSON writes
    // one array of record objects, closed when the dump stops.
    const std::vector<Case> cases = {
        {"CSV", "CSV", ".csv",
         "1,2,1,2,40,1.5,-3.75,1,2,\n"
         "1,2,1,2,41,2.5,-2,1,2,\n"},
        {"JSON", "JSON", ".json",
         "[{\"n_channels\":1,\"n_samples\":2,\"n_analog\":1,\"n_digital\":2,\"timestamp\":40,"
         "\"channels\":[{\"analog_traces\": [1,-3],\"digital_traces\": [1,2]}]},"
         "{\"n_channels\":1,\"n_samples\":2,\"n_analog\":1,\"n_digital\":2,\"timestamp\":41,"
         "\"channels\":[{\"analog_traces\": [2,-2],\"digital_traces\": [1,2]}]}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new block but the same run folder; the extensions keep the files apart.
        Make(2, 1, 2);
        Start(QLatin1String(c.type), 1000);
        ASSERT_TRUE(rig->Feed(WaveEntry(40, {{{1.5, -3.75}, {1, 6}}})));
        ASSERT_TRUE(rig->Feed(WaveEntry(41, {{{2.5, -2.0}, {1, 2}}})));
        ASSERT_TRUE(StopAndClose());
        // CSV keeps the general form, JSON truncates toward zero. Word 6 holds probe 1
        // (bit 1) and bit 2, which no probe of two shows, so it reads back as 2.
        EXPECT_EQ(ReadAll(File("7", 0, c.ext)), c.expected);
        if (QLatin1String(c.type) == QLatin1String("JSON")) {
            // The expected text itself must be valid JSON.
            EXPECT_TRUE(QJsonDocument::fromJson(c.expected).isArray());
        }
    }
}

TEST_F(ScopeDump, DumpEventsPlusOneWaveformsPerFile)
{
    struct Case
    {
        const char* name;
        int dump_events;
        int waveforms;
        std::vector<int> per_file;
    };
    // A file holds dump_events + 1 waveforms: 9 gives files of 10, 10 and 5 for 25 waveforms, and
    // 0 or a negative count gives one per file.
    const std::vector<Case> cases = {
        {"dump_events 0: one per file", 0, 3, {1, 1, 1}},
        {"dump_events 9: ten per file", 9, 25, {10, 10, 5}},
        {"negative reads as 0", -4, 2, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(4, 1, 0);
        // A separate run folder per case, numbered by its index, keeps the cases' files apart in
        // the shared storage.
        const QString run = QStringLiteral("run") + QString::number(&c - cases.data());
        Start(QStringLiteral("BIN"), c.dump_events, run);
        for (int i = 0; i < c.waveforms; ++i)
            ASSERT_TRUE(rig->Feed(Ramp(quint64(i), 1, 4)));
        ASSERT_TRUE(StopAndClose());
        // One channel of 4 samples at 12 bytes each after the 32-byte header: 80 bytes per record.
        const int record = 32 + 4 * 12;
        for (std::size_t f = 0; f < c.per_file.size(); ++f)
            EXPECT_EQ(QFileInfo(File(run, int(f), ".bin")).size(), 16 + c.per_file[f] * record)
                << "file " << f;
        // No file past the last expected one.
        EXPECT_FALSE(QFileInfo::exists(File(run, int(c.per_file.size()), ".bin")));
    }
}

TEST_F(ScopeDump, StopClosesTheRunAndANewRunStartsAtZero)
{
    Make(4, 1, 0);
    // dump_events 0, so each waveform gets its own file.
    Start(QStringLiteral("BIN"), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rig->Feed(Ramp(quint64(i), 1, 4)));
    ASSERT_TRUE(StopAndClose());
    // A stopped run does not resume: nothing more lands in its folder.
    Block().ReStartDump();
    // Restarting after a stop is ignored; the worker stays stopped.
    EXPECT_EQ(Worker().State(), Oscilloscope_Thread::Stopped);
    ASSERT_TRUE(rig->Feed(Ramp(77, 1, 4)));
    // Byte 16 + 24 is the first record's timestamp: files 0, 1 and 2 hold waveforms 0, 1 and 2,
    // and no file holds timestamp 77.
    EXPECT_EQ(ReadLE<quint64>(ReadAll(File("7", 0, ".bin")), 16 + 24), 0u);
    EXPECT_EQ(ReadLE<quint64>(ReadAll(File("7", 1, ".bin")), 16 + 24), 1u);
    EXPECT_EQ(ReadLE<quint64>(ReadAll(File("7", 2, ".bin")), 16 + 24), 2u);
    EXPECT_FALSE(QFileInfo::exists(File("7", 3, ".bin")));

    // A new run numbers from 0 again; a stop right after its first waveforms completes
    // its files.
    ASSERT_TRUE(QDir(storage.path()).mkpath("8"));
    // Files of run 8 are numbered from 0 again.
    Block().StartDump(QStringLiteral("8"));
    ASSERT_TRUE(rig->Feed(Ramp(80, 1, 4)));
    ASSERT_TRUE(rig->Feed(Ramp(81, 1, 4)));
    ASSERT_TRUE(StopAndClose());
    // Fed after the stop, so no file 2 appears.
    ASSERT_TRUE(rig->Feed(Ramp(90, 1, 4)));
    EXPECT_EQ(ReadLE<quint64>(ReadAll(File("8", 0, ".bin")), 16 + 24), 80u);
    EXPECT_EQ(ReadLE<quint64>(ReadAll(File("8", 1, ".bin")), 16 + 24), 81u);
    EXPECT_FALSE(QFileInfo::exists(File("8", 2, ".bin")));
}

TEST_F(ScopeDump, PauseKeepsTheFileAndWritesNothing)
{
    Make(4, 1, 0);
    Start(QStringLiteral("BIN"), 1000);
    ASSERT_TRUE(rig->Feed(Ramp(1, 1, 4)));
    // Waveform 2 arrives while paused and is not written, yet the file stays open.
    Block().PauseDump();
    ASSERT_TRUE(rig->Feed(Ramp(2, 1, 4)));
    EXPECT_TRUE(Worker().FileOpen());
    Block().ReStartDump();
    ASSERT_TRUE(rig->Feed(Ramp(3, 1, 4)));
    ASSERT_TRUE(StopAndClose());
    const QByteArray bytes = ReadAll(File("7", 0, ".bin"));
    // Two 80-byte records after the prologue, for waveforms 1 and 3.
    ASSERT_EQ(bytes.size(), 16 + 2 * 80);
    EXPECT_EQ(ReadLE<quint64>(bytes, 16 + 24), 1u);
    EXPECT_EQ(ReadLE<quint64>(bytes, 16 + 80 + 24), 3u);
}

TEST_F(ScopeDump, NewRunClosesTheFileOfTheOldOne)
{
    Make(4, 1, 0);
    Start(QStringLiteral("JSON"), 1000, QStringLiteral("a"));
    ASSERT_TRUE(rig->Feed(Ramp(1, 1, 4)));
    ASSERT_TRUE(QDir(storage.path()).mkpath(QStringLiteral("b")));
    // Starting run b while run a's file is still open.
    Block().StartDump(QStringLiteral("b"));
    // Closed at once, complete, without waiting for the next waveform.
    ASSERT_TRUE(orvane_test::WaitUntil([&] { return !Worker().FileOpen(); }));
    const QJsonDocument a = QJsonDocument::fromJson(ReadAll(File("a", 0, ".json")));
    ASSERT_TRUE(a.isArray());
    // Run a's JSON array is closed and holds its single waveform.
    EXPECT_EQ(a.array().size(), 1);
    ASSERT_TRUE(rig->Feed(Ramp(2, 1, 4)));
    ASSERT_TRUE(StopAndClose());
    EXPECT_EQ(QJsonDocument::fromJson(ReadAll(File("b", 0, ".json"))).array().size(), 1);
    // Run b did not touch run a's file.
    EXPECT_EQ(QJsonDocument::fromJson(ReadAll(File("a", 0, ".json"))).array().size(), 1);
}

TEST_F(ScopeDump, UnopenableFilesStopTheDumpWithAWarning)
{
    struct Case
    {
        const char* name;
        QString type;
        bool make_run_folder;
        const char* warning;
        const char* run_id = nullptr; // a fresh folder name when null
    };
    // A missing run folder fails at open; types are matched case-sensitively, so "bin" is refused
    // like "XML"; a run id with a parent step is refused as a folder name.
    const std::vector<Case> cases = {
        {"missing run folder", QStringLiteral("BIN"), false, "cannot open dump file"},
        {"unknown type", QStringLiteral("XML"), true, "unknown dump file type"},
        {"lower-case type", QStringLiteral("bin"), true, "unknown dump file type"},
        {"run id that climbs out", QStringLiteral("BIN"), false, "is not a folder name", "../outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(4, 1, 0);
        // Case-indexed folder names, unless the case gives its own run id.
        const QString run = c.run_id ? QString::fromUtf8(c.run_id) : QStringLiteral("r") + QString::number(&c - cases.data());
        if (c.make_run_folder) {
            ASSERT_TRUE(QDir(storage.path()).mkpath(run));
        }
        // Captured from just before the dump starts, so only its warnings are counted.
        CapturedLog log;
        Block().ConfigureDump(0, 0, c.type, storage.path());
        Block().StartDump(run);
        // Two waveforms, yet exactly one warning is expected, so the second must not retry the
        // open or warn again.
        ASSERT_TRUE(rig->Feed(Ramp(1, 1, 4)));
        ASSERT_TRUE(rig->Feed(Ramp(2, 1, 4)));
        int warnings = 0;
        for (const QString& line : log.Lines())
            warnings += line.contains(QLatin1String(c.warning)) ? 1 : 0;
        EXPECT_EQ(warnings, 1);
        EXPECT_EQ(Worker().State(), Oscilloscope_Thread::Stopped);
        EXPECT_EQ(Worker().WaveformsWritten(), 0u);
        // Nothing was created in the run folder.
        EXPECT_TRUE(QDir(storage.path() + "/" + run).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(ScopeDump, DumpTimeStoresAtMostOneWaveformPerInterval)
{
    Make(4, 1, 0);
    ASSERT_TRUE(QDir(storage.path()).mkpath(QStringLiteral("t")));
    // An event count large enough that every waveform shares one file; the test treats the dump
    // time of 40 as milliseconds, one waveform per 40 ms at most.
    Block().ConfigureDump(1000000, 40, QStringLiteral("BIN"), storage.path());
    Block().StartDump(QStringLiteral("t"));
    QElapsedTimer clock;
    clock.start();
    int fed = 0;
    // Waveforms as fast as the worker takes them, until several intervals have passed.
    while (Worker().WaveformsWritten() < 3 && clock.elapsed() < 5000) {
        ASSERT_TRUE(rig->Feed(Ramp(quint64(fed), 1, 4)));
        ++fed;
    }
    ASSERT_TRUE(StopAndClose());
    const qint64 elapsed = clock.elapsed();
    const quint64 written = Worker().WaveformsWritten();
    EXPECT_GE(written, 3u);
    // At most one write per 40 ms elapsed: 3 writes, for example, need at least 120 ms.
    EXPECT_LE(qint64(written), elapsed / 40);
    // More were fed than written, so waveforms arriving within an interval were dropped.
    EXPECT_GT(fed, int(written));
}

} // namespace
