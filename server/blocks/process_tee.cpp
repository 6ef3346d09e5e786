#include "process_tee.h"

#include <algorithm>

namespace {

// More outputs than this make no sense and would only let a typo exhaust memory.
constexpr int kMaxOutputs = 1024;

} // namespace

Tee_Thread::Tee_Thread(const QString& name, QList<PinInput*>& inputs, QList<PinOutput*>& outputs)
    : OrvaneWorker(nullptr), m_inputs(inputs), m_outputs(outputs)
{
    setObjectName(name + QStringLiteral("_Thread"));
    SetPassive(true);
}

qint64 Tee_Thread::Process()
{
    PinInput* in = m_inputs.isEmpty() ? nullptr : m_inputs.first();
    if (in == nullptr)
        return -1;
    const int n = m_outputs.size();
    // A batch in, a batch out to every output under one lock each: every output gets
    // entries of its own that share the packets; the last one gets the entries that came.
    for (int round = 0; round < kRounds && !StopRequested() && OutputsHaveRoom(); ++round) {
        m_in.clear();
        const int got = in->PopMany(m_in, kBatch);
        if (got <= 0)
            break;
        quint64 entries = 0;
        for (const PinEntry& e : m_in) {
            if (e.IsMarker())
                NoteMarker(e.marker); // passed on below, in order with the entries
            else
                ++entries;
        }
        for (int i = 0; i + 1 < n; ++i) {
            m_out.clear();
            for (const PinEntry& e : m_in)
                m_out.push_back(e.Share());
            m_outputs[i]->PushMany(m_out);
        }
        if (n > 0)
            m_outputs[n - 1]->PushMany(m_in);
        m_in.clear();
        m_handled.fetch_add(entries, std::memory_order_relaxed);
        if (got < kBatch)
            break;
    }
    return -1;
}

Process_Tee::Process_Tee(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("tee"));
    m_boards = context.boards;
    m_blocks = context.blocks;
    SetFullPath(context.full_path);
    SetName(configuration.value(QStringLiteral("name")).toString());
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    m_outputCount = configuration.value(QStringLiteral("output_count")).toInt();
    if (m_outputCount < 0)
        m_outputCount = 0;
    if (m_outputCount > kMaxOutputs)
        m_outputCount = kMaxOutputs;
    LoadParameters(configuration);

    AddInputPin(m_dataType);
    for (int i = 0; i < m_outputCount; ++i)
        AddOutputPin(m_dataType);

    m_thread = new Tee_Thread(Name(), m_inputPins, m_outputPins);
    SetWorker(m_thread);
    m_thread->Start(QThread::InheritPriority);
}

Process_Tee::~Process_Tee()
{
    StopWorker(); // the worker reads our pin lists
    m_thread = nullptr;
}

BlockCounters Process_Tee::Counters() const
{
    BlockCounters c;
    for (const PinInput* pin : m_inputPins)
        c.received += pin->TakenPayloads();
    if (m_outputPins.isEmpty()) {
        // Taken and destroyed on purpose: nothing to deliver to.
        c.delivered = c.received;
        return c;
    }
    quint64 delivered = ~quint64(0);
    for (const PinOutput* pin : m_outputPins) {
        delivered = std::min(delivered, pin->PushedPayloads());
        c.lost = std::max(c.lost, pin->DroppedPayloads());
    }
    c.delivered = delivered;
    return c;
}
