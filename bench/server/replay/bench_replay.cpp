// Replay benchmark: the built server on the demo configuration with its QDC board turned
// into a replay board at speed 0, playing one recorded "BIN" file through the energy
// chain (source -> time_sorting -> tee -> spectra, position, image, event dumper) while
// a run records "BIN". Reports events/s from the run's start until every event is
// stored, and the cores the server process used meanwhile. This is the chain's
// throughput without the simulator.
//
// With --nats [--nodes 1|3] it then measures an aggregator on the same events: a private
// broker (or three clustered nodes, the stream with three replicas), a second server
// whose energy chain is only the replay source and a "nats_publish" fills the stream with
// the file's events, and a third server runs the demo energy chain with its source
// replaced by a "nats_subscribe", recording "BIN". Its rate, from the run's start until
// every event is stored, is reported beside the replay's and as a ratio to it.
//
//   bench_server_replay [--events 10000000] [--file <recorded event file to play>]
//                       [--keep]   (leave the generated file and the run folder)
//                       [--nats] [--nodes 1|3]

#include "replay_config.h"
#ifdef ORVANE_BENCH_NATS
#include "nats_broker.h"
#endif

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
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

quint16 g_port = 0; // the server being asked

// Whether the server answers (the client fails on an empty reply, so ask for something).
bool Answering()
{
    QProcess client;
    client.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                 {QStringLiteral("--port"), QString::number(g_port), QStringLiteral("--timeout"), QStringLiteral("500"),
                  QStringLiteral("/commands"), QStringLiteral("{\"cmd\":\"get_state\"}")});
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

const char* const kChain = "processing/0/filter_chain/energy/chain/";

// A block's reply to {"args": [args]}.
QJsonDocument AskBlock(const QString& block, const QJsonObject& args)
{
    const QJsonObject request{{"path", QLatin1String(kChain) + block}, {"args", QJsonArray{args}}};
    QProcess client;
    client.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                 {QStringLiteral("--port"), QString::number(g_port), QStringLiteral("query_by_json"),
                  QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    if (!client.waitForFinished(30000) || client.exitCode() != 0)
        return QJsonDocument();
    return QJsonDocument::fromJson(client.readAllStandardOutput().trimmed());
}

// Starts the server on `config` with a free port (made the one asked) and waits until it
// answers; false when it does not.
bool StartServer(QProcess& server, const QString& config, const QString& folder, const QString& log)
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    g_port = probe.serverPort();
    probe.close();
    server.setWorkingDirectory(folder);
    server.setStandardOutputFile(log);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral(ORVANE_SERVER_PROGRAM),
                 {QStringLiteral("--config"), config, QStringLiteral("--port"), QString::number(g_port)});
    server.waitForStarted(10000);
    QElapsedTimer up;
    up.start();
    while (server.state() == QProcess::Running && !Answering() && up.elapsed() < 120000)
        QThread::msleep(200);
    return server.state() == QProcess::Running && Answering();
}

bool WriteConfig(const QString& path, const QJsonObject& config)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(config).toJson()) > 0;
}

// Writes `config` as <folder>/<name>_config.json and starts a server on it, logging to
// <folder>/<name>.log; says why on stderr when it does not answer.
bool Launch(QProcess& server, const QString& name, const QJsonObject& config, const QString& folder)
{
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral("_config.json");
    const QString log = folder + QLatin1Char('/') + name + QStringLiteral(".log");
    if (!WriteConfig(path, config)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    if (!StartServer(server, path, folder, log)) {
        std::fprintf(stderr, "the %s does not answer; see %s\n", qPrintable(name), qPrintable(log));
        return false;
    }
    return true;
}

void HistogramsInFreerun()
{
    for (const char* block : {"spectrum", "sum_spectrum", "tof", "position", "image"})
        AskBlock(QLatin1String(block), QJsonObject{{"cmd", "run_control"}, {"status", "freerun"}});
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

QJsonObject ReadSummary(const QString& path)
{
    QFile file(path);
    QElapsedTimer s;
    s.start();
    while (!file.exists() && s.elapsed() < 60000)
        QThread::msleep(200);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// From start_dump until `events` are stored: events/s and cores of `server`; 0 when the
// run did not store them all.
struct Timed
{
    qint64 stored = 0;
    double seconds = 0.0;
    double cores = 0.0;
};

Timed TimeRun(QProcess& server, const QString& run_id, qint64 events)
{
    Timed r;
    const qint64 pid = server.processId();
    const double cpu0 = CpuSeconds(pid);
    QElapsedTimer t;
    t.start();
    Ask({{"cmd", "start_dump"}, {"run_id", run_id}});
    while (server.state() == QProcess::Running && t.elapsed() < 1800000) {
        r.stored = StoredEvents();
        if (r.stored >= events)
            break;
        QThread::msleep(100);
    }
    r.seconds = double(t.nsecsElapsed()) / 1e9;
    r.cores = (CpuSeconds(pid) - cpu0) / r.seconds;
    return r;
}

#ifdef ORVANE_BENCH_NATS
QJsonObject NatsBlock(const QString& type, const QString& name, const QJsonObject& params, bool source)
{
    QJsonArray list;
    for (auto it = params.begin(); it != params.end(); ++it)
        list.append(QJsonObject{{"param_name", it.key()}, {"param_value", it.value()}});
    QJsonObject block{{"block_type", type}, {"name", name}, {"data_type", "energy"}, {"parameters", list}};
    block.insert("input_count", source ? 0 : 1);
    block.insert("output_count", source ? 1 : 0);
    return block;
}

// The replay configuration with its energy chain rewritten by `edit`.
QJsonObject WithEnergyChain(QJsonObject config, const std::function<QJsonArray(QJsonArray)>& edit)
{
    QJsonArray processing;
    for (const QJsonValue& p : config.value("processing").toArray()) {
        QJsonObject entry = p.toObject();
        QJsonArray chains;
        for (const QJsonValue& c : entry.value("filter_chain").toArray()) {
            QJsonObject chain = c.toObject();
            if (chain.value("name").toString() == QLatin1String("energy"))
                chain.insert("chain", edit(chain.value("chain").toArray()));
            chains.append(chain);
        }
        entry.insert("filter_chain", chains);
        processing.append(entry);
    }
    config.insert("processing", processing);
    return config;
}

// The aggregator phase (see the top); its rate, or a zero Timed on failure.
Timed MeasureAggregator(const QJsonObject& replay, const QString& folder, qint64 events, int nodes, QJsonObject* summary)
{
    natstest::Nodes broker;
    if (!broker.Start(nodes)) {
        std::fprintf(stderr, "nats-server did not start\n");
        return Timed();
    }
    const QString urls = broker.Urls();
    const QJsonObject link{{"subject", "orvane.bench.energy"}, {"stream", "BENCH"}, {"replicas", nodes}};

    // The aggregator first, stopped, so that it takes nothing before its run.
    QJsonObject aggregator = WithEnergyChain(replay, [&](QJsonArray chain) {
        QJsonObject params = link;
        params.insert("durable", "bench");
        QJsonObject sub = NatsBlock(QStringLiteral("nats_subscribe"), QStringLiteral("qdc_energy"), params, true);
        chain[0] = sub;
        return chain;
    });
    aggregator.remove("Hardware");
    aggregator.insert("nats", QJsonObject{{"url", urls}, {"name", "aggregator"}});
    QJsonObject storage = aggregator.value("storage").toObject();
    storage.insert("file_path", folder + QStringLiteral("/aggregator"));
    aggregator.insert("storage", storage);
    QDir().mkpath(folder + QStringLiteral("/aggregator"));
    QProcess aggregatorServer;
    if (!Launch(aggregatorServer, QStringLiteral("aggregator"), aggregator, folder))
        return Timed();
    const quint16 aggregatorPort = g_port;
    Ask({{"cmd", "stop"}, {"endpoint", "qdc_energy"}});
    HistogramsInFreerun();

    // The crate: the replay source straight into the publisher, playing from start-up.
    QJsonObject crate = WithEnergyChain(replay, [&](QJsonArray chain) {
        QJsonObject pub = NatsBlock(QStringLiteral("nats_publish"), QStringLiteral("publish"), link, false);
        pub.insert("sources", QJsonArray{QJsonObject{{"source", chain[0].toObject().value("name")}, {"pin", "0"}}});
        return QJsonArray{chain[0], pub};
    });
    crate.insert("nats", QJsonObject{{"url", urls}, {"name", "crate"}});
    QProcess crateServer;
    if (!Launch(crateServer, QStringLiteral("crate"), crate, folder))
        return Timed();
    QElapsedTimer filling;
    filling.start();
    qint64 acked = 0;
    while (crateServer.state() == QProcess::Running && filling.elapsed() < 1800000) {
        acked = AskBlock(QStringLiteral("publish"), QJsonObject{{"cmd", "get_status"}})
                    .object().value("events_acked").toVariant().toLongLong();
        if (acked >= events)
            break;
        QThread::msleep(200);
    }
    std::printf("  the crate published %lld events into the stream in %.1f s\n", static_cast<long long>(acked),
                double(filling.elapsed()) / 1000.0);
    crateServer.terminate();
    crateServer.waitForFinished(10000);
    if (acked < events)
        return Timed();

    g_port = aggregatorPort;
    const Timed r = TimeRun(aggregatorServer, QStringLiteral("aggregator_bench"), events);
    Ask({{"cmd", "stop_dump"}});
    *summary = ReadSummary(folder + QStringLiteral("/aggregator/aggregator_bench/run_summary.json"));
    aggregatorServer.terminate();
    aggregatorServer.waitForFinished(10000);
    return r;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 events = 10000000;
    QString file;
    bool keep = false;
    bool nats = false;
    int nodes = 1;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--events") && i + 1 < args.size())
            events = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--file") && i + 1 < args.size())
            file = args[++i];
        else if (args[i] == QLatin1String("--keep"))
            keep = true;
        else if (args[i] == QLatin1String("--nats"))
            nats = true;
        else if (args[i] == QLatin1String("--nodes") && i + 1 < args.size())
            nodes = args[++i].toInt();
    }
#ifndef ORVANE_BENCH_NATS
    if (nats) {
        std::fprintf(stderr, "--nats: this build has no NATS blocks\n");
        return 2;
    }
#endif
    if (nodes != 1 && nodes != 3) {
        std::fprintf(stderr, "--nodes takes 1 or 3\n");
        return 2;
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
    QProcess server;
    if (!Launch(server, QStringLiteral("server"), config, dir.path()))
        return 1;
    // The board plays from start-up; it stops until the run begins, which plays again
    // from the first record.
    if (Ask({{"cmd", "stop"}, {"endpoint", "qdc_energy"}}).isNull()) {
        std::fprintf(stderr, "the server does not answer; see %s\n", qPrintable(dir.filePath("server.log")));
        return 1;
    }
    HistogramsInFreerun();

    const Timed replayed = TimeRun(server, QStringLiteral("replay_bench"), events);
    const qint64 stored = replayed.stored;
    const double wall = replayed.seconds;
    const QJsonObject state = ReplayState();
    Ask({{"cmd", "stop_dump"}});
    const QJsonObject summary = ReadSummary(storage + QStringLiteral("/replay_bench/run_summary.json"));
    server.terminate();
    server.waitForFinished(5000);

    std::printf("replayed %lld events, speed 0, demo energy chain with \"BIN\" recording\n",
                static_cast<long long>(events));
    std::printf("  stored %lld (run summary: %lld stored, %lld lost); replay served %lld\n",
                static_cast<long long>(stored), summary.value("events_stored").toVariant().toLongLong(),
                summary.value("events_lost").toVariant().toLongLong(),
                state.value("events").toVariant().toLongLong());
    std::printf("  %.1f s: %.0f events/s (%.0f pairs/s), %.2f cores\n", wall, double(stored) / wall,
                double(stored) / wall / 2, replayed.cores);
    if (stored < events)
        return 1;
#ifdef ORVANE_BENCH_NATS
    if (nats) {
        std::printf("aggregator: %d broker node%s, the same events through the stream into the demo energy chain\n",
                    nodes, nodes == 1 ? "" : "s");
        QJsonObject aggregated;
        const Timed a = MeasureAggregator(config, dir.path(), events, nodes, &aggregated);
        if (a.stored < events) {
            std::fprintf(stderr, "the aggregator stored %lld of %lld events; see %s\n",
                         static_cast<long long>(a.stored), static_cast<long long>(events), qPrintable(dir.path()));
            return 1;
        }
        std::printf("  stored %lld (run summary: %lld stored, %lld lost)\n", static_cast<long long>(a.stored),
                    aggregated.value("events_stored").toVariant().toLongLong(),
                    aggregated.value("events_lost").toVariant().toLongLong());
        const double rate = double(a.stored) / a.seconds;
        std::printf("  %.1f s: %.0f events/s, %.2f cores (server; the broker apart); %.2f of the replay's rate\n",
                    a.seconds, rate, a.cores, rate / (double(stored) / wall));
    }
#endif
    return 0;
}
