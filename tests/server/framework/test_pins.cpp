/*
 * Tests the pin plumbing. A PinOutput queues entries that producers push, and the PinInput
 * connected to it pops them in FIFO order, up to PinOutput::kFifoLimit entries. Wakes reach the
 * consumer in one of two ways: as a queued DataReady that the main thread delivers, or directly to
 * a worker set with SetWakeTarget. The tests cover pop return codes, refusal and drop counting,
 * payload lifetime through CountedPayload::live, wake coalescing and wake races in workers,
 * backpressure on worker-thread producers, and drain markers. Some tests rely on WaitUntil running
 * the main thread's event loop. Others use AwaitWithoutEventLoop so that only the direct wake path
 * can help.
 */
#include "fixture.h"
#include "orvane_worker.h"
#include "pin_input.h"
#include "pin_output.h"

#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace {

using orvane_test::WaitUntil;

// Counts live instances so tests can see exactly when a pin destroys payloads.
struct CountedPayload : OrvanePayload
{
    // Atomic because several tests push from other threads. Every test must leave it at 0, since
    // the next full-FIFO test asserts 0 before it starts.
    static std::atomic<int> live;
    CountedPayload() { ++live; }
    ~CountedPayload() override { --live; }
    // A clone is a new CountedPayload, so copies are counted like originals.
    PayloadPtr Clone() const override { return std::make_unique<CountedPayload>(); }
    // Has no wire form. These tests only count instances.
    bool Serialize(int, QByteArray&) const override { return false; }
};
std::atomic<int> CountedPayload::live{0};

// Builds one entry with `payloads` counted payloads. The tests read `tag` back as tag1 to check
// order.
PinEntry CountedEntry(quint64 tag, int payloads = 1)
{
    std::vector<PayloadPtr> v;
    for (int i = 0; i < payloads; ++i)
        v.push_back(std::make_unique<CountedPayload>());
    return orvane_test::MakeEntry(std::move(v), QStringLiteral("counted"), tag);
}

// Holds only QtWarningMsg text, collected while CaptureWarnings is the installed handler. Tests
// clear it before relying on its size.
QStringList g_warnings;
void CaptureWarnings(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtWarningMsg)
        g_warnings << msg;
}

TEST(PinInput, PopReportsUnconnectedThenEmpty)
{
    PinInput in(QStringLiteral("energy"));
    PinOutput out(QStringLiteral("energy"));
    PinEntry e;
    // A pin that is not connected answers -1 from both Pop and PopMany.
    EXPECT_EQ(in.Pop(e), -1);
    std::vector<PinEntry> many;
    EXPECT_EQ(in.PopMany(many), -1);
    EXPECT_FALSE(in.HasData());

    ASSERT_TRUE(in.ConnectTo(&out));
    // Once connected and empty, Pop answers 1, while PopMany answers 0, the number of entries it
    // took.
    EXPECT_EQ(in.Pop(e), 1);
    EXPECT_EQ(in.PopMany(many), 0);
    EXPECT_FALSE(e.packet);
}

TEST(PinOutput, FullFifoDestroysTheRefusedEntryAndCountsIt)
{
    ASSERT_EQ(CountedPayload::live.load(), 0);
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);

    for (int i = 0; i < PinOutput::kFifoLimit; ++i)
        ASSERT_TRUE(out.Push(CountedEntry(quint64(i))));
    EXPECT_EQ(out.Size(), PinOutput::kFifoLimit);
    EXPECT_EQ(CountedPayload::live.load(), PinOutput::kFifoLimit);

    g_warnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(CaptureWarnings);
    // The refused entry's two payloads are destroyed inside Push, before it returns false.
    EXPECT_FALSE(out.Push(CountedEntry(99999, 2)));
    EXPECT_FALSE(out.Push(CountedEntry(99998, 1)));
    qInstallMessageHandler(previous);

    // Both refused entries died at once with their payloads; the FIFO is untouched.
    EXPECT_EQ(CountedPayload::live.load(), PinOutput::kFifoLimit);
    EXPECT_EQ(out.Size(), PinOutput::kFifoLimit);
    // Counts refused entries (2), not payloads (3).
    EXPECT_EQ(out.DroppedCount(), 2u);
    EXPECT_EQ(out.PushedCount(), quint64(PinOutput::kFifoLimit));
    // The loss is logged, but not once per entry.
    ASSERT_EQ(g_warnings.size(), 1);
    EXPECT_TRUE(g_warnings.first().contains(QStringLiteral("dropped"))) << g_warnings.first().toStdString();

    PinEntry e;
    for (int i = 0; i < PinOutput::kFifoLimit; ++i) {
        // Pop answers 0 when it took an entry, and the tags come out as 0 … kFifoLimit-1.
        ASSERT_EQ(in.Pop(e), 0);
        ASSERT_EQ(e.tag1, quint64(i)) << "FIFO order";
    }
    EXPECT_EQ(in.Pop(e), 1);
    // `e` still owns the last popped entry's payload; live reaches 0 only once it is replaced.
    e = PinEntry();
    EXPECT_EQ(CountedPayload::live.load(), 0);
    // Draining the FIFO makes room, so pushes are accepted again.
    EXPECT_TRUE(out.Push(CountedEntry(1))); // room again
}

TEST(PinOutput, KeepsOrderAcrossWrapAndGrowth)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    quint64 next = 0, expected = 0;
    PinEntry e;
    // Each pair is {pushes, pops}. The totals are 1290 pushed and 1290 popped, occupancy peaks at
    // 1010 in the last round, and the queue ends empty.
    const int rounds[][2] = {{50, 30}, {200, 100}, {40, 150}, {1000, 1010}};
    for (const auto& r : rounds) {
        for (int i = 0; i < r[0]; ++i)
            ASSERT_TRUE(out.Push(CountedEntry(next++)));
        for (int i = 0; i < r[1]; ++i) {
            ASSERT_EQ(in.Pop(e), 0);
            ASSERT_EQ(e.tag1, expected++);
        }
    }
    EXPECT_EQ(in.Pop(e), 1);
}

// Entries still queued belong to the PinOutput and die with it.
TEST(PinOutput, EntriesLeftInTheFifoAreDestroyedWithThePin)
{
    {
        PinOutput out(QStringLiteral("counted"));
        out.Push(CountedEntry(1, 3));
        EXPECT_EQ(CountedPayload::live.load(), 3);
    }
    EXPECT_EQ(CountedPayload::live.load(), 0);
}

// Two inputs share one output. `a` pops one at a time and `b` pops in batches of 7, on separate
// threads. Together they must take each of the n tags exactly once, and each thread must see its
// own tags rising.
TEST(PinInput, TwoInputsOnOneOutputTakeEachEntryOnce)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput a(QStringLiteral("counted")), b(QStringLiteral("counted"));
    a.ConnectTo(&out);
    b.ConnectTo(&out);
    const int n = PinOutput::kFifoLimit;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(out.Push(CountedEntry(quint64(i))));

    auto drain = [](PinInput* pin, bool batched) {
        std::vector<quint64> tags;
        PinEntry e;
        std::vector<PinEntry> batch;
        for (;;) {
            if (batched) {
                batch.clear();
                // Stops at the first empty answer (0) or -1. Every entry was pushed before the
                // threads started, so empty means done.
                if (pin->PopMany(batch, 7) <= 0)
                    break;
                for (auto& x : batch)
                    tags.push_back(x.tag1);
            } else {
                if (pin->Pop(e) != 0)
                    break;
                tags.push_back(e.tag1);
            }
        }
        return tags;
    };
    auto fa = std::async(std::launch::async, drain, &a, false);
    auto fb = std::async(std::launch::async, drain, &b, true);
    const std::vector<quint64> ta = fa.get(), tb = fb.get();

    std::set<quint64> all(ta.begin(), ta.end());
    all.insert(tb.begin(), tb.end());
    EXPECT_EQ(ta.size() + tb.size(), size_t(n));
    EXPECT_EQ(all.size(), size_t(n)) << "an entry was taken twice or lost";
    EXPECT_TRUE(std::is_sorted(ta.begin(), ta.end()));
    EXPECT_TRUE(std::is_sorted(tb.begin(), tb.end()));
    // The popped entries die with the lambdas' locals, so no payload outlives the drains.
    EXPECT_EQ(CountedPayload::live.load(), 0);
}

TEST(PinWakeups, PushesFromAThreadCoalesceIntoOneQueuedCall)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    QSignalSpy ready(&in, &PinInput::DataReady);

    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            out.Push(CountedEntry(quint64(i)));
    });
    producer.join();
    // The main thread has not run yet: one wake is in flight for all 1000 pushes.
    EXPECT_EQ(out.SignalCount(), 1u);
    // The queued call has not run yet, because the main thread has not processed events since the
    // pushes.
    EXPECT_EQ(ready.count(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ready.count() == 1; }));

    // Once the wake has been passed on, the next push posts a new one.
    std::thread([&] { out.Push(CountedEntry(1000)); }).join();
    // After the first wake was delivered, a single push posts a second one.
    EXPECT_EQ(out.SignalCount(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return ready.count() == 2; }));
    EXPECT_EQ(in.WakeupCount(), 2u);

    std::vector<PinEntry> all;
    // Every entry of both rounds (1000 + 1) is still queued; a limit of 5000 takes them all.
    EXPECT_EQ(in.PopMany(all, 5000), 1001);
}

TEST(PinWakeups, ConnectingToAFilledOutputAnnouncesItsEntries)
{
    PinOutput out(QStringLiteral("counted"));
    // Pushed with nobody listening: the pending flag is set and nobody clears it.
    std::thread([&] {
        out.Push(CountedEntry(0));
        out.Push(CountedEntry(1));
    }).join();

    PinInput in(QStringLiteral("counted"));
    QSignalSpy ready(&in, &PinInput::DataReady);
    in.ConnectTo(&out);
    // Asserted right after ConnectTo, with no event processing in between, so the signal is
    // emitted inside ConnectTo. It carries the queued count, 2.
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.first().first().toInt(), 2);

    // Later pushes still wake the input.
    std::thread([&] { out.Push(CountedEntry(2)); }).join();
    // Passes only if the pending flag left by the unheard pushes does not block a new wake.
    EXPECT_TRUE(WaitUntil([&] { return ready.count() == 2; }));
}

// A worker whose run() parks on a gate before it first waits, so the test can wake it
// while it is not waiting: the moment a plain wait condition forgets the wake.
class GatedWorker : public OrvaneWorker
{
public:
    // A one-shot promise. run() blocks on its future until the test calls set_value.
    std::promise<void> gate;
    std::atomic<int> passes{0};
    // Left null by the tests that only look at wakes or at Stop.
    PinInput* pin = nullptr;
    // Counts entries drained. `passes` counts the returns from WaitForData that continued the
    // loop.
    std::atomic<int> handled{0};

protected:
    void run() override
    {
        gate.get_future().wait();
        // The loop ends when WaitForData returns false, which Stop brings about in these tests.
        while (WaitForData(pin)) {
            ++passes;
            Drain(pin, [this](PinEntry&) { ++handled; });
        }
    }
};

TEST(WorkerWakeups, AWakeBeforeTheWaitIsNotLost)
{
    GatedWorker w;
    w.start();
    w.Wake(); // the worker is parked on the gate, not waiting
    // The gate opens only after Wake, so the wake arrives while the worker is not waiting.
    w.gate.set_value();
    EXPECT_TRUE(WaitUntil([&] { return w.passes.load() == 1; }, 5000))
        << "the worker slept through a wake it was given";
    // isFinished is checked right after, so Stop must return only once run() has ended.
    w.Stop();
    EXPECT_TRUE(w.isFinished());
}

// No wake target is set, so the push's wake can only travel through the main thread to DataReady.
// The worker has to find the entry by looking at the pin itself.
TEST(WorkerWakeups, QueuedEntriesAreTakenEvenBeforeTheirWakeArrives)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    GatedWorker w;
    w.pin = &in;
    w.start();
    out.Push(CountedEntry(0)); // nobody forwards this wake to the worker
    w.gate.set_value();
    EXPECT_TRUE(WaitUntil([&] { return w.handled.load() == 1; }));
    w.Stop();
}

TEST(WorkerWakeups, StopEndsAnIdleWorker)
{
    GatedWorker w;
    // The gate opens before start, so the worker goes straight to waiting, with no pin and nothing
    // to handle.
    w.gate.set_value();
    w.start();
    w.Stop();
    EXPECT_TRUE(w.isFinished());
    EXPECT_EQ(w.passes.load(), 0);
}

// Waits for a condition without running the main thread's event loop, so that a
// wake which could only travel through the main thread cannot help.
bool AwaitWithoutEventLoop(const std::function<bool()>& pred, int timeout_ms = 5000)
{
    // Polls every 1 ms without pumping events. The predicate is checked before the deadline, so a
    // predicate that already holds returns true at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// With SetWakeTarget, the pushing thread wakes the worker itself, in both per-entry and batched
// mode. SignalCount must stay 0.
TEST(DirectWakeups, AWorkerIsWokenByThePushingThreadAlone)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    GatedWorker w;
    w.pin = &in;
    in.SetWakeTarget(&w);
    w.gate.set_value();
    w.start();
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "per entry");
        // `handled` carries over between rounds, and both rounds push tags 0..999, so the rounds
        // are told apart by counts, not tags.
        const int before = w.handled.load();
        std::thread([&] {
            out.SetBatchedWakes(batched);
            for (int i = 0; i < 1000; ++i)
                out.Push(CountedEntry(quint64(i)));
            out.Kick();
        }).join();
        // The main thread only sleeps here, so the worker can only have been woken from the
        // producer thread.
        EXPECT_TRUE(AwaitWithoutEventLoop([&] { return w.handled.load() == before + 1000; }));
    }
    EXPECT_EQ(out.SignalCount(), 0u) << "nothing went through the main thread";
    w.Stop();
}

// A producer that pushes from a worker thread of its own, as blocks do.
class ProducerWorker : public OrvaneWorker
{
public:
    // Set before start(). `pushed` and `refused` are atomic because the test thread reads them
    // while run() counts.
    PinOutput* out = nullptr;
    int count = 0;
    std::atomic<int> pushed{0};
    std::atomic<int> refused{0};

protected:
    void run() override
    {
        for (int i = 0; i < count; ++i)
            (out->Push(CountedEntry(quint64(i))) ? pushed : refused)++;
    }
};

// The producer pushes kFifoLimit+500 entries from its own worker thread while the consumer is
// parked. Push must block with the FIFO exactly full, then finish after the consumer resumes, with
// no refusal and no drop.
TEST(Backpressure, AFullFifoMakesAWorkerProducerWaitAndNothingIsLost)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    GatedWorker consumer; // parked until the gate opens: a consumer that has stalled
    consumer.pin = &in;
    in.SetWakeTarget(&consumer);
    consumer.start();

    ProducerWorker producer;
    producer.out = &out;
    producer.count = PinOutput::kFifoLimit + 500;
    producer.start();
    // WaitCount counts pushes that had to wait for room.
    ASSERT_TRUE(AwaitWithoutEventLoop([&] { return out.WaitCount() > 0; }));
    EXPECT_EQ(out.Size(), PinOutput::kFifoLimit);
    // Still running, because its Push is waiting rather than refusing.
    EXPECT_FALSE(producer.isFinished());

    consumer.gate.set_value();
    // True once run() has ended, within 10 s.
    ASSERT_TRUE(producer.wait(10000));
    ASSERT_TRUE(AwaitWithoutEventLoop([&] { return consumer.handled.load() == producer.count; }));
    EXPECT_EQ(producer.refused.load(), 0);
    EXPECT_EQ(out.DroppedCount(), 0u);
    // Every entry carries one payload, so both payload counts equal producer.count.
    EXPECT_EQ(out.PushedPayloads(), quint64(producer.count));
    EXPECT_EQ(in.TakenPayloads(), quint64(producer.count));
    consumer.Stop();
}

// A consumer that has taken an entry must find it among the producer's pushed counts,
// even while the producer is still waiting for room in the middle of a batch: the
// block counters compare the two and must never show more received than delivered.
TEST(Backpressure, WhatAConsumerTookIsAlreadyCountedAsPushed)
{
    // Case picks between one Push per entry and a single PushMany whose batch exceeds kFifoLimit.
    struct Case
    {
        const char* name;
        bool batch;
    };
    for (const Case& c : {Case{"one entry at a time", false}, Case{"one batch beyond the limit", true}}) {
        SCOPED_TRACE(c.name);
        PinOutput out(QStringLiteral("counted"));
        PinInput in(QStringLiteral("counted"));
        in.ConnectTo(&out);
        // Each entry carries 2 payloads, so PushedPayloads must end at 2 * total, e.g. 2 *
        // (kFifoLimit + 2000).
        const int total = PinOutput::kFifoLimit + 2000;
        std::thread producer([&] {
            if (c.batch) {
                std::vector<PinEntry> batch;
                for (int i = 0; i < total; ++i)
                    batch.push_back(CountedEntry(quint64(i), 2));
                out.PushMany(batch);
            } else {
                for (int i = 0; i < total; ++i)
                    out.Push(CountedEntry(quint64(i), 2));
            }
        });
        // Let the producer fill the FIFO first, so that it waits with part of the batch in.
        ASSERT_TRUE(AwaitWithoutEventLoop([&] { return out.Size() == PinOutput::kFifoLimit; }));
        // `ahead` counts pops after which the pushed payload count was below the taken payload
        // count.
        int taken = 0;
        int ahead = 0;
        PinEntry entry;
        while (taken < total) {
            // Answer 1 means empty while the producer is still running, so the loop yields and
            // retries until all `total` entries are taken.
            if (in.Pop(entry) != 0) {
                std::this_thread::yield();
                continue;
            }
            ++taken;
            // Read after each pop. It stays zero only if the producer counts its entries as pushed
            // no later than they become poppable, even in the middle of a PushMany.
            if (out.PushedPayloads() < in.TakenPayloads())
                ++ahead;
        }
        producer.join();
        EXPECT_EQ(ahead, 0) << "entries were taken before they were counted as pushed";
        EXPECT_EQ(out.PushedPayloads(), quint64(2 * total));
        EXPECT_EQ(out.DroppedCount(), 0u);
    }
}

// A pushing worker that waits on a full FIFO must give up when the consumer unbinds or when the
// producer is asked to stop. Each refusal is counted. The main thread refuses at once instead of
// waiting.
TEST(Backpressure, AWaitingPushGivesUpOnlyWhenWaitingCannotHelp)
{
    struct Case
    {
        const char* name;
        std::function<void(PinInput&, ProducerWorker&)> end_wait;
    };
    const std::vector<Case> cases = {
        {"the consumer unbinds", [](PinInput& in, ProducerWorker&) { in.ConnectTo(nullptr); }},
        {"the producer is asked to stop", [](PinInput&, ProducerWorker& p) { p.RequestStop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinOutput out(QStringLiteral("counted"));
        PinInput in(QStringLiteral("counted"));
        in.ConnectTo(&out); // bound, but nobody takes
        ProducerWorker producer;
        producer.out = &out;
        producer.count = PinOutput::kFifoLimit + 3;
        producer.start();
        ASSERT_TRUE(AwaitWithoutEventLoop([&] { return out.WaitCount() > 0; }));
        c.end_wait(in, producer);
        ASSERT_TRUE(producer.wait(5000)) << "the producer hung";
        // Exactly kFifoLimit were accepted. The waiting push and the two after it make the 3
        // refusals.
        EXPECT_EQ(producer.pushed.load(), PinOutput::kFifoLimit);
        EXPECT_EQ(producer.refused.load(), 3);
        EXPECT_EQ(out.DroppedPayloads(), 3u) << "every refusal is counted";
    }
    // The main thread never waits: it serves the clients.
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    for (int i = 0; i < PinOutput::kFifoLimit; ++i)
        ASSERT_TRUE(out.Push(CountedEntry(quint64(i))));
    // The refusal's warning is sent to g_warnings instead of the log.
    QtMessageHandler previous = qInstallMessageHandler(CaptureWarnings);
    EXPECT_FALSE(out.Push(CountedEntry(1)));
    qInstallMessageHandler(previous);
    // On the main thread a full FIFO refuses the push without waiting, so WaitCount stays 0.
    EXPECT_EQ(out.WaitCount(), 0u);
}

TEST(DrainMarkers, PassAfterEverythingBeforeThemAndAreCounted)
{
    PinOutput out(QStringLiteral("counted"));
    PinInput in(QStringLiteral("counted"));
    in.ConnectTo(&out);
    GatedWorker w;
    w.pin = &in;
    in.SetWakeTarget(&w);
    for (int i = 0; i < 10; ++i)
        out.Push(CountedEntry(quint64(i)));
    PinEntry marker;
    // An entry with `marker` set and no packet.
    marker.marker = 5;
    out.Push(std::move(marker));
    // The marker is not an entry to handle, and a wait for it returns once it passed.
    EXPECT_FALSE(w.AwaitMarker(5, 1, 0));
    w.gate.set_value();
    w.start();
    // Marker 5 passes only behind the 10 entries before it, and the marker itself is not counted
    // in `handled`.
    EXPECT_TRUE(w.AwaitMarker(5, 1, 5000));
    EXPECT_EQ(w.handled.load(), 10);
    EXPECT_EQ(w.LastMarker(), 5u);
    // Only one input carried marker 5, so a wait for two passages times out after 50 ms.
    EXPECT_FALSE(w.AwaitMarker(5, 2, 50)) << "two paths need the marker twice";
    // Marker 5 has passed, so a wait for 4 succeeds at once, even with a count of 3.
    EXPECT_TRUE(w.AwaitMarker(4, 3, 0)) << "a later marker covers an earlier one";
    w.Stop();
}

} // namespace
