/*
 * Runs passive workers on a fixed pool of threads that share one mutex-guarded ready queue and one
 * timer list. A worker moves from Detached to Queued through Attach, to Running when a pool thread
 * takes it, then back to Idle. RunningAgain records a wake or a due timer that arrives during a
 * run, so Loop queues the worker again afterwards. Schedule and the timer sweep queue only an Idle
 * worker, so a worker sits in the ready queue at most once and runs on one thread at a time.
 * Detach waits on m_idle until the run ends, then removes the worker from both lists.
 */
#include "chain_runtime.h"

#include "orvane_worker.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Set by Loop on each pool thread and never cleared; OnPoolThread reads it.
thread_local bool t_onPool = false;
std::atomic<int> g_defaultThreads{0};
// Flipped inside Default's one-time initializer; from then on SetDefaultThreadCount returns false.
std::atomic<bool> g_defaultMade{false};

// A positive request is capped at 64, so 100 gives 64. Zero or negative takes Qt's core count,
// raised to 1 when Qt reports 0 or -1.
int ThreadsFor(int requested)
{
    if (requested > 0)
        return std::min(requested, 64);
    return std::max(1, QThread::idealThreadCount());
}

} // namespace

ChainRuntime::ChainRuntime(int threads)
{
    const int n = ThreadsFor(threads);
    m_threads.reserve(size_t(n));
    // Each thread enters Loop at once and waits there until work arrives.
    for (int i = 0; i < n; ++i)
        m_threads.emplace_back([this] { Loop(); });
}

ChainRuntime::~ChainRuntime()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_quit is set under the lock, so a thread between its check and its wait cannot miss the
        // notify below.
        m_quit = true;
    }
    m_work.notify_all();
    // Loop checks m_quit only at the top of each pass, so a thread in a run finishes that run
    // first; workers still queued are not run.
    for (std::thread& t : m_threads)
        t.join();
}

ChainRuntime& ChainRuntime::Default()
{
    // Deliberately never destroyed: workers of blocks that outlive main's return (static
    // fixtures in tests) may still detach, and the pool's threads only wait when idle.
    static ChainRuntime* runtime = [] {
        g_defaultMade.store(true);
        return new ChainRuntime(g_defaultThreads.load());
    }();
    return *runtime;
}

bool ChainRuntime::SetDefaultThreadCount(int threads)
{
    if (g_defaultMade.load())
        return false;
    g_defaultThreads.store(threads);
    return true;
}

bool ChainRuntime::OnPoolThread()
{
    return t_onPool;
}

quint64 ChainRuntime::Runs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runs;
}

// The Queued state stops Schedule and the timer sweep from pushing the same worker a second time.
void ChainRuntime::Enqueue(OrvaneWorker* worker)
{
    worker->m_sched = OrvaneWorker::Sched::Queued;
    m_ready.push_back(worker);
    m_work.notify_one();
}

void ChainRuntime::Attach(OrvaneWorker* worker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a Detached worker is attached, so a second Attach does nothing; the release store
    // publishes the runtime pointer to the worker.
    if (worker->m_sched != OrvaneWorker::Sched::Detached)
        return;
    worker->m_runtime.store(this, std::memory_order_release);
    Enqueue(worker);
}

void ChainRuntime::Schedule(OrvaneWorker* worker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Idle is queued; Running becomes RunningAgain so Loop re-queues it after the run. Queued,
    // RunningAgain and Detached are left alone, so repeated wakes coalesce into one run.
    switch (worker->m_sched) {
    case OrvaneWorker::Sched::Idle:
        Enqueue(worker);
        break;
    case OrvaneWorker::Sched::Running:
        worker->m_sched = OrvaneWorker::Sched::RunningAgain;
        break;
    default:
        break; // detached, or already going to run
    }
}

void ChainRuntime::Detach(OrvaneWorker* worker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Loop notifies m_idle after every run; until then the worker may still be inside RunPassive.
    m_idle.wait(lock, [worker] {
        return worker->m_sched != OrvaneWorker::Sched::Running &&
               worker->m_sched != OrvaneWorker::Sched::RunningAgain;
    });
    // Removing it from both lists means no pool thread can pick up the pointer once the caller
    // destroys the worker.
    m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), worker), m_ready.end());
    m_timed.erase(std::remove(m_timed.begin(), m_timed.end(), worker), m_timed.end());
    worker->m_hasDeadline = false;
    worker->m_sched = OrvaneWorker::Sched::Detached;
    worker->m_runtime.store(nullptr, std::memory_order_release);
}

void ChainRuntime::Loop()
{
    t_onPool = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
        // Due timers make their workers ready; the next one bounds the wait below.
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        // Removal swaps the last timer into slot i, so i is not advanced after a removal and the
        // swapped-in worker is checked next.
        for (size_t i = 0; i < m_timed.size();) {
            OrvaneWorker* w = m_timed[i];
            if (w->m_deadline <= now) {
                w->m_hasDeadline = false;
                m_timed[i] = m_timed.back();
                m_timed.pop_back();
                // A Queued worker needs nothing more: it is already going to run.
                if (w->m_sched == OrvaneWorker::Sched::Idle)
                    Enqueue(w);
                else if (w->m_sched == OrvaneWorker::Sched::Running)
                    w->m_sched = OrvaneWorker::Sched::RunningAgain;
                continue;
            }
            next = std::min(next, w->m_deadline);
            ++i;
        }
        // With nothing ready, the thread sleeps until notified or until the earliest deadline,
        // then sweeps the timers again.
        if (m_ready.empty()) {
            if (next == Clock::time_point::max())
                m_work.wait(lock);
            else
                m_work.wait_until(lock, next);
            continue;
        }
        OrvaneWorker* w = m_ready.front();
        m_ready.pop_front();
        w->m_sched = OrvaneWorker::Sched::Running;
        // The lock is released for the run so other threads can schedule; the Running state keeps
        // this worker out of the queue meanwhile.
        lock.unlock();
        const OrvaneWorker::PassiveResult result = w->RunPassive();
        lock.lock();
        ++m_runs;
        // A negative delay asks for no timer. With delay_us 500 the deadline is now plus 500 µs;
        // an earlier pending deadline is kept.
        if (result.delay_us >= 0) {
            const Clock::time_point due = Clock::now() + std::chrono::microseconds(result.delay_us);
            if (!w->m_hasDeadline) {
                m_timed.push_back(w);
                w->m_hasDeadline = true;
                w->m_deadline = due;
            } else {
                w->m_deadline = std::min(w->m_deadline, due);
            }
        }
        // The worker runs again if a wake arrived during the run or the run itself asked for
        // another.
        const bool again = w->m_sched == OrvaneWorker::Sched::RunningAgain || result.again;
        w->m_sched = OrvaneWorker::Sched::Idle;
        if (again)
            Enqueue(w);
        // Wakes every Detach caller waiting for its worker to leave the Running states.
        m_idle.notify_all();
    }
}
