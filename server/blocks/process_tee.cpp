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

void Tee_Thread::FanOut(PinEntry& entry)
{
    const int n = m_outputs.size();
    for (int i = 0; i + 1 < n; ++i)
        m_outputs[i]->Push(entry.Share());
    if (n > 0)
        m_outputs[n - 1]->Push(std::move(entry));
    m_handled.fetch_add(1, std::memory_order_relaxed);
}

qint64 Tee_Thread::Process()
{
    // Consumers are woken once per drained batch, not once per entry.
    for (PinOutput* out : qAsConst(m_outputs))
        out->SetBatchedWakes(true);
    PinInput* in = m_inputs.isEmpty() ? nullptr : m_inputs.first();
    Drain(in, [this](PinEntry& entry) { FanOut(entry); });
    for (PinOutput* out : qAsConst(m_outputs))
        out->Kick();
    return -1;
}

void Tee_Thread::OnMarker(PinEntry& marker)
{
    NoteMarker(marker.marker);
    for (PinOutput* out : qAsConst(m_outputs)) {
        out->Push(marker.Share());
        out->Kick();
    }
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
