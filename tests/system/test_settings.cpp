// What outlives a restart of the demo server, and what a run keeps of its own: operator
// set-points (with every HV channel off again), the run's histograms, its comment, the
// run list and the proposed next run id; an unreadable settings file does not stop it.
#include "system_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using systest::ToolResult;
using systest::WaitFor;

namespace {

// Trimmed reply body of an accepted command; every Send check compares against it after trimming
// whitespace.
const QByteArray kOk = "[{\"response\": true}]";
const QString kCommands = QStringLiteral("/commands");
// Energy spectrum of processing chain 0. Both the live queries and the per-run histogram checks
// read this histogram.
const QString kSpectrum = QStringLiteral("processing/0/filter_chain/energy/chain/spectrum");

// Compact serialisation keeps request bodies on one line, the same form as the raw-string bodies
// used elsewhere.
QByteArray Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The reply maps each parameter name ("v_set", "status", "v_mon") to an array indexed by channel.
QJsonObject HvAll(const systest::DemoServer& server)
{
    return server.Query(QStringLiteral("/hv"),
                        Json({{"args", QJsonArray{QJsonObject{{"cmd", "get_all_ch_values"}, {"param", "all"}}}}}))
        .object();
}

// A missing name, an out-of-range channel or a non-numeric entry all give -1.0. Such a gap
// therefore fails equality checks against 0, 900 or 950 instead of passing silently.
double HvChannelValue(const QJsonObject& values, const char* name, int channel)
{
    return values.value(QLatin1String(name)).toArray().at(channel).toDouble(-1.0);
}

QJsonObject State(const systest::DemoServer& server)
{
    return server.Query(kCommands, R"({"cmd":"get_state"})").object();
}

// Sums every bin of channels 0 to 31 as 64-bit integers, so the total is the live count across the
// whole spectrum.
qint64 SpectrumTotal(const systest::DemoServer& server)
{
    QJsonArray channels;
    for (int c = 0; c < 32; ++c)
        channels.append(c);
    const QJsonDocument reply = server.Query(
        QStringLiteral("query_by_json"),
        Json({{"path", kSpectrum}, {"args", QJsonArray{QJsonObject{{"cmd", "get_data"}, {"channels", channels}}}}}));
    qint64 total = 0;
    for (const QJsonValue& channel : reply.array())
        for (const QJsonValue& v : channel.toObject().value("data").toArray())
            total += v.toVariant().toLongLong();
    return total;
}

// Gives an empty object when the file cannot be opened or does not hold a JSON object. Size and
// value checks then fail instead of crashing.
QJsonObject ReadJsonFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

// True only when one line contains `start` and every entry of `parts`. Matches spread over several
// lines do not count; with empty `parts`, any line containing `start` matches.
bool LogHasLine(const systest::DemoServer& server, const QString& start, const QStringList& parts)
{
    for (const QString& line : server.Log().split(QLatin1Char('\n'))) {
        if (!line.contains(start))
            continue;
        bool all = true;
        for (const QString& part : parts)
            all = all && line.contains(part);
        if (all)
            return true;
    }
    return false;
}

} // namespace

TEST(Settings, ASetPointSurvivesARestartWithHvOff)
{
    systest::DemoServer server;
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();
    // HV must be on before the set-point change, so the later check can show that the restart
    // turns it off again.
    ASSERT_EQ(server.Send(kCommands, R"({"cmd":"hv_on"})").out.trimmed(), kOk);
    const ToolResult set = server.Send(
        QStringLiteral("/hv"), R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"v_set","value":950}]})");
    ASSERT_EQ(set.out.trimmed(), kOk) << set.Describe().toStdString();
    ASSERT_EQ(HvChannelValue(HvAll(server), "v_set", 0), 950.0);
    // On before the restart: the channel is ramping or up.
    ASSERT_TRUE(WaitFor([&] { return HvAll(server).value("status").toArray().at(0).toDouble() > 0; }, 20000));

    // Exactly one change is expected: the configured default, 900, replaced by 950, and attributed
    // to the loopback client that sent it.
    const QJsonArray changes =
        server.Query(kCommands, R"({"cmd":"get_settings_changes"})").object().value("changes").toArray();
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).toObject().value("configured").toString(), QStringLiteral("900"));
    EXPECT_EQ(changes.at(0).toObject().value("value").toString(), QStringLiteral("950"));
    EXPECT_EQ(changes.at(0).toObject().value("client").toString(), QStringLiteral("127.0.0.1"));
    // The set-point must already be on disk before the stop, since the restart can only restore
    // what this file holds.
    const QJsonObject state = ReadJsonFile(server.StorageFolder() + QStringLiteral("/operator_settings.json"));
    ASSERT_EQ(state.value("settings").toArray().size(), 1);

    // Stop and Start on the same fixture object reuse its storage folder, so the saved settings
    // are found at startup.
    server.Stop();
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();
    EXPECT_TRUE(LogHasLine(server, QStringLiteral("Restored"), {QStringLiteral("v_set"), QStringLiteral("950")}))
        << server.LogTail().toStdString();
    const QJsonObject after = HvAll(server);
    EXPECT_EQ(HvChannelValue(after, "v_set", 0), 950.0);
    // Channel 1 was never touched and must keep the configured 900. This shows only the changed
    // channel was restored.
    EXPECT_EQ(HvChannelValue(after, "v_set", 1), 900.0);
    // Channels 0 to 3 must report status 0 and v_mon 0: the set-point survives, but no channel
    // comes back powered.
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(after.value("status").toArray().at(c).toDouble(-1), 0.0) << "channel on after the restart";
        EXPECT_EQ(after.value("v_mon").toArray().at(c).toDouble(-1), 0.0);
    }
    // The page's copy of the configuration carries the set-point.
    const QJsonObject copy = server.Query(kCommands, R"({"cmd":"get_settings_changes","with_configuration":true})")
                                 .object()
                                 .value("configuration")
                                 .toObject();
    // Walks Hardware, then boards, then configs, then elements. Every v_set element must carry 950
    // as its first (channel 0) value, and `found` requires at least one such element.
    bool found = false;
    for (const QJsonValue& board : copy.value("Hardware").toArray())
        for (const QJsonValue& config : board.toObject().value("configs").toArray())
            for (const QJsonValue& element : config.toObject().value("elements").toArray())
                if (element.toObject().value("name").toString() == QLatin1String("v_set")) {
                    EXPECT_EQ(element.toObject().value("values").toArray().at(0).toString(), QStringLiteral("950"));
                    found = true;
                }
    EXPECT_TRUE(found);
}

TEST(Settings, AnUnreadableSettingsFileIsSetAsideAndTheServerStarts)
{
    systest::DemoServer server;
    // The folder and file must exist before Start, because the settings file is read at startup.
    ASSERT_TRUE(QDir().mkpath(server.StorageFolder()));
    {
        QFile f(server.StorageFolder() + QStringLiteral("/operator_settings.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The write stops partway through a key, so the content is not valid JSON.
        f.write("{\"version\": 1, \"settings\": [{\"board\": \"M2270H_0\", \"pa");
    }
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();
    EXPECT_TRUE(LogHasLine(server, QStringLiteral("Operator settings file"), {QStringLiteral("ignored, kept as")}))
        << server.LogTail().toStdString();
    // The unreadable file is moved aside rather than left in place, so the next start does not
    // trip over it again.
    EXPECT_FALSE(QFile::exists(server.StorageFolder() + QStringLiteral("/operator_settings.json")));
    // Exactly one renamed copy must exist. A second copy would mean the file was kept twice, and
    // none would mean it was deleted.
    EXPECT_EQ(QDir(server.StorageFolder())
                  .entryList({QStringLiteral("operator_settings.json.unreadable-*")}, QDir::Files)
                  .size(),
              1);
    // With the settings file set aside, channel 0 falls back to the configured 900.
    EXPECT_EQ(HvChannelValue(HvAll(server), "v_set", 0), 900.0);
}

TEST(Runs, ARunKeepsItsOwnSpectrumItsCommentAndTheNextRunId)
{
    systest::DemoServer server;
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();
    // A storage folder with no runs proposes run id 1.
    EXPECT_EQ(State(server).value("next_run_id").toString(), QStringLiteral("1"));
    // Freerun from the start: the spectrum fills before any run and any client's word.
    const QJsonDocument status = server.Query(
        QStringLiteral("query_by_json"), Json({{"path", kSpectrum}, {"args", QJsonArray{QJsonObject{{"cmd", "data_get_status"}}}}}));
    EXPECT_EQ(status.array().at(0).toObject().value("status").toString(), QStringLiteral("freerun"));
    // Waits, for up to 60 s, until the live spectrum holds over 50000 counts. These pre-run counts
    // let the later checks tell run counts from live counts.
    ASSERT_TRUE(WaitFor([&] { return SpectrumTotal(server) > 50000; }, 60000, 500));

    const QString comment = QStringLiteral("Cs-137 source at 2 cm");
    ASSERT_EQ(server.Send(kCommands, Json({{"cmd", "start_dump"}, {"run_id", "41"}, {"comment", comment}})).out.trimmed(),
              kOk);
    ASSERT_TRUE(WaitFor([&] { return State(server).value("run").toObject().value("events").toDouble() > 20000; },
                        60000, 500));
    ASSERT_EQ(server.Send(kCommands, R"({"cmd":"stop_dump"})").out.trimmed(), kOk);
    const QString folder = server.StorageFolder() + QStringLiteral("/41");
    // The summary appears some time after stop_dump returns, so the test polls for the file.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(folder + QStringLiteral("/run_summary.json")); }, 60000));

    const QJsonObject summary = ReadJsonFile(folder + QStringLiteral("/run_summary.json"));
    const double stored = summary.value("events_stored").toDouble();
    EXPECT_GT(stored, 0.0);
    EXPECT_EQ(summary.value("comment").toString(), comment);
    qint64 saved = 0;
    for (const QJsonValue& channel : ReadJsonFile(folder + QStringLiteral("/histograms/spectrum.json")).value("data").toArray())
        for (const QJsonValue& v : channel.toObject().value("data").toArray())
            saved += v.toVariant().toLongLong();
    EXPECT_GT(saved, 0);
    // The saved spectrum counts only the run's events, so its total cannot exceed events_stored.
    // The streamed message is shown only when the check fails.
    EXPECT_LE(double(saved), stored) << "the saved spectrum holds counts from before the run";
    // The live view went on counting from before the run.
    EXPECT_GT(SpectrumTotal(server), saved);

    const QJsonArray runs = server.Query(kCommands, R"({"cmd":"list_runs"})").object().value("runs").toArray();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.at(0).toObject().value("run_id").toString(), QStringLiteral("41"));
    EXPECT_EQ(runs.at(0).toObject().value("comment").toString(), comment);
    EXPECT_EQ(runs.at(0).toObject().value("events_stored").toDouble(), stored);
    EXPECT_GT(runs.at(0).toObject().value("live_s").toDouble(), 0.0);

    // The next id is one above the highest run id found: run 41 gives 42.
    EXPECT_EQ(State(server).value("next_run_id").toString(), QStringLiteral("42"));
    // Adding folder 100 makes 101 the proposal; the non-numeric folder test_99 does not raise it
    // further.
    ASSERT_TRUE(QDir().mkpath(server.StorageFolder() + QStringLiteral("/test_99")));
    ASSERT_TRUE(QDir().mkpath(server.StorageFolder() + QStringLiteral("/100")));
    EXPECT_EQ(State(server).value("next_run_id").toString(), QStringLiteral("101"));
}
