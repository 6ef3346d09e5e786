#pragma once

#include "orvane_payload.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>
#include <vector>

class OrvaneWorker;
class PinOutput;

// Consumer side of a link, bound to exactly one PinOutput. Several inputs may be bound
// to one output; each entry is then taken by exactly one of them.
//
// Threads: created, connected and destroyed on the main thread; the slot runs there
// too (queued from a producer thread, direct when the producer is the main thread).
// Pop/PopMany/HasData may be called from any thread (normally the block's worker).
// Lock order: this pin's mutex, then the output pin's mutex, then a worker's mutex;
// none is held while an entry is handled.
//
// An input with a wake target (its block's worker) is woken by the producing thread
// itself; the others hear of new entries through DataReady on the main thread.
class PinInput : public QObject
{
    Q_OBJECT

public:
    explicit PinInput(const QString& name, QObject* parent = nullptr);
    ~PinInput() override; // unbinds, so that producers stop waiting for this consumer

    const QString& Name() const { return m_name; }

    // Main thread. Binds this pin to `output` (a second call rebinds, nullptr unbinds).
    // If the output already holds entries, DataReady is emitted at once and the wake
    // target is woken, so nothing waits for a push.
    bool ConnectTo(PinOutput* output);
    PinOutput* ConnectedOutput() const { return m_output.load(std::memory_order_acquire); }

    // Main thread, before the worker runs: the worker to wake straight from producers.
    void SetWakeTarget(OrvaneWorker* worker);
    OrvaneWorker* WakeTarget() const { return m_wakeTarget.load(std::memory_order_acquire); }

    // Takes the oldest entry: -1 when not connected, 0 when taken, 1 when empty.
    int Pop(PinEntry& entry);
    // Appends up to max oldest entries to out: -1 when not connected, else the number taken.
    int PopMany(std::vector<PinEntry>& out, int max = 256);
    // Lock-free: the bound output holds at least one entry.
    bool HasData() const;

    // Called by a PinOutput that is being destroyed while this input is bound to it.
    void OutputDestroyed(PinOutput* output);

    // Number of wake-ups passed on (slot runs); for statistics and tests.
    quint64 WakeupCount() const { return m_wakeups.load(std::memory_order_relaxed); }
    // Payloads (events) of the entries taken through this pin.
    quint64 TakenPayloads() const { return m_takenPayloads.load(std::memory_order_relaxed); }

signals:
    void DataReady(int FifoSize);

public slots:
    // Main thread: clears the output's pending flag, then emits DataReady(FifoLevel).
    void NewDataInTheOutputPin(int FifoLevel);

private:
    const QString m_name;
    std::atomic<PinOutput*> m_output{nullptr};
    std::atomic<OrvaneWorker*> m_wakeTarget{nullptr};
    std::mutex m_mutex;
    std::atomic<quint64> m_wakeups{0};
    std::atomic<quint64> m_takenPayloads{0};
};
