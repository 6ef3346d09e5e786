/*
 * Runs a block's work either on its own QThread or, when passive, as runs that a chain runtime
 * schedules, and gives both kinds the same wake, stop and handshake calls. Thread workers sleep on
 * m_condition under m_mutex. Wake() sets m_pending, which WaitForData, WaitForDataFor and
 * SleepUnlessWoken consume. RequestStop sets m_stop under the same mutex, so a sleeper cannot miss
 * it. Passive workers go through RunPassive, which skips a run while an output is full and parks
 * on that output instead. Markers and control sequences share m_ackMutex and m_ackCondition, so
 * another thread can wait until the worker has reached a given number.
 */
#include "orvane_worker.h"

#include "chain_runtime.h"
#include "pin_output.h"
#include "../logging.h"


#include <algorithm>
#include <exception>

#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A deadline ms milliseconds from now; ms <= 0 is already past (only checks).
std::chrono::steady_clock::time_point DeadlineIn(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
}

} // namespace

OrvaneWorker::OrvaneWorker(QObject* parent)
    : QThread(parent)
{
    // Drain pops at most kBatch entries at a time into m_batch, so this reservation covers every
    // batch.
    m_batch.reserve(kBatch);
    // Emitted in the new thread, before run().
    connect(this, &QThread::started, this, [this] { m_tid.store(syscall(SYS_gettid)); }, Qt::DirectConnection);
    // Emitted in the thread once run() has returned. Qt joins its threads through waits
    // that race detectors cannot follow; this release, acquired in Stop(), states the
    // order they must see: all the thread did comes before what follows Stop().
    connect(this, &QThread::finished, this, [this] { m_finished.store(true, std::memory_order_release); },
            Qt::DirectConnection);
}

OrvaneWorker::~OrvaneWorker()
{
    // Ensures the thread has finished, or the worker has left its runtime, before any member is
    // destroyed.
    Stop();
}

void OrvaneWorker::BindPins(const QList<PinInput*>* inputs, const QList<PinOutput*>* outputs)
{
    m_boundInputs = inputs;
    m_boundOutputs = outputs;
}

void OrvaneWorker::Start(QThread::Priority priority, ChainRuntime* runtime)
{
    // A thread worker ignores the runtime argument.
    if (!m_passive) {
        start(priority);
        return;
    }
    // A passive worker that has already been asked to stop is not attached again, so Start after
    // Stop does nothing.
    if (m_stop.load(std::memory_order_acquire))
        return;
    (runtime != nullptr ? runtime : &ChainRuntime::Default())->Attach(this);
}

bool OrvaneWorker::IsAlive() const
{
    // A passive worker counts as alive while m_runtime holds a runtime and no stop has been
    // requested.
    if (!m_passive)
        return isRunning();
    return m_runtime.load(std::memory_order_acquire) != nullptr && !StopRequested();
}

bool OrvaneWorker::RunningHere() const
{
    // m_runner is set only while RunPassive is inside Process(), so this is true only when called
    // from within a run on the current pool thread.
    if (m_passive)
        return m_runner.load(std::memory_order_acquire) == std::this_thread::get_id();
    return QThread::currentThread() == this;
}

bool OrvaneWorker::InputsHaveData() const
{
    // With no bound inputs, RunPassive never asks for an immediate rerun.
    if (m_boundInputs == nullptr)
        return false;
    for (const PinInput* pin : *m_boundInputs) {
        if (pin != nullptr && pin->HasData())
            return true;
    }
    return false;
}

bool OrvaneWorker::OutputsHaveRoom() const
{
    if (m_boundOutputs == nullptr)
        return true;
    for (const PinOutput* pin : *m_boundOutputs) {
        if (pin != nullptr && !pin->HasRoom())
            return false;
    }
    return true;
}

bool OrvaneWorker::ParkOnFullOutputs()
{
    // Stops at the first output that accepts the park; true means that pin now holds this worker
    // and will wake it.
    if (m_boundOutputs == nullptr)
        return false;
    for (PinOutput* pin : *m_boundOutputs) {
        if (pin != nullptr && pin->ParkProducer(this))
            return true;
    }
    return false;
}

void OrvaneWorker::UnparkFromOutputs()
{
    if (m_boundOutputs == nullptr)
        return;
    // Every output is told, so no pin keeps this worker parked after Stop.
    for (PinOutput* pin : *m_boundOutputs) {
        if (pin != nullptr)
            pin->UnparkProducer(this);
    }
}

OrvaneWorker::PassiveResult OrvaneWorker::RunPassive()
{
    PassiveResult result;
    if (StopRequested())
        return result;
    // A full output holds the whole stage back; its consumer wakes it (ParkProducer).
    if (!OutputsHaveRoom()) {
        // If no output accepted the park, nothing would wake this worker, so the runtime is asked
        // to run it again at once.
        result.again = !ParkOnFullOutputs();
        return result;
    }
    // Marks this pool thread as the runner only around Process(), so Stop, AwaitMarker and
    // AwaitControl called from inside the run return instead of waiting on themselves.
    m_runner.store(std::this_thread::get_id(), std::memory_order_release);
    // Exceptions are logged and swallowed so a failing block does not end the pool thread;
    // delay_us then stays -1.
    try {
        result.delay_us = Process();
    } catch (const std::exception& e) {
        qCCritical(lcChain) << "Block worker" << objectName() << "failed:" << e.what();
    } catch (...) {
        qCCritical(lcChain) << "Block worker" << objectName() << "failed";
    }
    m_runner.store(std::thread::id(), std::memory_order_release);
    m_runs.fetch_add(1, std::memory_order_relaxed);
    // Drain leaves data behind after kPassiveBatches × kBatch = 8 × 256 = 2048 entries, or when an
    // output fills. In that case the worker runs again at once if there is room, and otherwise
    // parks.
    if (!StopRequested() && InputsHaveData())
        result.again = OutputsHaveRoom() || !ParkOnFullOutputs();
    return result;
}

qint64 OrvaneWorker::Process()
{
    if (m_boundInputs == nullptr)
        return -1;
    // Pins are drained in list order; markers go to OnMarker and other entries to OnEntry.
    for (PinInput* pin : *m_boundInputs)
        Drain(pin, [this](PinEntry& entry) { OnEntry(entry); });
    // -1 asks for no timed rerun; only a wake runs the worker again.
    return -1;
}

void OrvaneWorker::OnEntry(PinEntry&)
{
}

void OrvaneWorker::run()
{
    if (m_passive) {
        qCWarning(lcChain) << "Block worker" << objectName() << "runs on the chain runtime, not as a thread";
        return;
    }
    // Runs the event loop; thread workers normally override run() with their own loop.
    QThread::run();
}

void OrvaneWorker::Wake()
{
    if (m_passive) {
        // While no runtime is attached, a wake only raises the count.
        m_wakes.fetch_add(1, std::memory_order_relaxed);
        if (ChainRuntime* runtime = m_runtime.load(std::memory_order_acquire))
            runtime->Schedule(this);
        return;
    }
    // The flag is set under the mutex so a waiter between its check and m_condition.wait cannot
    // miss the notify.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pending = true;
    m_wakes.fetch_add(1, std::memory_order_relaxed);
    m_condition.notify_all();
}

void OrvaneWorker::NewDataInTheInputPin()
{
    Wake();
}

void OrvaneWorker::RequestStop()
{
    // Stored under m_mutex for the same reason as the pending flag in Wake().
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stop.store(true, std::memory_order_release);
    m_condition.notify_all();
}

void OrvaneWorker::Stop()
{
    RequestStop();
    if (m_passive) {
        // Inside its own Process() a passive worker cannot detach itself; the stop request alone
        // keeps later runs from doing work.
        if (RunningHere())
            return;
        // Unparking before Detach keeps the outputs from waking a worker that is leaving its
        // runtime.
        UnparkFromOutputs();
        if (ChainRuntime* runtime = m_runtime.load(std::memory_order_acquire))
            runtime->Detach(this);
        return;
    }
    // Waiting on its own thread would never return.
    if (QThread::currentThread() == this)
        return;
    wait();
    (void)m_finished.load(std::memory_order_acquire);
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
    // Signal 0 only checks that the task exists; 20000 × 50 µs caps the wait at about one second.
    for (int i = 0; i < 20000 && syscall(SYS_tgkill, pid, tid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

bool OrvaneWorker::WaitForData(const QList<PinInput*>& pins)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stop.load(std::memory_order_acquire))
            return false;
        // Consumed here, so a wake that arrived during a drain leads to exactly one more pass.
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
        // Spurious wake-ups loop back to the stop, pending and pin checks.
        m_condition.wait(lock);
    }
}

int OrvaneWorker::WaitForDataFor(const QList<PinInput*>& pins, qint64 timeout_us)
{
    // A negative timeout gives a deadline of now, but that deadline is never used because the loop
    // then waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<qint64>(timeout_us, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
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
        if (timeout_us < 0)
            m_condition.wait(lock);
        else if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
            return m_stop.load(std::memory_order_acquire) ? -1 : 0;
    }
}

bool OrvaneWorker::WaitForData(PinInput* pin)
{
    // A null pin gives an empty list, so only a wake or a stop ends the wait.
    QList<PinInput*> pins;
    if (pin != nullptr)
        pins.append(pin);
    return WaitForData(pins);
}

bool OrvaneWorker::SleepFor(int ms)
{
    const auto deadline = DeadlineIn(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop.load(std::memory_order_acquire)) {
        // Wakes and spurious returns loop back until the deadline passes; true means the full time
        // elapsed without a stop.
        if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
            return !m_stop.load(std::memory_order_acquire);
    }
    return false;
}

bool OrvaneWorker::SleepUnlessWoken(int ms)
{
    const auto deadline = DeadlineIn(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop.load(std::memory_order_acquire)) {
        if (m_pending) {
            m_pending = false;
            return true;
        }
        if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
            return !m_stop.load(std::memory_order_acquire);
    }
    return false;
}

void OrvaneWorker::OnMarker(PinEntry& marker)
{
    NoteMarker(marker.marker);
    if (m_boundOutputs == nullptr)
        return;
    for (PinOutput* out : *m_boundOutputs) {
        if (out == nullptr)
            continue;
        // Every output gets marker.Share(), so the marker travels down each path leaving this
        // block.
        out->Push(marker.Share());
    }
}

quint64 OrvaneWorker::NextMarkerSequence()
{
    // One counter for all workers; the +1 makes the first number 1, above the initial m_marker of
    // 0.
    static std::atomic<quint64> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void OrvaneWorker::NoteMarker(quint64 sequence)
{
    std::unique_lock<std::mutex> lock(m_ackMutex);
    // For example, markers 5, 5 give hits 2; a following 6 sets m_marker to 6 and hits to 1; a
    // late 5 is then ignored.
    if (sequence == m_marker) {
        ++m_markerHits;
    } else if (sequence > m_marker) {
        m_marker = sequence;
        m_markerHits = 1;
    }
    m_ackCondition.notify_all();
}

bool OrvaneWorker::AwaitMarker(quint64 sequence, int count, int wait_ms)
{
    // The worker waiting for its own notes would never see them.
    if (RunningHere())
        return false;
    const auto deadline = DeadlineIn(wait_ms);
    std::unique_lock<std::mutex> lock(m_ackMutex);
    // For sequence 5 and count 2, two notes of 5, or any note of 6 or later, satisfy the wait.
    auto passed = [&] { return m_marker > sequence || (m_marker == sequence && m_markerHits >= count); };
    while (!passed()) {
        if (m_ackCondition.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    return passed();
}

quint64 OrvaneWorker::LastMarker() const
{
    std::unique_lock<std::mutex> lock(m_ackMutex);
    return m_marker;
}

void OrvaneWorker::AcknowledgeControl(quint64 sequence)
{
    std::unique_lock<std::mutex> lock(m_ackMutex);
    // Overwrites rather than keeping the maximum; AwaitControl then compares with >=.
    m_applied = sequence;
    m_ackCondition.notify_all();
}

bool OrvaneWorker::AwaitControl(quint64 sequence, int wait_ms)
{
    // A stopped or unstarted worker will never acknowledge, so the call returns false at once.
    if (RunningHere() || !IsAlive())
        return false;
    const auto deadline = DeadlineIn(wait_ms);
    std::unique_lock<std::mutex> lock(m_ackMutex);
    while (m_applied < sequence) {
        if (m_ackCondition.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    return m_applied >= sequence;
}
