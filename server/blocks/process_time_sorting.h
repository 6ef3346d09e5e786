#pragma once

#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QDebug>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

// The order buffer of the time sorter: holds payloads sorted by board timestamp, keeps
// each one back for kHoldUs after its arrival, then releases them in timestamp order,
// grouping those within kWindow of a group's first payload into one packet.
//
// Kept as a binary min-heap on (timestamp, arrival sequence), so taking in a batch of
// k payloads costs O(k log n) instead of a full re-sort. Payloads with equal timestamps
// leave in arrival order. Release happens only when an entry arrives (no timer).
//
// Not thread-safe: owned and used by one thread (the sorter's worker, or a test).
class TimeSortingBuffer
{
public:
    static constexpr int kLimit = 10000;     // payloads; an entry finding this many is refused
    static constexpr double kHoldUs = 5000.0;
    static constexpr double kWindow = 100.0; // board timestamp units

    TimeSortingBuffer();
    ~TimeSortingBuffer();
    TimeSortingBuffer(const TimeSortingBuffer&) = delete;
    TimeSortingBuffer& operator=(const TimeSortingBuffer&) = delete;

    // Takes one popped entry at wall-clock time now_us (microseconds since 1970): its
    // payloads move into the buffer (or are destroyed with "Order buffer full!" when the
    // buffer is full), then every group due for release is handed to release(DataPacketPtr)
    // in order. Returns false when the entry was refused.
    template <typename Release>
    bool Accept(PinEntry& entry, quint64 now_us, Release&& release)
    {
        const bool taken = Take(entry, now_us);
        if (m_heap.size() < 2)
            return taken;
        while (!m_heap.empty()) {
            const Item& head = m_heap.front();
            if (double(now_us - head.payload->arrival_us) <= kHoldUs)
                break;
            release(TakeGroup());
        }
        return taken;
    }

    int Size() const { return int(m_heap.size()); }
    quint64 RefusedCount() const { return m_refused; }

private:
    struct Item
    {
        quint64 timestamp;
        quint64 seq;
        OrvanePayload* payload; // owned
    };
    struct Later
    {
        bool operator()(const Item& a, const Item& b) const
        {
            return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.seq > b.seq;
        }
    };

    bool Take(PinEntry& entry, quint64 now_us);
    OrvanePayload* PopHead();
    DataPacketPtr TakeGroup();

    std::vector<Item> m_heap;
    quint64 m_seq = 0;
    quint64 m_refused = 0;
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
    quint64 RefusedEntries() const { return m_refused.load(std::memory_order_relaxed); }
    int HighestBufferLevel() const { return m_highest.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    QList<PinInput*>& m_inputs;
    QList<PinOutput*>& m_outputs;
    const QString m_name;
    // Read and kept, but the sorting uses only the fixed hold time and window.
    const int m_windows;
    const int m_timestampDelta;
    DataDistructorTimeSorting* const m_disposer;
    const double m_scale = 1e6;
    TimeSortingBuffer m_buffer; // worker thread only
    std::atomic<quint64> m_refused{0};
    std::atomic<int> m_highest{0};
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
