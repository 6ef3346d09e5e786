#include "orvane_worker.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

OrvaneWorker::OrvaneWorker(QObject* parent)
    : QThread(parent)
{
    m_batch.reserve(kBatch);
    // Emitted in the new thread, before run().
    connect(this, &QThread::started, this, [this] { m_tid.store(syscall(SYS_gettid)); }, Qt::DirectConnection);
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
    if (QThread::currentThread() == this)
        return;
    wait();
    AwaitThreadExit();
}

void OrvaneWorker::AwaitThreadExit()
{
    // Qt starts its threads detached: wait() returns when run() is over, while the thread
    // still runs its thread-local clean-up, which releases Qt's data for the thread. Once
    // the kernel task is gone nothing of the thread outlives its block, even when the
    // process ends right after. Bounded, in case the id was handed to a new thread.
    const long tid = m_tid.exchange(0);
    if (tid <= 0)
        return;
    const pid_t pid = getpid();
    for (int i = 0; i < 20000 && syscall(SYS_tgkill, pid, tid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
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

int OrvaneWorker::WaitForDataFor(const QList<PinInput*>& pins, qint64 timeout_us)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (timeout_us >= 0)
        deadline.setPreciseRemainingTime(0, timeout_us * 1000, Qt::PreciseTimer);
    QMutexLocker lock(&m_mutex);
    for (;;) {
        if (m_stop.load(std::memory_order_acquire))
            return -1;
        if (m_pending) {
            m_pending = false;
            return 1;
        }
        for (PinInput* pin : pins) {
            if (pin != nullptr && pin->HasData())
                return 1;
        }
        if (!m_condition.wait(&m_mutex, deadline))
            return m_stop.load(std::memory_order_acquire) ? -1 : 0;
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

bool OrvaneWorker::SleepUnlessWoken(int ms)
{
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_mutex);
    while (!m_stop.load(std::memory_order_acquire)) {
        if (m_pending) {
            m_pending = false;
            return true;
        }
        if (!m_condition.wait(&m_mutex, deadline))
            return !m_stop.load(std::memory_order_acquire);
    }
    return false;
}

void OrvaneWorker::OnMarker(PinEntry& marker)
{
    NoteMarker(marker.marker);
}

quint64 OrvaneWorker::NextMarkerSequence()
{
    static std::atomic<quint64> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void OrvaneWorker::NoteMarker(quint64 sequence)
{
    QMutexLocker lock(&m_ackMutex);
    if (sequence == m_marker) {
        ++m_markerHits;
    } else if (sequence > m_marker) {
        m_marker = sequence;
        m_markerHits = 1;
    }
    m_ackCondition.wakeAll();
}

bool OrvaneWorker::AwaitMarker(quint64 sequence, int count, int wait_ms)
{
    if (QThread::currentThread() == this)
        return false;
    QDeadlineTimer deadline(wait_ms);
    QMutexLocker lock(&m_ackMutex);
    auto passed = [&] { return m_marker > sequence || (m_marker == sequence && m_markerHits >= count); };
    while (!passed()) {
        if (!m_ackCondition.wait(&m_ackMutex, deadline))
            break;
    }
    return passed();
}

quint64 OrvaneWorker::LastMarker() const
{
    QMutexLocker lock(&m_ackMutex);
    return m_marker;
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
