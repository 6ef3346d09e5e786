#pragma once

// One thread per board for the plugin calls that are not data reads: values, parameters
// and commands. A board's plugin may take long to answer (a supply over a network link),
// and the event loop serves every client, so it never calls the plugin for these itself:
// it posts a job here and gets the outcome back as a call on its own thread.
//
// Jobs run one at a time, in the order posted. A job uses only what it owns (copies, the
// Board, which outlives its worker): whoever posted it may be gone by the time it runs.
// Data reads (Board::ReadData/FreePointer) stay on the source threads; they do not queue
// behind slow parameter calls.
//
// Threads: the object lives on the thread that created it (the main thread), where every
// `done` runs. Post may be called from any thread; Call and Stop from the main thread.

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class DeviceWorker : public QObject
{
    Q_OBJECT

public:
    using Job = std::function<void()>;

    explicit DeviceWorker(const QString& name, QObject* parent = nullptr);
    ~DeviceWorker() override;
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    const QString& Name() const { return m_name; }

    // Queues `work`. Once it has run, `done` (when given) runs on this object's thread,
    // unless `context` (when given) has been destroyed by then. Main thread when a
    // context is given (it is watched from there). False after Stop: nothing is queued
    // and `done` never runs.
    bool Post(Job work, QObject* context = nullptr, Job done = Job());

    // Main thread, for callers that must answer before they return: runs `work` on the
    // worker and waits for it, at most `timeout_ms`. True when it ran in time. On a
    // timeout (or after Stop) it returns false and the work may still run later, so it
    // must not refer to the caller's stack.
    bool Call(Job work, int timeout_ms);

    // Jobs queued and not yet started are dropped (their `done` never runs); the one in
    // flight finishes; the thread is joined. Safe to call twice. Main thread.
    void Stop();

    // True on the worker's own thread.
    bool OnWorkerThread() const;
    // Jobs queued or running.
    int Pending() const;

private:
    void Run();

    QString m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_running = false; // a job is in flight
    bool m_stopping = false;
    std::thread m_thread;
};
