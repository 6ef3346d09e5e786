/*
 * Runs one background thread per worker, which takes jobs from a mutex-guarded queue in posting
 * order. Post appends a job and wakes the thread; Call posts a job and blocks on a shared
 * completion flag; Stop sets the stopping flag, takes the queue out and joins the thread. A `done`
 * callback goes back to the object's own thread as a queued invocation. m_running lets Pending
 * count the job in flight along with the queued ones.
 */
#include "devices/device_worker.h"

#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <memory>

#include "logging.h"

DeviceWorker::DeviceWorker(const QString& name, QObject* parent) : QObject(parent), m_name(name)
{
    // Started in the body, so m_mutex, m_wake, m_jobs and both flags, which Run reads at once, are
    // already constructed.
    m_thread = std::thread([this] { Run(); });
}

DeviceWorker::~DeviceWorker()
{
    // Joining here ends the thread before the members it uses are destroyed.
    Stop();
}

bool DeviceWorker::Post(Job work, QObject* context, Job done)
{
    Job job;
    if (!done) {
        job = std::move(work);
    } else {
        // The context is watched on this object's thread only, where it is destroyed; the
        // queued call dies with this object if the worker goes first.
        const bool watched = context != nullptr;
        QPointer<QObject> guard(context);
        job = [this, work = std::move(work), done = std::move(done), watched, guard]() {
            work();
            // Queued to this object, so `done` runs on the thread this worker lives on and never
            // on the worker thread.
            QMetaObject::invokeMethod(
                this,
                [done, watched, guard]() {
                    if (watched && guard.isNull())
                        return;
                    done();
                },
                Qt::QueuedConnection);
        };
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested under the same lock Stop sets it under, so a job is either in the queue Stop
        // takes out, where it is dropped, or refused here.
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

bool DeviceWorker::Call(Job work, int timeout_ms)
{
    // On the worker thread the job runs at once: posting and then waiting would block the only
    // thread that could run it.
    if (OnWorkerThread()) {
        work();
        return true;
    }
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool ran = false;
    };
    // Shared with the job because, on a timeout, this frame returns while the queued job may still
    // run and set ran.
    const auto outcome = std::make_shared<Outcome>();
    const bool queued = Post([outcome, work = std::move(work)]() {
        work();
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->ran = true;
        }
        outcome->finished.notify_all();
    });
    if (!queued)
        return false;
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // The predicate covers a job that finished before the wait began and any spurious wake-up.
    const bool ran =
        outcome->finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&outcome] { return outcome->ran; });
    if (!ran)
        qCWarning(lcBoards) << "Board" << m_name << "did not answer within" << timeout_ms << "ms";
    return ran;
}

void DeviceWorker::Stop()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
    }
    m_wake.notify_all();
    // A join from the worker's own thread would throw, so the thread is joined only from another
    // one.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    // Destroyed here, outside the lock: a job may own things whose destructors take time.
    dropped.clear();
}

bool DeviceWorker::OnWorkerThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

int DeviceWorker::Pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_jobs.size()) + (m_running ? 1 : 0);
}

void DeviceWorker::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_running = false;
            // Stop is tested before the queue, so the loop ends even with jobs left; Stop has
            // already emptied the queue under this lock.
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
        }
        // Nothing may leave a job: the worker would end and the board's calls with it.
        try {
            job();
        } catch (...) {
            qCWarning(lcBoards) << "Board" << m_name << "job failed with an exception";
        }
    }
}
