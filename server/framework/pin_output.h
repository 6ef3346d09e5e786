#pragma once

#include "orvane_payload.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <vector>

// Producer side of a link: a bounded FIFO of PinEntry values.
//
// Threads: Push from the producing block's thread (a worker, or the main thread for
// the tee); the Take* calls from whatever thread pops through a PinInput; the
// counters from anywhere. Lives on (and is destroyed on) the main thread, after every
// PinInput bound to it has stopped popping.
//
// Wake-ups are coalesced: NewDataPushedInPin is emitted only when no emission is
// pending for this pin. The flag is cleared by the bound PinInput's slot before it
// passes DataReady on, so every entry is either already visible to the wake that is
// in flight or triggers a new emission: no entry is left without a wake.
//
// A full FIFO (kFifoLimit entries) refuses the entry and destroys it with its packet;
// refusals are counted (DroppedCount) and logged at most once per second.
class PinOutput : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFifoLimit = 10000;

    explicit PinOutput(const QString& name, QObject* parent = nullptr);
    ~PinOutput() override; // destroys entries still queued

    const QString& Name() const { return m_name; }

    // Moves the entry in (call as Push(std::move(entry))). Returns false when the FIFO
    // is full; the entry, its packet and payloads are then destroyed. Never blocks on I/O.
    bool Push(PinEntry entry);

    // Entries in the FIFO; lock-free, exact at the moment it is read.
    int Size() const { return m_size.load(std::memory_order_acquire); }

    // Statistics, lock-free.
    quint64 PushedCount() const { return m_pushed.load(std::memory_order_relaxed); }
    quint64 DroppedCount() const { return m_dropped.load(std::memory_order_relaxed); }
    quint64 SignalCount() const { return m_signals.load(std::memory_order_relaxed); }

    // Used by PinInput (any thread): take the oldest entry / up to max entries (appended
    // to out, oldest first). Return whether / how many were taken.
    bool TakeOldest(PinEntry& out);
    int TakeMany(std::vector<PinEntry>& out, int max);

    // Used by PinInput on the main thread before it passes a wake-up on.
    void ClearSignalPending() { m_signalPending.store(false, std::memory_order_seq_cst); }

signals:
    void NewDataPushedInPin(int FifoSize);

private:
    void Grow(); // under m_mutex
    void LogDrop();

    const QString m_name;
    QMutex m_mutex;
    // Ring buffer: m_ring.size() is the capacity (grows to kFifoLimit), m_head the
    // oldest slot, m_count the number held. Guarded by m_mutex.
    std::vector<PinEntry> m_ring;
    int m_head = 0;
    int m_count = 0;

    std::atomic<int> m_size{0};
    std::atomic<bool> m_signalPending{false};
    std::atomic<quint64> m_pushed{0};
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_signals{0};
    std::atomic<qint64> m_lastDropLogMs{-1000000};
    std::atomic<quint64> m_droppedLogged{0};
};
