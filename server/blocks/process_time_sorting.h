#pragma once

#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QDebug>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

// The order buffer of the time sorter: holds payloads sorted by board timestamp, keeps
// each one back for at most kHoldUs after its arrival, then releases them in timestamp
// order, grouping those within kWindow of a group's first payload into one packet.
//
// Nothing is ever destroyed for lack of room: when more than kLimit payloads are held,
// the groups with the smallest timestamps leave early (counted as early releases).
// Release is driven by time, not only by arrivals: once the payload that has waited
// longest is older than kHoldUs, groups leave from the head until it is out, so no
// payload waits much longer than the hold time, and a lone payload leaves too. Flush
// releases everything (its source stopped, or a run ends).
//
// Kept in two parts ordered by (timestamp, arrival): a queue for payloads that come in
// time order, as boards deliver them (appended and taken in O(1)), and a min-heap for the
// late ones (O(log n)); the head is the smaller of the two fronts. Payloads with equal
// timestamps leave in arrival order.
// Times are microseconds of a monotonic clock.
//
// Not thread-safe: owned and used by one thread (the sorter's worker, or a test).
class TimeSortingBuffer
{
public:
    static constexpr int kLimit = 10000;     // payloads held before groups leave early
    static constexpr double kHoldUs = 5000.0;
    static constexpr double kWindow = 100.0; // board timestamp units

    TimeSortingBuffer();
    ~TimeSortingBuffer();
    TimeSortingBuffer(const TimeSortingBuffer&) = delete;
    TimeSortingBuffer& operator=(const TimeSortingBuffer&) = delete;

    // Takes one popped entry at time now_us: its payloads move into the buffer, groups
    // leave early while more than kLimit are held, then every group due for release is
    // handed to release(DataPacketPtr) in order.
    template <typename Release>
    void Accept(PinEntry& entry, quint64 now_us, Release&& release)
    {
        Take(entry, now_us);
        while (int(Size()) > kLimit) {
            ++m_early;
            release(TakeGroup());
        }
        ReleaseDue(now_us, release);
    }

    // Releases the groups due at now_us.
    template <typename Release>
    void ReleaseDue(quint64 now_us, Release&& release)
    {
        while (!Empty() && double(now_us - m_batches.front().arrival_us) > kHoldUs)
            release(TakeGroup());
    }

    // Releases everything, in order.
    template <typename Release>
    void Flush(Release&& release)
    {
        while (!Empty())
            release(TakeGroup());
    }

    // Microseconds from now_us until the next release falls due (0 when overdue), or -1
    // when the buffer is empty.
    qint64 UsUntilDue(quint64 now_us) const;

    int Size() const { return int(m_inOrder.size() + m_late.size()); }
    quint64 EarlyReleases() const { return m_early; }

private:
    struct Item
    {
        quint64 timestamp;
        quint64 seq;   // arrival order
        quint64 batch; // arrival batch number, for the oldest-arrival bookkeeping
        OrvanePayload* payload; // owned
        bool operator<(const Item& o) const
        {
            return timestamp != o.timestamp ? timestamp < o.timestamp : seq < o.seq;
        }
    };
    struct Later
    {
        bool operator()(const Item& a, const Item& b) const { return b < a; }
    };
    // Payloads that arrived together, and how many of them are still held; the front
    // batch is the oldest arrival still in the buffer.
    struct Batch
    {
        quint64 arrival_us;
        quint64 remaining;
    };

    void Take(PinEntry& entry, quint64 now_us);
    OrvanePayload* PopHead();
    DataPacketPtr TakeGroup();

    bool Empty() const { return m_inOrder.empty() && m_late.empty(); }
    const Item& Head() const;

    std::deque<Item> m_inOrder; // ascending (timestamp, seq)
    std::vector<Item> m_late;   // min-heap on (timestamp, seq)
    quint64 m_seq = 0;
    std::deque<Batch> m_batches;
    quint64 m_firstBatch = 0; // number of m_batches.front()
    quint64 m_early = 0;
};

class Time_Sorting_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    Time_Sorting_Thread(QList<PinInput*>& inputs, QList<PinOutput*>& outputs, const QString& name,
                        int n_windows, int timestamp_delta, DataDistructorTimeSorting* disposer);

    int Windows() const { return m_windows; }
    int TimestampDelta() const { return m_timestampDelta; }
    double Scale() const { return m_scale; }
    DataDistructorTimeSorting* Disposer() const { return m_disposer; }

    // Statistics, any thread.
    quint64 EarlyReleases() const { return m_early.load(std::memory_order_relaxed); }
    int HighestBufferLevel() const { return m_highest.load(std::memory_order_relaxed); }
    int BufferLevel() const { return m_level.load(std::memory_order_relaxed); }

protected:
    void run() override;
    // Releases everything held, then passes the marker on.
    void OnMarker(PinEntry& marker) override;

private:
    QList<PinInput*>& m_inputs;
    QList<PinOutput*>& m_outputs;
    const QString m_name;
    // Read and kept, but the sorting uses only the fixed hold time and window.
    const int m_windows;
    const int m_timestampDelta;
    DataDistructorTimeSorting* const m_disposer;
    const double m_scale = 1e6;
    void Release(DataPacketPtr packet);
    void PublishStatistics();

    TimeSortingBuffer m_buffer; // worker thread only
    std::atomic<quint64> m_early{0};
    std::atomic<int> m_highest{0};
    std::atomic<int> m_level{0};
};

class Process_Time_Sorting : public OrvaneBlock
{
    Q_OBJECT

public:
    Process_Time_Sorting(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Process_Time_Sorting() override;

    bool LoadParameters(QJsonObject configuration) override;

    int NWindows() const { return m_nWindows; }
    double TimestampDelta() const { return m_timestampDelta; }
    Time_Sorting_Thread* SortingWorker() const { return m_thread; }

public slots:
    void NewDataInTheInputPin(int FifoLevel) override;

private:
    QString m_dataType;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    int m_nWindows = 0;
    double m_timestampDelta = 0.0;
    std::unique_ptr<DataDistructorTimeSorting> m_disposer;
    Time_Sorting_Thread* m_thread = nullptr; // owned through SetWorker
};
