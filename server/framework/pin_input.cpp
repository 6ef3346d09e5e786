/*
 * Takes entries from one bound PinOutput for a consumer and keeps the link consistent as either
 * side goes away. m_output is swapped atomically. Rebinding and the destructor detach from the old
 * output, and OutputDestroyed clears the pointer only while it still names the dying output. Pops
 * take this pin's mutex, then call the output's take functions and add the taken payloads to
 * m_takenPayloads. Producers wake the wake target directly, while the slot path clears the
 * output's pending flag and re-emits DataReady.
 */
#include "pin_input.h"

#include "orvane_worker.h"
#include "pin_output.h"


PinInput::PinInput(const QString& name, QObject* parent)
    : QObject(parent), m_name(name)
{
}

PinInput::~PinInput()
{
    // If OutputDestroyed already cleared the pointer, the exchange yields null and a dying output
    // is not called.
    if (PinOutput* output = m_output.exchange(nullptr, std::memory_order_acq_rel))
        output->Detach(this);
}

void PinInput::OutputDestroyed(PinOutput* output)
{
    PinOutput* expected = output;
    // The compare-exchange leaves a newer binding to another output untouched.
    m_output.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool PinInput::ConnectTo(PinOutput* output)
{
    PinOutput* previous = m_output.exchange(output, std::memory_order_acq_rel);
    if (previous != nullptr) {
        // The old output is disconnected and detached before the new link is made, so its pushes
        // stop reaching this pin.
        disconnect(previous, &PinOutput::NewDataPushedInPin, this, &PinInput::NewDataInTheOutputPin);
        previous->Detach(this);
    }
    if (output == nullptr)
        return true;
    connect(output, &PinOutput::NewDataPushedInPin, this, &PinInput::NewDataInTheOutputPin);
    output->Attach(this);
    // Pushes made before the link may have left the pending flag set with nobody to
    // clear it; clear it now, then announce whatever is already queued.
    output->ClearSignalPending();
    const int size = output->Size();
    if (size > 0) {
        emit DataReady(size);
        if (OrvaneWorker* target = WakeTarget())
            target->Wake();
    }
    return true;
}

void PinInput::SetWakeTarget(OrvaneWorker* worker)
{
    m_wakeTarget.store(worker, std::memory_order_release);
    if (worker == nullptr) {
        // A push may have read the old target just before; it uses it under the
        // output's lock, so after this the old worker may be destroyed.
        if (PinOutput* output = ConnectedOutput())
            output->Quiesce();
    } else if (HasData()) {
        worker->Wake();
    }
}

namespace {

quint64 PayloadsOf(const PinEntry& e)
{
    return e.packet ? quint64(e.packet->payloads.size()) : 0;
}

} // namespace

int PinInput::Pop(PinEntry& entry)
{
    PinOutput* output = m_output.load(std::memory_order_acquire);
    if (output == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty output returns 1 and leaves the payload count unchanged.
    if (!output->TakeOldest(entry))
        return 1;
    m_takenPayloads.fetch_add(PayloadsOf(entry), std::memory_order_relaxed);
    return 0;
}

int PinInput::PopMany(std::vector<PinEntry>& out, int max)
{
    PinOutput* output = m_output.load(std::memory_order_acquire);
    if (output == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // out may already hold entries; only those appended here are counted. For example, 3 held and
    // 5 taken means indices 3 to 7 are counted.
    const size_t first = out.size();
    const int n = output->TakeMany(out, max);
    quint64 payloads = 0;
    for (size_t i = first; i < out.size(); ++i)
        payloads += PayloadsOf(out[i]);
    if (payloads != 0)
        m_takenPayloads.fetch_add(payloads, std::memory_order_relaxed);
    return n;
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
    // The count rises only on the slot path, not on direct wakes from producers.
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
    emit DataReady(FifoLevel);
}
