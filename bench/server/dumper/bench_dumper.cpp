// Event dumper "BIN" throughput: a producer thread feeds energy payloads through an
// output pin into a DataDumper that writes them to files on the local disk, rotating
// every 1,000,000 events, with the wake-ups going through the main thread's event loop
// as in the server. In the same run, dd writes 512 MiB to the same folder, once without
// and once with fdatasync; the dumper does not fsync, so the ratio compares it with dd
// without fdatasync (the figure with it is printed for reference).
//
// Two figures: with a live producer thread allocating the payloads (as a source
// would), and the dumper alone on entries built beforehand.
//
//   bench_server_dumper [events] [folder] [payloads_per_packet]
//       defaults: 20000000 events, the current folder, 100 payloads per packet

#include "blocks/data_dumper.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

struct DdResult
{
    bool ok = false;
    double mb_per_s = 0.0;
};

// dd's own summary: "<bytes> bytes (...) copied, <seconds> s, ...".
DdResult RunDd(const QString& folder, bool sync)
{
    DdResult result;
    const QString target = folder + QStringLiteral("/ddtest");
    QStringList args{QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + target,
                     QStringLiteral("bs=1M"), QStringLiteral("count=512")};
    if (sync)
        args << QStringLiteral("conv=fdatasync");
    QProcess dd;
    dd.start(QStringLiteral("dd"), args);
    if (!dd.waitForFinished(300000) || dd.exitCode() != 0) {
        std::fprintf(stderr, "dd failed: %s\n", dd.readAllStandardError().constData());
        QFile::remove(target);
        return result;
    }
    const QString text = QString::fromLocal8Bit(dd.readAllStandardError());
    const auto m = QRegularExpression(QStringLiteral("(\\d+) bytes.*copied, ([0-9.,e+-]+) s")).match(text);
    QFile::remove(target);
    if (!m.hasMatch())
        return result;
    const double bytes = m.captured(1).toDouble();
    QString seconds = m.captured(2);
    seconds.replace(QLatin1Char(','), QLatin1Char('.'));
    const double s = seconds.toDouble();
    if (s <= 0.0)
        return result;
    result.ok = true;
    result.mb_per_s = bytes / s / 1e6;
    return result;
}

PinEntry MakeEntry(quint64& made, quint64 n);

// CPU seconds (user + system) used so far by this process's threads named `comm`.
double ThreadCpuSeconds(const QByteArray& comm)
{
    double seconds = 0.0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/") + tid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open || text.mid(open + 1, close - open - 1) != comm)
            continue;
        // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 12)
            seconds += (fields[11].toDouble() + fields[12].toDouble()) / double(ticks);
    }
    return seconds;
}

struct DumpResult
{
    double worker_cpu = 0.0; // CPU seconds of the dumper's worker thread
    double seconds = 0.0;
    quint64 events = 0;
    qint64 bytes = 0;
    int files = 0;
};

DumpResult RunDumper(const QString& folder, quint64 total, int per_packet)
{
    const QString run = QStringLiteral("1");
    QDir(folder).mkpath(run);
    BlockContext context;
    context.full_path = QStringLiteral("bench/dump");
    DataDumper dumper(nullptr, context, QJsonObject{{"name", "dump"}, {"data_type", "energy"}});
    PinOutput upstream(QStringLiteral("energy"));
    dumper.InputPins().first()->ConnectTo(&upstream);
    dumper.ConfigureDump(1000000, QStringLiteral("BIN"), folder);
    dumper.StartDump(run);
    DataDumper_Thread* worker = dumper.Thread();

    std::atomic<bool> producerDone{false};
    QElapsedTimer clock;
    clock.start();
    std::thread producer([&] {
        quint64 made = 0;
        while (made < total) {
            // Keep the link below its limit, as a source that is not outrun would.
            while (upstream.Size() >= PinOutput::kFifoLimit - 16)
                std::this_thread::yield();
            upstream.Push(MakeEntry(made, std::min<quint64>(quint64(per_packet), total - made)));
        }
        producerDone.store(true);
    });

    // The main thread sleeps in its event loop between wake-ups, as in the server.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (worker->EventsWritten() >= total)
            loop.quit();
    });
    poll.start(2);
    loop.exec();
    dumper.StopDump(); // flushes and closes the last file
    DumpResult result;
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    producer.join();
    result.events = worker->EventsWritten();
    for (const QFileInfo& info : QDir(folder + QLatin1Char('/') + run).entryInfoList(QDir::Files)) {
        if (info.suffix() == QLatin1String("bin")) {
            result.bytes += info.size();
            ++result.files;
        }
    }
    return result;
}

PinEntry MakeEntry(quint64& made, quint64 n)
{
    PinEntry entry;
    entry.data_type = QStringLiteral("energy");
    entry.packet = std::make_unique<DataPacket>();
    entry.packet.Mutable()->data_type = QStringLiteral("energy");
    entry.packet.Mutable()->payloads.reserve(n);
    for (quint64 i = 0; i < n; ++i, ++made) {
        auto p = std::make_unique<OrvanePayload_Energy>();
        p->timestamp = made * 8;
        p->channel = quint32(made % 32);
        p->energy_raw = quint32(made % 4096);
        p->energy = double(p->energy_raw) * 0.5;
        entry.packet.Mutable()->payloads.push_back(std::move(p));
    }
    entry.packet.Mutable()->timestamp = made * 8;
    return entry;
}

// The dumper alone: each round fills an output pin that nothing is bound to, then binds
// the dumper's input to it and times until every event is written; the last round's
// time includes the stop that flushes and closes the last file.
DumpResult RunDumperAlone(const QString& folder, quint64 total, int per_packet)
{
    const QString run = QStringLiteral("2");
    QDir(folder).mkpath(run);
    BlockContext context;
    context.full_path = QStringLiteral("bench/dump");
    DataDumper dumper(nullptr, context, QJsonObject{{"name", "dump"}, {"data_type", "energy"}});
    dumper.ConfigureDump(1000000, QStringLiteral("BIN"), folder);
    dumper.StartDump(run);
    DataDumper_Thread* worker = dumper.Thread();

    DumpResult result;
    const double cpuBefore = ThreadCpuSeconds("DataDumper_Thre");
    quint64 made = 0;
    std::unique_ptr<PinOutput> previous;
    while (made < total) {
        auto upstream = std::make_unique<PinOutput>(QStringLiteral("energy"));
        for (int e = 0; e < PinOutput::kFifoLimit && made < total; ++e)
            upstream->Push(MakeEntry(made, std::min<quint64>(quint64(per_packet), total - made)));
        QElapsedTimer clock;
        clock.start();
        dumper.InputPins().first()->ConnectTo(upstream.get());
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (worker->EventsWritten() >= made)
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        if (made >= total)
            dumper.StopDump();
        result.seconds += double(clock.nsecsElapsed()) / 1e9;
        previous = std::move(upstream); // outlives the binding to it
    }
    result.events = worker->EventsWritten();
    result.worker_cpu = ThreadCpuSeconds("DataDumper_Thre") - cpuBefore;
    for (const QFileInfo& info : QDir(folder + QLatin1Char('/') + run).entryInfoList(QDir::Files)) {
        if (info.suffix() == QLatin1String("bin")) {
            result.bytes += info.size();
            ++result.files;
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint64 total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000ull;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::currentPath();
    const int perPacket = argc > 3 ? std::atoi(argv[3]) : 100;
    if (total == 0 || perPacket <= 0) {
        std::fprintf(stderr, "usage: bench_server_dumper [events] [folder] [payloads_per_packet]\n");
        return 2;
    }
    QTemporaryDir dir(base + QStringLiteral("/bench_dumper_XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(base));
        return 1;
    }

    const DdResult ddPlain = RunDd(dir.path(), false);
    const DumpResult live = RunDumper(dir.path(), total, perPacket);
    const DumpResult alone = RunDumperAlone(dir.path(), total, perPacket);
    const DdResult ddSync = RunDd(dir.path(), true);

    std::printf("folder                 %s\n", qPrintable(dir.path()));
    if (ddPlain.ok)
        std::printf("dd bs=1M count=512     %.1f MB/s (no fdatasync)\n", ddPlain.mb_per_s);
    if (ddSync.ok)
        std::printf("dd ... conv=fdatasync  %.1f MB/s\n", ddSync.mb_per_s);
    const struct
    {
        const char* name;
        const DumpResult& r;
    } rows[] = {{"with live producer", live}, {"dumper alone", alone}};
    for (const auto& row : rows) {
        const double eventsPerS = double(row.r.events) / row.r.seconds;
        const double mbPerS = double(row.r.bytes) / row.r.seconds / 1e6;
        std::printf("%-22s %llu events, %d files, %.1f MB, %.3f s, %d payloads/packet\n", row.name,
                    static_cast<unsigned long long>(row.r.events), row.r.files, double(row.r.bytes) / 1e6,
                    row.r.seconds, perPacket);
        std::printf("%-22s %.3f M events/s, %.1f MB/s (no fsync)", "", eventsPerS / 1e6, mbPerS);
        if (ddPlain.ok)
            std::printf(", %.0f %% of dd without fdatasync (like with like; target >= 50 %%)",
                        100.0 * mbPerS / ddPlain.mb_per_s);
        if (ddSync.ok)
            std::printf(", %.0f %% of dd with fdatasync", 100.0 * mbPerS / ddSync.mb_per_s);
        std::printf("\n");
    }
    if (alone.worker_cpu > 0.0)
        std::printf("dumper worker CPU      %.3f s for %llu events: %.0f ns/event, %.1f M events/s per core\n",
                    alone.worker_cpu, static_cast<unsigned long long>(alone.events),
                    alone.worker_cpu * 1e9 / double(alone.events), double(alone.events) / alone.worker_cpu / 1e6);
    return live.events == total && alone.events == total ? 0 : 1;
}
