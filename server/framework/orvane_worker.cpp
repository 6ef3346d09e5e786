#include "orvane_worker.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

OrvaneWorker::OrvaneWorker(QObject* parent)
    : QThread(parent)
{
    m_batch.reserve(kBatch);
}

OrvaneWorker::~OrvaneWorker()
{
    Stop();
}

void OrvaneWorker::Wake()
{
    QMutexLocker lock(&m_mutex);
    m_pending = true;
    m_wakes.fetch_add(1, std::memory_order_relaxed);
    m_condition.wakeAll();
}

void OrvaneWorker::NewDataInTheInputPin()
{
    Wake();
}

void OrvaneWorker::RequestStop()
{
    QMutexLocker lock(&m_mutex);
    m_stop.store(true, std::memory_order_release);
    m_condition.wakeAll();
}

void OrvaneWorker::Stop()
{
    RequestStop();
    if (QThread::currentThread() != this)
        wait();
}

bool OrvaneWorker::WaitForData(const QList<PinInput*>& pins)
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        if (m_stop.load(std::memory_order_acquire))
            return false;
        if (m_pending) {
            m_pending = false;
            return true;
        }
        // Entries may be queued whose wake is still on its way through the main
        // thread; take them now instead of sleeping on them.
        for (PinInput* pin : pins) {
            if (pin != nullptr && pin->HasData())
                return true;
        }
        m_condition.wait(&m_mutex);
    }
}

bool OrvaneWorker::WaitForData(PinInput* pin)
{
    QList<PinInput*> pins;
    if (pin != nullptr)
        pins.append(pin);
    return WaitForData(pins);
}

bool OrvaneWorker::SleepFor(int ms)
{
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_mutex);
    while (!m_stop.load(std::memory_order_acquire)) {
        if (!m_condition.wait(&m_mutex, deadline))
            return !m_stop.load(std::memory_order_acquire);
    }
    return false;
}

void OrvaneWorker::AcknowledgeControl(quint64 sequence)
{
    QMutexLocker lock(&m_ackMutex);
    m_applied = sequence;
    m_ackCondition.wakeAll();
}

bool OrvaneWorker::AwaitControl(quint64 sequence, int wait_ms)
{
    if (QThread::currentThread() == this || !isRunning())
        return false;
    QDeadlineTimer deadline(wait_ms);
    QMutexLocker lock(&m_ackMutex);
    while (m_applied < sequence) {
        if (!m_ackCondition.wait(&m_ackMutex, deadline))
            break;
    }
    return m_applied >= sequence;
}
