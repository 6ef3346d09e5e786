// A user's session against the demo server: acquisition, displays, rates, a recording run
// checked file by file, high voltage, a configuration edit, and garbage on every route.
#include "system_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

using systest::Server;
using systest::ToolResult;
using systest::WaitFor;

namespace {

// Route for block queries of the form {"path", "args"}.
const QString kQuery = QStringLiteral("query_by_json");
const QString kCommands = QStringLiteral("/commands");
const QString kChain = QStringLiteral("processing/0/filter_chain/energy/chain/");
// Path of the rates block in the chain named rates.
const QString kRates = QStringLiteral("processing/0/filter_chain/rates/chain/rates");
const QByteArray kOk = "[{\"response\": true}]";
// Channels asked for in every get_data request; the spectrum reply must have this many entries.
constexpr int kChannels = 32;
// The caesium gamma line in keV, which the spectrum test scales by each slit's share.
constexpr double kCaesiumKeV = 661.657;

QByteArray Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// {"path": path, "args": [args]}
QByteArray Request(const QString& path, const QJsonObject& args)
{
    // Wraps args in a one-element array, as the block routes expect.
    return Json({{QStringLiteral("path"), path}, {QStringLiteral("args"), QJsonArray{args}}});
}

// Sends to query_by_json on the shared server and returns the parsed reply.
QJsonDocument AskBlock(const QString& path, const QJsonObject& args)
{
    return Server().Query(kQuery, Request(path, args));
}

// Returns the raw ToolResult so callers can compare the trimmed text with kOk.
ToolResult Command(const QJsonObject& message)
{
    return Server().Send(kCommands, Json(message));
}

// The array [0, 1, ..., 31].
QJsonArray AllChannels()
{
    QJsonArray channels;
    for (int c = 0; c < kChannels; ++c)
        channels.append(c);
    return channels;
}

// Counters of every channel of a spectrum-like block; empty when the reply is not one.
std::vector<std::vector<qint64>> Histograms(const QString& block)
{
    // One vector per element of the reply array. A reply that is not an array gives no vectors,
    // and Total is then 0.
    const QJsonDocument reply = AskBlock(kChain + block, {{"cmd", "get_data"}, {"channels", AllChannels()}});
    std::vector<std::vector<qint64>> result;
    for (const QJsonValue& channel : reply.array()) {
        std::vector<qint64> bins;
        for (const QJsonValue& v : channel.toObject().value("data").toArray())
            bins.push_back(v.toVariant().toLongLong());
        result.push_back(std::move(bins));
    }
    return result;
}

// Sums all bins of all channels; accumulate starts from the running total.
qint64 Total(const std::vector<std::vector<qint64>>& histograms)
{
    qint64 total = 0;
    for (const auto& h : histograms)
        total = std::accumulate(h.begin(), h.end(), total);
    return total;
}

// Rows of a {"data":[[...],...]} reply (heat map, image).
std::vector<std::vector<qint64>> Rows(const QJsonDocument& reply)
{
    // Each element of data becomes one row; a reply without data gives no rows.
    std::vector<std::vector<qint64>> rows;
    for (const QJsonValue& row : reply.object().value("data").toArray()) {
        std::vector<qint64> values;
        for (const QJsonValue& v : row.toArray())
            values.push_back(v.toVariant().toLongLong());
        rows.push_back(std::move(values));
    }
    return rows;
}

// Reads the configuration anew on every call. The first block of that name that has the parameter
// wins, searched over every chain of every processing entry.
double ParamOf(const QString& block, const QString& name)
{
    const QJsonObject root = Server().ReadConfig();
    for (const QJsonValue& processing : root.value("processing").toArray())
        for (const QJsonValue& chain : processing.toObject().value("filter_chain").toArray())
            for (const QJsonValue& entry : chain.toObject().value("chain").toArray()) {
                if (entry.toObject().value("name").toString() != block)
                    continue;
                for (const QJsonValue& p : entry.toObject().value("parameters").toArray())
                    if (p.toObject().value("param_name").toString() == name)
                        return p.toObject().value("param_value").toDouble();
            }
    // NAN when no such block or parameter exists; callers that check with isfinite fail on it.
    return NAN;
}

// get_run_info answers with an array; the first dumper's object is taken, or an empty object when
// the array is empty or the reply is not one.
QJsonObject RunInfo()
{
    const ToolResult r = Command({{"cmd", "get_run_info"}});
    const QJsonArray dumpers = QJsonDocument::fromJson(r.out.trimmed()).array();
    return dumpers.isEmpty() ? QJsonObject() : dumpers.first().toObject();
}

qint64 StoredEvents()
{
    // 0 when the field is missing, since an invalid variant converts to 0.
    return RunInfo().value("stored_events").toVariant().toLongLong();
}

// Waits until the value stays the same across two reads stable_ms apart.
bool WaitSteady(const std::function<qint64()>& value, int timeout_ms, int stable_ms = 700)
{
    // The first read happens before waiting. Each later read is compared with the one before, so
    // reads of 100, 150 and 150 succeed at the third. A value that never stops changing runs into
    // the timeout.
    qint64 last = value();
    return WaitFor(
        [&] {
            const qint64 now = value();
            const bool steady = now == last;
            last = now;
            return steady;
        },
        timeout_ms, stable_ms);
}

// "all" returns the whole reply, including response. Any other selection merges the objects of the
// data array into one, and a key that appears twice keeps its later value.
QJsonObject HvValues(const QString& which)
{
    const QJsonDocument reply = Server().Query(
        QStringLiteral("/hv"),
        Json({{"args", QJsonArray{QJsonObject{{"cmd", "get_all_ch_values"}, {"param", which}}}}}));
    if (which == QLatin1String("all"))
        return reply.object();
    QJsonObject flat; // {"data":[{"v_mon":[...]}, ...]} as one object
    for (const QJsonValue& item : reply.object().value("data").toArray()) {
        const QJsonObject one = item.toObject();
        for (auto it = one.begin(); it != one.end(); ++it)
            flat.insert(it.key(), it.value());
    }
    return flat;
}

// -1.0 when the value at that place is not a number.
double HvChannel(const QJsonObject& values, const char* name, int channel)
{
    return values.value(QLatin1String(name)).toArray().at(channel).toDouble(-1.0);
}

// Every test runs against the one Server(), and the tests build on each other in declaration
// order: the freerun state, the source being started and stopped, run 101 and the high voltage
// being on. SetUp fails each test at once if the server has died.
class Session : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Server().Running()) << "the server is gone; log:\n"
                                        << Server().LogTail().toStdString();
    }
};

TEST_F(Session, SourcesStartAndDisplaysGoIntoFreerun)
{
    // Starts the board source and resets before the displays are switched, so the later tests see
    // data flowing.
    EXPECT_EQ(Command({{"cmd", "start"}, {"endpoint", "qdc_energy"}}).out.trimmed(), kOk);
    EXPECT_EQ(Command({{"cmd", "reset"}}).out.trimmed(), kOk);
    for (const char* block : {"spectrum", "tof", "position", "image"}) {
        SCOPED_TRACE(block);
        const QJsonDocument idle = AskBlock(kChain + block, {{"cmd", "data_get_status"}});
        EXPECT_EQ(idle.array().at(0).toObject().value("response").toBool(), true);
        // The whole compact reply must match exactly. Later tests, the garbage test included,
        // expect the spectrum to stay in freerun.
        EXPECT_EQ(AskBlock(kChain + block, {{"cmd", "run_control"}, {"status", "freerun"}})
                      .toJson(QJsonDocument::Compact),
                  QByteArray("[{\"response\":true}]"));
        EXPECT_EQ(AskBlock(kChain + block, {{"cmd", "data_get_status"}})
                      .array().at(0).toObject().value("status").toString(),
                  QStringLiteral("freerun"));
    }
}

TEST_F(Session, SpectraGrowAndShowTheCaesiumLineAtEachSlitShare)
{
    // A baseline, so growth is measured from now.
    const qint64 first = Total(Histograms("spectrum"));
    ASSERT_TRUE(WaitFor([&] { return Total(Histograms("spectrum")) > first; }, 15000))
        << "spectrum counts do not grow";
    // Enough statistics for the peak shapes.
    ASSERT_TRUE(WaitFor([] { return Total(Histograms("spectrum")) > 150000; }, 60000, 500));

    const auto histograms = Histograms("spectrum");
    // One histogram per requested channel.
    ASSERT_EQ(histograms.size(), size_t(kChannels));
    // Sums the channels bin by bin. Bins beyond the first channel's length are dropped.
    std::vector<qint64> sum(histograms.front().size(), 0);
    for (const auto& h : histograms)
        for (size_t b = 0; b < h.size() && b < sum.size(); ++b)
            sum[b] += h[b];

    // Raw charge is 10 per keV; the spectrum's gain turns it into bins. Each input of a
    // detector sees the share of the charge that its end collects, so the 662 keV line
    // shows at 662 keV times the share of each collimator slit.
    const double bins_per_kev = 10.0 * ParamOf("spectrum", "gain");
    // Fails on a NAN gain, meaning a missing parameter, and on a gain that is not positive.
    ASSERT_TRUE(std::isfinite(bins_per_kev) && bins_per_kev > 0);
    // Mean count per bin between two energies; the start bin is truncated and the end is clipped
    // to the histogram. With a gain of 0.1 there is 1 bin per keV, so density(500, 530) averages
    // bins 500 to 529.
    auto density = [&](double from_kev, double to_kev) {
        const size_t from = size_t(from_kev * bins_per_kev);
        const size_t to = std::min(sum.size(), size_t(to_kev * bins_per_kev));
        double n = 0;
        for (size_t b = from; b < to; ++b)
            n += double(sum[b]);
        return n / double(std::max<size_t>(1, to - from));
    };
    // The share scales the line's energy; the valley is a keV window that should lie between
    // peaks; contrast is how much denser the peak must be.
    struct Peak
    {
        const char* name;
        double share;
        double valley_from, valley_to;
        double contrast;
    };
    // Outer slit: the centre is 0.9 × 661.657 ≈ 595.5 keV, the top averages 589.5 to 601.5 keV,
    // and it must beat 2 × the density of the 500 to 530 keV valley.
    const Peak peaks[] = {
        {"outer slit (90 %)", 0.9, 500, 530, 2.0},
        {"middle slit (50 %)", 0.5, 255, 285, 1.4},
    };
    for (const Peak& peak : peaks) {
        SCOPED_TRACE(peak.name);
        const double centre = kCaesiumKeV * peak.share;
        const double top = density(centre - 6, centre + 6);
        const double valley = density(peak.valley_from, peak.valley_to);
        EXPECT_GT(top, peak.contrast * valley) << "peak at " << centre << " keV: " << top
                                               << " per bin, valley " << valley;
        // The peak's maximum lies within a few keV of the expected place.
        const size_t lo = size_t((centre - 40) * bins_per_kev);
        const size_t hi = size_t((centre + 40) * bins_per_kev);
        double best = -1;
        size_t best_bin = lo;
        // Slides a 10-bin window over ±40 keV and takes the window's middle bin as the peak. At 1
        // bin per keV that covers bins 555 to 635 for the outer slit.
        for (size_t b = lo; b + 10 <= hi; ++b) {
            const double s = std::accumulate(sum.begin() + long(b), sum.begin() + long(b) + 10, 0.0);
            if (s > best) {
                best = s;
                best_bin = b + 5;
            }
        }
        // Converts the best bin back to keV, with 15 keV of tolerance.
        EXPECT_NEAR(double(best_bin) / bins_per_kev, centre, 15.0);
    }
}

TEST_F(Session, TimeOfFlightHistogramsGrow)
{
    const qint64 first = Total(Histograms("tof"));
    // More than 1000 new counts within 15 s.
    EXPECT_TRUE(WaitFor([&] { return Total(Histograms("tof")) > first + 1000; }, 15000));
}

TEST_F(Session, PositionHeatmapShowsTheFiveSlits)
{
    const QString path = kChain + "position";
    // Waits until the heat map holds more than 100000 counts, enough for the band contrast below.
    ASSERT_TRUE(WaitFor(
        [&] {
            qint64 n = 0;
            for (const auto& row : Rows(AskBlock(path, {{"cmd", "get_data"}, {"source", "heatmap"}})))
                n = std::accumulate(row.begin(), row.end(), n);
            return n > 100000;
        },
        60000, 500));
    const auto rows = Rows(AskBlock(path, {{"cmd", "get_data"}, {"source", "heatmap"}}));
    // One row per configured y position.
    const int height = int(ParamOf("position", "y_positions"));
    ASSERT_EQ(int(rows.size()), height);
    ASSERT_EQ(rows.front().size(), size_t(16)) << "one column per detector";
    // Sums 7 rows around ratio × height, clipped at the edges. A height of 100 and a ratio of 0.3
    // give rows 27 to 33.
    auto band = [&](double ratio) {
        const int centre = int(std::lround(ratio * height));
        qint64 n = 0;
        for (int r = std::max(0, centre - 3); r <= std::min(height - 1, centre + 3); ++r)
            n = std::accumulate(rows[size_t(r)].begin(), rows[size_t(r)].end(), n);
        return n;
    };
    // Five slits at 0.1 to 0.9. The gap probed is 0.1 higher, except for 0.9, which uses 0.8; each
    // slit band must hold more than 4 times its gap.
    for (double slit : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        SCOPED_TRACE(slit);
        const double between = slit < 0.8 ? slit + 0.1 : slit - 0.1;
        EXPECT_GT(band(slit), 4 * band(between));
    }
    // Every detector column has counts.
    for (size_t column = 0; column < 16; ++column) {
        qint64 n = 0;
        for (const auto& row : rows)
            n += row[column];
        EXPECT_GT(n, 0) << "detector " << column;
    }

    // Two series are expected: x of the first must lie in 0 to 15, and y of the second in 0 to 1.
    const QJsonArray scatter = AskBlock(path, {{"cmd", "get_data"}, {"source", "scatter"}}).object().value("data").toArray();
    ASSERT_EQ(scatter.size(), 2);
    const QJsonArray x = scatter.at(0).toObject().value("x").toArray();
    const QJsonArray y = scatter.at(1).toObject().value("y").toArray();
    EXPECT_EQ(x.size(), y.size());
    for (int i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(x.at(i).isDouble() && y.at(i).isDouble());
        EXPECT_GE(x.at(i).toDouble(), 0);
        EXPECT_LE(x.at(i).toDouble(), 15);
        EXPECT_GE(y.at(i).toDouble(), 0);
        EXPECT_LE(y.at(i).toDouble(), 1);
    }
}

TEST_F(Session, ImageCountsBothEndsOfEveryDetector)
{
    const QString path = kChain + "image";
    // Waits until each of the 16 rows has counts at both ends.
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto rows = Rows(AskBlock(path, {{"cmd", "get_data"}, {"source", "cumulative"}}));
            return rows.size() == 16 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
                       return r.size() == 2 && r[0] > 0 && r[1] > 0;
                   });
        },
        20000));
    // Both ends of a detector fire together, so the two pixels of a row agree once the
    // display is taken at rest.
    ASSERT_EQ(Command({{"cmd", "stop"}, {"endpoint", "qdc_energy"}}).out.trimmed(), kOk);
    // Total over the whole cumulative image, used for the steady wait after the stop.
    auto image_total = [&] {
        qint64 n = 0;
        for (const auto& row : Rows(AskBlock(path, {{"cmd", "get_data"}, {"source", "cumulative"}})))
            n = std::accumulate(row.begin(), row.end(), n);
        return n;
    };
    // Waits for the image to stop changing, so events still in flight cannot make the two ends
    // differ.
    EXPECT_TRUE(WaitSteady(image_total, 20000));
    const auto rows = Rows(AskBlock(path, {{"cmd", "get_data"}, {"source", "cumulative"}}));
    for (size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(rows[r][0], rows[r][1]) << "detector " << r;
    // Restarts the source for the tests that follow. An ASSERT failing above would skip this.
    ASSERT_EQ(Command({{"cmd", "start"}, {"endpoint", "qdc_energy"}}).out.trimmed(), kOk);
}

TEST_F(Session, OscilloscopeGivesTracesOfTheEnabledChannels)
{
    const QString route = QStringLiteral("/oscilloscope");
    // ch_enable [1,0,1] enables two channels, hence the 2 × traces_per_channel traces below.
    EXPECT_EQ(Server().Send(route, R"({"cmd":"set_channel","ch_enable":[1,0,1]})").out.trimmed(), kOk);
    const int samples = int(ParamOf("oscilloscope", "sample_number"));
    // One analog trace plus ch_digital digital traces per channel. A ch_digital of 2 gives 3 per
    // channel and 6 in all.
    const int traces_per_channel = 1 + int(ParamOf("oscilloscope", "ch_digital"));
    QJsonArray traces;
    const bool got = WaitFor(
        [&] {
            // Replies can come before any capture, so the count and a non-zero analog sample are
            // both awaited.
            traces = Server().Query(route, R"({"cmd":"require_data"})").array();
            if (traces.size() != 2 * traces_per_channel)
                return false;
            // A capture has arrived once an analog trace is not flat zero.
            for (const QJsonValue& v : traces.at(0).toObject().value("data").toArray())
                if (v.toDouble() != 0.0)
                    return true;
            return false;
        },
        20000, 300);
    ASSERT_TRUE(got) << "traces: " << traces.size();
    // Each trace has sample_number points.
    for (const QJsonValue& trace : traces)
        EXPECT_EQ(trace.toObject().value("data").toArray().size(), samples);
    // Checks the digital traces that follow the first analog trace: every value must be 0 or 1.
    for (int d = 1; d < traces_per_channel; ++d)
        for (const QJsonValue& v : traces.at(d).toObject().value("data").toArray())
            ASSERT_TRUE(v.toDouble() == 0.0 || v.toDouble() == 1.0) << "digital probe " << d;
}

TEST_F(Session, RatesAreReportedForEveryInput)
{
    QJsonObject snapshot;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Waits for status ok, 33 rates_in entries and a positive last entry.
            snapshot = AskBlock(kRates, {{"cmd", "get_data"}, {"source", "immediate"}}).object();
            return snapshot.value("status").toString() == QLatin1String("ok") &&
                   snapshot.value("rates_in").toArray().size() == 33 &&
                   snapshot.value("rates_in").toArray().at(32).toDouble() > 0;
        },
        20000, 500));
    // Inputs 2p and 2p+1 must have equal counts for each of the 16 pairs, the two ends of a
    // detector firing together.
    const QJsonArray counts = snapshot.value("counts_in").toArray();
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(counts.at(2 * p).toDouble(), counts.at(2 * p + 1).toDouble()) << "pair " << p;
    const QJsonObject history = AskBlock(kRates, {{"cmd", "get_data"}, {"source", "data"}}).object();
    // The history source holds at least one entry.
    EXPECT_GE(history.value("data").toArray().size(), 1);
}

TEST_F(Session, RecordingRunPausesRestartsStopsAndEveryFileParses)
{
    const QString run = QStringLiteral("101");
    ASSERT_EQ(Command({{"cmd", "start_dump"}, {"run_id", run}}).out.trimmed(), kOk);
    // A second start_dump with the same run id is refused with Existing Folder.
    EXPECT_EQ(Command({{"cmd", "start_dump"}, {"run_id", run}}).out.trimmed(),
              QByteArray("[{\"response\": \"Existing Folder\"}]"));
    ASSERT_TRUE(WaitFor([] { return StoredEvents() > 20000; }, 30000));
    // Waveforms come every 100 ms and rate snapshots every 500 ms: each recorder has
    // opened its file before the run is paused.
    const QDir folder(Server().StorageFolder() + "/" + run);
    // Waits for both kinds of file before pausing, as the comment above explains.
    EXPECT_TRUE(WaitFor([&] {
        return !folder.entryList({"oscilloscope_*"}, QDir::Files).isEmpty() &&
               !folder.entryList({"rates_*"}, QDir::Files).isEmpty();
    }, 30000)) << folder.entryList(QDir::Files).join(' ').toStdString();
    // Status reads 1 while recording, 2 while paused and 0 once stopped.
    EXPECT_EQ(RunInfo().value("status").toInt(), 1);

    ASSERT_EQ(Command({{"cmd", "pause_dump"}}).out.trimmed(), kOk);
    // While paused, the stored count must stop changing.
    EXPECT_TRUE(WaitSteady(StoredEvents, 10000)) << "a paused run keeps storing";
    EXPECT_EQ(RunInfo().value("status").toInt(), 2);
    const qint64 paused_at = StoredEvents();

    ASSERT_EQ(Command({{"cmd", "restart_dump"}}).out.trimmed(), kOk);
    // After the restart, more than 5000 new events must be stored.
    EXPECT_TRUE(WaitFor([&] { return StoredEvents() > paused_at + 5000; }, 20000));

    ASSERT_EQ(Command({{"cmd", "stop_dump"}}).out.trimmed(), kOk);
    // The stored count is read only after it has settled, so it can be compared with the files.
    ASSERT_TRUE(WaitSteady(StoredEvents, 10000));
    const QJsonObject info = RunInfo();
    EXPECT_EQ(info.value("status").toInt(), 0);
    const qint64 stored = info.value("stored_events").toVariant().toLongLong();

    // Data files: every file the recording blocks wrote (a copy of the configuration and
    // the run's summary sit beside them and are not recordings).
    const QStringList files = folder.entryList({"*.bin", "*.csv", "*.json", "*.stat"}, QDir::Files, QDir::Name);
    // Leaves out the configuration copy and the summary.
    QStringList recordings;
    for (const QString& f : files)
        if (!f.startsWith(QLatin1String("orvane_config")) && f != QLatin1String("run_summary.json"))
            recordings << f;
    // True when any recording starts with the prefix.
    auto has = [&](const char* prefix) {
        return std::any_of(recordings.begin(), recordings.end(),
                           [&](const QString& f) { return f.startsWith(QLatin1String(prefix)); });
    };
    EXPECT_TRUE(has("event_dumper_")) << recordings.join(' ').toStdString();
    EXPECT_TRUE(has("oscilloscope_")) << recordings.join(' ').toStdString();
    EXPECT_TRUE(has("rates_")) << recordings.join(' ').toStdString();

    // The stop has closed the files; the event file's size is steady.
    EXPECT_TRUE(WaitSteady(
        [&] { return QFileInfo(folder.filePath("event_dumper_0.bin")).size(); }, 10000));

    // Event records summed over every event file, to match the run's stored count.
    qint64 recorded_events = 0;
    for (const QString& f : recordings) {
        SCOPED_TRACE(f.toStdString());
        // One inspector call per recording, returning a JSON summary with complete, kind and
        // records.
        const ToolResult r = systest::RunTool(QStringLiteral(ORVANE_INSPECT_PROGRAM),
                                              {"--json-summary", folder.filePath(f)});
        // A waveform or rate file whose writer was cut between two records is the
        // exception only while the server is still writing it; these are closed.
        EXPECT_TRUE(r.Ok()) << r.Describe().toStdString();
        const QJsonObject summary = QJsonDocument::fromJson(r.out.trimmed()).object();
        EXPECT_TRUE(summary.value("complete").toBool()) << r.out.toStdString();
        // Only event files count toward the stored events.
        if (summary.value("kind").toString() == QLatin1String("event"))
            recorded_events += summary.value("records").toVariant().toLongLong();
    }
    EXPECT_EQ(recorded_events, stored);
}

// The rate sink's own route over the WebSocket: run ids that start_dump of /commands
// refuses are refused here too, and so is the stopped run 101; no file appears.
TEST_F(Session, RateSinkRouteRefusesBadRunIdsAndTheStoppedRun)
{
    // Snapshots of run 101's folder, hidden files included, and of the storage's top level; both
    // must be unchanged after the refusals.
    const QDir stopped(Server().StorageFolder() + "/101");
    const QStringList before = stopped.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    const QStringList storage = QDir(Server().StorageFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Run 101 exists only because the recording test ran first.
    const struct
    {
        const char* name;
        QString run_id;
    } cases[] = {
        {"dot dot", QStringLiteral("..")},
        {"slash", QStringLiteral("a/b")},
        {"nul", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
        {"5000 characters", QString(5000, QLatin1Char('r'))},
        {"stopped run", QStringLiteral("101")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run_id sits at the message's top level, beside path and args, not inside args.
        const QJsonDocument reply = Server().Query(
            kQuery, Json({{"path", kRates}, {"args", QJsonArray{QJsonObject{{"cmd", "start_dump"}}}}, {"run_id", c.run_id}}));
        const QJsonObject answer = reply.array().at(0).toObject();
        // The response must be exactly false, and a non-empty reason must come with it.
        EXPECT_EQ(answer.value("response"), QJsonValue(false)) << reply.toJson().toStdString();
        EXPECT_FALSE(answer.value("reason").toString().isEmpty()) << reply.toJson().toStdString();
    }
    EXPECT_EQ(stopped.entryList(QDir::Files | QDir::Hidden, QDir::Name), before);
    EXPECT_EQ(QDir(Server().StorageFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), storage);
}

TEST_F(Session, HighVoltageRampsUpWhenSwitchedOn)
{
    const QJsonObject before = HvValues("all");
    ASSERT_EQ(before.value("response").toString(), QStringLiteral("ok"));
    // Channel 0's set point is the ramp's target and must be positive.
    const double target = HvChannel(before, "v_set", 0);
    ASSERT_GT(target, 0);

    ASSERT_EQ(Command({{"cmd", "hv_on"}}).out.trimmed(), kOk);
    // The first reading, which the rise is measured from.
    double previous = HvChannel(HvValues("read_only"), "v_mon", 0);
    int rising = 0;
    // Several readings in a row, each higher than the one before: the channel ramps. The
    // values come from a snapshot the board's worker refreshes once a second, so a read
    // that repeats the last one is no reading of its own.
    EXPECT_TRUE(WaitFor(
        [&] {
            const double now = HvChannel(HvValues("read_only"), "v_mon", 0);
            // Repeated values are skipped and a drop resets the count. Readings 0, 12, 12, 30, 55
            // count 1, skip, 2, 3 and succeed.
            if (now == previous)
                return false;
            rising = now > previous ? rising + 1 : 0;
            previous = now;
            return rising >= 3;
        },
        20000, 300));
    // The channel must come within 1 V of its set point within 60 s.
    EXPECT_TRUE(WaitFor([&] { return HvChannel(HvValues("read_only"), "v_mon", 0) >= target - 1; },
                        60000, 500))
        << "channel 0 at " << HvChannel(HvValues("read_only"), "v_mon", 0) << " V of " << target;
}

TEST_F(Session, EditedConfigurationIsApplied)
{
    // The set point is edited in the configuration file itself, not through the high-voltage
    // route.
    QJsonObject root = Server().ReadConfig();
    QJsonArray hardware = root.value("Hardware").toArray();
    double new_target = 0;
    for (int b = 0; b < hardware.size(); ++b) {
        QJsonObject board = hardware.at(b).toObject();
        if (board.value("board_name").toString() != QLatin1String("M2270H_0"))
            continue;
        QJsonArray configs = board.value("configs").toArray();
        for (int c = 0; c < configs.size(); ++c) {
            QJsonObject group = configs.at(c).toObject();
            QJsonArray elements = group.value("elements").toArray();
            for (int e = 0; e < elements.size(); ++e) {
                QJsonObject element = elements.at(e).toObject();
                if (element.value("name").toString() != QLatin1String("v_set"))
                    continue;
                QJsonArray values = element.value("values").toArray();
                // Values are strings: a "1500" becomes 1250. Every v_set of the board is lowered,
                // each from its own first value, and new_target keeps the last one.
                new_target = values.at(0).toString().toDouble() - 250;
                values.replace(0, QString::number(new_target));
                element.insert("values", values);
                elements.replace(e, element);
            }
            group.insert("elements", elements);
            configs.replace(c, group);
        }
        board.insert("configs", configs);
        hardware.replace(b, board);
    }
    // new_target stays 0 when no v_set is found, and it is not positive when the original value
    // was 250 or less.
    ASSERT_GT(new_target, 0) << "no v_set in the configuration";
    root.insert("Hardware", hardware);
    ASSERT_TRUE(Server().WriteConfig(root));

    // The written set point must show up in v_set[0] within 0.5 V.
    EXPECT_TRUE(WaitFor([&] { return std::fabs(HvChannel(HvValues("all"), "v_set", 0) - new_target) < 0.5; },
                        20000, 300))
        << "v_set[0] is " << HvChannel(HvValues("all"), "v_set", 0) << ", expected " << new_target;
    // The channel is on, so the new set point is sent and it ramps down to it.
    EXPECT_TRUE(WaitFor([&] { return HvChannel(HvValues("read_only"), "v_mon", 0) <= new_target + 1; },
                        30000, 500));
    // High voltage off, leaving the server in that state for the tests that follow.
    ASSERT_EQ(Command({{"cmd", "hv_off"}}).out.trimmed(), kOk);
}

TEST_F(Session, GarbageOnEveryRouteLeavesTheServerAnswering)
{
    // A fixed seed, so the same bytes are sent on every run.
    std::mt19937 random(12345);
    QByteArray noise(4096, '\0');
    for (char& c : noise)
        c = char(random() & 0xff);
    // 3 << 20 is 3,145,728 bytes. Deep holds 100000 opening brackets and then 100000 closing ones.
    const QByteArray oversized(3 << 20, 'x');
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const QString spectrum = kChain + "spectrum";
    struct Garbage
    {
        const char* name;
        QByteArray text;
    };
    const std::vector<Garbage> garbage = {
        {"random bytes", noise},
        {"empty", ""},
        {"truncated JSON", R"({"path":"processing/0/filter_chain/energy/chain/spectrum","args":[{"cmd":"get_da)"},
        {"not an object", "[1,2,3]"},
        {"null", "null"},
        {"deep nesting", deep},
        {"wrong types", R"({"path":5,"cmd":["start"],"args":"get_data","run_id":{},"endpoint":[1]})"},
        {"wrong argument types",
         Request(spectrum, {{"cmd", "get_data"}, {"channels", QJsonArray{1e300, -5, "x", QJsonValue()}}})},
        {"channels as text", Request(spectrum, {{"cmd", "get_data"}, {"channels", "0"}})},
        {"oscilloscope wrong types", R"({"cmd":"set_channel","ch_enable":"all","dump_events":"many"})"},
        {"dump settings wrong types", R"({"cmd":"set_dump_events","dump_events":[],"file_type":7})"},
        {"hv wrong types", R"({"args":[{"cmd":"get_all_ch_values","param":["all"]}]})"},
        {"commands wrong types", R"({"cmd":"start","endpoint":{"name":"qdc_energy"}})"},
    };
    // Existing routes and made-up ones alike.
    const QStringList routes = {kQuery,          "/commands", "/oscilloscope", "/event_dumper",
                                "/hv",           "/rates",    "/no_such_block", "/a/b/c"};
    for (const QString& route : routes) {
        for (const Garbage& g : garbage) {
            SCOPED_TRACE(route.toStdString() + " <- " + g.name);
            // Sent as a text message; each one must get a reply and leave the server running.
            const ToolResult r = Server().SendStdin(route, g.text);
            // Every text message gets one reply; nothing may take the server down.
            EXPECT_TRUE(r.Answered()) << r.Describe().toStdString();
            ASSERT_TRUE(Server().Running()) << Server().LogTail().toStdString();
        }
        SCOPED_TRACE(route.toStdString());
        // Oversized: the server may refuse it (closing that connection), but only that one.
        Server().SendStdin(route, oversized);
        const ToolResult binary = Server().SendStdin(route, noise, {"--binary"});
        EXPECT_TRUE(binary.Ok()) << binary.Describe().toStdString();
        // For the binary frame, the tool's output must be the byte count, 4096.
        EXPECT_EQ(binary.out.trimmed(), QByteArray::number(noise.size()));
        ASSERT_TRUE(Server().Running()) << Server().LogTail().toStdString();
        // The garbage must not have changed the spectrum's state, set to freerun by the first
        // test.
        const QJsonDocument status = AskBlock(spectrum, {{"cmd", "data_get_status"}});
        EXPECT_EQ(status.array().at(0).toObject().value("status").toString(), QStringLiteral("freerun"));
    }
    // The dumper still answers get_run_info after all the garbage.
    EXPECT_FALSE(RunInfo().isEmpty());
}

} // namespace

namespace {

// Counters of one block from "get_counters": received, delivered, lost.
struct Counts
{
    // -1 marks a block that was not found.
    qint64 received = -1;
    qint64 delivered = -1;
    qint64 lost = -1;
};

QJsonObject Counters()
{
    return Server().Query(kCommands, R"({"cmd":"get_counters"})").object();
}

// Matches the block's path exactly; the default Counts comes back when no block has it.
Counts BlockCounts(const QJsonObject& counters, const QString& path)
{
    for (const QJsonValue& v : counters.value("blocks").toArray()) {
        const QJsonObject b = v.toObject();
        if (b.value("path").toString() == path)
            return {b.value("received").toVariant().toLongLong(), b.value("delivered").toVariant().toLongLong(),
                    b.value("lost").toVariant().toLongLong()};
    }
    return {};
}

qint64 SourceDelivered()
{
    // Events delivered by the energy chain's board source, or -1 if that block is missing.
    return BlockCounts(Counters(), kChain + "qdc_energy").delivered;
}

// One run: the board starts with the run, stops before the recording does; the run
// must hold exactly the events the source read in between.
QJsonObject RecordOneRun(const QString& run, qint64 min_events)
{
    // Baseline taken while the source is stopped, because the previous step left it steady.
    const qint64 before = SourceDelivered();
    EXPECT_EQ(Command({{"cmd", "start_dump"}, {"run_id", run}}).out.trimmed(), kOk);
    EXPECT_TRUE(WaitFor([&] { return StoredEvents() > min_events; }, 30000));
    // The source stops before the recording does, and its count must settle, so every event it
    // read can reach the files.
    EXPECT_EQ(Command({{"cmd", "stop"}, {"endpoint", "qdc_energy"}}).out.trimmed(), kOk);
    EXPECT_TRUE(WaitSteady(SourceDelivered, 10000));
    // Events the source delivered during this run.
    const qint64 read = SourceDelivered() - before;
    EXPECT_EQ(Command({{"cmd", "stop_dump"}}).out.trimmed(), kOk);

    const QString summaryPath = Server().StorageFolder() + "/" + run + "/run_summary.json";
    EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(summaryPath); }, 30000)) << summaryPath.toStdString();
    QFile file(summaryPath);
    // The open result is not checked. A failure leaves an empty object, and the EXPECTs below then
    // fail.
    file.open(QIODevice::ReadOnly);
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(summary.value("run_id").toString(), run);
    // The summary must count exactly the events the source read.
    EXPECT_EQ(summary.value("events_stored").toVariant().toLongLong(), read)
        << "every event read during the run, and none other, is in the run's files";
    EXPECT_EQ(summary.value("events_lost").toVariant().toLongLong(), 0);
    EXPECT_EQ(summary.value("events_out_of_order").toVariant().toLongLong(), 0);
    // The two times are compared as strings.
    EXPECT_LE(summary.value("started").toString(), summary.value("stopped").toString());
    return summary;
}

} // namespace

TEST_F(Session, EveryEventReadInARunIsInItsFilesAndTheCountersAddUp)
{
    // The board stops first, so the source's count is a steady baseline.
    ASSERT_EQ(Command({{"cmd", "stop"}, {"endpoint", "qdc_energy"}}).out.trimmed(), kOk);
    // A steady count here makes the first run's baseline exact.
    ASSERT_TRUE(WaitSteady(SourceDelivered, 10000));

    // Two runs in a row; the second run's baseline is the first run's end.
    for (const QString& run : {QStringLiteral("301"), QStringLiteral("302")}) {
        SCOPED_TRACE(run.toStdString());
        // Needs more than 20000 stored events in each run.
        const QJsonObject summary = RecordOneRun(run, 20000);
        QStringList listed;
        for (const QJsonValue& f : summary.value("files").toArray())
            listed << f.toObject().value("name").toString();
        // The summary lists the event file among its files.
        EXPECT_TRUE(listed.contains("event_dumper_0.bin")) << listed.join(' ').toStdString();
        // The inspector finds the folder as the summary describes it.
        const ToolResult check = systest::RunTool(QStringLiteral(ORVANE_INSPECT_PROGRAM),
                                                  {"--check-run", Server().StorageFolder() + "/" + run});
        // The inspector must accept the folder as the summary describes it.
        EXPECT_TRUE(check.Ok()) << check.Describe().toStdString();
        // The run begins after its board restart: time never goes backwards in its files.
        const ToolResult csv = systest::RunTool(QStringLiteral(ORVANE_INSPECT_PROGRAM),
                                                {"--to", "csv", Server().StorageFolder() + "/" + run + "/event_dumper_0.bin"},
                                                QByteArray(), 60000);
        // A conversion of the event file to CSV, with 60 s allowed.
        ASSERT_TRUE(csv.Ok()) << csv.Describe().toStdString();
        quint64 last = 0;
        qint64 backwards = 0;
        qint64 lines = 0;
        // The first field of each line is taken as the timestamp; any drop from the line before
        // counts as backwards. The count starts from 0.
        for (const QByteArray& line : csv.out.split('\n')) {
            if (line.isEmpty())
                continue;
            const quint64 t = line.left(line.indexOf(',')).toULongLong();
            backwards += t < last ? 1 : 0;
            last = t;
            ++lines;
        }
        EXPECT_GT(lines, 0);
        EXPECT_EQ(backwards, 0) << "of " << lines << " records";
    }

    const QJsonObject counters = Counters();
    // Nothing lost anywhere in the server.
    EXPECT_EQ(counters.value("lost").toVariant().toLongLong(), 0);
    for (const QJsonValue& v : counters.value("blocks").toArray()) {
        const QJsonObject b = v.toObject();
        // The other chains' boards still run: their blocks may hold events in flight.
        if (!b.value("path").toString().startsWith(kChain))
            continue;
        SCOPED_TRACE(b.value("path").toString().toStdString());
        // Time-sorting blocks must report both of these fields.
        if (b.value("type").toString() == QLatin1String("time_sorting")) {
            EXPECT_TRUE(b.contains("early_releases"));
            EXPECT_TRUE(b.contains("out_of_order"));
        }
        // Nothing is held anywhere once the board has stopped and the chain has drained.
        EXPECT_EQ(b.value("received").toVariant().toLongLong(),
                  b.value("delivered").toVariant().toLongLong() + b.value("lost").toVariant().toLongLong());
    }
    // Acquisition goes on for whatever runs next.
    EXPECT_EQ(Command({{"cmd", "reset"}}).out.trimmed(), kOk);
}
