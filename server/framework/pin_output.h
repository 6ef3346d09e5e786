#pragma once

#include "orvane_payload.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

class OrvaneBlock;
class OrvaneWorker;
class PinInput;

// Producer side of a link: a bounded FIFO of PinEntry values.
//
// Threads: Push from the producing block's thread (a worker; the main thread only in
// tests and tools); the Take* calls from whatever thread pops through a PinInput; the
// counters from anywhere. Lives on (and is destroyed on) the main thread, after every
// PinInput bound to it has stopped popping.
//
// Wake-ups: a push that finds the FIFO empty wakes the worker of every bound input
// straight from the pushing thread (a consumer drains until the FIFO is empty before it
// sleeps, so a push into a non-empty FIFO is always seen). A producer that pushes in
// bursts (a source's read, a sorter's release, the tee's batch) can instead promise to
// call Kick() at the end of each burst (SetBatchedWakes): its pushes then wake the
// consumer only every kWakeBatch entries, so a consumer that keeps up is woken once per
// burst instead of once per entry, which on a busy machine is most of the cost of a
// link. Inputs without a worker are
// told through NewDataPushedInPin, queued to the main thread and coalesced: it is emitted
// only when no emission is pending, and the bound PinInput's slot clears the flag before
// it passes DataReady on, so no entry is left without a wake.
//
// Backpressure on the pool: a passive producer (one run by the chain runtime) is not run
// while one of its outputs is full; it parks on the pin (ParkProducer), which wakes it
// once its consumers have taken half of what it held. Its pushes never wait: a run that
// began with room may go past kFifoLimit by what one run produces, up to kHardLimit,
// beyond which entries are refused as below.
//
// Backpressure: a push into a full FIFO (kFifoLimit entries) from a worker thread waits
// until the consumer takes something, so that a slow consumer slows its producers down
// to the board instead of losing events. The wait ends without the entry (which is then
// destroyed, counted and logged at most once per second) only when waiting cannot help:
// no input is bound, the pushing worker is asked to stop, or the consumer has taken
// nothing for kStallMs. A push from the main thread never waits: it must keep serving.
class PinOutput : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFifoLimit = 10000;
    static constexpr int kStallMs = 5000;
    static constexpr int kWakeBatch = 256;
    static constexpr int kHardLimit = 4 * kFifoLimit;

    explicit PinOutput(const QString& name, QObject* parent = nullptr);
    ~PinOutput() override; // destroys entries still queued

    const QString& Name() const { return m_name; }

    // The block whose pin this is (none for a free-standing pin). Main thread, at set-up.
    void SetOwner(OrvaneBlock* owner) { m_owner = owner; }
    OrvaneBlock* Owner() const { return m_owner; }

    // Moves the entry in (call as Push(std::move(entry))), waiting for room as described
    // above. Returns false when the entry was refused; it is then destroyed with its
    // packet and payloads. Never holds a lock while it waits.
    bool Push(PinEntry entry);
    // The same, but a refused entry stays with the caller, whole, and nothing is counted
    // as dropped: for a producer that can take back what it could not hand on.
    bool Offer(PinEntry& entry);

    // The same for a batch, in order, under one lock and with one wake: every entry is
    // moved out (those refused are destroyed and counted as by Push) and `entries` is
    // left empty. Returns the number accepted.
    int PushMany(std::vector<PinEntry>& entries);

    // Producer's thread, before it pushes: wake consumers per burst (see above); the
    // producer then calls Kick() after every burst, before it waits or sleeps.
    void SetBatchedWakes(bool batched) { m_batched.store(batched, std::memory_order_relaxed); }
    // Wakes the consumers of entries pushed since the last wake.
    void Kick();

    // Entries in the FIFO; lock-free, exact at the moment it is read.
    int Size() const { return m_size.load(std::memory_order_acquire); }
    // Lock-free: a push would not find the FIFO full (always true with no consumer bound).
    bool HasRoom() const
    {
        return m_bound.load(std::memory_order_acquire) == 0 || Size() < kFifoLimit;
    }
    // A passive producer that found this pin full: true when it is now parked here and
    // will be woken when the FIFO has drained to half; false when there is room already.
    bool ParkProducer(OrvaneWorker* producer);
    // Forgets a parked producer (it is being stopped).
    void UnparkProducer(OrvaneWorker* producer);

    // Statistics, lock-free. Entries and, separately, the payloads (events) they carried.
    quint64 PushedCount() const { return m_pushed.load(std::memory_order_relaxed); }
    quint64 DroppedCount() const { return m_dropped.load(std::memory_order_relaxed); }
    quint64 PushedPayloads() const { return m_pushedPayloads.load(std::memory_order_relaxed); }
    quint64 DroppedPayloads() const { return m_droppedPayloads.load(std::memory_order_relaxed); }
    quint64 SignalCount() const { return m_signals.load(std::memory_order_relaxed); }
    // Pushes that found the FIFO full and had to wait.
    quint64 WaitCount() const { return m_waits.load(std::memory_order_relaxed); }
    int HighestLevel() const { return m_highest.load(std::memory_order_relaxed); }

    // Used by PinInput (any thread): take the oldest entry / up to max entries (appended
    // to out, oldest first). Return whether / how many were taken.
    bool TakeOldest(PinEntry& out);
    int TakeMany(std::vector<PinEntry>& out, int max);

    // Used by PinInput on the main thread before it passes a wake-up on.
    void ClearSignalPending() { m_signalPending.store(false, std::memory_order_seq_cst); }

    // Used by PinInput::ConnectTo and its destructor (main thread).
    void Attach(PinInput* input);
    void Detach(PinInput* input);
    // Returns once no push is inside its locked section, so that a wake target taken
    // away before it is called is no longer used by any push.
    void Quiesce() { std::lock_guard<std::mutex> lock(m_mutex); }

signals:
    void NewDataPushedInPin(int FifoSize);

private:
    void Grow(); // under m_mutex
    // Under m_mutex (held by `lock`): waits for room; false when the entry must go.
    bool WaitForRoom(std::unique_lock<std::mutex>& lock);
    void Refuse(const PinEntry& entry);
    void LogDrop();
    void Took(int n); // under m_mutex, after n entries were taken

    const QString m_name;
    OrvaneBlock* m_owner = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_notFull;
    // Ring buffer: m_ring.size() is the capacity (grows to kFifoLimit), m_head the
    // oldest slot, m_count the number held. Guarded by m_mutex.
    std::vector<PinEntry> m_ring;
    int m_head = 0;
    int m_count = 0;
    std::vector<PinInput*> m_inputs; // bound inputs, under m_mutex
    std::atomic<int> m_bound{0};     // m_inputs.size(), for HasRoom
    OrvaneWorker* m_parked = nullptr; // producer waiting for room, under m_mutex
    void WakeParked();                // under m_mutex
    int m_waiters = 0;               // pushes waiting for room, under m_mutex
    qint64 m_lastTakeMs = 0;         // steady clock, under m_mutex
    bool m_stalled = false;          // consumer took nothing for kStallMs, under m_mutex
    bool m_unannounced = false;      // batched pushes made since the last wake, under m_mutex
    void WakeTargets();              // under m_mutex
    std::atomic<bool> m_batched{false};

    std::atomic<int> m_size{0};
    std::atomic<bool> m_signalPending{false};
    std::atomic<quint64> m_pushed{0};
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_pushedPayloads{0};
    std::atomic<quint64> m_droppedPayloads{0};
    std::atomic<quint64> m_signals{0};
    std::atomic<quint64> m_waits{0};
    std::atomic<int> m_highest{0};
    std::atomic<qint64> m_lastDropLogMs{-1000000};
};
