#include "pin_input.h"

#include "pin_output.h"

#include <QMutexLocker>

PinInput::PinInput(const QString& name, QObject* parent)
    : QObject(parent), m_name(name)
{
}

bool PinInput::ConnectTo(PinOutput* output)
{
    PinOutput* previous = m_output.exchange(output, std::memory_order_acq_rel);
    if (previous != nullptr)
        disconnect(previous, &PinOutput::NewDataPushedInPin, this, &PinInput::NewDataInTheOutputPin);
    if (output == nullptr)
        return true;
    connect(output, &PinOutput::NewDataPushedInPin, this, &PinInput::NewDataInTheOutputPin);
    // Pushes made before the link may have left the pending flag set with nobody to
    // clear it; clear it now, then announce whatever is already queued.
    output->ClearSignalPending();
    const int size = output->Size();
    if (size > 0)
        emit DataReady(size);
    return true;
}

int PinInput::Pop(PinEntry& entry)
{
    PinOutput* output = m_output.load(std::memory_order_acquire);
    if (output == nullptr)
        return -1;
    QMutexLocker lock(&m_mutex);
    return output->TakeOldest(entry) ? 0 : 1;
}

int PinInput::PopMany(std::vector<PinEntry>& out, int max)
{
    PinOutput* output = m_output.load(std::memory_order_acquire);
    if (output == nullptr)
        return -1;
    QMutexLocker lock(&m_mutex);
    return output->TakeMany(out, max);
}

bool PinInput::HasData() const
{
    PinOutput* output = m_output.load(std::memory_order_acquire);
    return output != nullptr && output->Size() > 0;
}

void PinInput::NewDataInTheOutputPin(int FifoLevel)
{
    if (PinOutput* output = m_output.load(std::memory_order_acquire))
        output->ClearSignalPending();
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
    emit DataReady(FifoLevel);
}
