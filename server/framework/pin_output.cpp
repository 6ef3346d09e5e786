#include "pin_output.h"

#include "chain_runtime.h"
#include "orvane_worker.h"
#include "pin_input.h"
#include "../logging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace {

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The slice a waiting push sleeps before it looks again at its reasons to give up.
constexpr int kWaitSliceMs = 50;

} // namespace

PinOutput::PinOutput(const QString& name, QObject* parent)
    : QObject(parent), m_name(name)
{
}

PinOutput::~PinOutput()
{
    // Inputs still bound forget this pin, whichever of the two dies first.
    for (PinInput* input : m_inputs)
        input->OutputDestroyed(this);
}

void PinOutput::Grow()
{
    // Capacity doubles up to the limit (beyond it only for a pool thread's overshoot,
    // see Push); entries are moved, never copied.
    const int oldCap = int(m_ring.size());
    const int newCap = oldCap == 0 ? 64 : oldCap < kFifoLimit ? std::min(oldCap * 2, kFifoLimit) : oldCap * 2;
    std::vector<PinEntry> ring(static_cast<size_t>(newCap));
    for (int i = 0; i < m_count; ++i)
        ring[size_t(i)] = std::move(m_ring[size_t((m_head + i) % oldCap)]);
    m_ring.swap(ring);
    m_head = 0;
}

bool PinOutput::WaitForRoom(std::unique_lock<std::mutex>& lock)
{
    QThread* self = QThread::currentThread();
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && self == app->thread())
        return false;
    if (m_inputs.empty() || m_stalled)
        return false;
    m_waits.fetch_add(1, std::memory_order_relaxed);
    // Whatever the producer has not announced yet, the consumer must see now.
    WakeTargets();
    const qint64 waitStart = SteadyMs();
    const OrvaneWorker* worker = nullptr;
    bool looked = false;
    while (m_count >= kFifoLimit) {
        if (m_inputs.empty() || m_stalled)
            return false;
        // Looked up only once a wait has lasted a slice: most waits end sooner.
        if (looked && worker == nullptr)
            worker = qobject_cast<const OrvaneWorker*>(self);
        if (worker != nullptr && worker->StopRequested())
            return false;
        looked = true;
        const qint64 since = std::max(m_lastTakeMs, waitStart);
        if (SteadyMs() - since >= kStallMs) {
            m_stalled = true;
            qCWarning(lcChain) << "Output pin" << m_name << "consumer took nothing for" << kStallMs
                               << "ms; entries are dropped until it takes again";
            return false;
        }
        ++m_waiters;
        m_notFull.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
        --m_waiters;
    }
    return true;
}

bool PinOutput::Push(PinEntry entry)
{
    if (Offer(entry))
        return true;
    Refuse(entry);
    return false; // `entry` dies here with its packet and payloads
}

bool PinOutput::Offer(PinEntry& entry)
{
    const quint64 payloads = entry.packet ? quint64(entry.packet->payloads.size()) : 0;
    int size = 0;
    bool signal = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A pool thread never waits here (the runtime ran its block because there was
        // room); it may overshoot up to the hard limit, and with no consumer it is refused.
        const bool full = ChainRuntime::OnPoolThread()
                              ? m_count >= kHardLimit || (m_count >= kFifoLimit && m_inputs.empty())
                              : m_count >= kFifoLimit && !WaitForRoom(lock);
        if (full)
            return false;
        if (m_count == int(m_ring.size()))
            Grow();
        const int cap = int(m_ring.size());
        m_ring[size_t((m_head + m_count) % cap)] = std::move(entry);
        size = ++m_count;
        m_size.store(size, std::memory_order_release);
        // Counted before a consumer can take the entry: whoever has seen it delivered
        // also sees it counted.
        m_pushed.fetch_add(1, std::memory_order_relaxed);
        m_pushedPayloads.fetch_add(payloads, std::memory_order_relaxed);
        // Consumers drain until the FIFO is empty before they sleep: only the push that
        // refills an empty FIFO has anyone to wake, or in batched mode the one that
        // completes a batch (the producer's Kick covers the rest).
        signal = m_inputs.empty();
        for (PinInput* input : m_inputs) {
            if (input->WakeTarget() == nullptr)
                signal = true;
        }
        const bool batched = m_batched.load(std::memory_order_relaxed);
        if (batched ? size % kWakeBatch == 0 : size == 1)
            WakeTargets();
        else if (batched)
            m_unannounced = true;
    }
    if (size > m_highest.load(std::memory_order_relaxed))
        m_highest.store(size, std::memory_order_relaxed);
    // Only the push that finds no wake in flight posts one; the receiver clears the
    // flag before it passes the wake on, so later pushes are covered either way.
    if (signal && !m_signalPending.exchange(true, std::memory_order_seq_cst)) {
        m_signals.fetch_add(1, std::memory_order_relaxed);
        emit NewDataPushedInPin(size);
    }
    return true;
}

int PinOutput::PushMany(std::vector<PinEntry>& entries)
{
    if (entries.empty())
        return 0;
    const bool pool = ChainRuntime::OnPoolThread();
    int accepted = 0;
    int size = 0;
    bool signal = false;
    quint64 refusedPayloads = 0;
    int refused = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (PinEntry& entry : entries) {
            // The same rule as Push, entry by entry; a wait for room releases the lock
            // and first wakes the consumers of what this batch has put in so far.
            const bool full = pool ? m_count >= kHardLimit || (m_count >= kFifoLimit && m_inputs.empty())
                                   : m_count >= kFifoLimit && !WaitForRoom(lock);
            const quint64 n = entry.packet ? quint64(entry.packet->payloads.size()) : 0;
            if (full) {
                ++refused;
                refusedPayloads += n;
                continue; // destroyed with the vector below
            }
            if (m_count == int(m_ring.size()))
                Grow();
            const int cap = int(m_ring.size());
            m_ring[size_t((m_head + m_count) % cap)] = std::move(entry);
            ++m_count;
            ++accepted;
            // Size and counts are current before the lock is let go, even by a wait
            // for room: the woken consumer looks at both (see Push).
            m_size.store(m_count, std::memory_order_release);
            m_pushed.fetch_add(1, std::memory_order_relaxed);
            m_pushedPayloads.fetch_add(n, std::memory_order_relaxed);
        }
        size = m_count;
        if (accepted > 0) {
            signal = m_inputs.empty();
            for (PinInput* input : m_inputs) {
                if (input->WakeTarget() == nullptr)
                    signal = true;
            }
            // One wake for the whole batch.
            WakeTargets();
        }
    }
    entries.clear();
    if (refused > 0) {
        m_dropped.fetch_add(quint64(refused), std::memory_order_relaxed);
        m_droppedPayloads.fetch_add(refusedPayloads, std::memory_order_relaxed);
        LogDrop();
    }
    if (accepted == 0)
        return 0;
    if (size > m_highest.load(std::memory_order_relaxed))
        m_highest.store(size, std::memory_order_relaxed);
    if (signal && !m_signalPending.exchange(true, std::memory_order_seq_cst)) {
        m_signals.fetch_add(1, std::memory_order_relaxed);
        emit NewDataPushedInPin(size);
    }
    return accepted;
}

void PinOutput::WakeTargets()
{
    // Lock order: pin, then worker.
    m_unannounced = false;
    for (PinInput* input : m_inputs) {
        if (OrvaneWorker* target = input->WakeTarget())
            target->Wake();
    }
}

void PinOutput::Kick()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_unannounced && m_count > 0)
        WakeTargets();
    m_unannounced = false;
}

void PinOutput::Refuse(const PinEntry& entry)
{
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    if (entry.packet)
        m_droppedPayloads.fetch_add(quint64(entry.packet->payloads.size()), std::memory_order_relaxed);
    LogDrop();
}

void PinOutput::Took(int n)
{
    if (n <= 0)
        return;
    // Only a waiting push measures from the last take; without one the wait's own
    // start is later anyway, so the clock is read only when someone waits.
    if (m_waiters > 0 || m_stalled) {
        m_lastTakeMs = SteadyMs();
        m_stalled = false;
        m_notFull.notify_all();
    }
    if (m_parked != nullptr && m_count <= kFifoLimit / 2)
        WakeParked();
}

void PinOutput::WakeParked()
{
    // Lock order: pin, then the runtime (through Wake).
    OrvaneWorker* producer = m_parked;
    m_parked = nullptr;
    producer->Wake();
}

bool PinOutput::ParkProducer(OrvaneWorker* producer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_inputs.empty() || m_count < kFifoLimit)
        return false;
    m_parked = producer;
    return true;
}

void PinOutput::UnparkProducer(OrvaneWorker* producer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_parked == producer)
        m_parked = nullptr;
}

bool PinOutput::TakeOldest(PinEntry& out)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_count == 0)
        return false;
    out = std::move(m_ring[size_t(m_head)]);
    m_head = (m_head + 1) % int(m_ring.size());
    --m_count;
    m_size.store(m_count, std::memory_order_release);
    Took(1);
    return true;
}

int PinOutput::TakeMany(std::vector<PinEntry>& out, int max)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const int n = std::min(m_count, max);
    const int cap = int(m_ring.size());
    for (int i = 0; i < n; ++i) {
        out.push_back(std::move(m_ring[size_t(m_head)]));
        m_head = (m_head + 1) % cap;
    }
    m_count -= n;
    m_size.store(m_count, std::memory_order_release);
    Took(n);
    return n;
}

void PinOutput::Attach(PinInput* input)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::find(m_inputs.begin(), m_inputs.end(), input) == m_inputs.end())
        m_inputs.push_back(input);
    m_bound.store(int(m_inputs.size()), std::memory_order_release);
}

void PinOutput::Detach(PinInput* input)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_inputs.erase(std::remove(m_inputs.begin(), m_inputs.end(), input), m_inputs.end());
    m_bound.store(int(m_inputs.size()), std::memory_order_release);
    // A push waiting for this consumer must not wait any longer.
    m_notFull.notify_all();
    if (m_parked != nullptr && m_inputs.empty())
        WakeParked();
}

void PinOutput::LogDrop()
{
    // At most one line per second per pin, carrying the running total.
    const qint64 nowMs = SteadyMs();
    qint64 last = m_lastDropLogMs.load(std::memory_order_relaxed);
    if (nowMs - last < 1000)
        return;
    if (!m_lastDropLogMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed))
        return;
    qCWarning(lcChain) << "Output pin" << m_name << "FIFO full, entries dropped:"
                       << m_dropped.load(std::memory_order_relaxed);
}
