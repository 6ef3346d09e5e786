#pragma once

#include "orvane_payload.h"
#include "pin_input.h"

#include <QList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class ChainRuntime;
class PinOutput;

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
//
// Passive workers (SetPassive(true) in the constructor) have no thread: Start() attaches
// them to the chain runtime's pool, a wake schedules them, and a pool thread calls
// Process(), which by default drains every input pin through OnEntry() and OnMarker().
// run(), WaitForData and the sleeps are not used by them. A passive worker's Process()
// never runs on two threads at once, and it is not called while one of its outputs is
// full (see ChainRuntime): its pushes never wait.
class OrvaneWorker : public QThread
{
    Q_OBJECT

public:
    explicit OrvaneWorker(QObject* parent = nullptr);
    // Requests a stop and joins the thread (passive: leaves the pool).
    ~OrvaneWorker() override;

    // Constructor only, before Start().
    void SetPassive(bool passive) { m_passive = passive; }
    bool IsPassive() const { return m_passive; }
    // Main thread, after SetWorker: the block's pin lists, which the runtime checks
    // between runs (data waiting, room in the outputs) and markers are passed on to.
    void BindPins(const QList<PinInput*>* inputs, const QList<PinOutput*>* outputs);
    // Starts the thread, or attaches a passive worker to `runtime` (null: the default).
    void Start(QThread::Priority priority = QThread::InheritPriority, ChainRuntime* runtime = nullptr);
    // Started and not stopped (a passive worker: attached to a runtime).
    bool IsAlive() const;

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

    // Runs of a passive worker's Process(), for statistics and tests.
    quint64 ProcessCount() const { return m_runs.load(std::memory_order_relaxed); }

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
    // A passive worker started as a thread by mistake (start() in place of Start())
    // ends at once, with a log line, instead of running an event loop nobody uses.
    void run() override;

    // Pool thread, passive workers only: handle what is waiting. Returns the microseconds
    // after which it wants to run again without a wake, or -1. The default drains every
    // input pin.
    virtual qint64 Process();
    // Pool thread, passive workers only: one entry of the default Process(); the entry
    // dies after the call unless the handler moved it away. The default drops it.
    virtual void OnEntry(PinEntry& entry);
    // Any thread: every output pin has room (an unbound output always has).
    bool OutputsHaveRoom() const;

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
    // it. The base notes it (see NoteMarker) and passes it on to every bound output pin
    // (BindPins); blocks that hold entries back override it to release them first.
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
        int batches = 0;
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
            // A pool thread serves other blocks too: hand it back after a few batches, or
            // at once when an output is full (the runtime runs this worker again).
            if (m_passive && (++batches >= kPassiveBatches || !OutputsHaveRoom()))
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
    friend class ChainRuntime;
    static constexpr int kBatch = 256;
    static constexpr int kPassiveBatches = 8;

    struct PassiveResult
    {
        qint64 delay_us = -1; // run again after this long without a wake
        bool again = false;   // run again at once
    };
    // Pool thread: one run of Process(), and what the runtime must do next.
    PassiveResult RunPassive();
    bool InputsHaveData() const;
    // True when parked on at least one full output (which wakes it when it has room).
    bool ParkOnFullOutputs();
    void UnparkFromOutputs();
    bool RunningHere() const;

    // Scheduling state, guarded by the runtime's lock.
    enum class Sched
    {
        Detached,
        Idle,
        Queued,
        Running,
        RunningAgain, // woken while running: runs once more
    };
    Sched m_sched = Sched::Detached;
    bool m_hasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<ChainRuntime*> m_runtime{nullptr};
    bool m_passive = false;
    const QList<PinInput*>* m_boundInputs = nullptr;
    const QList<PinOutput*>* m_boundOutputs = nullptr;
    std::atomic<std::thread::id> m_runner{};
    std::atomic<quint64> m_runs{0};

    void AwaitThreadExit();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_pending = false; // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_wakes{0};
    mutable std::mutex m_ackMutex;
    std::condition_variable m_ackCondition;
    quint64 m_applied = 0; // last acknowledged control sequence, under m_ackMutex
    quint64 m_marker = 0;  // last marker seen and how often, under m_ackMutex
    int m_markerHits = 0;
    std::vector<PinEntry> m_batch; // worker thread only; reused, so no allocation per pop
    std::atomic<long> m_tid{0};    // the running thread's kernel id, 0 when none
    std::atomic<bool> m_finished{false};
};
