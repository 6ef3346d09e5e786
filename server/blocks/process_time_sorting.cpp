#include "process_time_sorting.h"

#include <chrono>

namespace {

// The worker takes the delta as an integer; out-of-range values saturate.
int TruncatedDelta(double delta)
{
    if (!(delta == delta))
        return 0;
    if (delta >= 2147483647.0)
        return 2147483647;
    if (delta <= -2147483648.0)
        return -2147483647 - 1;
    return int(delta);
}

quint64 SystemMicros()
{
    return quint64(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

} // namespace

// ---- order buffer ---------------------------------------------------------------------

TimeSortingBuffer::TimeSortingBuffer()
{
    // Room for a full buffer plus a large batch, so steady operation never reallocates.
    m_heap.reserve(size_t(kLimit) + 1024);
}

TimeSortingBuffer::~TimeSortingBuffer()
{
    for (Item& item : m_heap)
        delete item.payload;
}

bool TimeSortingBuffer::Take(PinEntry& entry, quint64 now_us)
{
    if (m_heap.size() >= size_t(kLimit)) {
        qInfo() << "Order buffer full!";
        ++m_refused;
        entry.packet.reset();
        return false;
    }
    if (!entry.packet)
        return true;
    for (PayloadPtr& p : entry.packet->payloads) {
        if (!p)
            continue;
        p->arrival_us = now_us;
        OrvanePayload* raw = p.release();
        m_heap.push_back(Item{raw->timestamp, m_seq++, raw});
        std::push_heap(m_heap.begin(), m_heap.end(), Later());
    }
    entry.packet.reset(); // the shell only: its payload slots are empty now
    return true;
}

OrvanePayload* TimeSortingBuffer::PopHead()
{
    std::pop_heap(m_heap.begin(), m_heap.end(), Later());
    OrvanePayload* p = m_heap.back().payload;
    m_heap.pop_back();
    return p;
}

DataPacketPtr TimeSortingBuffer::TakeGroup()
{
    OrvanePayload* head = PopHead();
    auto packet = std::make_unique<DataPacket>();
    packet->data_type = head->type_name;
    packet->timestamp = head->timestamp;
    packet->payloads.emplace_back(head);
    const double first = double(head->timestamp);
    while (!m_heap.empty()) {
        if (double(m_heap.front().timestamp) - first > kWindow)
            break;
        packet->payloads.emplace_back(PopHead());
    }
    return packet;
}

// ---- worker -----------------------------------------------------------------------------

Time_Sorting_Thread::Time_Sorting_Thread(QList<PinInput*>& inputs, QList<PinOutput*>& outputs,
                                         const QString& name, int n_windows, int timestamp_delta,
                                         DataDistructorTimeSorting* disposer)
    : OrvaneWorker(nullptr)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_name(name)
    , m_windows(n_windows)
    , m_timestampDelta(timestamp_delta)
    , m_disposer(disposer)
{
    setObjectName(name + QStringLiteral("_Thread"));
}

void Time_Sorting_Thread::run()
{
    PinOutput* out = m_outputs.isEmpty() ? nullptr : m_outputs.first();
    RunInputLoop(m_inputs, [this, out](PinEntry& entry) {
        const bool taken = m_buffer.Accept(entry, SystemMicros(), [out](DataPacketPtr packet) {
            if (out == nullptr)
                return;
            PinEntry released;
            released.packet = std::move(packet);
            out->Push(std::move(released));
        });
        if (!taken)
            m_refused.fetch_add(1, std::memory_order_relaxed);
        const int level = m_buffer.Size();
        if (level > m_highest.load(std::memory_order_relaxed))
            m_highest.store(level, std::memory_order_relaxed);
    });
}

// ---- block ------------------------------------------------------------------------------

Process_Time_Sorting::Process_Time_Sorting(QObject* parent, const BlockContext& context,
                                           const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("time_sorting"));
    m_boards = context.boards;
    m_blocks = context.blocks;
    SetFullPath(context.full_path);
    SetName(configuration.value(QStringLiteral("name")).toString());
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    const bool ok = LoadParameters(configuration);

    AddInputPin(m_dataType);
    AddOutputPin(m_dataType);

    if (ok) {
        m_disposer = std::make_unique<DataDistructorTimeSorting>();
        m_thread = new Time_Sorting_Thread(m_inputPins, m_outputPins, Name(), m_nWindows,
                                           TruncatedDelta(m_timestampDelta), m_disposer.get());
        SetWorker(m_thread);
        m_thread->start(QThread::InheritPriority);
    }
}

Process_Time_Sorting::~Process_Time_Sorting()
{
    StopWorker(); // the worker reads our pin lists and disposer
    m_thread = nullptr;
}

bool Process_Time_Sorting::LoadParameters(QJsonObject configuration)
{
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("n_windows"))
            m_nWindows = value.toInt();
        else if (name == QLatin1String("timestamp_delta"))
            m_timestampDelta = value.toDouble();
    });
    return true;
}

void Process_Time_Sorting::NewDataInTheInputPin(int)
{
    if (!m_inputPins.isEmpty() && m_thread != nullptr)
        m_thread->Wake();
}
