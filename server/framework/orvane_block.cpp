/*
 * Base of a processing block: it owns its input and output pins and at most one worker, reads
 * parameter arrays from a JSON configuration, routes client messages to a command table or to
 * InterpretMessage, and sums loss counters from its pins. SetWorker hands the worker the pin lists
 * and makes it the wake target of every input pin. StopWorker undoes this in reverse order,
 * clearing the wake targets before it stops and deletes the worker. The destructor stops the
 * worker before it deletes any pin.
 */
#include "orvane_block.h"

OrvaneBlock::OrvaneBlock(QObject* parent)
    : QObject(parent)
{
}

OrvaneBlock::~OrvaneBlock()
{
    // The worker is stopped first so it no longer reads the pins deleted below.
    StopWorker();
    // Inputs first: they point into outputs (possibly this block's own).
    qDeleteAll(m_inputPins);
    m_inputPins.clear();
    qDeleteAll(m_outputPins);
    m_outputPins.clear();
}

void OrvaneBlock::SetName(const QString& name)
{
    if (m_name != name)
        m_name = name;
}

void OrvaneBlock::SetFullPath(const QString& path)
{
    if (m_fullPath != path)
        m_fullPath = path;
}

bool OrvaneBlock::LoadParameters(QJsonObject)
{
    return true;
}

void OrvaneBlock::ForEachParameter(const QJsonObject& configuration,
                                   const std::function<void(const QString&, const QJsonValue&)>& visit)
{
    ForEachTypedParameter(configuration, [&visit](const QString& name, const QJsonValue& value, const QString&) {
        visit(name, value);
    });
}

void OrvaneBlock::ForEachTypedParameter(
    const QJsonObject& configuration,
    const std::function<void(const QString& name, const QJsonValue& value, const QString& type)>& visit)
{
    // A missing or non-array value gives an empty array and no visits; a non-object element
    // becomes an empty object and is visited with an empty name and type.
    const QJsonArray params = configuration.value(QStringLiteral("parameters")).toArray();
    for (const QJsonValue& element : params) {
        const QJsonObject param = element.toObject();
        visit(param.value(QStringLiteral("param_name")).toString(), param.value(QStringLiteral("param_value")),
              param.value(QStringLiteral("param_type")).toString());
    }
}

void OrvaneBlock::InterpretMessage(QString data_in, QString* data_out)
{
    // With no output string or no table, nothing is appended.
    if (data_out == nullptr || m_commands.Empty())
        return;
    protocol::Message message = protocol::Message::Parse(data_in);
    // data_out is valid only during this call, so handlers are told to answer before Dispatch
    // returns.
    message.SetAnswerNow(true);
    m_commands.Dispatch(message, [data_out](const QString& reply) { data_out->append(reply); });
}

void OrvaneBlock::InterpretMessageLater(const QString& data_in, Reply reply)
{
    // Without a table, a subclass's InterpretMessage may still answer; reply is called once with
    // whatever it appended, possibly empty text.
    if (!m_commands.Empty()) {
        m_commands.Dispatch(protocol::Message::Parse(data_in), reply);
        return;
    }
    QString data_out;
    InterpretMessage(data_in, &data_out);
    reply(data_out);
}

void OrvaneBlock::Dispatch(const protocol::Message& message, const QString& data_in, Reply reply)
{
    // The parsed message is useful only to the table; a block without one gets the raw text.
    if (m_commands.Empty()) {
        InterpretMessageLater(data_in, std::move(reply));
        return;
    }
    m_commands.Dispatch(message, reply);
}

void OrvaneBlock::NewDataInTheInputPin(int)
{
    if (!m_inputPins.isEmpty() && m_worker != nullptr)
        m_worker->Wake();
}

PinInput* OrvaneBlock::AddInputPin(const QString& name)
{
    auto* pin = new PinInput(name);
    m_inputPins.append(pin);
    connect(pin, &PinInput::DataReady, this, &OrvaneBlock::NewDataInTheInputPin);
    // The pin wakes the current worker, or nothing while there is none; SetWorker retargets it
    // later.
    pin->SetWakeTarget(m_worker);
    return pin;
}

PinOutput* OrvaneBlock::AddOutputPin(const QString& name)
{
    auto* pin = new PinOutput(name);
    pin->SetOwner(this);
    m_outputPins.append(pin);
    return pin;
}

void OrvaneBlock::SetWorker(OrvaneWorker* worker)
{
    // Returning here matters: StopWorker would otherwise delete the very worker being set.
    if (worker == m_worker)
        return;
    StopWorker();
    m_worker = worker;
    // The worker gets pointers to the lists, not copies, so it sees their contents when it reads
    // them.
    if (worker != nullptr)
        worker->BindPins(&m_inputPins, &m_outputPins);
    for (PinInput* pin : qAsConst(m_inputPins))
        pin->SetWakeTarget(worker);
}

BlockCounters OrvaneBlock::Counters() const
{
    BlockCounters c;
    for (const PinInput* pin : m_inputPins)
        c.received += pin->TakenPayloads();
    for (const PinOutput* pin : m_outputPins) {
        c.delivered += pin->PushedPayloads();
        c.lost += pin->DroppedPayloads();
    }
    // Events the block reported itself through AddLost.
    const quint64 own = m_lost.load(std::memory_order_relaxed);
    c.lost += own;
    // A sink's delivered is received less its own losses, clamped at zero: 10 received and 3 lost
    // gives 7; 2 received and 5 lost gives 0.
    if (m_outputPins.isEmpty())
        c.delivered = c.received > own ? c.received - own : 0;
    return c;
}

void OrvaneBlock::StopWorker()
{
    if (m_worker == nullptr)
        return;
    OrvaneWorker* worker = m_worker;
    // Cleared first, so a second call returns at once.
    m_worker = nullptr;
    // Wake targets are cleared before Stop, so threads pushing into the pins stop waking a worker
    // that is about to be deleted.
    for (PinInput* pin : qAsConst(m_inputPins))
        pin->SetWakeTarget(nullptr);
    worker->Stop();
    delete worker;
}
