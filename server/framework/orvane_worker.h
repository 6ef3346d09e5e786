#pragma once

#include "orvane_payload.h"
#include "pin_input.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <utility>
#include <vector>

// Base of every block worker ("<Block>_Thread"). Owns the wait condition and its mutex
// and makes the wake-up lossless: Wake() sets a pending flag under the mutex, and
// WaitForData() returns at once while that flag is set or a watched pin holds entries,
// so a wake that lands while the worker drains is never lost.
//
// Threads: construct, Wake, RequestStop, Stop and destroy from the main thread (Wake
// and RequestStop from any thread). WaitForData, SleepFor, Drain and RunInputLoop
// only from run(), i.e. the worker thread. The mutex is held only around the flag
// checks and the wait, never while an entry is handled.
//
// Typical sink worker:
//
//   class Histogram_Thread : public OrvaneWorker {
//       const QList<PinInput*>& m_inputs;   // reference to the block's list
//       void run() override {
//           RunInputLoop(m_inputs, [this](PinEntry& e) { /* read e.packet->payloads */ });
//       }                                  // the entry (packet, payloads) dies after the call
//   };
//
// Polling workers (the source) loop on `while (!StopRequested()) { ...; SleepFor(ms); }`.
class OrvaneWorker : public QThread
{
    Q_OBJECT

public:
    explicit OrvaneWorker(QObject* parent = nullptr);
    // Requests a stop and joins the thread.
    ~OrvaneWorker() override;

    // Any thread: mark data pending and wake the worker.
    void Wake();
    // Any thread: ask run() to return; wakes the worker.
    void RequestStop();
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // Not from the worker itself: RequestStop() and wait for run() to return and the
    // thread to be gone.
    void Stop();

    // Control handshake for blocks whose main-thread commands must take effect in the
    // worker before they return (a recording stop that has to close its file).
    // Worker thread: sequence `sequence` has been applied.
    void AcknowledgeControl(quint64 sequence);
    // Not from the worker itself: waits up to wait_ms for `sequence` to be acknowledged.
    // False on time-out, when called from the worker, or when the worker is not running;
    // wait_ms <= 0 only checks.
    bool AwaitControl(quint64 sequence, int wait_ms);

    // Wake-ups that found the worker asleep or pending, for statistics.
    quint64 WakeCount() const { return m_wakes.load(std::memory_order_relaxed); }

    // Drain markers (PinEntry::marker). Worker thread: marker `sequence` has passed this
    // worker (a sink has handled every entry before it). Not from the worker itself:
    // waits up to wait_ms until `sequence` has passed `count` times (once per path from
    // a source) or a later marker has passed. False on time-out.
    void NoteMarker(quint64 sequence);
    // Any thread: a new marker number, larger than every one handed out before.
    static quint64 NextMarkerSequence();
    bool AwaitMarker(quint64 sequence, int count, int wait_ms);
    quint64 LastMarker() const;

public slots:
    // Same as Wake(); lets a block connect a signal straight to its worker.
    void NewDataInTheInputPin();

protected:
    // Worker thread. Blocks until a wake is pending, one of `pins` holds entries, or a
    // stop is requested. Returns false only on stop. Clears the pending flag.
    bool WaitForData(const QList<PinInput*>& pins);
    bool WaitForData(PinInput* pin = nullptr);

    // Worker thread. Like WaitForData, but gives up after timeout_ms (< 0: never):
    // 1 when there is data or a wake, 0 on time-out, -1 on stop.
    int WaitForDataFor(const QList<PinInput*>& pins, qint64 timeout_us);

    // Worker thread. Sleeps up to ms milliseconds; returns early (false) on stop.
    bool SleepFor(int ms);
    // Worker thread. The same, but a Wake() also ends the sleep (and is consumed).
    bool SleepUnlessWoken(int ms);

    // Worker thread. A drain marker taken from a pin, in order with the entries around
    // it. The base notes it (see NoteMarker); blocks that pass entries on forward it
    // after whatever they still hold.
    virtual void OnMarker(PinEntry& marker);

    // Worker thread. Pops every entry of `pin` in batches and hands each, oldest first,
    // to handle(PinEntry&). The entry is destroyed after the call unless the handler
    // moved its packet away. Returns the number handled.
    template <typename Handler>
    int Drain(PinInput* pin, Handler&& handle)
    {
        if (pin == nullptr)
            return 0;
        int handled = 0;
        for (;;) {
            m_batch.clear();
            const int n = pin->PopMany(m_batch, kBatch);
            if (n <= 0)
                break;
            for (PinEntry& e : m_batch) {
                if (e.IsMarker()) {
                    OnMarker(e);
                    continue;
                }
                handle(e);
                ++handled;
            }
            m_batch.clear();
            if (n < kBatch || StopRequested())
                break;
        }
        return handled;
    }

    // Worker thread. The whole life of a sink worker: wait, drain the first pin, repeat
    // until a stop is requested.
    template <typename Handler>
    void RunInputLoop(const QList<PinInput*>& pins, Handler&& handle)
    {
        while (WaitForData(pins)) {
            if (!pins.isEmpty())
                Drain(pins.first(), handle);
        }
    }

private:
    static constexpr int kBatch = 256;

    void AwaitThreadExit();

    QMutex m_mutex;
    QWaitCondition m_condition;
    bool m_pending = false; // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_wakes{0};
    mutable QMutex m_ackMutex;
    QWaitCondition m_ackCondition;
    quint64 m_applied = 0; // last acknowledged control sequence, under m_ackMutex
    quint64 m_marker = 0;  // last marker seen and how often, under m_ackMutex
    int m_markerHits = 0;
    std::vector<PinEntry> m_batch; // worker thread only; reused, so no allocation per pop
    std::atomic<long> m_tid{0};    // the running thread's kernel id, 0 when none
};
