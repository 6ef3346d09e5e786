// The chain runtime: passive workers on a pool, backpressure without blocking a pool
// thread, markers through blocks that do not handle them, teardown with entries in flight.

#include "chain_runtime.h"
#include "orvane_block.h"
#include "orvane_worker.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using orvane_test::FixtureSink;
using orvane_test::FixtureSource;
using orvane_test::WaitUntil;

// A payload that counts its living instances, to see that teardown frees them all.
class TrackedPayload final : public OrvanePayload
{
public:
    static std::atomic<int> alive;
    explicit TrackedPayload(quint64 t) { timestamp = t; alive.fetch_add(1); }
    ~TrackedPayload() override { alive.fetch_sub(1); }
    PayloadPtr Clone() const override { return std::make_unique<TrackedPayload>(timestamp); }
    bool Serialize(int, QByteArray&) const override { return false; }
};
std::atomic<int> TrackedPayload::alive{0};

PinEntry Tracked(quint64 t)
{
    std::vector<PayloadPtr> payloads;
    payloads.push_back(std::make_unique<TrackedPayload>(t));
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy"));
}

// Passive worker that forwards entries and leaves markers to the base.
class ForwardWorker : public OrvaneWorker
{
public:
    explicit ForwardWorker(QList<PinOutput*>& outputs) : m_outputs(outputs) { SetPassive(true); }
    ~ForwardWorker() override { Stop(); }

protected:
    void OnEntry(PinEntry& entry) override
    {
        if (!m_outputs.isEmpty())
            m_outputs.first()->Push(std::move(entry));
    }

private:
    QList<PinOutput*>& m_outputs;
};

// Passive sink that keeps the timestamps it saw and how many ran at once.
class RecordingSinkWorker : public OrvaneWorker
{
public:
    RecordingSinkWorker() { SetPassive(true); }
    ~RecordingSinkWorker() override { Stop(); }

    std::vector<quint64> Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen.size();
    }
    int MostAtOnce() const { return m_most.load(); }

protected:
    void OnEntry(PinEntry& entry) override
    {
        const int now = m_inside.fetch_add(1) + 1;
        int most = m_most.load();
        while (now > most && !m_most.compare_exchange_weak(most, now)) {
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const PayloadPtr& p : entry.packet->payloads)
                m_seen.push_back(p->timestamp);
        }
        m_inside.fetch_sub(1);
    }

private:
    std::mutex m_mutex;
    std::vector<quint64> m_seen;
    std::atomic<int> m_inside{0};
    std::atomic<int> m_most{0};
};

// A block around a worker, with `inputs` input pins and `outputs` output pins.
class TestBlock : public OrvaneBlock
{
public:
    TestBlock(int inputs, int outputs)
    {
        for (int i = 0; i < inputs; ++i)
            AddInputPin(QStringLiteral("energy"));
        for (int i = 0; i < outputs; ++i)
            AddOutputPin(QStringLiteral("energy"));
    }
    ~TestBlock() override { StopWorker(); }
    template <typename W>
    W* Run(W* worker, ChainRuntime* runtime)
    {
        SetWorker(worker);
        worker->Start(QThread::InheritPriority, runtime);
        return worker;
    }
};

struct ChainRuntimeTest : ::testing::Test
{
    ChainRuntime runtime{2};
};

TEST_F(ChainRuntimeTest, EntriesAndMarkersPassThroughAPassiveChainInOrder)
{
    FixtureSource src;
    TestBlock middle(1, 1);
    TestBlock sink(1, 0);
    middle.Run(new ForwardWorker(middle.OutputPins()), &runtime);
    auto* seen = sink.Run(new RecordingSinkWorker, &runtime);
    middle.InputPins()[0]->ConnectTo(src.Output());
    sink.InputPins()[0]->ConnectTo(middle.OutputPins()[0]);

    const quint64 marker = OrvaneWorker::NextMarkerSequence();
    for (quint64 t = 0; t < 1000; ++t)
        ASSERT_TRUE(src.Push(Tracked(t)));
    PinEntry m;
    m.marker = marker;
    ASSERT_TRUE(src.Push(std::move(m)));

    // The middle block does not handle markers: the base passes them on after the
    // entries before them, so the sink has all 1000 when it sees the marker.
    ASSERT_TRUE(seen->AwaitMarker(marker, 1, 5000));
    const std::vector<quint64> got = seen->Seen();
    ASSERT_EQ(got.size(), 1000u);
    for (quint64 t = 0; t < 1000; ++t)
        ASSERT_EQ(got[t], t);
    EXPECT_EQ(seen->MostAtOnce(), 1);
}

TEST_F(ChainRuntimeTest, OneWorkerNeverRunsOnTwoThreadsAtOnce)
{
    ChainRuntime wide(4);
    constexpr int kProducers = 4;
    constexpr int kEach = 3000;
    FixtureSource sources[kProducers];
    TestBlock sink(kProducers, 0);
    auto* seen = sink.Run(new RecordingSinkWorker, &wide);
    for (int i = 0; i < kProducers; ++i)
        sink.InputPins()[i]->ConnectTo(sources[i].Output());
    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; ++i) {
        producers.emplace_back([&sources, i] {
            for (int k = 0; k < kEach; ++k)
                sources[i].Push(Tracked(quint64(k)));
        });
    }
    for (std::thread& t : producers)
        t.join();
    ASSERT_TRUE(WaitUntil([&] { return seen->Count() == size_t(kProducers * kEach); }, 20000));
    EXPECT_EQ(seen->MostAtOnce(), 1);
}

TEST_F(ChainRuntimeTest, AFullOutputHoldsTheStageBackWithoutLosingOrBlockingThePool)
{
    constexpr int kTotal = 3 * PinOutput::kFifoLimit;
    FixtureSource src;
    TestBlock middle(1, 1);
    middle.Run(new ForwardWorker(middle.OutputPins()), &runtime);
    middle.InputPins()[0]->ConnectTo(src.Output());
    FixtureSink slow(middle.OutputPins()[0]); // takes only when the test collects

    // Another chain on the same pool keeps running while the first is held back.
    FixtureSource other;
    TestBlock otherSink(1, 0);
    auto* otherSeen = otherSink.Run(new RecordingSinkWorker, &runtime);
    otherSink.InputPins()[0]->ConnectTo(other.Output());

    std::thread producer([&] {
        for (int t = 0; t < kTotal; ++t)
            src.Push(Tracked(quint64(t)));
    });
    // Both FIFOs fill, and the producer (a plain thread, like a source's reader) waits.
    ASSERT_TRUE(WaitUntil([&] {
        return middle.OutputPins()[0]->Size() >= PinOutput::kFifoLimit &&
               src.Output()->Size() >= PinOutput::kFifoLimit && src.Output()->WaitCount() > 0;
    }, 10000));
    for (int t = 0; t < 100; ++t)
        other.Push(Tracked(quint64(t)));
    ASSERT_TRUE(WaitUntil([&] { return otherSeen->Count() == 100; }));
    EXPECT_LE(middle.OutputPins()[0]->Size(), PinOutput::kHardLimit);

    ASSERT_TRUE(slow.WaitForEntries(size_t(kTotal), 30000));
    producer.join();
    for (int t = 0; t < kTotal; ++t)
        ASSERT_EQ(slow.Entries()[size_t(t)].packet->payloads[0]->timestamp, quint64(t));
    EXPECT_EQ(src.Output()->DroppedCount(), 0u);
    EXPECT_EQ(middle.OutputPins()[0]->DroppedCount(), 0u);
}

// Runs Process() repeatedly on its own timer; blocks inside it while told to.
class TimedWorker : public OrvaneWorker
{
public:
    TimedWorker() { SetPassive(true); }
    ~TimedWorker() override { Stop(); }
    std::atomic<int> rounds{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};

protected:
    qint64 Process() override
    {
        inside = true;
        while (hold.load())
            std::this_thread::yield();
        inside = false;
        return rounds.fetch_add(1) + 1 < 5 ? 2000 : -1;
    }
};

TEST_F(ChainRuntimeTest, TimersRunAWorkerWithoutAWakeAndStopWaitsForARunningProcess)
{
    TimedWorker timed;
    timed.Start(QThread::InheritPriority, &runtime);
    ASSERT_TRUE(WaitUntil([&] { return timed.rounds.load() == 5; }));

    timed.hold = true;
    timed.Wake();
    ASSERT_TRUE(WaitUntil([&] { return timed.inside.load(); }));
    auto stopped = std::async(std::launch::async, [&] { timed.Stop(); });
    // Stop must not return while Process() runs: the worker could be destroyed under it.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    timed.hold = false;
    stopped.get();
    EXPECT_FALSE(timed.IsAlive());

    // A wake after the stop runs nothing: a worker queued behind it would run first.
    const int before = timed.rounds.load();
    timed.Wake();
    TimedWorker probe;
    probe.Start(QThread::InheritPriority, &runtime);
    ASSERT_TRUE(WaitUntil([&] { return probe.rounds.load() >= 1; }));
    EXPECT_EQ(timed.rounds.load(), before);
}

TEST_F(ChainRuntimeTest, TeardownWithEntriesInFlightFreesEveryPayload)
{
    const int aliveBefore = TrackedPayload::alive.load();
    {
        FixtureSource src;
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            quint64 t = 0;
            while (!stop.load())
                src.Push(Tracked(t++));
        });
        {
            auto first = std::make_unique<TestBlock>(1, 1);
            auto second = std::make_unique<TestBlock>(1, 1);
            auto sink = std::make_unique<TestBlock>(1, 0);
            first->Run(new ForwardWorker(first->OutputPins()), &runtime);
            second->Run(new ForwardWorker(second->OutputPins()), &runtime);
            auto* seen = sink->Run(new RecordingSinkWorker, &runtime);
            first->InputPins()[0]->ConnectTo(src.Output());
            second->InputPins()[0]->ConnectTo(first->OutputPins()[0]);
            sink->InputPins()[0]->ConnectTo(second->OutputPins()[0]);
            ASSERT_TRUE(WaitUntil([&] { return seen->Count() > 5000; }));
            // As the server does: nothing new comes in, then the blocks go downstream
            // first while the entries already pushed are still in their pins.
            stop = true;
            producer.join();
            sink.reset();
            second.reset();
            first.reset();
        }
        stop = true;
        if (producer.joinable())
            producer.join();
    }
    EXPECT_EQ(TrackedPayload::alive.load(), aliveBefore);
}

TEST(SharedPacket, CopyOnWriteOnlyWhenShared)
{
    PinEntry a = Tracked(7);
    const DataPacket* before = a.packet.get();
    EXPECT_EQ(a.packet.Mutable(), before); // alone: changed in place
    PinEntry b = a.Share();
    EXPECT_EQ(a.packet.Holders(), 2);
    DataPacket* mine = b.packet.Mutable();
    EXPECT_NE(static_cast<const DataPacket*>(mine), before);
    mine->payloads[0]->timestamp = 8;
    EXPECT_EQ(a.packet->payloads[0]->timestamp, 7u);
    EXPECT_EQ(a.packet.Holders(), 1);
    EXPECT_EQ(SharedPacket().Mutable(), nullptr);
}

} // namespace
