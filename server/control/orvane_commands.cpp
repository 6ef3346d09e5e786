/*
 * Carries out the server's control commands: starting and stopping acquisition sources, starting,
 * pausing, resuming and stopping recorded runs, and answering state, history, counter,
 * board-parameter and alarm queries. A run change is built as an Operation, a list of steps each
 * marked for the main thread or the control thread. Begin installs it as the single m_op, and
 * Continue runs main steps in place and posts control steps to ControlThread, resuming on the main
 * thread through a queued call once each posted step ends. Between the boundary steps the boards
 * stop, the chains drain to the recorders, analyses and run markers are armed at a shared marker
 * sequence, and the recorders start or stop, so that the files and the histograms cut the event
 * stream at the same place. Accounted tracks live and acquisition-stopped time across every state
 * change. A one-second tick measures the event rate and stops a run that has reached its limits.
 */
#include "orvane_commands.h"

#include "block_roles.h"
#include "config.h"
#include "blocks/recording_files.h"
#include "blocks/histogram_toolkit.h"
#include "blocks/source.h"
#include "control/board_params.h"
#include "control/cluster_command.h"
#include "control/chain_accounting.h"
#include "control/run_history.h"
#include "control/run_summary.h"
#include "control/settings_store.h"
#include "devices/board.h"
#include "devices/device_worker.h"
#include "framework/orvane_worker.h"
#include "framework/run_markers.h"
#include "logging.h"
#ifdef ORVANE_HAVE_NATS
#include "blocks/nats_subscribe.h"
#endif

#include <QDebug>
#include <QDir>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {

using protocol::kAck;
// Reply to start or stop when no acquisition source has the given endpoint name.
const char* const kRefused = "[{\"response\": false}]";
// Reply when the run folder already exists, which includes an empty run id naming the storage
// folder itself.
const char* const kFolderExists = "[{\"response\": \"Existing Folder\"}]";
// Reply when ValidRunId refuses the run id.
const char* const kBadRunId =
    "[{\"response\": false, \"reason\": \"run_id must be a folder name: no slash or backslash, "
    "not . or ..\"}]";

// The run folder is made inside the storage folder; a run id that is a path of its own
// would make (and write) folders anywhere the server may write. An empty one names the
// storage folder itself, which exists: that start is refused as an existing folder.
bool ValidRunId(const QString& run_id)
{
    return run_id.isEmpty() || recording::IsFolderName(run_id);
}

// Beyond being a folder name, a run id stays short and plain: it lands in replies, logs
// and file names.
bool PlainRunId(const QString& run_id)
{
    return run_id.isEmpty() || recording::IsPlainRunId(run_id);
}

// Text naming the current run state, used in refusals; Stopped leaves the switch and reaches the
// final return, as does any value not listed.
QString RunWhy(orvane_commands::RunState state, const QString& run_id)
{
    switch (state) {
    case orvane_commands::RunState::NoRun:
        return QStringLiteral("no run");
    case orvane_commands::RunState::Running:
        return QStringLiteral("run ") + run_id + QStringLiteral(" is running");
    case orvane_commands::RunState::Paused:
        return QStringLiteral("run ") + run_id + QStringLiteral(" is paused");
    case orvane_commands::RunState::Stopped:
        break;
    }
    return QStringLiteral("run ") + run_id + QStringLiteral(" is stopped");
}

// A run limit of "start_dump": absent, or a number above 0.
bool ReadLimit(const QJsonObject& message, const char* key, double* limit, QString* why)
{
    // An absent key leaves *limit as the caller set it and is no error.
    const auto it = message.constFind(QLatin1String(key));
    if (it == message.constEnd())
        return true;
    // The negated comparison refuses 0, negatives and values that do not compare: 0 and -3 are
    // refused and 0.5 is accepted; text such as "10" fails isDouble and is refused too.
    if (!it.value().isDouble() || !(it.value().toDouble() > 0.0)) {
        *why = QLatin1String(key) + QStringLiteral(" must be a number above 0");
        return false;
    }
    *limit = it.value().toDouble();
    return true;
}

// The run's "comment" of "start_dump": absent, or text of at most kMaxCommentChars.
bool ReadComment(const QJsonObject& message, QString* comment, QString* why)
{
    const auto it = message.constFind(QLatin1String("comment"));
    if (it == message.constEnd())
        return true;
    if (!it.value().isString()) {
        *why = QStringLiteral("comment must be text");
        return false;
    }
    const QString text = it.value().toString();
    // Counted in code points: a character outside the basic plane counts once here, where
    // QString::size would count its two UTF-16 units.
    if (text.toUcs4().size() > orvane_commands::kMaxCommentChars) {
        *why = QStringLiteral("comment must be at most %1 characters").arg(orvane_commands::kMaxCommentChars);
        return false;
    }
    *comment = text;
    return true;
}

// The value of the "state" field in get_state replies; the final return covers Stopped and any
// value not listed.
const char* StateName(orvane_commands::RunState state)
{
    switch (state) {
    case orvane_commands::RunState::NoRun:
        return "none";
    case orvane_commands::RunState::Running:
        return "running";
    case orvane_commands::RunState::Paused:
        return "paused";
    case orvane_commands::RunState::Stopped:
        break;
    }
    return "stopped";
}

} // namespace

// The thread that runs the waiting steps of the run changes, one after the other.
class orvane_commands::ControlThread
{
public:
    ControlThread() : m_thread([this] { Loop(); }) {}
    ~ControlThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the lock so that Loop's wait predicate sees it; Loop still runs every
            // queued task before it returns, so the join waits for those tasks.
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // Callable from any thread; tasks run one at a time in the order they were posted.
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_all();
    }

    // Until every task posted so far has run.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_busy is needed because Loop pops a task before running it: an empty queue alone does
        // not mean the last task has finished.
        m_idle.wait(lock, [this] { return m_tasks.empty() && !m_busy; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The wait ends on a stop request or a queued task; after a stop the loop keeps taking
            // tasks until the queue is empty.
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                return; // stop requested, nothing left
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_busy = true;
            // Unlocked while the task runs, so Post and WaitIdle are not held up by a long step.
            lock.unlock();
            task();
            task = nullptr; // what it holds goes here, outside the lock
            lock.lock();
            m_busy = false;
            // Idle waiters are woken only when no task is queued; their predicate also requires
            // m_busy to be false, which was set just above.
            if (m_tasks.empty())
                m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is ready
};

namespace {

// A step of a run change that throws must not end the process nor leave the operation
// unfinished: it is logged, and the operation goes on.
void RunGuarded(const QString& operation, const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        qCWarning(lcRecording) << operation << "step failed:" << e.what();
    } catch (...) {
        qCWarning(lcRecording) << operation << "step failed";
    }
}

} // namespace

// State of a cluster boundary shared by the control-thread and main-thread steps of one operation
// through a shared pointer: the control thread fills result, barriers and runs, and the main
// thread reads them only after the queued resume that follows that step.
struct orvane_commands::ClusterStep
{
    bool start = false;
    QString run_id;
    int timeout_ms = 0; // for every crate's run marker
    // Filled by cluster::SendRunCommand in the control step; holds whether the command was sent,
    // each crate's answer and an error text.
    cluster::CommandResult result;
#ifdef ORVANE_HAVE_NATS
    // The NATS subscriber threads found among the blocks when the operation is built; each is held
    // at the run marker, armed and released in turn.
    QList<NatsSubscribe_Thread*> subscribers;
    // One barrier result per subscriber, appended by TakeBarriers after the boundary's drain.
    QVector<NatsSubscribe_Thread::Barrier> barriers;
    // Per-subject run counts gathered from every subscriber by TakeBarriers.
    QVector<NatsSubscribe_Thread::SubjectRun> runs;
#endif
    // Union of the subjects of all answering crates, each once, in the order first seen: answers
    // {a, b} and {b, c} give a, b, c.
    QStringList Subjects() const
    {
        QStringList subjects;
        for (const cluster::CrateAnswer& a : result.answers) {
            for (const QString& s : a.subjects) {
                if (!subjects.contains(s))
                    subjects << s;
            }
        }
        return subjects;
    }
};

namespace {

using ClusterStepPtr = std::shared_ptr<orvane_commands::ClusterStep>;

// How long a boundary's drain may take: a cluster's also waits for the crates' markers.
int DrainMs(const ClusterStepPtr& step, int drain_ms)
{
    // The cluster's marker timeout is added to the local drain time: with a drain time of 500 ms
    // and a marker timeout of 2000 ms the drain may take 2500 ms; without a cluster step it is the
    // drain time alone.
    return drain_ms + (step != nullptr ? step->timeout_ms : 0);
}

// Control thread, just before the boundary's drain: its marker is the barrier.
void ArmBarriers(const ClusterStepPtr& step)
{
#ifdef ORVANE_HAVE_NATS
    if (step == nullptr)
        return;
    // Every subscriber waits for the markers of every answered subject, not only its own.
    const QStringList subjects = step->Subjects();
    for (NatsSubscribe_Thread* sub : qAsConst(step->subscribers))
        sub->ArmRunBarrier(subjects, step->timeout_ms);
#else
    Q_UNUSED(step);
#endif
}

// Control thread, after the drain: what the barriers found and the subjects' run counts.
void TakeBarriers(const ClusterStepPtr& step)
{
#ifdef ORVANE_HAVE_NATS
    if (step == nullptr)
        return;
    for (NatsSubscribe_Thread* sub : qAsConst(step->subscribers)) {
        // Appended rather than replaced, so the results of all subscribers are kept side by side.
        step->barriers.append(sub->LastBarrier());
        step->runs += sub->SubjectRuns();
    }
#else
    Q_UNUSED(step);
#endif
}

// Once the boundary is behind the recorders: what waited behind the markers goes on.
void EndHolds(const ClusterStepPtr& step)
{
#ifdef ORVANE_HAVE_NATS
    if (step == nullptr)
        return;
    // Called after the local boards start, or after the recorders stop, so that events held behind
    // the markers reach the recorders only once they are in the run's new state.
    for (NatsSubscribe_Thread* sub : qAsConst(step->subscribers))
        sub->EndRunHold();
#else
    Q_UNUSED(step);
#endif
}

} // namespace

// Adds a control step that sends the run command to the crates and a main step that logs the
// outcome, and returns the shared step that the later boundary steps use. The NATS settings, the
// crates' name for this server and the marker timeout are read from the configuration file at
// every call.
orvane_commands::ClusterStepPtr orvane_commands::AddClusterCommand(Operation& op, bool start, const QString& run_id,
                                                                   QJsonObject command)
{
    auto step = std::make_shared<ClusterStep>();
    step->start = start;
    step->run_id = run_id;
    const NatsSettings settings = ReadNatsSettings(ReadConfigurationFile(m_configFile).object());
    step->timeout_ms = settings.run_marker_timeout_ms;
    // The forwarded command is the client's message without its "cluster" key, carrying this run
    // id and this server's name as "from".
    command.remove(QStringLiteral("cluster"));
    command.insert(QStringLiteral("run_id"), run_id);
    command.insert(QStringLiteral("from"), settings.name);
#ifdef ORVANE_HAVE_NATS
    // Subscribers are collected on the main thread while the operation is built; a subscriber with
    // no thread is skipped.
    if (m_blocks != nullptr) {
        for (OrvaneBlock* block : *m_blocks) {
            if (auto* sub = qobject_cast<NatsSubscribe*>(block)) {
                if (sub->Thread() != nullptr)
                    step->subscribers.append(sub->Thread());
            }
        }
    }
    // Captures copies of the settings and the command, so that nothing of the main thread is read
    // while this step runs.
    op.Control([step, settings, command] {
        // Held before the crates hear of the run, so that no subscriber reads past a marker.
        for (NatsSubscribe_Thread* sub : qAsConst(step->subscribers))
            sub->HoldAtRunMarker(step->start, step->run_id);
        // Left to the implementer: answers are taken until 1 s after the last, at most 10 s.
        step->result = cluster::SendRunCommand(settings, command, 1000, 10000);
    });
#else
    // With no NATS there is no control step, and the main step below logs this error.
    Q_UNUSED(command);
    step->result.error = QStringLiteral("this server has no NATS");
#endif
    // Only logs: the local run change goes on whether or not any crate answered.
    op.Main([step] {
        const char* cmd = step->start ? "start_dump" : "stop_dump";
        if (!step->result.sent) {
            qCWarning(lcRecording) << "cluster" << cmd << "of run" << step->run_id << "reaches no crate:"
                                   << step->result.error << "- the run changes here only";
            return;
        }
        QStringList servers;
        for (const cluster::CrateAnswer& a : step->result.answers)
            servers << a.server;
        if (servers.isEmpty())
            qCWarning(lcRecording) << "cluster" << cmd << "of run" << step->run_id << ": no crate answered";
        else
            qCInfo(lcRecording) << "cluster" << cmd << "of run" << step->run_id << ": crates answered:"
                                << servers.join(QStringLiteral(", "));
    });
    return step;
}

// The run tick (rate and limits) is started only when a run starts and stopped by FinishStop; the
// alarm timer runs from construction on, once a second. The control thread is created last.
orvane_commands::orvane_commands(QList<OrvaneBlock*>* blocks, const QString& config_file,
                                 QObject* parent)
    : OrvaneBlock(parent), m_blocks(blocks), m_configFile(config_file)
{
    SetBlockType(QStringLiteral("commands"));
    SetRecords(false);
    DeclareCommands();
    m_tick = new QTimer(this);
    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &orvane_commands::Tick);
    m_alarms = new alarms::Watch(this);
    m_alarmTick = new QTimer(this);
    m_alarmTick->setInterval(1000);
    connect(m_alarmTick, &QTimer::timeout, this, &orvane_commands::CheckAlarms);
    m_alarmTick->start();
    m_control = std::make_unique<ControlThread>();
}

orvane_commands::~orvane_commands()
{
    // A step still out ends before the blocks it uses can go; its operation is dropped.
    m_control.reset();
    // The operation in progress is dropped without its reply being delivered.
    m_op.reset();
    run_state::PublishOperation(QString());
    // Waits for the summaries queued by FinishStop through run_summary::WriteLater.
    run_summary::WaitForWrites();
}

QString orvane_commands::OperationInProgress() const
{
    return m_op != nullptr ? m_op->name : QString();
}

void orvane_commands::DeclareCommands()
{
    using protocol::Access;
    // Every command goes through Handle with the message's AnswerNow flag: when it is set, an
    // operation runs all its steps on the calling thread and board parameters are read in place.
    const auto handle = [this](const protocol::Message& m, Reply reply) { Handle(m, std::move(reply), m.AnswerNow()); };
    for (const char* cmd : {"start", "stop", "reset", "start_dump", "stop_dump", "pause_dump", "restart_dump",
                            "set_board_param", "ack_alarm", "hv_on", "hv_off"})
        DeclaredCommands().Declare(QLatin1String(cmd), protocol::Shape::Flat, Access::Control, handle);
    for (const char* cmd : {"get_run_info", "get_state", "list_runs", "get_run_summary", "get_run_histogram",
                            "get_settings_changes", "get_counters", "get_board_params"})
        DeclaredCommands().Declare(QLatin1String(cmd), protocol::Shape::Flat, Access::Read, handle);
}

// Commands that begin an operation return early and are answered when the operation ends, through
// the deliver callback; every other path replies once at the end with out, which stays empty for
// get_counters when there are no blocks.
void orvane_commands::Handle(const protocol::Message& m, Reply reply, bool now)
{
    const QJsonObject& message = m.Object();
    const QString cmd = m.Cmd(protocol::Shape::Flat);
    QString out;

    if (cmd == QLatin1String("start") || cmd == QLatin1String("stop")) {
        // Only one run change at a time: start and stop are refused while any operation is in
        // progress.
        if (m_op == nullptr) {
            OperationPtr op = RunSource(message.value(QLatin1String("endpoint")).toString(),
                                        cmd == QLatin1String("start"));
            if (op == nullptr) {
                out = QLatin1String(kRefused);
            } else {
                Begin(op, std::move(reply), now);
                return;
            }
        } else {
            out = recording::Refusal(QStringLiteral("a ") + m_op->name + QStringLiteral(" is in progress"));
        }
    } else if (cmd == QLatin1String("reset")) {
        // No check here: Begin itself refuses while an operation is in progress.
        Begin(RestartSources(), std::move(reply), now);
        return;
    } else if (cmd == QLatin1String("start_dump")) {
        RunLimits limits;
        QString why;
        QString comment;
        // Limits and comment are checked first, so a malformed request gets its own reason even
        // while an operation is in progress.
        if (!ReadLimit(message, "stop_after_s", &limits.seconds, &why) ||
            !ReadLimit(message, "stop_after_events", &limits.events, &why) ||
            !ReadComment(message, &comment, &why)) {
            out = recording::Refusal(why);
        } else if (m_op != nullptr) {
            out = recording::Refusal(QStringLiteral("a ") + m_op->name + QStringLiteral(" is in progress"));
        } else {
            // Only a "cluster": true makes it a cluster run; the whole message then becomes the
            // command sent to the crates.
            const bool cluster = message.value(QLatin1String("cluster")).toBool();
            OperationPtr op = StartRun(message.value(QLatin1String("run_id")).toString(), limits, comment, &out,
                                       cluster ? &message : nullptr);
            // A null operation means StartRun wrote its refusal into out.
            if (op != nullptr) {
                Begin(op, std::move(reply), now);
                return;
            }
        }
    } else if (cmd == QLatin1String("stop_dump")) {
        if (m_op != nullptr) {
            out = recording::Refusal(QStringLiteral("a ") + m_op->name + QStringLiteral(" is in progress"));
        } else if (OperationPtr op = StopRun(&out, message.value(QLatin1String("cluster")).toBool() ? &message : nullptr)) {
            Begin(op, std::move(reply), now);
            return;
        }
    } else if (cmd == QLatin1String("pause_dump")) {
        // Pause and restart complete at once, with no operation and no wait.
        out = ChangeRun(Recording::Pause);
    } else if (cmd == QLatin1String("restart_dump")) {
        out = ChangeRun(Recording::Restart);
    } else if (cmd == QLatin1String("get_run_info")) {
        out = RunInfo();
    } else if (cmd == QLatin1String("get_state")) {
        out = StateReply();
    } else if (cmd == QLatin1String("list_runs")) {
        const QJsonObject runs{
            {QStringLiteral("runs"), run_history::ListRuns(recording::StorageFolderOf(m_configFile))}};
        out = QString::fromUtf8(QJsonDocument(runs).toJson(QJsonDocument::Compact));
    } else if (cmd == QLatin1String("get_run_summary") || cmd == QLatin1String("get_run_histogram")) {
        QString why;
        const QString storage = recording::StorageFolderOf(m_configFile);
        const QString run_id = message.value(QLatin1String("run_id")).toString();
        const QByteArray text =
            cmd == QLatin1String("get_run_summary")
                ? run_history::RunSummaryText(storage, run_id, &why)
                : run_history::RunHistogramText(storage, run_id, message.value(QLatin1String("name")).toString(), &why);
        // An empty text means the run or histogram could not be read, and why holds the reason.
        out = text.isEmpty() ? recording::Refusal(why) : QString::fromUtf8(text);
    } else if (cmd == QLatin1String("get_settings_changes")) {
        out = settings_store::ChangesReply(m_configFile, message.value(QLatin1String("with_configuration")).toBool());
    } else if (cmd == QLatin1String("get_counters")) {
        if (m_blocks != nullptr)
            out = chain::CountersReply(*m_blocks);
    } else if (cmd == QLatin1String("get_board_params") || cmd == QLatin1String("set_board_param")) {
        // With now set the board is read or written in place and the answer goes out at once.
        if (now) {
            out = BoardParams(cmd, message);
        } else {
            // The board answers through its worker; the event loop goes on meanwhile.
            BoardParamsLater(cmd, message, std::move(reply));
            return;
        }
    } else if (cmd == QLatin1String("ack_alarm")) {
        out = AcknowledgeAlarm(message);
    } else if (cmd == QLatin1String("hv_on")) {
        // Never held back by a run change: switching the high voltage must always go through.
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_on\"}]}"));
        out = QLatin1String(kAck);
    } else if (cmd == QLatin1String("hv_off")) {
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_off\"}]}"));
        out = QLatin1String(kAck);
    }
    // Also reached with an empty out for a command none of the branches took.
    reply(out);
}

// The operation keeps the reply and the now flag; publishing its name lets get_state and other
// readers see that a run change is under way.
void orvane_commands::Begin(const OperationPtr& op, Reply reply, bool now)
{
    if (m_op != nullptr) {
        reply(recording::Refusal(QStringLiteral("a ") + m_op->name + QStringLiteral(" is in progress")));
        return;
    }
    op->deliver = std::move(reply);
    op->now = now;
    m_op = op;
    run_state::PublishOperation(op->name);
    Continue();
}

// Runs the steps from op->next in order; main steps, and control steps when now is set, run in
// place under RunGuarded. A control step otherwise is posted to the control thread and Continue
// returns; once that step ends, a queued call resumes Continue on the main thread. When every step
// has run, the operation is cleared and its reply delivered once.
void orvane_commands::Continue()
{
    // A copy, so the operation stays alive after m_op is reset below.
    const OperationPtr op = m_op;
    if (op == nullptr)
        return;
    while (op->next < op->steps.size()) {
        const std::function<void()> run = op->steps[op->next].run;
        const bool elsewhere = op->steps[op->next].on_control_thread && !op->now;
        // Advanced before the step runs, so the resumed Continue starts with the following step.
        ++op->next;
        if (elsewhere) {
            op->posted = true;
            // The operation is captured by shared pointer: it outlives m_op if the block drops or
            // replaces it meanwhile.
            m_control->Post([this, op, run] {
                RunGuarded(op->name, run);
                // Back on the main thread; dropped with this block when it goes first.
                QMetaObject::invokeMethod(
                    this,
                    [this, op] {
                        if (m_op != op || !op->posted)
                            return; // finished meanwhile by FinishOperationNow()
                        op->posted = false;
                        Continue();
                    },
                    Qt::QueuedConnection);
            });
            return;
        }
        RunGuarded(op->name, run);
    }
    // Cleared before the reply is delivered, so that the reply's handler or the next command may
    // Begin a new operation.
    m_op.reset();
    run_state::PublishOperation(QString());
    if (op->deliver) {
        // Moved out and nulled, so the reply is delivered exactly once.
        const Reply deliver = std::move(op->deliver);
        op->deliver = nullptr;
        deliver(op->reply);
    }
}

// Finishes the current operation on the main thread, without waiting on the event loop: after the
// posted step has ended, the rest runs in place with now set. The queued resume the control thread
// left behind then finds posted false and does nothing.
void orvane_commands::FinishOperationNow()
{
    if (m_op == nullptr)
        return;
    // The control thread never waits for this one, so this wait ends.
    m_control->WaitIdle();
    m_op->posted = false;
    m_op->now = true;
    Continue();
}

// Snapshots whether live time and acquisition-stopped time are counting, applies the change, then
// adds or starts the matching timer on each transition. Example: live counting goes from true to
// false after 4000 ms, so m_liveMs grows by 4000; from false to true, m_liveTimer starts again.
template <typename Change>
void orvane_commands::Accounted(Change&& change)
{
    const bool live = LiveCounting();
    const bool stopped = StoppedCounting();
    change();
    // The recorders' own routes follow the run through this view.
    run_state::Publish(this, m_runState, m_runId);
    if (live != LiveCounting()) {
        if (live)
            m_liveMs += m_liveTimer.elapsed();
        else
            m_liveTimer.start();
    }
    if (stopped != StoppedCounting()) {
        if (stopped)
            m_stoppedMs += m_stoppedTimer.elapsed();
        else
            m_stoppedTimer.start();
    }
}

void orvane_commands::SetSourceRunning(const Acquisition* source, bool running)
{
    // Through Accounted, so that a source starting or stopping moves the live and stopped time
    // counts at that moment.
    Accounted([&] { m_sourceRunning.insert(source, running); });
}

// Every block that roles::AcquisitionSource takes as a source, in block order; empty without
// blocks.
QList<Acquisition*> orvane_commands::Sources() const
{
    QList<Acquisition*> sources;
    if (m_blocks == nullptr)
        return sources;
    for (OrvaneBlock* block : *m_blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block))
            sources.append(source);
    }
    return sources;
}

bool orvane_commands::AcquisitionRunning() const
{
    // Without a source there is nothing to stop: acquisition is whatever feeds the chains.
    const QList<Acquisition*> sources = Sources();
    if (sources.isEmpty())
        return true;
    // Running when any one source runs, as SourceRunning reports it.
    return std::any_of(sources.cbegin(), sources.cend(), [this](const Acquisition* s) { return SourceRunning(s); });
}

orvane_commands::OperationPtr orvane_commands::RunSource(const QString& endpoint, bool start)
{
    // The first source of that name; a name that is no source changes nothing.
    for (OrvaneBlock* block : m_blocks != nullptr ? *m_blocks : QList<OrvaneBlock*>()) {
        Acquisition* source = roles::AcquisitionSource(block);
        if (source == nullptr || block->Name() != endpoint)
            continue;
        // A start runs three steps and a stop two; the reply is true once they have all run.
        auto op = std::make_shared<Operation>();
        op->name = start ? QStringLiteral("start") : QStringLiteral("stop");
        op->reply = QLatin1String(kAck);
        // The reading thread is started here; the board's own start or stop commands are
        // sent from the control thread. A start after a stop must start the board again.
        if (start) {
            op->Main([source] { source->Run(); });
            op->Control([source] { source->Start(); });
        } else {
            op->Control([source] { source->Stop(); });
        }
        // Recorded last, after the board commands, for get_state and the time accounting.
        op->Main([this, source, start] { SetSourceRunning(source, start); });
        return op;
    }
    return nullptr;
}

// Each source is stopped, flushed and started again in one control step, in list order, then all
// are marked running; recorders and the run state are not touched.
orvane_commands::OperationPtr orvane_commands::RestartSources()
{
    auto op = std::make_shared<Operation>();
    op->name = QStringLiteral("reset");
    op->reply = QLatin1String(kAck);
    const QList<Acquisition*> sources = Sources();
    op->Control([sources] {
        for (Acquisition* source : sources) {
            source->Stop();
            source->Flush();
            source->Start();
        }
    });
    op->Main([this, sources] {
        for (Acquisition* source : sources)
            SetSourceRunning(source, true);
    });
    return op;
}

// Validates the run id and the storage folder, creates the run folder, stores the settings in it
// and builds the start operation; on a refusal it sets *refusal and returns null. The folder, the
// settings copy and the reserved room are made here, before the operation runs.
orvane_commands::OperationPtr orvane_commands::StartRun(const QString& run_id, const RunLimits& limits,
                                                       const QString& comment, QString* refusal,
                                                       const QJsonObject* cluster)
{
    if (!ValidRunId(run_id)) {
        // Only the first 64 characters are logged, however long the id is.
        qCWarning(lcRecording) << "start_dump refused: run_id" << run_id.left(64) << "is not a folder name";
        *refusal = QLatin1String(kBadRunId);
        return nullptr;
    }
    if (!PlainRunId(run_id)) {
        qCWarning(lcRecording) << "start_dump refused: run_id" << run_id.left(64) << "is not a plain name";
        *refusal = recording::Refusal(QLatin1String(recording::kPlainRunIdRule));
        return nullptr;
    }

    // Settings are read from the file at every run, so edits apply without a restart. A
    // file that cannot be read or parsed gives empty settings: nothing records.
    QByteArray configuration;
    {
        QFile file(m_configFile);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            configuration = file.readAll();
        else
            qCWarning(lcRecording) << "start_dump: cannot read configuration file" << m_configFile
                                   << file.errorString();
    }
    // An empty or unparsable file gives an empty object, and so an empty storage folder, refused
    // below.
    const QJsonObject root = QJsonDocument::fromJson(configuration).object();
    const QJsonObject storageObject = root.value(QLatin1String("storage")).toObject();
    Storage storage;
    storage.file_path = storageObject.value(QLatin1String("file_path")).toString();
    storage.events_per_file = analysis::ReadInt(storageObject.value(QLatin1String("events_per_file")));
    storage.wavedump_time_interval =
        analysis::ReadInt(storageObject.value(QLatin1String("wavedump_time_interval")));
    storage.format = storageObject.value(QLatin1String("format")).toString();
    // The whole storage object is kept: ForEachRecording looks up each recorder's EnableKey in it
    // to choose the run's recorders.
    storage.switches = storageObject;
    // Kept even when the start is refused below; CheckAlarms reads the storage folder from it.
    m_storagePath = storage.file_path;

    // Without a storage folder the run folder would land at the file-system root.
    if (storage.file_path.isEmpty()) {
        qCWarning(lcRecording) << "start_dump refused: no storage folder in" << m_configFile;
        *refusal = QStringLiteral("[{\"response\": false, \"reason\": \"no storage folder configured\"}]");
        return nullptr;
    }

    // Example: storage folder /data and run id run7 give /data/run7; an empty run id gives /data
    // itself, which exists and is refused as an existing folder.
    const QString runFolder = storage.file_path + QLatin1Char('/') + run_id;
    // Checked before the run state, so a start naming the running run's own folder is answered as
    // an existing folder.
    if (QFileInfo::exists(runFolder)) {
        *refusal = QLatin1String(kFolderExists);
        return nullptr;
    }
    // One run at a time: its stop completes its files (and what comes with a stop).
    if (m_runState == RunState::Running || m_runState == RunState::Paused) {
        *refusal = recording::Refusal(RunWhy(m_runState, m_runId) + QStringLiteral(": stop it first"));
        return nullptr;
    }

    // mkpath also makes any missing parent folders; the reason given is the errno text read right
    // after it.
    if (!QDir().mkpath(runFolder)) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        qCWarning(lcRecording) << "start_dump: cannot create run folder" << runFolder << why;
        *refusal = recording::Refusal(QStringLiteral("cannot create run folder ") + runFolder +
                                      QStringLiteral(": ") + why);
        return nullptr;
    }

    // Every run keeps the settings it was taken with: the very bytes read above, less the
    // secrets (run folders are read by more people than the server's operator).
    const QByteArray shareable = ConfigurationWithoutSecrets(configuration);
    // Before the room of the summary is set aside, so that the copy is not what fills it.
    QString reason;
    // An empty result skips the copy; a failed copy is only logged and the run still starts, as
    // with the reserved room below.
    if (!shareable.isEmpty() &&
        !recording::WriteFileAtomically(runFolder + QLatin1Char('/') + QFileInfo(m_configFile).fileName(),
                                        shareable, &reason))
        qCWarning(lcRecording) << "start_dump: cannot copy the configuration file into" << runFolder << reason;
    if (!run_summary::ReserveRoom(runFolder, &reason))
        qCWarning(lcRecording) << "start_dump: cannot reserve room for the run summary in" << runFolder << reason;

    // A run holds only events read after the board restart that begins it. The boards
    // stop; what the chains still carry reaches the recorders, which are not recording
    // yet, and belongs to no run; the boards' FIFOs are cleared, and a second drain
    // takes what was read in between. Only then do the recorders start, and the boards.
    auto op = std::make_shared<Operation>();
    op->name = QStringLiteral("start_dump");
    op->reply = QLatin1String(kAck);
    // The cluster steps come first, so the crates hear of the run and the subscribers are held
    // before the local boards stop.
    const ClusterStepPtr clusterStep = cluster != nullptr ? AddClusterCommand(*op, true, run_id, *cluster) : nullptr;
    // The block lists are taken now, when the operation is built, and each step captures its own
    // copy.
    const QList<OrvaneBlock*> blocks = m_blocks != nullptr ? *m_blocks : QList<OrvaneBlock*>();
    const QList<Acquisition*> sources = Sources();
    const QList<analysis::RunAnalysis*> analyses = Analyses();
    const QList<Awaited> awaited = AnalysesToAwait();
    const QList<RunMarkers*> marking = RunMarkerSinks();
    // Written by the control step and read by the following main step; it stays true unless the
    // first drain reports a timeout.
    auto drained = std::make_shared<bool>(true);
    const bool resetHistograms = storageObject.value(QLatin1String("reset_histograms_on_run")).toBool();
    // Sources are marked stopped through SetSourceRunning, so live time stops counting, and the
    // previous run's errors are dropped.
    op->Main([this, sources] {
        for (Acquisition* source : sources)
            SetSourceRunning(source, false);
        m_runErrors.clear();
    });
    op->Control([blocks, sources, analyses, awaited, marking, run_id, drained, clusterStep] {
        for (Acquisition* source : sources)
            source->Stop();
        *drained = chain::DrainToRecorders(blocks, kDrainMs);
        for (Acquisition* source : sources)
            source->Flush();
        // The histograms take the run's start where the recorders do, at the second drain,
        // and so do the crates' events, at their start markers.
        QElapsedTimer waited;
        // Analyses wait only for what is left of the drain time: with 2500 ms allowed and a drain
        // of 1800 ms they get 700 ms together.
        waited.start();
        ArmAnalyses(analyses, true);
        ArmRunMarkers(marking, true, run_id);
        ArmBarriers(clusterStep);
        const int drainMs = DrainMs(clusterStep, kDrainMs);
        chain::DrainToRecorders(blocks, drainMs);
        AwaitAnalyses(awaited, true, drainMs - int(waited.elapsed()));
        TakeBarriers(clusterStep);
    });
    // On the main thread after the drains: reports a drain timeout, resets the histograms when the
    // settings ask for it, and starts the enabled recorders.
    op->Main([this, drained, resetHistograms, storage, run_id, analyses] {
        if (!*drained) {
            qCWarning(lcRecording) << "start_dump: the chains did not drain in" << kDrainMs << "ms; the run may begin with older events";
            NoteUndrained("at the start; the run may begin with older events");
        }
        // After the drain, so that the histograms begin with the run's first events.
        if (resetHistograms) {
            for (analysis::RunAnalysis* analysis : analyses)
                analysis->ResetForRun();
        }
        // Refilled by ForEachRecording with the recorders enabled for this run only.
        m_runRecorders.clear();
        ForEachRecording(Recording::Start, storage, run_id);
    });
    // The boards start only after the recorders, so the first events read land in the run.
    op->Control([sources, clusterStep] {
        for (Acquisition* source : sources)
            source->Start();
        EndHolds(clusterStep);
    });
    // The run's state changes only here, once everything has started; the time counts are zeroed
    // before Accounted so that its transitions start them fresh.
    op->Main([this, blocks, sources, run_id, runFolder, limits, comment, clusterStep] {
        m_clusterStart = clusterStep;
        m_clusterStop.reset();
        m_liveMs = 0;
        m_stoppedMs = 0;
        m_runId = run_id;
        // Source flags and run state change inside one Accounted, so live time starts at a single
        // moment.
        Accounted([&] {
            for (Acquisition* source : sources)
                m_sourceRunning.insert(source, true);
            m_runState = RunState::Running;
        });
        m_runFolder = runFolder;
        m_runStarted = QDateTime::currentDateTimeUtc();
        // Chain totals at the start; FinishStop subtracts them from the totals at the stop.
        m_atStart = chain::TakeRunTotals(blocks);
        m_limits = limits;
        m_stoppedBy.clear();
        m_comment = comment;
        m_rate = 0.0;
        m_rateEvents = 0;
        m_rateTimer.start();
        // Invalidated so that the next get_state measures the new run folder at once.
        m_sizeAge.invalidate();
        m_tick->start();
    });
    return op;
}

// Every block that roles::AsRecorder takes as a recorder, in block order; empty without blocks.
QList<Recorder*> orvane_commands::Recorders() const
{
    QList<Recorder*> recorders;
    if (m_blocks == nullptr)
        return recorders;
    for (OrvaneBlock* block : *m_blocks) {
        if (Recorder* recorder = roles::AsRecorder(block))
            recorders.append(recorder);
    }
    return recorders;
}

// Start configures and starts only the recorders enabled in the storage settings and lists them as
// this run's; Stop, Pause and Restart go to every recorder.
void orvane_commands::ForEachRecording(Recording op, const Storage& storage, const QString& run_id)
{
    for (Recorder* recorder : Recorders()) {
        switch (op) {
        case Recording::Start:
            if (storage.switches.value(recorder->EnableKey()).toBool()) {
                recorder->Configure(storage);
                recorder->Start(run_id);
                m_runRecorders.append(recorder);
            }
            break;
        // A recorder outside this run's state (not enabled, or stopped by its own error
        // or route) refuses the change; the others go on.
        case Recording::Stop:
            recorder->Stop();
            break;
        case Recording::Pause:
            recorder->Pause();
            break;
        case Recording::Restart:
            recorder->Resume();
            break;
        }
    }
}

// Pause applies only to a running run and restart only to a paused one; otherwise a refusal names
// the current state. The recorders change first, then the run state and its time counts.
QString orvane_commands::ChangeRun(Recording op)
{
    if (m_op != nullptr)
        return recording::Refusal(QStringLiteral("a ") + m_op->name + QStringLiteral(" is in progress"));
    const RunState from = op == Recording::Pause ? RunState::Running : RunState::Paused;
    if (m_runState != from) {
        const QString what = op == Recording::Pause ? QStringLiteral("cannot pause: ")
                                                    : QStringLiteral("cannot restart: ");
        return recording::Refusal(what + RunWhy(m_runState, m_runId));
    }
    // Pausing and resuming a recorder only flips its state: nothing to wait for.
    ForEachRecording(op);
    Accounted([&] { m_runState = op == Recording::Pause ? RunState::Paused : RunState::Running; });
    if (op == Recording::Pause) {
        // A paused run reports a rate of 0.
        m_rate = 0.0;
    } else {
        // The rate's baseline and timer start again, so the paused time does not dilute the first
        // rate after the resume.
        m_rateEvents = RunEvents();
        m_rateTimer.start();
    }
    return QLatin1String(kAck);
}

orvane_commands::OperationPtr orvane_commands::StopRun(QString* reply, const QJsonObject* cluster)
{
    // With no run a stop has nothing to do and says so with a true.
    if (m_runState == RunState::NoRun) {
        *reply = QLatin1String(kAck);
        return nullptr;
    }
    // Here the state is Stopped: the refusal reads as "run X is stopped".
    if (m_runState != RunState::Running && m_runState != RunState::Paused) {
        *reply = recording::Refusal(RunWhy(m_runState, m_runId));
        return nullptr;
    }
    return StopOperation(false, cluster);
}

// Builds the stop operation. With no active run and all_recorders unset it has no step and ends at
// once with true; with all_recorders set and no active run the lists of blocks, analyses and
// markers are empty, so only the recorders' Stop runs and FinishStop is not called.
orvane_commands::OperationPtr orvane_commands::StopOperation(bool all_recorders, const QJsonObject* cluster)
{
    auto op = std::make_shared<Operation>();
    op->name = QStringLiteral("stop_dump");
    op->reply = QLatin1String(kAck);
    const bool active = m_runState == RunState::Running || m_runState == RunState::Paused;
    if (!active && !all_recorders)
        return op;
    const QList<OrvaneBlock*> blocks =
        active && m_blocks != nullptr ? *m_blocks : QList<OrvaneBlock*>();
    const QList<analysis::RunAnalysis*> analyses = active ? Analyses() : QList<analysis::RunAnalysis*>();
    const QList<Awaited> awaited = active ? AnalysesToAwait() : QList<Awaited>();
    const QList<Recorder*> recorders = Recorders();
    const QList<RunMarkers*> marking = active ? RunMarkerSinks() : QList<RunMarkers*>();
    const QString run_id = m_runId;
    auto drained = std::make_shared<bool>(true);
    // Crates are told only when a run is active and the stop asks for a cluster.
    const ClusterStepPtr clusterStep =
        active && cluster != nullptr ? AddClusterCommand(*op, false, m_runId, *cluster) : nullptr;
    // Every event read before the stop reaches the run's files before they close, and the
    // histograms stop counting for the run at the same place (a cluster's crates at their
    // end markers). Each recorder's stop waits (bounded) for its worker to complete the file.
    op->Control([blocks, analyses, awaited, recorders, marking, run_id, drained, clusterStep] {
        QElapsedTimer waited;
        waited.start();
        ArmAnalyses(analyses, false);
        ArmRunMarkers(marking, false, run_id);
        ArmBarriers(clusterStep);
        const int drainMs = DrainMs(clusterStep, kDrainMs);
        // With no blocks (no active run) there is no drain, and drained stays true.
        if (!blocks.isEmpty())
            *drained = chain::DrainToRecorders(blocks, drainMs);
        AwaitAnalyses(awaited, false, drainMs - int(waited.elapsed()));
        TakeBarriers(clusterStep);
        // Every recorder, not only the run's own; one outside the run's state refuses the stop and
        // the others go on.
        for (Recorder* recorder : recorders)
            recorder->Stop();
        // Held events go on only once the files are closed, so none of them reaches a closed run.
        EndHolds(clusterStep);
    });
    // m_clusterStop is set before FinishStop, so that ClusterSummary sees both boundaries.
    op->Main([this, drained, active, clusterStep] {
        if (active) {
            m_clusterStop = clusterStep;
            FinishStop(*drained);
        }
    });
    return op;
}

// Finishing the current operation first leaves m_op empty, so Begin cannot refuse; with now set,
// and no reply, every recorder is stopped before this returns.
void orvane_commands::StopRecordings()
{
    FinishOperationNow();
    Begin(StopOperation(true), nullptr, true);
}

// Closes the run on the main thread: records any drain timeout, marks the run folder closed, ends
// the counting, saves the analyses and queues the run summary. It does nothing unless the run is
// running or paused.
void orvane_commands::FinishStop(bool drained)
{
    if (m_runState != RunState::Running && m_runState != RunState::Paused)
        return;
    if (!drained) {
        qCWarning(lcRecording) << "stop_dump: the chains did not drain in" << kDrainMs << "ms; the run's files may miss their last events";
        NoteUndrained("at the stop; the run's files may miss their last events");
    }
    // No recorder's own route may reopen the run once it is stopped.
    recording::MarkRunClosed(m_runFolder);
    Accounted([&] { m_runState = RunState::Stopped; });
    m_tick->stop();
    m_rate = 0.0;
    m_sizeAge.invalidate();
    RunSummary summary;
    // Before the summary, so that it lists (and hashes) them.
    SaveAnalysis(&summary);

    summary.folder = m_runFolder;
    summary.run_id = m_runId;
    summary.started = m_runStarted;
    summary.stopped = QDateTime::currentDateTimeUtc();
    // The run's own totals: the totals now less those taken at the start.
    const chain::RunTotals run = chain::Since(chain::TakeRunTotals(*m_blocks), m_atStart);
    summary.board_lost_words = run.board_words;
    // Events lost on the chains plus the least number of events the lost board words stand for.
    summary.events_lost = run.lost + Board::LostEventsAtLeast(run.board_words);
    summary.events_out_of_order = run.out_of_order;
    summary.branch_losses = run.branches.toVector();
    // The run's errors come first, then those SaveAnalysis added.
    summary.errors = m_runErrors + summary.errors;
    summary.live_s = double(m_liveMs) / 1000.0;
    summary.acquisition_stopped_s = double(m_stoppedMs) / 1000.0;
    summary.comment = m_comment;
    // Only cluster runs get a cluster section; building it may append marker timeouts to the
    // errors.
    if (m_clusterStart != nullptr || m_clusterStop != nullptr)
        summary.cluster = ClusterSummary(&summary.errors);
    // Only this run's recorders: the others still report an earlier run.
    for (Recorder* recorder : qAsConst(m_runRecorders)) {
        summary.events_stored += recorder->EventsStored();
        const QString error = recorder->LastError();
        if (!error.isEmpty()) {
            const OrvaneBlock* block = roles::BlockOf(recorder);
            summary.errors.append({block != nullptr ? block->FullPath() : QString(), error});
        }
    }
    // Written later; the destructor waits for every queued write.
    run_summary::WriteLater(summary);
}

// Merges the start and stop boundaries per subject: subjects in order of first appearance, each
// crate's replies keyed by command, an answered flag, marker timeouts, and the event counts and
// markers the last boundary's barrier left.
QJsonObject orvane_commands::ClusterSummary(QVector<RunSummary::Error>* errors) const
{
    struct Crate
    {
        QString server;
        bool answered = true;
        QJsonObject reply;
    };
    QStringList subjects; // in the order they became known
    QHash<QString, Crate> crates;
    QStringList timedOut;
    int timeouts = 0;
    // The start boundary is read before the stop one; either may be null.
    for (const ClusterStepPtr& step : {m_clusterStart, m_clusterStop}) {
        if (step == nullptr)
            continue;
        const QString cmd = QLatin1String(step->start ? "start_dump" : "stop_dump");
        QStringList answered;
        for (const cluster::CrateAnswer& a : step->result.answers) {
            for (const QString& subject : a.subjects) {
                if (!subjects.contains(subject))
                    subjects << subject;
                Crate& c = crates[subject];
                c.server = a.server;
                // Keyed by command, so a crate's reply object holds a "start_dump" and a
                // "stop_dump" entry when it answered both.
                c.reply.insert(cmd, a.reply);
                answered << subject;
            }
        }
#ifdef ORVANE_HAVE_NATS
        for (const NatsSubscribe_Thread::SubjectRun& r : step->runs) {
            // A subject seen only in the run counts, with no answer, is added here and is marked
            // unanswered by the loop below.
            if (r.run_id == m_runId && !subjects.contains(r.subject)) {
                subjects << r.subject;
                crates[r.subject].server = r.server;
            }
        }
        for (const NatsSubscribe_Thread::Barrier& b : step->barriers) {
            if (b.run_id != m_runId)
                continue;
            for (const QString& subject : b.timed_out) {
                // Every timed-out subject of every barrier counts: a subject missing its start and
                // its end marker gives timeouts 2 and appears once in timed_out.
                ++timeouts;
                if (!timedOut.contains(subject))
                    timedOut << subject;
                errors->append({QStringLiteral("cluster"),
                                QStringLiteral("no run %1 marker from %2 within %3 ms")
                                    .arg(QLatin1String(step->start ? "start" : "end"), subject)
                                    .arg(step->timeout_ms)});
            }
        }
#endif
        // A crate that did not answer one of the run's commands did not take part whole.
        for (const QString& subject : qAsConst(subjects)) {
            if (!answered.contains(subject))
                crates[subject].answered = false;
        }
    }
    // The counts as the last boundary's barrier left them.
    const ClusterStepPtr last = m_clusterStop != nullptr ? m_clusterStop : m_clusterStart;
    QJsonArray list;
    for (const QString& subject : qAsConst(subjects)) {
        const Crate& c = crates[subject];
        // Zero counts and false markers unless the last boundary has a run entry for this subject
        // and run id; when several match, the last one wins.
        QJsonObject o{{QStringLiteral("server"), c.server},
                      {QStringLiteral("subject"), subject},
                      {QStringLiteral("answered"), c.answered},
                      {QStringLiteral("reply"), c.reply},
                      {QStringLiteral("events_published"), 0},
                      {QStringLiteral("events_received"), 0},
                      {QStringLiteral("start_marker"), false},
                      {QStringLiteral("end_marker"), false}};
#ifdef ORVANE_HAVE_NATS
        for (const NatsSubscribe_Thread::SubjectRun& r : last->runs) {
            if (r.subject != subject || r.run_id != m_runId)
                continue;
            o.insert(QStringLiteral("events_published"), double(r.published));
            o.insert(QStringLiteral("events_received"), double(r.received));
            o.insert(QStringLiteral("start_marker"), r.start_marker);
            o.insert(QStringLiteral("end_marker"), r.end_marker);
        }
#else
        Q_UNUSED(last);
#endif
        list.append(o);
    }
    return QJsonObject{{QStringLiteral("run_id"), m_runId},
                       {QStringLiteral("crates"), list},
                       {QStringLiteral("timed_out"), QJsonArray::fromStringList(timedOut)},
                       {QStringLiteral("timeouts"), timeouts}};
}

void orvane_commands::ForEachRecording(Recording op)
{
    ForEachRecording(op, Storage(), QString());
}

// True when any block returned by chain::Upstream for this block is an acquisition source.
bool orvane_commands::FedBySource(OrvaneBlock* block)
{
    for (OrvaneBlock* upstream : chain::Upstream(block)) {
        if (roles::AcquisitionSource(upstream) != nullptr)
            return true;
    }
    return false;
}

QList<analysis::RunAnalysis*> orvane_commands::Analyses() const
{
    QList<analysis::RunAnalysis*> analyses;
    if (m_blocks == nullptr)
        return analyses;
    for (OrvaneBlock* block : *m_blocks) {
        if (analysis::RunAnalysis* analysis = roles::RunAnalysis(block))
            analyses.append(analysis);
    }
    return analyses;
}

// The analyses whose boundary the run changes wait for, each with its block path for the warning.
QList<orvane_commands::Awaited> orvane_commands::AnalysesToAwait() const
{
    QList<Awaited> awaited;
    if (m_blocks == nullptr)
        return awaited;
    for (OrvaneBlock* block : *m_blocks) {
        analysis::RunAnalysis* analysis = roles::RunAnalysis(block);
        // Only what counts now is kept, and markers come only from board sources: a
        // block fed otherwise (a subscriber) is not waited for.
        if (analysis == nullptr || !analysis->SavesWithRun() || !FedBySource(block))
            continue;
        awaited.append({analysis, block->FullPath()});
    }
    return awaited;
}

void orvane_commands::ArmAnalyses(const QList<analysis::RunAnalysis*>& analyses, bool start)
{
    // One sequence value is given to every analysis, so all of them cut the stream at the same
    // marker.
    const quint64 after = OrvaneWorker::NextMarkerSequence();
    for (analysis::RunAnalysis* analysis : analyses)
        analysis->ArmRunBoundary(start, after);
}

QList<RunMarkers*> orvane_commands::RunMarkerSinks() const
{
    QList<RunMarkers*> sinks;
    if (m_blocks == nullptr)
        return sinks;
    for (OrvaneBlock* block : *m_blocks) {
        RunMarkers* sink = roles::RunMarkerSink(block);
        if (sink != nullptr && FedBySource(block))
            sinks.append(sink);
    }
    return sinks;
}

void orvane_commands::ArmRunMarkers(const QList<RunMarkers*>& sinks, bool start, const QString& run_id)
{
    // One sequence value for all sinks, the same rule as ArmAnalyses.
    const quint64 after = OrvaneWorker::NextMarkerSequence();
    for (RunMarkers* sink : sinks)
        sink->ArmRunBoundary(start, run_id, after);
}

void orvane_commands::AwaitAnalyses(const QList<Awaited>& analyses, bool start, int wait_ms)
{
    // One deadline for all analyses, so the whole wait is bounded by wait_ms and not wait_ms each;
    // a negative budget becomes 0.
    QDeadlineTimer deadline(std::max(wait_ms, 0));
    for (const Awaited& a : analyses) {
        if (!a.analysis->AwaitRunBoundary(start, int(deadline.remainingTime())))
            qCWarning(lcRecording) << (start ? "start_dump:" : "stop_dump:") << a.path
                                   << "did not reach the run boundary in time; its saved counts may be off by the events in between";
    }
}

// The count feeds the drain-timeout alarm in CheckAlarms; the error goes into the run's summary.
void orvane_commands::NoteUndrained(const char* when_and_consequence)
{
    ++m_drainTimeouts;
    m_runErrors.append({QStringLiteral("chains"), QStringLiteral("the chains did not drain in %1 ms %2")
                                                      .arg(kDrainMs)
                                                      .arg(QLatin1String(when_and_consequence))});
}

// A JSON array built by joining the entries of the recorders that return one, as given: two
// entries a and b give "[a,b]", none gives "[]".
QString orvane_commands::RunInfo()
{
    QString info = QStringLiteral("[");
    bool first = true;
    for (Recorder* recorder : Recorders()) {
        QString entry;
        if (!recorder->RunInfo(&entry))
            continue;
        if (!first)
            info += QLatin1Char(',');
        first = false;
        info += entry;
    }
    info += QLatin1Char(']');
    return info;
}

// The message goes to every block that roles::HvSupply takes as a high-voltage supply.
void orvane_commands::SendToHv(const QString& message)
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (roles::HvSupply(block) == nullptr)
            continue;
        // What the block answers is not waited for: the client gets its true at once.
        block->InterpretMessageLater(message, [](const QString&) {});
    }
}

// Each analysis that saves with the run writes into the run folder; each failure becomes a summary
// error under the block's path.
void orvane_commands::SaveAnalysis(RunSummary* summary)
{
    for (OrvaneBlock* block : *m_blocks) {
        analysis::RunAnalysis* analysis = roles::RunAnalysis(block);
        QString error;
        if (analysis != nullptr && analysis->SavesWithRun() &&
            !analysis::SaveWithRun(*analysis, block->Name(), block->FullPath(), block->BlockType(), m_runFolder,
                                   &error))
            summary->errors.append({block->FullPath(), error});
    }
}

// Only this run's recorders count, so recorders of an earlier run add nothing.
quint64 orvane_commands::RunEvents() const
{
    quint64 events = 0;
    for (Recorder* recorder : m_runRecorders)
        events += recorder->EventsStored();
    return events;
}

// Accumulated live time plus the time of the span still counting.
qint64 orvane_commands::LiveMs() const
{
    return m_liveMs + (LiveCounting() ? m_liveTimer.elapsed() : 0);
}

qint64 orvane_commands::AcquisitionStoppedMs() const
{
    return m_stoppedMs + (StoppedCounting() ? m_stoppedTimer.elapsed() : 0);
}

// Once a second during a run: measures the rate and stops the run when a limit is reached.
void orvane_commands::Tick()
{
    if (m_runState != RunState::Running && m_runState != RunState::Paused)
        return;
    const quint64 events = RunEvents();
    // Restarted at every tick, so the rate covers the time since the last tick.
    const qint64 ms = m_rateTimer.restart();
    if (m_runState == RunState::Running && ms > 0)
        m_rate = double(events - std::min(events, m_rateEvents)) * 1000.0 / double(ms);
    m_rateEvents = events;

    // A run change in progress decides the run's fate; the limits wait for the next tick.
    if (m_op != nullptr)
        return;
    // Example: with stop_after_events 1000 the run stops at the first tick seeing 1000 or more
    // stored events; when both limits are reached, stop_after_events is the one named.
    const bool byEvents = m_limits.events > 0.0 && double(events) >= m_limits.events;
    const bool byTime = m_limits.seconds > 0.0 && double(LiveMs()) >= m_limits.seconds * 1000.0;
    if (!byEvents && !byTime)
        return;
    qCInfo(lcRecording) << "Run" << m_runId << "reached its" << (byEvents ? "stop_after_events" : "stop_after_s")
                        << "- stopping it";
    m_stoppedBy = QLatin1String(byEvents ? "stop_after_events" : "stop_after_s");
    // The crates are stopped too only when the run began as a cluster run.
    const QJsonObject clusterStop{{QStringLiteral("cmd"), QStringLiteral("stop_dump")}};
    // No client waits for this stop, so there is no reply; it runs asynchronously, as a client's
    // stop does.
    Begin(StopOperation(false, m_clusterStart != nullptr ? &clusterStop : nullptr), nullptr, false);
}

bool orvane_commands::SourceRunning(const Acquisition* source) const
{
    const auto it = m_sourceRunning.constFind(source);
    if (it != m_sourceRunning.constEnd())
        return it.value();
    // Not yet started or stopped through this block: start-up ran every source.
    return source->WorkerRunning();
}

// Builds the get_state reply: the run, each source, interrupted runs, alarms, the operation in
// progress and the next run id. The run folder's size is measured at most once a second and still
// reported after the run stops.
QString orvane_commands::StateReply()
{
    if (m_runState == RunState::NoRun) {
        m_size = 0;
    } else if (!m_sizeAge.isValid() || m_sizeAge.elapsed() >= 1000) {
        qint64 size = 0;
        // Counts hidden files and files in subfolders, not symbolic links.
        QDirIterator it(m_runFolder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            // The summary's reserved room is no data of the run.
            if (it.fileName() != QLatin1String(run_summary::kReserveName))
                size += it.fileInfo().size();
        }
        m_size = size;
        m_sizeAge.start();
    }
    QJsonObject run;
    run.insert(QStringLiteral("state"), QLatin1String(StateName(m_runState)));
    run.insert(QStringLiteral("run_id"), m_runId);
    run.insert(QStringLiteral("started"), m_runState == RunState::NoRun ? QJsonValue(QJsonValue::Null)
                                                                       : QJsonValue(run_summary::IsoTime(m_runStarted)));
    run.insert(QStringLiteral("live_s"), double(LiveMs()) / 1000.0);
    run.insert(QStringLiteral("acquisition"), QLatin1String(AcquisitionRunning() ? "running" : "stopped"));
    run.insert(QStringLiteral("acquisition_stopped_s"), double(AcquisitionStoppedMs()) / 1000.0);
    run.insert(QStringLiteral("events"), double(RunEvents()));
    run.insert(QStringLiteral("size"), double(m_size));
    run.insert(QStringLiteral("rate"), m_runState == RunState::Running ? m_rate : 0.0);
    // The run's own limits (null: none) and the one that ended it, for a countdown.
    const auto limit = [this](double v) { return m_runState == RunState::NoRun || v <= 0.0 ? QJsonValue(QJsonValue::Null) : QJsonValue(v); };
    run.insert(QStringLiteral("stop_after_s"), limit(m_limits.seconds));
    run.insert(QStringLiteral("stop_after_events"), limit(m_limits.events));
    run.insert(QStringLiteral("stopped_by"), m_stoppedBy.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_stoppedBy));
    run.insert(QStringLiteral("comment"), m_comment);
    // Shown only for a cluster run, and never when there is no run.
    if (m_clusterStart != nullptr && m_runState != RunState::NoRun)
        run.insert(QStringLiteral("cluster"), true);

    QJsonArray sources;
    for (OrvaneBlock* block : *m_blocks) {
        const Acquisition* source = roles::AcquisitionSource(block);
        if (source == nullptr)
            continue;
        QJsonObject entry{{QStringLiteral("name"), block->Name()},
                          {QStringLiteral("path"), block->FullPath()},
                          {QStringLiteral("running"), SourceRunning(source)}};
        // A board that plays recorded files reports how far it is, as its worker last read it.
        if (Board* board = source->BoundBoard()) {
            // The values come from an earlier read; this call at most asks the board's worker for
            // fresh ones.
            const ReplayProgress& replay = RefreshReplay(board);
            if (replay.known)
                entry.insert(QStringLiteral("replay"),
                             QJsonObject{{QStringLiteral("progress"), replay.progress},
                                         {QStringLiteral("events"), replay.events}});
        }
        sources.append(entry);
    }
    QJsonArray interrupted;
    for (const interrupted_runs::Run& r : qAsConst(m_interrupted))
        interrupted.append(QJsonObject{{QStringLiteral("run_id"), r.run_id},
                                       {QStringLiteral("ended"), run_summary::IsoTime(r.ended)}});
    QJsonObject root;
    root.insert(QStringLiteral("run"), run);
    root.insert(QStringLiteral("sources"), sources);
    root.insert(QStringLiteral("interrupted"), interrupted);
    root.insert(QStringLiteral("alarms"), m_alarms->ToJson());
    // The run change in progress (null: none), so that a page can show it.
    root.insert(QStringLiteral("operation"), m_op != nullptr ? QJsonValue(m_op->name) : QJsonValue(QJsonValue::Null));
    // The next run id is taken from the storage folder named in the configuration file.
    root.insert(QStringLiteral("next_run_id"), run_history::NextRunId(recording::StorageFolderOf(m_configFile)));
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

// Reads the storage folder from the configuration and recovers the runs left without a proper
// stop; an unreadable file leaves both unchanged.
void orvane_commands::FindInterruptedRuns()
{
    QFile file(m_configFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const QJsonObject storage =
        QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("storage")).toObject();
    m_storagePath = storage.value(QLatin1String("file_path")).toString();
    m_interrupted = interrupted_runs::Recover(m_storagePath);
}

// Once a second: gathers the run state, block readings, drain timeouts and storage readings, and
// lets the alarm watch evaluate them.
void orvane_commands::CheckAlarms()
{
    alarms::Readings readings;
    readings.run_running = m_runState == RunState::Running;
    readings.run_id = m_runId;
    if (m_blocks != nullptr)
        alarms::ReadBlocks(*m_blocks, &readings);
    readings.drain_timeouts = m_drainTimeouts;
    alarms::ReadStorage(m_storagePath, &readings);
    m_alarms->Evaluate(readings);
}

// One read at a time per board: asked is set while a read is out, and never stops asking a board
// that has never reported replay values. The result is merged back on this block's thread.
const orvane_commands::ReplayProgress& orvane_commands::RefreshReplay(Board* board)
{
    ReplayProgress& replay = m_replay[board];
    if (replay.asked || replay.never)
        return replay;
    // Read on the board's worker, never here: the next get_state shows it.
    replay.asked = true;
    auto read = std::make_shared<ReplayProgress>();
    const bool posted = board->Worker().Post(
        [board, read] {
            QString progress;
            QString served;
            read->known = board->GetValue(QStringLiteral("replay\\progress"), progress) == 0 &&
                          board->GetValue(QStringLiteral("replay\\events"), served) == 0;
            read->progress = progress.toDouble();
            read->events = served.toDouble();
        },
        this,
        [this, board, read] {
            ReplayProgress& stored = m_replay[board];
            // A board without the node is no player: it is not asked again.
            stored.never = !read->known && !stored.known;
            stored.known = read->known || stored.known;
            if (read->known) {
                stored.progress = read->progress;
                stored.events = read->events;
            }
            stored.asked = false;
        });
    // A read that could not be posted leaves asked false, so the next get_state tries again.
    if (!posted)
        replay.asked = false;
    return replay;
}

// An unknown board is answered at once by BoardParams, with its refusal; otherwise the reply goes
// out once the board's worker has answered.
void orvane_commands::BoardParamsLater(const QString& cmd, const QJsonObject& message, Reply reply)
{
    Board* board = SourceBoard(message.value(QLatin1String("board")).toString());
    if (board == nullptr) {
        reply(BoardParams(cmd, message));
        return;
    }
    if (cmd == QLatin1String("get_board_params"))
        board_params::ReplyLater(*board, this, std::move(reply));
    else
        board_params::SetLater(*board, message.value(QLatin1String("param")).toString(),
                               message.value(QLatin1String("value")), this, std::move(reply));
}

// The first board with that name among those chain::SourceBoards returns.
Board* orvane_commands::SourceBoard(const QString& name) const
{
    if (m_blocks == nullptr)
        return nullptr;
    for (Board* b : chain::SourceBoards(*m_blocks)) {
        if (b->Name() == name)
            return b;
    }
    return nullptr;
}

QString orvane_commands::BoardParams(const QString& cmd, const QJsonObject& message)
{
    const QString name = message.value(QLatin1String("board")).toString();
    Board* board = SourceBoard(name);
    if (board == nullptr)
        return recording::Refusal(QStringLiteral("no board ") + name + QStringLiteral(" read by a source"));
    if (cmd == QLatin1String("get_board_params"))
        return board_params::Reply(*board);
    return board_params::Set(*board, message.value(QLatin1String("param")).toString(),
                             message.value(QLatin1String("value")));
}

QString orvane_commands::AcknowledgeAlarm(const QJsonObject& message)
{
    // "all" takes precedence: an id given with it is not looked at.
    if (message.value(QLatin1String("all")).toBool()) {
        m_alarms->AcknowledgeAll();
        return QLatin1String(kAck);
    }
    const QJsonValue id = message.value(QLatin1String("id"));
    if (!id.isString())
        return recording::Refusal(QStringLiteral("ack_alarm needs an \"id\" (text) or \"all\": true"));
    if (!m_alarms->Acknowledge(id.toString()))
        return recording::Refusal(QStringLiteral("no alarm ") + id.toString());
    return QLatin1String(kAck);
}
