// Throughput of one NATS link: a publisher block fed by a producer thread (two energy
// payloads per entry, as a source pushes a pair) publishes N events to a private broker
// (nats-server -js, file store in a temporary folder), timed until the stream has
// acknowledged the last batch; then a subscriber block with a new durable consumer pulls
// them all back into a consumer thread. Then a second subject is published untimed (its
// time stamps interleave the first's) and a subscriber of both pulls the 2N events through
// its merge by event time, the stream holding all of the first subject before the second.
// For each phase: events/s, and the cores used by this process and by the broker (CPU
// time over wall time). The publish phase's server figure includes the producer thread
// that makes the payloads.
//
// With --nodes 3 the broker is three clustered nodes on loopback and the stream has three
// replicas; the broker figure is then the sum of the three nodes.
//
//   bench_server_nats [events] [--nodes 1|3]      default 5000000 events, one node

#include "nats_broker.h"

#include "blocks/nats_publish.h"
#include "blocks/nats_subscribe.h"
#include "framework/orvane_payload.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>
#include <thread>

#include <unistd.h>

namespace {

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// utime + stime of another process, from /proc/<pid>/stat.
double OtherCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

QJsonObject Block(const QString& name, const QJsonArray& params)
{
    return QJsonObject{{"name", name}, {"data_type", "energy"}, {"parameters", params}};
}

QJsonObject Param(const char* name, const QString& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

QJsonObject Param(const char* name, int value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

struct Phase
{
    double seconds = 0.0;
    double own_cpu = 0.0;
    double broker_cpu = 0.0;
};

void Print(const char* name, quint64 events, const Phase& p)
{
    std::printf("%-10s %10llu events in %7.3f s: %12.0f events/s (%6.1f MB/s of records), cores: server %.2f, broker %.2f\n",
                name, static_cast<unsigned long long>(events), p.seconds, double(events) / p.seconds,
                double(events) * 25.0 / p.seconds / 1e6, p.own_cpu / p.seconds, p.broker_cpu / p.seconds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    quint64 events = 5000000ull;
    int nodes = 1;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--nodes") && i + 1 < args.size())
            nodes = args[++i].toInt();
        else
            events = args[i].toULongLong();
    }
    if (nodes != 1 && nodes != 3) {
        std::fprintf(stderr, "--nodes takes 1 or 3\n");
        return 2;
    }

    QTemporaryDir dir;
    // One node, or a cluster of three (the stream then keeps three replicas).
    natstest::Nodes broker;
    if (!broker.Start(nodes)) {
        std::fprintf(stderr, "nats-server did not start\n");
        return 1;
    }
    const QString urls = broker.Urls();
    const auto brokerCpu = [&] {
        double sum = 0.0;
        for (const qint64 pid : broker.Pids())
            sum += OtherCpuSeconds(pid);
        return sum;
    };
    const int replicas = nodes;
    const QString config = dir.filePath(QStringLiteral("config.json"));
    {
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(QJsonObject{{"nats", QJsonObject{{"url", urls}, {"name", "bench"}}}}).toJson());
    }
    {
        // Untimed: a new cluster elects its JetStream leader first, and the stream is made
        // here so that the publish phase measures publishing only.
        NatsSettings settings;
        settings.url = urls;
        settings.name = QStringLiteral("bench");
        NatsLink link(settings);
        QDeadlineTimer ready(60000);
        const auto pause = [&ready](int ms) {
            QThread::msleep(quint32(ms));
            return !ready.hasExpired();
        };
        if (!link.Connect(pause) || !link.EnsureStream(QStringLiteral("BENCH"), pause, replicas)) {
            std::fprintf(stderr, "the stream could not be made\n");
            return 1;
        }
    }
    BlockContext context;
    context.config_file = config;
    context.full_path = QStringLiteral("bench");

    // Publish: N events on `subject`, time stamps i * 10 + offset.
    NatsPublish_Thread::Stats ps;
    auto publishAll = [&](const char* subject, quint64 offset, Phase& publish) {
        PinOutput feed(QStringLiteral("feed"));
        auto* pub = new NatsPublish(nullptr, context, Block("pub", {Param("subject", subject), Param("stream", "BENCH"), Param("replicas", replicas)}));
        pub->InputPins().first()->ConnectTo(&feed);
        const double cpu0 = ProcessCpuSeconds();
        const double broker0 = brokerCpu();
        QElapsedTimer timer;
        timer.start();
        std::thread producer([&] {
            for (quint64 i = 0; i < events;) {
                PinEntry entry;
                entry.data_type = QStringLiteral("energy");
                entry.packet = std::make_unique<DataPacket>();
                for (int side = 0; side < 2 && i < events; ++side, ++i) {
                    auto p = std::make_unique<OrvanePayload_Energy>();
                    p->timestamp = i * 10 + offset;
                    p->channel = quint32(i % 32);
                    p->energy_raw = quint32(i % 4096);
                    entry.packet.Mutable()->payloads.push_back(std::move(p));
                }
                feed.Push(std::move(entry));
            }
        });
        const bool published = WaitUntil([&] { return pub->Counters().delivered >= events; }, 600000);
        publish.seconds = double(timer.nsecsElapsed()) / 1e9;
        publish.own_cpu = ProcessCpuSeconds() - cpu0;
        publish.broker_cpu = brokerCpu() - broker0;
        producer.join();
        if (!published)
            std::fprintf(stderr, "publishing did not finish: %llu acknowledged\n",
                         static_cast<unsigned long long>(pub->Counters().delivered));
        ps = pub->Thread()->Snapshot();
        delete pub;
        return published;
    };
    Phase publish;
    if (!publishAll("orvane.bench.energy", 0, publish))
        return 1;
    const NatsPublish_Thread::Stats firstStats = ps;

    // Subscribe: everything on `subject` into a consumer thread.
    auto pullAll = [&](const char* subject, const char* durable, quint64 expected, Phase& phase) {
        auto* sub = new NatsSubscribe(nullptr, context,
                                      Block("sub", {Param("subject", subject), Param("stream", "BENCH"),
                                                    Param("durable", durable), Param("replicas", replicas)}));
        PinInput take(QStringLiteral("take"));
        take.ConnectTo(sub->OutputPins().first());
        std::atomic<quint64> received{0};
        std::atomic<quint64> backwards{0};
        std::atomic<bool> stop{false};
        const double cpu1 = ProcessCpuSeconds();
        const double broker1 = brokerCpu();
        QElapsedTimer timer;
        timer.start();
        std::thread consumer([&] {
            std::vector<PinEntry> batch;
            quint64 last = 0;
            while (!stop.load()) {
                batch.clear();
                if (take.PopMany(batch, 64) <= 0) {
                    QThread::usleep(200);
                    continue;
                }
                for (const PinEntry& e : batch) {
                    if (!e.packet)
                        continue;
                    for (const PayloadPtr& p : e.packet->payloads) {
                        if (p->timestamp < last)
                            backwards.fetch_add(1, std::memory_order_relaxed);
                        last = p->timestamp;
                    }
                    received.fetch_add(e.packet->payloads.size());
                }
            }
        });
        // Once all is in, a drain marker lets out what the merge holds for a subject that
        // has ended (as a run's stop does), instead of its waiting max_wait_ms.
        const bool fetchedAll = WaitUntil(
            [&] { return received.load() + sub->Thread()->Snapshot().held >= expected; }, 600000);
        if (fetchedAll)
            sub->RequestMarker(OrvaneWorker::NextMarkerSequence());
        const bool pulled = fetchedAll && WaitUntil([&] { return received.load() >= expected; }, 600000);
        phase.seconds = double(timer.nsecsElapsed()) / 1e9;
        phase.own_cpu = ProcessCpuSeconds() - cpu1;
        phase.broker_cpu = brokerCpu() - broker1;
        stop = true;
        consumer.join();
        delete sub;
        if (!pulled)
            std::fprintf(stderr, "subscribing %s did not finish: %llu events\n", subject,
                         static_cast<unsigned long long>(received.load()));
        if (backwards.load() != 0)
            std::fprintf(stderr, "subscribing %s: %llu events older than the one before\n", subject,
                         static_cast<unsigned long long>(backwards.load()));
        return pulled;
    };
    Phase subscribe;
    Phase merge;
    Phase second;
    const bool pulled = pullAll("orvane.bench.energy", "bench", events, subscribe)
                        && publishAll("orvane.bench2.energy", 5, second)
                        && pullAll("orvane.*.energy", "merge", 2 * events, merge);
    if (!pulled)
        return 1;

    std::printf("%d broker node%s, stream with %d replica%s\n", nodes, nodes == 1 ? "" : "s", nodes, nodes == 1 ? "" : "s");
    std::printf("one link, %u-batch window, batches of up to 1 MiB or 10 ms; %llu batches, %llu resent, "
                "%llu ms publisher held back by a full window and buffer\n",
                unsigned(NatsPublish_Thread::kWindow), static_cast<unsigned long long>(firstStats.batches_published),
                static_cast<unsigned long long>(firstStats.batches_resent),
                static_cast<unsigned long long>(firstStats.blocked_ms));
    Print("publish", events, publish);
    Print("subscribe", events, subscribe);
    Print("merge", 2 * events, merge);
    return 0;
}
