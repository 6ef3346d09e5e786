#include "process_time_sorting.h"

#include <algorithm>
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

// Quiet inputs are told by a monotonic clock: a wall-clock step must neither hold
// events for ever nor release them all at once.
quint64 SteadyMicros()
{
    return quint64(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
}

} // namespace

// ---- order buffer ---------------------------------------------------------------------

TimeSortingBuffer::TimeSortingBuffer() = default;

TimeSortingBuffer::~TimeSortingBuffer()
{
    for (Item& item : m_inOrder)
        delete item.payload;
    for (Item& item : m_late)
        delete item.payload;
}

void TimeSortingBuffer::Take(PinEntry& entry, quint64 now_us)
{
    if (!entry.packet)
        return;
    bool taken = false;
    quint64 newest = 0;
    // Copied first only when a tee upstream still shares the packet with another branch.
    DataPacket* packet = entry.packet.Mutable();
    for (PayloadPtr& p : packet->payloads) {
        if (!p)
            continue;
        p->arrival_us = now_us;
        OrvanePayload* raw = p.release();
        const Item item{raw->timestamp, m_seq++, raw};
        if (m_inOrder.empty() || !(item < m_inOrder.back())) {
            m_inOrder.push_back(item);
        } else {
            m_late.push_back(item);
            std::push_heap(m_late.begin(), m_late.end(), Later());
        }
        newest = taken ? std::max(newest, item.timestamp) : item.timestamp;
        taken = true;
    }
    entry.packet.reset(); // the shell only: its payload slots are empty now
    // An entry without payloads says nothing about time: it neither advances the
    // watermark nor keeps the input from going quiet.
    if (!taken)
        return;
    auto it = m_inputs.find(entry.source);
    if (it == m_inputs.end())
        it = m_inputs.insert(entry.source, Input{newest, now_us});
    else if (Quiet(*it, now_us))
        it->watermark = newest;
    else
        it->watermark = std::max(it->watermark, newest);
    it->last_us = now_us;
}

bool TimeSortingBuffer::Quiet(const Input& input, quint64 now_us)
{
    return now_us > input.last_us && double(now_us - input.last_us) > kHoldUs;
}

quint64 TimeSortingBuffer::LowestBusyWatermark(quint64 now_us, bool* any) const
{
    *any = false;
    quint64 lowest = 0;
    for (const Input& input : m_inputs) {
        if (Quiet(input, now_us))
            continue;
        lowest = *any ? std::min(lowest, input.watermark) : input.watermark;
        *any = true;
    }
    return lowest;
}

const TimeSortingBuffer::Item& TimeSortingBuffer::Head() const
{
    if (m_late.empty() || (!m_inOrder.empty() && m_inOrder.front() < m_late.front()))
        return m_inOrder.front();
    return m_late.front();
}

OrvanePayload* TimeSortingBuffer::PopHead()
{
    Item item{};
    if (m_late.empty() || (!m_inOrder.empty() && m_inOrder.front() < m_late.front())) {
        item = m_inOrder.front();
        m_inOrder.pop_front();
    } else {
        std::pop_heap(m_late.begin(), m_late.end(), Later());
        item = m_late.back();
        m_late.pop_back();
    }
    if (m_released && item.timestamp < m_highestReleased)
        ++m_outOfOrder;
    else
        m_highestReleased = item.timestamp;
    m_released = true;
    return item.payload;
}

DataPacketPtr TimeSortingBuffer::TakeGroup()
{
    OrvanePayload* head = PopHead();
    auto packet = std::make_unique<DataPacket>();
    packet->data_type = head->type_name;
    packet->timestamp = head->timestamp;
    packet->payloads.emplace_back(head);
    const double first = double(head->timestamp);
    while (!Empty()) {
        if (double(Head().timestamp) - first > kWindow)
            break;
        packet->payloads.emplace_back(PopHead());
    }
    return packet;
}

qint64 TimeSortingBuffer::UsUntilDue(quint64 now_us) const
{
    if (Empty())
        return -1;
    // The head group waits for the busy inputs whose watermark has not passed its
    // window; it falls due when the last of them has gone quiet.
    const quint64 t0 = Head().timestamp;
    quint64 due = 0;
    for (const Input& input : m_inputs) {
        if (Quiet(input, now_us) || Closed(t0, input.watermark))
            continue;
        // Quiet once strictly longer silent than the hold time.
        due = std::max(due, input.last_us + quint64(kHoldUs) + 1);
    }
    return due > now_us ? qint64(due - now_us) : 0;
}

// ---- worker -----------------------------------------------------------------------------

Time_Sorting_Thread::Time_Sorting_Thread(QList<PinInput*>& inputs, QList<PinOutput*>& outputs,
                                         const QString& name, int n_windows, int timestamp_delta)
    : OrvaneWorker(nullptr)
    , m_inputs(inputs)
    , m_outputs(outputs)
    , m_name(name)
    , m_windows(n_windows)
    , m_timestampDelta(timestamp_delta)
{
    setObjectName(name + QStringLiteral("_Thread"));
    SetPassive(true);
}

void Time_Sorting_Thread::Release(DataPacketPtr packet)
{
    if (m_outputs.isEmpty())
        return;
    PinEntry released;
    released.packet = std::move(packet);
    m_released.push_back(std::move(released)); // pushed as one batch, see PushReleased
}

bool Time_Sorting_Thread::PushReleased()
{
    if (m_outputs.isEmpty()) {
        m_released.clear();
        m_sent = 0;
        return true;
    }
    PinOutput* out = m_outputs.first();
    const size_t left = m_released.size() - m_sent;
    // A push from the pool is refused beyond the pin's hard limit: hand on what fits
    // (this is the pin's only producer, so the room can only grow meanwhile) and keep
    // the rest for the run that the pin's consumers wake.
    const size_t room = size_t(std::max(PinOutput::kHardLimit - out->Size(), 0));
    const size_t n = std::min(left, room);
    if (n == m_released.size()) {
        out->PushMany(m_released);
    } else if (n > 0) {
        std::vector<PinEntry> batch;
        batch.reserve(n);
        for (size_t i = m_sent; i < m_sent + n; ++i)
            batch.push_back(std::move(m_released[i]));
        m_sent += n;
        out->PushMany(batch);
    }
    if (m_sent == m_released.size() || n == m_released.size()) {
        m_released.clear();
        m_sent = 0;
    }
    return m_released.empty();
}

void Time_Sorting_Thread::PublishStatistics()
{
    const int level = m_buffer.Size();
    m_level.store(level, std::memory_order_relaxed);
    if (level > m_highest.load(std::memory_order_relaxed))
        m_highest.store(level, std::memory_order_relaxed);
    m_early.store(m_buffer.EarlyReleases(), std::memory_order_relaxed);
    m_outOfOrder.store(m_buffer.OutOfOrder(), std::memory_order_relaxed);
}

qint64 Time_Sorting_Thread::Process()
{
    PinInput* in = m_inputs.isEmpty() ? nullptr : m_inputs.first();
    auto release = [this](DataPacketPtr packet) { Release(std::move(packet)); };
    // One clock reading per round: a round of entries takes microseconds.
    const quint64 now = SteadyMicros();
    // What an earlier run could not hand on goes first; until it has, no input is taken,
    // so the pin upstream fills and its producer waits instead of anything being lost.
    if (!PushReleased())
        return 0;
    int taken = 0;
    while (in != nullptr && taken < kTakePerRun && int(m_released.size()) < kPendingLimit && !StopRequested()) {
        m_taken.clear();
        const int n = in->PopMany(m_taken, kTakeBatch);
        if (n <= 0)
            break;
        taken += n;
        for (PinEntry& entry : m_taken) {
            if (entry.IsMarker())
                OnMarker(entry);
            else
                m_buffer.Accept(entry, now, release);
        }
        m_taken.clear();
    }
    const quint64 after = SteadyMicros();
    m_buffer.ReleaseDue(after, release);
    PublishStatistics();
    // Left over: run again at once (the runtime holds this worker while its output is full).
    if (!PushReleased())
        return 0;
    // Called again when the inputs holding the head back have gone quiet.
    return m_buffer.UsUntilDue(after);
}

void Time_Sorting_Thread::OnMarker(PinEntry& marker)
{
    m_buffer.Flush([this](DataPacketPtr packet) { Release(std::move(packet)); });
    PublishStatistics();
    NoteMarker(marker.marker);
    m_released.push_back(std::move(marker));
    PushReleased();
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
        m_thread = new Time_Sorting_Thread(m_inputPins, m_outputPins, Name(), m_nWindows,
                                           TruncatedDelta(m_timestampDelta));
        SetWorker(m_thread);
        m_thread->Start(QThread::InheritPriority);
    }
}

Process_Time_Sorting::~Process_Time_Sorting()
{
    StopWorker(); // the worker reads our pin lists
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
