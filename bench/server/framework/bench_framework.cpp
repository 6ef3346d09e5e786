// Throughput of one link: producer thread -> PinOutput -> PinInput -> block worker,
// two energy payloads per packet. The producer wakes the worker straight from its thread
// once per burst of 256 packets (a source's read), as the server's producers do; a full
// FIFO makes it wait. "paced" also yields while the FIFO is full, "free" relies on the
// pin's own wait.
//
//   bench_server_framework [packets]     (default 2000000 packets per run)

#include "orvane_block.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

class Drain_Thread : public OrvaneWorker
{
public:
    explicit Drain_Thread(const QList<PinInput*>& pins) : m_pins(pins) {}
    std::atomic<quint64> entries{0};
    std::atomic<quint64> payloads{0};
    std::atomic<qint64> lastNs{0};

protected:
    void run() override
    {
        quint64 localEntries = 0, localPayloads = 0;
        RunInputLoop(m_pins, [&](PinEntry& e) {
            // A sink reads every payload; the entry frees packet and payloads after this.
            for (const auto& p : e.packet->payloads)
                localPayloads += p->event_count;
            ++localEntries;
            payloads.store(localPayloads, std::memory_order_relaxed);
            entries.store(localEntries, std::memory_order_release);
        });
        payloads.store(localPayloads, std::memory_order_relaxed);
        entries.store(localEntries, std::memory_order_release);
    }

private:
    const QList<PinInput*>& m_pins;
};

class DrainBlock : public OrvaneBlock
{
public:
    DrainBlock()
    {
        SetBlockType(QStringLiteral("bench_sink"));
        AddInputPin(QStringLiteral("energy"));
        thread = new Drain_Thread(InputPins());
        SetWorker(thread);
        thread->start();
    }
    ~DrainBlock() override { StopWorker(); }
    Drain_Thread* thread;
};

struct Result
{
    double seconds = 0;
    quint64 pushed = 0, dropped = 0, delivered = 0, payloads = 0, wakeSignals = 0, wakes = 0;
};

Result RunOnce(QCoreApplication& app, quint64 packets, bool paced)
{
    auto* output = new PinOutput(QStringLiteral("energy"));
    auto* sink = new DrainBlock();
    sink->InputPins().first()->ConnectTo(output);

    const QString dataType = QStringLiteral("energy");
    const QString source = QStringLiteral("board\\energy_pair");
    std::atomic<bool> produced{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread producer([&] {
        output->SetBatchedWakes(true);
        for (quint64 i = 0; i < packets; ++i) {
            if (i % 256 == 0)
                output->Kick();
            if (paced) {
                while (output->Size() >= PinOutput::kFifoLimit)
                    std::this_thread::yield();
            }
            PinEntry e;
            e.data_type = dataType;
            e.source = source;
            e.tag1 = i;
            e.packet = std::make_unique<DataPacket>();
            e.packet.Mutable()->data_type = dataType;
            e.packet.Mutable()->timestamp = i;
            e.packet.Mutable()->payloads.reserve(2);
            for (quint32 ch = 0; ch < 2; ++ch) {
                auto p = std::make_unique<OrvanePayload_Energy>();
                p->timestamp = i;
                p->channel = ch;
                p->energy_raw = quint32(i);
                e.packet.Mutable()->payloads.push_back(std::move(p));
            }
            output->Push(std::move(e));
        }
        output->Kick();
        produced = true;
    });

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const quint64 expected = output->PushedCount();
        if (produced && sink->thread->entries.load(std::memory_order_acquire) >= expected)
            app.quit();
    });
    poll.start(1);
    app.exec();
    producer.join();
    const auto end = std::chrono::steady_clock::now();

    Result r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.pushed = output->PushedCount();
    r.dropped = output->DroppedCount();
    r.wakeSignals = output->SignalCount();
    r.wakes = sink->thread->WakeCount();
    r.delivered = sink->thread->entries.load(std::memory_order_acquire);
    r.payloads = sink->thread->payloads.load(std::memory_order_relaxed);
    delete sink;
    delete output;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint64 packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000ull;

    // paced: the producer waits while the FIFO is full (nothing may be dropped);
    // free: it pushes blindly, so drops show the consumer's margin (only a full FIFO drops).
    // lost: entries accepted by Push but never handled by the worker (must be 0).
    std::printf("%-6s %9s %11s %9s %6s %8s %9s %13s %8s\n", "mode", "packets",
                "payl.done", "dropped", "lost", "seconds", "Mpayl/s", "entries/wake", "wakes");
    for (bool paced : {true, false}) {
        for (int run = 0; run < 3; ++run) {
            Result r = RunOnce(app, packets, paced);
            const double payloadsPerSecond = double(r.payloads) / r.seconds;
            std::printf("%-6s %9llu %11llu %9llu %6llu %8.3f %9.2f %13.1f %8llu\n",
                        paced ? "paced" : "free", (unsigned long long)packets,
                        (unsigned long long)r.payloads,
                        (unsigned long long)r.dropped,
                        (unsigned long long)(r.pushed - r.delivered), r.seconds, payloadsPerSecond / 1e6,
                        r.wakes ? double(r.pushed) / double(r.wakes) : 0.0,
                        (unsigned long long)r.wakes);
        }
    }
    return 0;
}
