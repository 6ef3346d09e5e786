#include "process_tee.h"

namespace {

// More outputs than this make no sense and would only let a typo exhaust memory.
constexpr int kMaxOutputs = 1024;
constexpr int kBatch = 256;
// Entries handled per slot call before the rest is left to a queued call, so that a
// producer faster than the copies cannot keep the main thread (and every client) here.
constexpr int kMaxPerCall = PinOutput::kFifoLimit;

} // namespace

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
    m_batch.reserve(kBatch);
}

void Process_Tee::NewDataInTheInputPin(int)
{
    if (m_inputPins.isEmpty())
        return;
    PinInput* in = m_inputPins.first();

    // The outputs are pushed from this (the main) thread, so each push would wake its
    // consumer through a direct call: one wake-up, and often one context switch, per
    // entry. Their notifications are held back during the fan-out and sent once per
    // output at the end instead; the consumers then drain the whole burst.
    for (PinOutput* out : qAsConst(m_outputPins))
        out->blockSignals(true);

    int handled = 0;
    for (;;) {
        if (handled >= kMaxPerCall) {
            if (in->HasData())
                QMetaObject::invokeMethod(this, [this]() { NewDataInTheInputPin(0); }, Qt::QueuedConnection);
            break;
        }
        m_batch.clear();
        const int n = in->PopMany(m_batch, kBatch);
        if (n <= 0)
            break;
        for (PinEntry& entry : m_batch) {
            for (PinOutput* out : qAsConst(m_outputPins))
                out->Push(entry.CloneDeep());
            ++m_handled;
        }
        handled += n;
        m_batch.clear(); // destroys the entries that came in, with their payloads
        if (n < kBatch)
            break;
    }

    for (PinOutput* out : qAsConst(m_outputPins)) {
        out->blockSignals(false);
        // The held-back pushes left the pin's wake pending; this emission reaches the
        // bound inputs, which clear it and wake their blocks.
        if (handled > 0)
            emit out->NewDataPushedInPin(out->Size());
    }
}
