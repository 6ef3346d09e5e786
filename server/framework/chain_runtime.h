#pragma once

// The pool that runs the chains' passive workers.
//
// A passive worker (OrvaneWorker::SetPassive) has no thread of its own: a wake puts it in
// this runtime's ready queue and one of the pool's threads calls its Process(). The pool
// is small (by default one thread per core), so a chain of a dozen blocks no longer runs
// a dozen threads that the scheduler must juggle on two cores.
//
// Guarantees:
//   - one worker's Process() never runs on two threads at once; a wake that arrives while
//     it runs makes it run once more afterwards, so no wake is lost;
//   - a worker whose outputs are full is not run: it is parked on the full output pin,
//     which wakes it when its consumer has taken half of what it held. A pool thread
//     therefore never waits inside a push, and a stage whose consumer is slow holds its
//     own input back, which slows the source's reader thread down to the board;
//   - Process() may ask to be called again after a delay without a wake (a timer);
//   - Detach() returns only when the worker is neither queued nor running, so the worker
//     may be destroyed right after it.
//
// Threads: Attach, Detach from any thread but the pool's; Schedule from any thread.
// The runtime's lock is never held while a worker runs or while a pin's lock is taken.

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class OrvaneWorker;

class ChainRuntime
{
public:
    // threads <= 0: one per core.
    explicit ChainRuntime(int threads = 0);
    // Joins the pool. Every worker must have been detached.
    ~ChainRuntime();

    ChainRuntime(const ChainRuntime&) = delete;
    ChainRuntime& operator=(const ChainRuntime&) = delete;

    // The runtime every block uses unless told otherwise. Created on first use with
    // one thread per core, or the count given to SetDefaultThreadCount before that.
    static ChainRuntime& Default();
    // Before the first Default(): the pool size (<= 0: one per core). False afterwards.
    static bool SetDefaultThreadCount(int threads);

    int ThreadCount() const { return int(m_threads.size()); }
    // True on one of any runtime's pool threads.
    static bool OnPoolThread();

    // The worker takes part from now on; it is run once at once.
    void Attach(OrvaneWorker* worker);
    // The worker takes part no longer; waits while it runs. Not from a pool thread.
    void Detach(OrvaneWorker* worker);
    // Any thread: the worker has something to do.
    void Schedule(OrvaneWorker* worker);

    // Statistics: Process() calls so far.
    quint64 Runs() const;

private:
    using Clock = std::chrono::steady_clock;

    void Loop();
    // Under m_mutex: queue a worker that is idle.
    void Enqueue(OrvaneWorker* worker);

    mutable std::mutex m_mutex;
    std::condition_variable m_work;  // the ready queue or the timers changed
    std::condition_variable m_idle;  // a worker finished a run
    std::deque<OrvaneWorker*> m_ready;
    std::vector<OrvaneWorker*> m_timed; // workers with a deadline, under m_mutex
    std::vector<std::thread> m_threads;
    bool m_quit = false;
    quint64 m_runs = 0;
};
