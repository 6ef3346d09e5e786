#include "pin_output.h"

#include <QDebug>
#include <QMutexLocker>

#include <chrono>

PinOutput::PinOutput(const QString& name, QObject* parent)
    : QObject(parent), m_name(name)
{
}

PinOutput::~PinOutput() = default;

void PinOutput::Grow()
{
    // Capacity doubles up to the limit; entries are moved, never copied.
    const int oldCap = int(m_ring.size());
    const int newCap = oldCap == 0 ? 64 : std::min(oldCap * 2, kFifoLimit);
    std::vector<PinEntry> ring(static_cast<size_t>(newCap));
    for (int i = 0; i < m_count; ++i)
        ring[size_t(i)] = std::move(m_ring[size_t((m_head + i) % oldCap)]);
    m_ring.swap(ring);
    m_head = 0;
}

bool PinOutput::Push(PinEntry entry)
{
    int size = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_count >= kFifoLimit) {
            lock.unlock();
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            LogDrop();
            return false; // `entry` dies here with its packet and payloads
        }
        if (m_count == int(m_ring.size()))
            Grow();
        const int cap = int(m_ring.size());
        m_ring[size_t((m_head + m_count) % cap)] = std::move(entry);
        size = ++m_count;
        m_size.store(size, std::memory_order_release);
    }
    m_pushed.fetch_add(1, std::memory_order_relaxed);
    // Only the push that finds no wake in flight posts one; the receiver clears the
    // flag before it passes the wake on, so later pushes are covered either way.
    if (!m_signalPending.exchange(true, std::memory_order_seq_cst)) {
        m_signals.fetch_add(1, std::memory_order_relaxed);
        emit NewDataPushedInPin(size);
    }
    return true;
}

bool PinOutput::TakeOldest(PinEntry& out)
{
    QMutexLocker lock(&m_mutex);
    if (m_count == 0)
        return false;
    out = std::move(m_ring[size_t(m_head)]);
    m_head = (m_head + 1) % int(m_ring.size());
    --m_count;
    m_size.store(m_count, std::memory_order_release);
    return true;
}

int PinOutput::TakeMany(std::vector<PinEntry>& out, int max)
{
    QMutexLocker lock(&m_mutex);
    const int n = std::min(m_count, max);
    const int cap = int(m_ring.size());
    for (int i = 0; i < n; ++i) {
        out.push_back(std::move(m_ring[size_t(m_head)]));
        m_head = (m_head + 1) % cap;
    }
    m_count -= n;
    m_size.store(m_count, std::memory_order_release);
    return n;
}

void PinOutput::LogDrop()
{
    // At most one line per second per pin, carrying the running total.
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    qint64 last = m_lastDropLogMs.load(std::memory_order_relaxed);
    if (nowMs - last < 1000)
        return;
    if (!m_lastDropLogMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed))
        return;
    qWarning() << "Output pin" << m_name << "FIFO full, entries dropped:"
               << m_dropped.load(std::memory_order_relaxed);
}
