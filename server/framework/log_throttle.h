#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <limits>

// For a message that can repeat per event or per read: at most one line a second,
// carrying how often it happened since the line before.
//
//   if (const quint64 n = m_discards.Note())
//       qCInfo(lcChain) << "Discrding energy" << n;
//
// Any thread; lock-free. The first occurrence is logged at once.
class LogThrottle
{
public:
    // Counts one occurrence; returns the count to log when a line is due, else 0.
    quint64 Note()
    {
        m_pending.fetch_add(1, std::memory_order_relaxed);
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        qint64 last = m_lastMs.load(std::memory_order_relaxed);
        if (last != kNever && now - last < 1000)
            return 0;
        if (!m_lastMs.compare_exchange_strong(last, now, std::memory_order_relaxed))
            return 0;
        return m_pending.exchange(0, std::memory_order_relaxed);
    }

private:
    static constexpr qint64 kNever = std::numeric_limits<qint64>::min();
    std::atomic<quint64> m_pending{0};
    std::atomic<qint64> m_lastMs{kNever};
};
