// Replay benchmark: the built server on the demo configuration with its QDC board turned
// into a replay board at speed 0, playing one recorded "BIN" file through the energy
// chain (source -> time_sorting -> tee -> spectra, position, image, event dumper) while
// a run records "BIN". Reports events/s from the run's start until every event is
// stored, and the cores the server process used meanwhile. This is the chain's
// throughput without the simulator.
//
//   bench_server_replay [--events 10000000] [--file <recorded event file to play>]
//                       [--keep]   (leave the generated file and the run folder)

#include "replay_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cstdio>
#include <unistd.h>

namespace {

quint16 g_port = 0;

// Whether the server answers at all (an unknown command gets an empty reply).
bool Answering()
{
    QProcess client;
    client.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                 {QStringLiteral("--port"), QString::number(g_port), QStringLiteral("--timeout"), QStringLiteral("500"),
                  QStringLiteral("/commands"), QStringLiteral("{}")});
    return client.waitForFinished(10000) && client.exitCode() == 0;
}

QJsonDocument Ask(const QJsonObject& message)
{
    QProcess client;
    client.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                 {QStringLiteral("--port"), QString::number(g_port), QStringLiteral("--timeout"), QStringLiteral("20000"),
                  QStringLiteral("/commands"), QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))});
    if (!client.waitForFinished(30000) || client.exitCode() != 0)
        return QJsonDocument();
    return QJsonDocument::fromJson(client.readAllStandardOutput().trimmed());
}

// Pairs at increasing times, two pairs of different detectors per time stamp, charges
// spread over the spectra's range.
bool WriteEvents(const QString& path, qint64 events)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk("ORVS1700000000");
    char record[25];
    for (qint64 i = 0; i < events; ++i) {
        const qint64 pair = i / 2;
        const quint64 time = 1000 + quint64(pair / 2) * 320;
        const quint32 channel = quint32(2 * ((pair * 7) % 16) + (i % 2));
        const quint32 raw = quint32(600 + (pair * 7919 + (i % 2) * 104729) % 60000);
        qToLittleEndian<quint64>(time, record);
        qToLittleEndian<quint32>(channel, record + 8);
        qToLittleEndian<quint32>(raw, record + 12);
        qToLittleEndian<quint32>(raw, record + 16);
        qToLittleEndian<quint32>(0, record + 20);
        record[24] = 0;
        chunk.append(record, sizeof record);
        if (chunk.size() >= (1 << 22)) {
            if (file.write(chunk) != chunk.size())
                return false;
            chunk.clear();
        }
    }
    return file.write(chunk) == chunk.size();
}

double CpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command name in parentheses; utime and stime are fields 14, 15.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return 0.0;
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

QJsonObject ReplayState()
{
    for (const QJsonValue& s : Ask({{"cmd", "get_state"}}).object().value("sources").toArray())
        if (s.toObject().contains("replay"))
            return s.toObject().value("replay").toObject();
    return QJsonObject();
}

qint64 StoredEvents()
{
    const QJsonArray dumpers = Ask({{"cmd", "get_run_info"}}).array();
    return dumpers.isEmpty() ? -1 : dumpers.first().toObject().value("stored_events").toVariant().toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 events = 10000000;
    QString file;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--events") && i + 1 < args.size())
            events = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--file") && i + 1 < args.size())
            file = args[++i];
        else if (args[i] == QLatin1String("--keep"))
            keep = true;
    }
    QTemporaryDir dir;
    dir.setAutoRemove(!keep);
    const QString storage = dir.filePath(QStringLiteral("storage"));
    QDir().mkpath(storage);
    if (file.isEmpty()) {
        file = dir.filePath(QStringLiteral("recorded_0.bin"));
        QElapsedTimer t;
        t.start();
        if (!WriteEvents(file, events)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("wrote %lld events (%.0f MB) in %.1f s\n", static_cast<long long>(events),
                    double(QFileInfo(file).size()) / 1e6, double(t.elapsed()) / 1000.0);
    } else {
        events = (QFileInfo(file).size() - 14) / 25; // the benchmark's own files are binary
    }

    QFile demo(QStringLiteral(ORVANE_BENCH_DEMO_CONFIG));
    demo.open(QIODevice::ReadOnly);
    const QJsonObject config =
        replay_config::ReplayConfiguration(QJsonDocument::fromJson(demo.readAll()).object(), file, storage);
    const QString configPath = dir.filePath(QStringLiteral("replay_config.json"));
    QFile out(configPath);
    out.open(QIODevice::WriteOnly);
    out.write(QJsonDocument(config).toJson());
    out.close();

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    g_port = probe.serverPort();
    probe.close();
    QProcess server;
    server.setWorkingDirectory(dir.path());
    server.setStandardOutputFile(dir.filePath(QStringLiteral("server.log")));
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral(ORVANE_SERVER_PROGRAM),
                 {QStringLiteral("--config"), configPath, QStringLiteral("--port"), QString::number(g_port)});
    server.waitForStarted(10000);
    QElapsedTimer up;
    up.start();
    while (server.state() == QProcess::Running && !Answering() && up.elapsed() < 120000)
        QThread::msleep(200);
    // The board plays from start-up; it stops until the run begins, which plays again
    // from the first record.
    if (Ask({{"cmd", "stop"}, {"endpoint", "qdc_energy"}}).isNull()) {
        std::fprintf(stderr, "the server does not answer; see %s\n", qPrintable(dir.filePath("server.log")));
        return 1;
    }
    for (const char* block : {"spectrum", "sum_spectrum", "tof", "position", "image"}) {
        QJsonObject request{{"path", QStringLiteral("processing/0/filter_chain/energy/chain/") + block},
                            {"args", QJsonArray{QJsonObject{{"cmd", "run_control"}, {"status", "freerun"}}}}};
        QProcess client;
        client.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                     {QStringLiteral("--port"), QString::number(g_port), QStringLiteral("query_by_json"),
                      QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
        client.waitForFinished(30000);
    }

    const qint64 pid = server.processId();
    const double cpu0 = CpuSeconds(pid);
    QElapsedTimer t;
    t.start();
    Ask({{"cmd", "start_dump"}, {"run_id", "replay_bench"}});
    qint64 stored = 0;
    while (server.state() == QProcess::Running && t.elapsed() < 1800000) {
        stored = StoredEvents();
        if (stored >= events)
            break;
        QThread::msleep(100);
    }
    const double wall = double(t.nsecsElapsed()) / 1e9;
    const double cpu = CpuSeconds(pid) - cpu0;
    const QJsonObject state = ReplayState();
    Ask({{"cmd", "stop_dump"}});
    QFile summaryFile(storage + QStringLiteral("/replay_bench/run_summary.json"));
    QElapsedTimer s;
    s.start();
    while (!summaryFile.exists() && s.elapsed() < 60000)
        QThread::msleep(200);
    summaryFile.open(QIODevice::ReadOnly);
    const QJsonObject summary = QJsonDocument::fromJson(summaryFile.readAll()).object();

    std::printf("replayed %lld events, speed 0, demo energy chain with \"BIN\" recording\n",
                static_cast<long long>(events));
    std::printf("  stored %lld (run summary: %lld stored, %lld lost); replay served %lld\n",
                static_cast<long long>(stored), summary.value("events_stored").toVariant().toLongLong(),
                summary.value("events_lost").toVariant().toLongLong(),
                state.value("events").toVariant().toLongLong());
    std::printf("  %.1f s: %.0f events/s (%.0f pairs/s), %.2f cores\n", wall, double(stored) / wall,
                double(stored) / wall / 2, cpu / wall);
    server.terminate();
    server.waitForFinished(5000);
    return stored >= events ? 0 : 1;
}
