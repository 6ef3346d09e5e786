#pragma once

#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QDebug>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

// The order buffer of the time sorter: holds payloads sorted by board timestamp and
// releases them in timestamp order, grouping those within kWindow of a group's first
// payload into one packet.
//
// A group starting at t0 leaves once no input can still add to it or come before it:
// every input that is not quiet has a watermark (the newest timestamp it delivered)
// strictly beyond t0 + kWindow. Boards deliver their own events in time order, so at
// any rate the chain sustains nothing waits for a clock and nothing leaves early. An
// input from which nothing came for more than kHoldUs is quiet and holds nothing back,
// so a lone payload leaves after the hold time; its watermark starts afresh when it
// speaks again, so a board whose clock was reset does not release everything at once.
// Flush releases everything (its source stopped, or a run ends) and forgets the inputs.
//
// Nothing is ever destroyed for lack of room: when more than kLimit payloads are held,
// the groups with the smallest timestamps leave early (counted as early releases). A
// payload released with a timestamp below one released before it (since the last
// Flush) is counted as out of order.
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
    static constexpr double kHoldUs = 5000.0; // silence after which an input is quiet
    static constexpr double kWindow = 100.0; // board timestamp units

    TimeSortingBuffer();
    ~TimeSortingBuffer();
    TimeSortingBuffer(const TimeSortingBuffer&) = delete;
    TimeSortingBuffer& operator=(const TimeSortingBuffer&) = delete;

    // Takes one popped entry at time now_us: its payloads move into the buffer and its
    // input's watermark advances, groups leave early while more than kLimit are held,
    // then every group due for release is handed to release(DataPacketPtr) in order.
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
        bool any_busy = false;
        const quint64 watermark = LowestBusyWatermark(now_us, &any_busy);
        while (!Empty() && (!any_busy || Closed(Head().timestamp, watermark)))
            release(TakeGroup());
    }

    // Releases everything, in order; what comes after starts a new stream.
    template <typename Release>
    void Flush(Release&& release)
    {
        while (!Empty())
            release(TakeGroup());
        m_inputs.clear();
        m_released = false;
    }

    // Microseconds from now_us until the next release falls due with nothing arriving,
    // i.e. until the inputs holding the head group back have gone quiet (0 when overdue),
    // or -1 when the buffer is empty.
    qint64 UsUntilDue(quint64 now_us) const;

    int Size() const { return int(m_inOrder.size() + m_late.size()); }
    quint64 EarlyReleases() const { return m_early; }
    quint64 OutOfOrder() const { return m_outOfOrder; }

private:
    struct Item
    {
        quint64 timestamp;
        quint64 seq;   // arrival order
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
    struct Input
    {
        quint64 watermark = 0;  // newest timestamp since the input last spoke after quiet
        quint64 last_us = 0;    // when its last payloads arrived
    };

    void Take(PinEntry& entry, quint64 now_us);
    OrvanePayload* PopHead();
    DataPacketPtr TakeGroup();
    static bool Quiet(const Input& input, quint64 now_us);
    // The window of a group starting at t0 has closed behind `watermark`.
    static bool Closed(quint64 t0, quint64 watermark)
    {
        return double(watermark) - double(t0) > kWindow;
    }
    // The lowest watermark of the inputs that are not quiet at now_us; *any false when
    // every input is quiet.
    quint64 LowestBusyWatermark(quint64 now_us, bool* any) const;

    bool Empty() const { return m_inOrder.empty() && m_late.empty(); }
    const Item& Head() const;

    std::deque<Item> m_inOrder; // ascending (timestamp, seq)
    std::vector<Item> m_late;   // min-heap on (timestamp, seq)
    quint64 m_seq = 0;
    // One input per entry source (empty too): the single pin may carry several boards.
    QHash<QString, Input> m_inputs;
    quint64 m_early = 0;
    quint64 m_outOfOrder = 0;
    bool m_released = false;      // something was released since the last Flush
    quint64 m_highestReleased = 0; // the highest timestamp released since then
};

class Time_Sorting_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    Time_Sorting_Thread(QList<PinInput*>& inputs, QList<PinOutput*>& outputs, const QString& name,
                        int n_windows, int timestamp_delta);

    int Windows() const { return m_windows; }
    int TimestampDelta() const { return m_timestampDelta; }
    double Scale() const { return m_scale; }

    // Statistics, any thread.
    quint64 EarlyReleases() const { return m_early.load(std::memory_order_relaxed); }
    quint64 OutOfOrder() const { return m_outOfOrder.load(std::memory_order_relaxed); }
    int HighestBufferLevel() const { return m_highest.load(std::memory_order_relaxed); }
    int BufferLevel() const { return m_level.load(std::memory_order_relaxed); }

protected:
    // Passive: runs on the chain runtime's pool when an entry comes, and again when the
    // inputs holding the head back have gone quiet.
    qint64 Process() override;
    // Releases everything held, then passes the marker on.
    void OnMarker(PinEntry& marker) override;

private:
    QList<PinInput*>& m_inputs;
    QList<PinOutput*>& m_outputs;
    const QString m_name;
    // Read and kept, but the sorting uses only the fixed window and quiet time.
    const int m_windows;
    const int m_timestampDelta;
    const double m_scale = 1e6;
    void Release(DataPacketPtr packet);
    // Hands on what the output takes now; true when nothing is left for a later run.
    bool PushReleased();
    void PublishStatistics();

    // One input entry can hold tens of thousands of payloads (a stream's batch), each a
    // group of its own: a run takes input only while fewer releases than this wait.
    static constexpr int kPendingLimit = 10000;
    static constexpr int kTakeBatch = 16;   // input entries popped at a time
    static constexpr int kTakePerRun = 2048; // then the pool thread is handed back

    // Pool thread only: releases not yet handed on, in order; those before m_sent are.
    std::vector<PinEntry> m_released;
    size_t m_sent = 0;
    std::vector<PinEntry> m_taken; // pool thread only: input entries being handled

    TimeSortingBuffer m_buffer; // worker thread only
    std::atomic<quint64> m_early{0};
    std::atomic<quint64> m_outOfOrder{0};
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
    Time_Sorting_Thread* m_thread = nullptr; // owned through SetWorker
};
