// A run recorded from the simulated board, replayed by a second server whose only board
// is the replay plugin, and recorded again: both runs hold exactly the same events.
#include "system_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "mapped_file.h"
#include "replay_config.h"
#include "record_files.h"

using systest::RunTool;
using systest::ToolResult;
using systest::WaitFor;

namespace {

using Input = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;

// Compact output has no whitespace, which lets the start_dump answer be compared byte for byte.
QByteArray Json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Every event record of the folder's event files, sorted.
std::vector<Input> RecordedInputs(const QString &folder)
{
    // ScanBuffer calls OnEnergy once per decoded energy record, and the sink keeps its (timestamp,
    // channel, raw).
    struct Sink : RecordSink {
        std::vector<Input> inputs;
        void OnEnergy(const EnergyRecord &r) override { inputs.emplace_back(r.timestamp, r.channel, r.energy_raw); }
    } sink;
    // Only event_dumper_*.bin files are read; other run outputs in the folder are ignored. File
    // order does not matter because the result is sorted.
    for (const QFileInfo &info : QDir(folder).entryInfoList({"event_dumper_*.bin"}, QDir::Files)) {
        MappedFile file;
        std::string why;
        EXPECT_TRUE(file.Open(info.filePath().toStdString(), why)) << why;
        ScanOptions options;
        options.name = info.filePath().toStdString();
        options.sink = &sink;
        ScanResult scan;
        ScanBuffer(file.data(), file.size(), options, scan);
        // Every file must scan to the end. Records from a file that stops early have already
        // reached the sink and are still counted.
        EXPECT_TRUE(scan.complete) << info.filePath().toStdString() << ": " << scan.problem;
    }
    // Sorting lets two runs be compared as multisets, whatever the file split or the order of
    // delivery.
    std::sort(sink.inputs.begin(), sink.inputs.end());
    return sink.inputs;
}

// A server on a configuration of the test's own.
class ConfiguredServer {
public:
    explicit ConfiguredServer(const QString &folder) : folder_(folder) {}
    // Asks the server to end, kills it after 5 s, then waits again so the process does not outlive
    // the test.
    ~ConfiguredServer()
    {
        if (process_.state() == QProcess::Running) {
            process_.terminate();
            if (!process_.waitForFinished(5000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    bool Start(const QJsonObject &config, QString &error)
    {
        const QString path = folder_ + "/replay_config.json";
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) <= 0) {
            error = "cannot write " + path;
            return false;
        }
        file.close();
        // Binding to port 0 makes the system choose a free port. It is released before the server
        // is told to use it, so another process could take it in between.
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        port_ = probe.serverPort();
        probe.close();
        process_.setWorkingDirectory(folder_);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(folder_ + "/server.log");
        process_.start(ORVANE_SERVER_PROGRAM, {"--config", path, "--port", QString::number(port_)});
        if (!process_.waitForStarted(10000)) {
            error = "the server does not start";
            return false;
        }
        // Polls every 250 ms for up to 60 s. The poll also stops when the process exits, so a
        // crashing server is reported with its log instead of waiting out the full time.
        const bool up = WaitFor([this] { return process_.state() != QProcess::Running || Send("{}").Answered(); }, 60000, 250);
        if (!up || process_.state() != QProcess::Running) {
            error = "the server is not answering; log:\n" + Log().right(4000);
            return false;
        }
        return true;
    }

    ToolResult Send(const QByteArray &message) const
    {
        // The client's own 20 s timeout is shorter than the 25 s limit RunTool gets, so the client
        // gives up first.
        return RunTool(ORVANE_CLIENT_PROGRAM,
                       {"--port", QString::number(port_), "--timeout", "20000", "/commands", QString::fromUtf8(message)},
                       QByteArray(), 25000);
    }
    QJsonDocument Query(const QJsonObject &message) const
    {
        const ToolResult r = Send(Json(message));
        // A failed call gives an empty document, so callers see an empty object or array and their
        // loops do nothing.
        return r.Ok() ? QJsonDocument::fromJson(r.out.trimmed()) : QJsonDocument();
    }
    QString Log() const
    {
        QFile file(folder_ + "/server.log");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString folder_;
    QProcess process_;
    quint16 port_ = 0;
};

// The replay entry of the energy source in "get_state".
QJsonObject ReplayState(const ConfiguredServer &server)
{
    // Takes the first source that carries a "replay" entry. With no answer or no such source it
    // returns an empty object, whose progress reads 0.
    for (const QJsonValue &s : server.Query({{"cmd", "get_state"}}).object().value("sources").toArray())
        if (s.toObject().contains("replay"))
            return s.toObject().value("replay").toObject();
    return QJsonObject();
}

qint64 StoredEvents(const std::function<QJsonDocument(const QJsonObject &)> &query)
{
    const QJsonArray dumpers = query({{"cmd", "get_run_info"}}).array();
    // Returns -1 when there is no dumper, which keeps "> 60000" false until the server answers.
    return dumpers.isEmpty() ? -1 : dumpers.first().toObject().value("stored_events").toVariant().toLongLong();
}

// True once two reads 700 ms apart are equal. last is replaced on each poll, so one unchanged
// interval is enough.
bool WaitSteady(const std::function<qint64()> &value, int timeout_ms)
{
    qint64 last = value();
    return WaitFor(
        [&] {
            const qint64 now = value();
            const bool steady = now == last;
            last = now;
            return steady;
        },
        timeout_ms, 700);
}

// Records one run and waits for its summary; the summary's object.
QJsonObject RecordRun(const std::function<QJsonDocument(const QJsonObject &)> &query, const QString &storage,
                      const QString &run, const std::function<bool()> &done)
{
    // The first element of the start_dump answer must be exactly {"response":true}.
    EXPECT_EQ(Json(query({{"cmd", "start_dump"}, {"run_id", run}}).array().first().toObject()),
              QByteArray("{\"response\":true}"));
    EXPECT_TRUE(WaitFor(done, 120000, 250)) << "the run " << run.toStdString() << " did not fill";
    // Stop is sent even if the run did not fill, so the summary is still written.
    query({{"cmd", "stop_dump"}});
    const QString summary = storage + "/" + run + "/run_summary.json";
    // The summary appears only after the stop, so it is polled for up to 30 s.
    EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(summary); }, 30000)) << summary.toStdString();
    QFile file(summary);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(ReplayEndToEnd, ARecordedRunReplayedAndRecordedAgainHoldsTheSameEvents)
{
    // 1. The simulated board, recorded.
    systest::DemoServer simulated;
    ASSERT_TRUE(simulated.Start(60000)) << simulated.Error().toStdString();
    const auto simQuery = [&](const QJsonObject &m) { return simulated.Query("/commands", Json(m)); };
    const QJsonObject recorded = RecordRun(simQuery, simulated.StorageFolder(), "sim", [&] {
        // Recording stops once more than 60000 events are stored.
        return StoredEvents(simQuery) > 60000;
    });
    EXPECT_EQ(recorded.value("events_lost").toVariant().toLongLong(), 0);
    const QString runFolder = simulated.StorageFolder() + "/sim";
    const QJsonObject demo = simulated.ReadConfig();
    simulated.Stop();
    const std::vector<Input> original = RecordedInputs(runFolder);
    ASSERT_GT(original.size(), 60000u);
    // The decoded record count must equal the count the summary reports.
    ASSERT_EQ(qint64(original.size()), recorded.value("events_stored").toVariant().toLongLong());

    // 2. The run replayed at full speed through the same chain, recorded again.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString storage = dir.filePath("storage");
    QDir().mkpath(storage);
    ConfiguredServer replaying(dir.path());
    QString error;
    // The derived configuration reads the simulated run's folder and stores into the temporary
    // folder.
    ASSERT_TRUE(replaying.Start(replay_config::ReplayConfiguration(demo, runFolder, storage), error)) << error.toStdString();
    // The play begun at start-up ends first; the run's start plays from the first record.
    ASSERT_TRUE(WaitFor([&] { return ReplayState(replaying).value("progress").toDouble() >= 1.0; }, 120000))
        << replaying.Log().right(4000).toStdString();
    const auto replayQuery = [&](const QJsonObject &m) { return replaying.Query(m); };
    const qint64 expected = qint64(original.size());
    const QJsonObject again = RecordRun(replayQuery, storage, "replayed", [&] {
        const QJsonObject state = ReplayState(replaying);
        // Done only when one pass has finished, the plugin has served every original input, and
        // the stored count stays unchanged for one 700 ms interval within 10 s.
        return state.value("progress").toDouble() >= 1.0 &&
               state.value("events").toVariant().toLongLong() == expected &&
               WaitSteady([&] { return StoredEvents(replayQuery); }, 10000);
    });
    EXPECT_EQ(again.value("events_lost").toVariant().toLongLong(), 0);
    EXPECT_EQ(again.value("events_stored").toVariant().toLongLong(), expected);

    // 3. The same (timestamp, channel, raw) multiset, exactly.
    const std::vector<Input> replayed = RecordedInputs(storage + "/replayed");
    ASSERT_EQ(replayed.size(), original.size()) << replaying.Log().right(4000).toStdString();
    // Sizes are already equal, so mismatch can walk replayed in step with original.
    const auto diff = std::mismatch(original.begin(), original.end(), replayed.begin());
    EXPECT_TRUE(diff.first == original.end())
        << "first difference at sorted position " << (diff.first - original.begin());
}

}  // namespace
