/*
 * Holds the process-wide run state published by one owner object. The state sits in an atomic that
 * is read without a lock, while the run id, operation name and owner sit under g_mutex. Publish
 * ties the state to its owner, and the owner's destroyed signal resets the state to NoRun with the
 * id and operation cleared.
 */
#include "control/run_state.h"

#include <QMutex>
#include <QMutexLocker>
#include <QObject>

#include <atomic>

namespace run_state {

namespace {

std::atomic<State> g_state{State::NoRun};
QMutex g_mutex; // guards the two below
QString g_runId;
QString g_operation;
QObject* g_owner = nullptr;
QMetaObject::Connection g_ownerGone;

} // namespace

void Publish(QObject* owner, State state, const QString& run_id)
{
    QMutexLocker lock(&g_mutex);
    // A null owner or the same owner only updates the state. A new owner replaces the previous
    // owner's connection, so only the latest owner's destruction resets anything.
    if (owner != g_owner && owner != nullptr) {
        QObject::disconnect(g_ownerGone);
        g_owner = owner;
        // A state left by a commands block that is gone says nothing about any run.
        g_ownerGone = QObject::connect(owner, &QObject::destroyed, [owner] {
            QMutexLocker gone(&g_mutex);
            // This ignores a destroyed signal from an owner that has since been replaced.
            if (g_owner != owner)
                return;
            g_owner = nullptr;
            g_runId.clear();
            g_operation.clear();
            g_state.store(State::NoRun, std::memory_order_release);
        });
    }
    g_runId = run_id;
    g_state.store(state, std::memory_order_release);
}

State Current()
{
    return g_state.load(std::memory_order_acquire);
}

QString RunId()
{
    QMutexLocker lock(&g_mutex);
    return g_runId;
}

void PublishOperation(const QString& name)
{
    QMutexLocker lock(&g_mutex);
    g_operation = name;
}

QString Operation()
{
    QMutexLocker lock(&g_mutex);
    return g_operation;
}

const char* Name(State state)
{
    switch (state) {
    case State::NoRun:
        return "none";
    case State::Running:
        return "running";
    case State::Paused:
        return "paused";
    case State::Stopped:
        break;
    }
    // Stopped breaks out of the switch, so a value outside the enum also reads "stopped".
    return "stopped";
}

QString Why(State state, const QString& run_id)
{
    if (state == State::NoRun)
        return QStringLiteral("no run");
    // For example, Paused with id "7" gives "run 7 is paused".
    return QStringLiteral("run ") + run_id + QStringLiteral(" is ") + QLatin1String(Name(state));
}

} // namespace run_state
