// The replay plugin through its sixteen exports, loaded like the server loads it: the
// recorded formats, run folders, damaged files, refused inputs, commands and pacing.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "qdc_plugin_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixtures::Event;

// The energy endpoint used by every read and every free.
const char *const kEndpoint = "endpoints\\energy_pair";

// (timestamp, channel, raw) as the source block splits a pair into its two inputs.
using Input = std::tuple<quint64, quint32, quint32>;

std::vector<Input> Sorted(std::vector<Input> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// One input per event, in the same (timestamp, channel, raw) shape the reads produce.
std::vector<Input> InputsOf(const std::vector<Event> &events)
{
    std::vector<Input> v;
    for (const Event &e : events)
        v.emplace_back(e.timestamp, e.channel, e.raw);
    return v;
}

// Both inputs of `pairs` pairs per timestamp, 10 µs apart, raws all different.
std::vector<Event> PairedEvents(int timestamps, quint64 first = 1000, quint64 step = 1250, int pairs = 2)
{
    std::vector<Event> events;
    for (int t = 0; t < timestamps; ++t) {
        for (int p = 0; p < pairs; ++p) {
            const quint32 pair = quint32((t + p) % 16);
            events.push_back({first + step * quint64(t), 2 * pair, quint32(100 + 3 * (t * pairs + p))});
            events.push_back({first + step * quint64(t), 2 * pair + 1, quint32(5000 + 3 * (t * pairs + p))});
        }
    }
    return events;
}

// One line per event, "timestamp,channel,raw," with a trailing comma.
QByteArray CsvFile(const std::vector<Event> &events)
{
    QByteArray f;
    for (const Event &e : events)
        f += QByteArray::number(e.timestamp) + ',' + QByteArray::number(e.channel) + ',' +
             QByteArray::number(e.raw) + ",\n";
    return f;
}

// An array of objects, one per line. closed = false leaves out the final "]" to make an unclosed
// file.
QByteArray JsonFile(const std::vector<Event> &events, bool closed = true)
{
    QByteArray f = "[";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            f += ",\n";
        f += "{\"timestamp\":" + QByteArray::number(events[i].timestamp) + ",\"channel\":" +
             QByteArray::number(events[i].channel) + ",\"energy_raw\":" + QByteArray::number(events[i].raw) + "}\n";
    }
    if (closed)
        f += "]";
    return f;
}

class ReplayPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // Load returns error text, empty on success.
        ASSERT_EQ(plugin_.Load(), "");
    }
    void TearDown() override { EXPECT_TRUE(plugin_.Unload()) << "the plugin stays loaded"; }

    QString Path(const QString &name) const { return dir_.filePath(name); }
    // Creates parent folders first, so names such as "run/event_dumper_0.bin" work.
    void Write(const QString &name, const QByteArray &bytes)
    {
        const QString path = Path(name);
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(fixtures::WriteFile(path, bytes)) << path.toStdString();
    }

    // Builds "REPLAY:<path>:0", the same form the end-to-end configuration uses.
    int32_t Open(const QString &target, uint32_t &handle)
    {
        const QByteArray connection = "REPLAY:" + target.toUtf8() + ":0";
        return plugin_.Open(connection.constData(), &handle);
    }

    std::string Value(uint32_t handle, const char *path)
    {
        char text[VARKOS2_VALUE_TEXT_ROOM] = {};
        EXPECT_EQ(plugin_.GetValueByQuery(handle, path, text), VARKOS2_OK) << path;
        return text;
    }
    // Count of inputs served so far; atol gives 0 for text that is not a number.
    long Served(uint32_t handle) { return std::atol(Value(handle, "replay\\events").c_str()); }

    // One read; the inputs it delivered are appended to `out`. False when nothing came.
    bool ReadOnce(uint32_t handle, std::vector<Input> &out, std::vector<quint64> *times = nullptr)
    {
        PluginDataBlock block{};
        const int32_t status = plugin_.ReadDataByQuery(handle, kEndpoint, 0, &block);
        if (status != VARKOS2_OK) {
            EXPECT_EQ(block.records, nullptr);
            return false;
        }
        for (int32_t i = 0; i < block.count; ++i) {
            const auto *ev = static_cast<const EnergyPairEvent *>(block.records[i].payload);
            EXPECT_EQ(block.records[i].timestamp, ev->time);
            out.emplace_back(ev->time, 2 * ev->channel, ev->energy_a);
            out.emplace_back(ev->time, 2 * ev->channel + 1, ev->energy_b);
            if (times)
                times->push_back(ev->time);
        }
        EXPECT_EQ(plugin_.FreePointerByQuery(handle, kEndpoint, &block), VARKOS2_OK);
        return true;
    }

    // Reads until `served` recorded inputs went out and the queue is empty.
    std::vector<Input> ReadAll(uint32_t handle, long served, int timeout_ms = 20000)
    {
        std::vector<Input> out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (!ReadOnce(handle, out)) {
                // After an empty read, stops only once the served count is reached and one more
                // read is also empty, so inputs queued after the count rose are not lost.
                if (Served(handle) >= served && !ReadOnce(handle, out))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return out;
    }

    // Reads until the whole pass went out and nothing more comes.
    std::vector<Input> ReadToTheEnd(uint32_t handle)
    {
        std::vector<Input> out;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (ReadOnce(handle, out))
                continue;
            // "1.000000" is the six-decimal text the progress value reads as at the end of a pass.
            if (Value(handle, "replay\\progress") == "1.000000" && !ReadOnce(handle, out))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }

    // True at the first read that delivers anything within 10 s.
    bool WaitForRead(uint32_t handle, std::vector<Input> &out)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (ReadOnce(handle, out))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    QTemporaryDir dir_;
    QdcPluginLoader plugin_{VARKOS2_REPLAY_PATH};
};

// ---- what is played ---------------------------------------------------------------------

struct File {
    const char *name;
    QByteArray bytes;
};

struct PlayCase {
    const char *label;
    std::vector<File> files;
    const char *target;            // file or folder opened, relative to the test folder
    std::vector<Input> expected;   // the inputs the reads deliver, in any order
    std::vector<const char *> log; // texts the plugin's log must hold
};

// Clamps to to the vector's size; from must not pass it.
std::vector<Event> Slice(const std::vector<Event> &v, size_t from, size_t to)
{
    return std::vector<Event>(v.begin() + long(from), v.begin() + long(std::min(to, v.size())));
}

std::vector<PlayCase> PlayCases()
{
    // 50 timestamps × 2 pairs × 2 inputs = 200 events.
    const std::vector<Event> events = PairedEvents(50);
    const std::vector<Input> all = InputsOf(events);
    std::vector<PlayCase> cases;
    cases.push_back({"bin", {{"a.bin", fixtures::EventFile(events)}}, "a.bin", all, {}});
    cases.push_back({"csv", {{"a.csv", CsvFile(events)}}, "a.csv", all, {}});
    cases.push_back({"json", {{"a.json", JsonFile(events)}}, "a.json", all, {}});

    // Files in name and index order (10 after 2); a pair split between two files is
    // joined; what is no event file is skipped.
    const std::vector<Event> more = PairedEvents(30, 1000 + 1250 * 50);
    std::vector<Event> joined = events;
    joined.insert(joined.end(), more.begin(), more.end());
    // Slice(events, 0, 61) ends on index 60, the A input of a pair whose B starts the next file,
    // so joining is tested. The .stat, rates, oscilloscope and summary files are skipped, and the
    // log must name the skipped rates file.
    cases.push_back({"run folder",
                     {{"run/event_dumper_0.bin", fixtures::EventFile(Slice(events, 0, 61))},
                      {"run/event_dumper_2.bin", fixtures::EventFile(Slice(events, 61, 200))},
                      {"run/event_dumper_10.bin", fixtures::EventFile(more)},
                      {"run/event_dumper_0.stat", "RUNNING_TIME_s,TOTAL_EVENTS,EVENT_RATE_hz,USED_SPACE_byte\n"},
                      {"run/rates_0.bin", fixtures::RateFile(fixtures::SomeRates(2, 33))},
                      {"run/oscilloscope_0.bin", fixtures::WaveFile(fixtures::SomeWaves(1, 2, 8))},
                      {"run/run_summary.json", "{\"run_id\": \"run\"}"}},
                     "run",
                     InputsOf(joined),
                     {"skipping", "rates_0.bin"}});

    // Cut inside its last record: the whole ones play, the offset is logged, and the
    // next file follows.
    QByteArray cut = fixtures::EventFile(events);
    // Removes the tail of the last record only, which is the final B input.
    cut.chop(10);
    std::vector<Input> whole = InputsOf(Slice(events, 0, events.size() - 1));
    // The last pair lost its B input: A goes out with a zero partner.
    const Event last_a = events[events.size() - 2];
    whole.emplace_back(last_a.timestamp, last_a.channel + 1, 0);
    const std::vector<Input> next = InputsOf(more);
    whole.insert(whole.end(), next.begin(), next.end());
    const QByteArray offset = QByteArray::number(14 + 25 * qint64(events.size() - 1));
    cases.push_back({"truncated tail",
                     {{"cut/ev_0.bin", cut}, {"cut/ev_1.json", JsonFile(more)}},
                     "cut",
                     whole,
                     {"ev_0.bin", "byte offset"}});

    // An unclosed JSON file whose last record is cut short.
    QByteArray open_json = JsonFile(events, false);
    // Removes the closing brace and newline plus part of the last object, so the final B input is
    // incomplete.
    open_json.chop(12);
    std::vector<Input> before_cut = InputsOf(Slice(events, 0, events.size() - 1));
    before_cut.emplace_back(last_a.timestamp, last_a.channel + 1, 0);
    cases.push_back({"unclosed json", {{"b.json", open_json}}, "b.json", before_cut, {"b.json", "byte offset"}});

    // Inputs without their partner (a filtered recording) get a zero partner.
    const std::vector<Event> lone = {{500, 7, 70}, {500, 8, 80}, {600, 8, 81}, {600, 9, 91}};
    cases.push_back({"lone inputs",
                     {{"lone.csv", CsvFile(lone)}},
                     "lone.csv",
                     {{500, 6, 0}, {500, 7, 70}, {500, 8, 80}, {500, 9, 0}, {600, 8, 81}, {600, 9, 91}},
                     {}});
    return cases;
}

TEST_F(ReplayPlugin, PlaysEveryRecordedInputOnce)
{
    for (const PlayCase &c : PlayCases()) {
        SCOPED_TRACE(c.label);
        // Reloading gives each case a plugin with fresh state. Files from earlier cases stay in
        // the folder, but every case opens its own target.
        ASSERT_TRUE(plugin_.Unload());
        ASSERT_EQ(plugin_.Load(), "");
        for (const File &f : c.files)
            Write(QString::fromUtf8(f.name), f.bytes);

        testing::internal::CaptureStdout();
        uint32_t handle = 0;
        const int32_t opened = Open(Path(QString::fromUtf8(c.target)), handle);
        std::vector<Input> got;
        if (opened == VARKOS2_OK) {
            EXPECT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
            got = ReadToTheEnd(handle);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        // Checked after capture ends, so a failure prints the log and does not leave stdout
        // captured.
        ASSERT_EQ(opened, VARKOS2_OK) << log;
        EXPECT_EQ(Sorted(got), Sorted(c.expected)) << log;
        EXPECT_EQ(Value(handle, "replay\\progress"), "1.000000");
        for (const char *text : c.log)
            EXPECT_NE(log.find(text), std::string::npos) << "no \"" << text << "\" in the log:\n" << log;
    }
}

// ---- what is refused --------------------------------------------------------------------

struct RefusedCase {
    const char *label;
    std::vector<File> files;
    const char *target;
    const char *reason;  // in the log beside the path
};

TEST_F(ReplayPlugin, RefusesWhatItCannotPlay)
{
    // An event file header followed by a rate-snapshot body of 33 entries, which must be refused
    // as rate-counter snapshots.
    QByteArray rate_snapshots = fixtures::EventHeader();
    fixtures::PutLE<quint64>(rate_snapshots, 123456);
    fixtures::PutLE<quint32>(rate_snapshots, 33);
    fixtures::PutLE<quint32>(rate_snapshots, 0);
    for (int i = 0; i < 33; ++i) {
        fixtures::PutDouble(rate_snapshots, 12.5 + i);
        fixtures::PutLE<quint32>(rate_snapshots, quint32(i));
        fixtures::PutDouble(rate_snapshots, 2.5);
        fixtures::PutLE<quint32>(rate_snapshots, quint32(i));
    }
    const std::vector<RefusedCase> cases = {
        {"missing path", {}, "nothing/here.bin", "nothing/here.bin"},
        {"rate file", {{"rates_0.bin", fixtures::RateFile(fixtures::SomeRates(3, 33))}}, "rates_0.bin", "rate records"},
        {"waveform file",
         {{"osc_0.json", "[{\"n_channels\":1,\"n_samples\":2,\"n_analog\":1,\"n_digital\":4,\"timestamp\":5,"
                         "\"channels\":[{\"analog_traces\":[1,2],\"digital_traces\":[0,1]}]}]"}},
         "osc_0.json",
         "waveform records"},
        {"rate snapshots in an event file", {{"snap.bin", rate_snapshots}}, "snap.bin", "rate-counter snapshots"},
        {"folder without event files",
         {{"empty/rates_0.bin", fixtures::RateFile(fixtures::SomeRates(1, 33))}},
         "empty",
         "no event files"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.label);
        for (const File &f : c.files)
            Write(QString::fromUtf8(f.name), f.bytes);
        testing::internal::CaptureStdout();
        uint32_t handle = 0;
        const int32_t opened = Open(Path(QString::fromUtf8(c.target)), handle);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(opened, VARKOS2_ERR_CONNECTION);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find(c.target), std::string::npos) << log;
        // The handle of a refused open rejects commands as not connected.
        EXPECT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_ERR_NOT_CONNECTED);
    }
    uint32_t handle = 0;
    EXPECT_EQ(plugin_.Open("QDC:/tmp:0", &handle), VARKOS2_ERR_CONNECTION) << "not a replay connection";
}

// ---- commands and parameters --------------------------------------------------------------

TEST_F(ReplayPlugin, StartPlaysFromTheFirstRecordStopStopsAndLoopGoesRound)
{
    const std::vector<Event> events = PairedEvents(400);
    Write("a.bin", fixtures::EventFile(events));
    uint32_t handle = 0;
    ASSERT_EQ(Open(Path("a.bin"), handle), VARKOS2_OK);
    // These commands are accepted but do not start the play; only run_acquisition does.
    for (const char *accepted : {"commands\\send_configuration", "commands\\fifo_flush"})
        EXPECT_EQ(plugin_.SendCommandByQuery(handle, accepted), VARKOS2_OK) << accepted;
    std::vector<Input> none;
    EXPECT_FALSE(ReadOnce(handle, none)) << "nothing plays before the start command";

    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
    std::vector<Input> first;
    ASSERT_TRUE(WaitForRead(handle, first));
    // Started again part-way: everything comes again from the first record.
    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
    // The served count equals one pass exactly although inputs were already read before the
    // restart, so a start resets the count.
    EXPECT_EQ(Sorted(ReadAll(handle, long(events.size()))), Sorted(InputsOf(events)));
    EXPECT_EQ(Served(handle), long(events.size()));

    // A stop right after a start: 50 ms later nothing is queued.
    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\stop_acquisition"), VARKOS2_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ReadOnce(handle, none)) << "a stopped board delivers nothing";

    // Read-only values refuse writes; the speed reads back.
    EXPECT_NE(plugin_.SetValueByQuery(handle, "replay\\progress", "0.5"), VARKOS2_OK);
    EXPECT_NE(plugin_.SetValueByQuery(handle, "replay\\events", "7"), VARKOS2_OK);
    EXPECT_EQ(plugin_.SetValueByQuery(handle, "replay\\speed", "2.5"), VARKOS2_OK);
    EXPECT_EQ(Value(handle, "replay\\speed"), "2.500000");
    // Speed 0 plays as fast as it is read, which lets the loop below cover three passes quickly.
    EXPECT_EQ(plugin_.SetValueByQuery(handle, "replay\\speed", "0"), VARKOS2_OK);

    ASSERT_EQ(plugin_.SetValueByQuery(handle, "replay\\loop", "true"), VARKOS2_OK);
    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
    std::vector<Input> looped;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Reads without sleeping until three passes' worth of inputs has arrived.
    while (looped.size() < 3 * events.size() && Clock::now() < deadline)
        ReadOnce(handle, looped);
    EXPECT_GE(looped.size(), 3 * events.size()) << "a looping play goes on after its last record";
    EXPECT_GE(Served(handle), long(3 * events.size()));
    // Progress stays a share of one pass while the served count grows past three passes.
    EXPECT_LE(std::atof(Value(handle, "replay\\progress").c_str()), 1.0) << "the share is of one pass";
    ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\stop_acquisition"), VARKOS2_OK);
}

// ---- pace ----------------------------------------------------------------------------------

struct PaceCase {
    const char *label;
    const char *speed;
    double span_s;    // recorded time from the first to the last pair
    double min_s;     // the play takes at least this long
    double max_s;     // and at most this long
};

TEST_F(ReplayPlugin, PaceFollowsTheTimestamps)
{
    const std::vector<PaceCase> cases = {
        {"as fast as read", "0", 20.0, 0.0, 5.0},
        {"recorded pace", "1", 0.5, 0.49, 2.0},
        {"four times faster", "4", 2.0, 0.49, 2.0},
    };
    for (const PaceCase &c : cases) {
        SCOPED_TRACE(c.label);
        constexpr int kTimestamps = 50;
        // Spreads span_s over 49 gaps in 8 ns ticks. For 0.5 s: 0.5 / 8e-9 = 62,500,000 ticks, /
        // 49 = 1,275,510 per step. The 4× case spans 2 s and so also should take about 0.5 s.
        const quint64 step = quint64(c.span_s / 8e-9 / (kTimestamps - 1));
        const std::vector<Event> events = PairedEvents(kTimestamps, 1000000, step);
        // One file per speed, so the cases do not overwrite each other.
        const QString name = QStringLiteral("pace_%1.bin").arg(c.speed);
        Write(name, fixtures::EventFile(events));
        uint32_t handle = 0;
        ASSERT_EQ(Open(Path(name), handle), VARKOS2_OK);
        ASSERT_EQ(plugin_.SetValueByQuery(handle, "replay\\speed", c.speed), VARKOS2_OK);

        const double speed = std::atof(c.speed);
        std::vector<Input> got;
        std::vector<quint64> times;
        const auto start = Clock::now();
        ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\run_acquisition"), VARKOS2_OK);
        double late_s = 0.0;
        while (got.size() < events.size() && Clock::now() - start < std::chrono::seconds(10)) {
            const size_t before = times.size();
            if (!ReadOnce(handle, got, &times)) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            const double now_s = std::chrono::duration<double>(Clock::now() - start).count();
            // For speed 0 the loop body never runs, so there is no due time to check.
            for (size_t i = before; i < times.size() && speed > 0; ++i) {
                // Due time is ticks since the first pair × 8 ns ÷ speed. The last pair of the 4×
                // case is due at 49 × step × 8e-9 / 4 ≈ 0.5 s.
                const double due_s = double(times[i] - events.front().timestamp) * 8e-9 / speed;
                // Never early: it is taken only once its time has come.
                EXPECT_GE(now_s + 0.001, due_s) << "pair " << i;
                late_s = std::max(late_s, now_s - due_s);
            }
        }
        const double took_s = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(Sorted(got), Sorted(InputsOf(events)));
        EXPECT_GE(took_s, c.min_s);
        EXPECT_LE(took_s, c.max_s);
        ASSERT_EQ(plugin_.SendCommandByQuery(handle, "commands\\stop_acquisition"), VARKOS2_OK);
        // Publishes the worst lateness in whole milliseconds as a test property, one per speed.
        RecordProperty(std::string("late_ms_") + c.speed, std::to_string(int(late_s * 1000)));
    }
}

}  // namespace
