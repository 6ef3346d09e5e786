#pragma once

// Global commands block (block type "commands", reached at /commands): acts on the
// whole processing chain at once. Messages are one flat JSON object with "cmd" and,
// per command, "endpoint" or "run_id":
//
//   "start" / "stop"    Run() / Stop() of the source block named by "endpoint"
//   "reset"             every source: Stop(), Flush(), Start()
//   "start_dump"        new run: re-reads "storage" from the configuration file, makes
//                       "<file_path>/<run_id>", keeps a copy of the configuration file
//                       there, restarts the sources and configures and starts every
//                       recorder whose "storage" switch is on (Recorder::EnableKey)
//   "stop_dump", "pause_dump", "restart_dump"   every active recorder
//   "get_run_info"      "[" + the entries of the active recorders that have one + "]"
//   "get_counters"      events received, delivered and lost per block (chain_accounting.h)
//   "get_state"         the run (state, id, start, live time, events, size, rate, comment,
//                       its limits and the one that ended it), each source's running
//                       flag, the runs found interrupted at start-up and "next_run_id"
//                       (run_history.h)
//   "list_runs"         {"runs": [...]}: the runs of the storage folder, newest first
//   "get_run_summary"   run "run_id"'s run_summary.json; "get_run_histogram" its
//                       histograms/<"name">.json (refused with a reason when missing)
//   "get_settings_changes"  the board settings that differ from the configuration
//                       (settings_store.h)
//   "hv_on" / "hv_off"  every "hv" block gets "hv_global_on" / "hv_global_off"
//   "ack_alarm"         "id": acknowledges that alarm; "all": true, every alarm
//   "get_board_params" / "set_board_param"   "board": the settings of a board that a
//                       source reads, one set and sent to the board (board_params.h)
//
// Alarms (alarms.h) are evaluated once a second from what the server already counts and
// listed in "get_state" under "alarms".
//
// Runs follow a strict state machine: no run, running, paused, stopped. "pause_dump"
// only from running, "restart_dump" only from paused, "stop_dump" from running or
// paused (with no run a harmless true), "start_dump" from no run or stopped; anything
// else is refused with a reason and changes nothing.
//
// Run boundaries: a start drains the chains before the recorders start, and a stop
// drains them before the recorders close, so every event read during a run is in that
// run's files and in no other. Each stop leaves run_summary.json in the run folder
// (run_summary.h), written on a writer thread, and before it the analysis of every
// histogramming block in freerun and the rate history (histograms/<name>.json, see
// analysis::RunAnalysis). "start_dump" may name "stop_after_s" (live seconds, pauses not
// counted) and "stop_after_events" (events stored by the run's dumpers), and "comment"
// (text of at most kMaxCommentChars, kept in the summary): a timer checks
// them once a second and stops the run as "stop_dump" does. The storage option
// "reset_histograms_on_run" clears the histograms when a run starts; either way the
// histograms saved at the stop hold only what was counted between the run's start and
// stop boundaries.
//
// Run changes ("start_dump", "stop_dump", "pause_dump", "restart_dump", "reset", "start"
// and "stop") are operations: answered later (the router's way) their waiting steps (source
// stops and starts, drains, recorder stops, analysis waits) run on the block's control
// thread and the reply comes when the operation has finished, so the event loop answers
// other clients meanwhile. One operation at a time: another run change meanwhile is
// refused with the reason ("a start_dump is in progress"). The synchronous InterpretMessage
// runs the same operations to the end before it returns.
//
// Cluster runs: "start_dump" / "stop_dump" with "cluster": true first send the command to
// the crates that follow runs (cluster_command.h) and make the boundary's drain a barrier
// behind every answering crate's run marker (NatsSubscribe); the summary gets "cluster".
//
// Acquisition inside a run: when every source has been stopped by endpoint, "get_state"
// reports "acquisition": "stopped"; those seconds of the running run are kept apart
// ("acquisition_stopped_s") and left out of the live time.
//
// No pins, no worker. Main thread: the block list is read at each command; every member
// below belongs to the main thread. The control thread only calls blocks (sources,
// recorders, analyses) through what an operation hands it, and never waits for the main
// thread.

#include "blocks/recorder.h"
#include "framework/orvane_block.h"

#include "control/alarms.h"
#include "control/interrupted_runs.h"
#include "control/chain_accounting.h"
#include "control/run_state.h"
#include "control/run_summary.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class QTimer;
class Acquisition;
class Board;
class RunMarkers;
namespace analysis {
class RunAnalysis;
}

class orvane_commands : public OrvaneBlock
{
    Q_OBJECT

public:
    // blocks: the start-up block list (not owned); config_file: the configuration in use.
    orvane_commands(QList<OrvaneBlock*>* blocks, const QString& config_file,
                    QObject* parent = nullptr);
    // Waits for the run summaries still being written: the writer thread uses Qt's
    // global state, which must not end under it at process exit.
    ~orvane_commands() override;

    const QString& ConfigFile() const { return m_configFile; }

    static constexpr int kMaxCommentChars = 1000;

    using RunState = run_state::State;
    RunState State() const { return m_runState; }
    // The run started last; empty before the first.
    const QString& RunId() const { return m_runId; }
    // What "get_state" reports of the run: events its dumpers stored, live seconds.
    quint64 RunEventsStored() const { return RunEvents(); }
    double LiveSeconds() const { return double(LiveMs()) / 1000.0; }
    // Seconds of the running run during which every source was stopped.
    double AcquisitionStoppedSeconds() const { return double(AcquisitionStoppedMs()) / 1000.0; }
    // The run change in progress ("start_dump", ...); empty when none.
    QString OperationInProgress() const;

    // Main thread. An operation in progress finishes first (its waiting steps on this
    // thread once the control thread is done with its own). Then "stop_dump" without a client: the chains drain into the recorders,
    // every recording completes and closes its file (each waits, bounded, for its
    // worker), and a run that was active gets its summary. Used when the server is asked
    // to end (then wait for run_summary::WaitForWrites()).
    void StopRecordings();

    // Main thread, once at start-up: every run folder of the configured storage folder
    // without a summary gets one marked interrupted; "get_state" lists them.
    void FindInterruptedRuns();
    const QVector<interrupted_runs::Run>& InterruptedRuns() const { return m_interrupted; }

    // The alarm list; evaluated once a second, or now by CheckAlarms().
    alarms::Watch* Alarms() const { return m_alarms; }
    void CheckAlarms();

    // One boundary of a cluster run, as its control steps found it (defined with them).
    struct ClusterStep;
    using ClusterStepPtr = std::shared_ptr<ClusterStep>;

private:
    class ControlThread;
    // A run change: steps run in order, each on the main thread or on the control thread.
    struct Operation
    {
        struct Step
        {
            bool on_control_thread = false;
            std::function<void()> run;
        };
        QString name;
        std::vector<Step> steps;
        size_t next = 0;
        bool now = false;    // every step on the caller's thread, before the call returns
        bool posted = false; // a control step is out; its continuation is queued here
        QString reply;       // what the client gets; a step may change it
        Reply deliver;
        void Main(std::function<void()> run) { steps.push_back({false, std::move(run)}); }
        void Control(std::function<void()> run) { steps.push_back({true, std::move(run)}); }
    };
    using OperationPtr = std::shared_ptr<Operation>;

    // Every command is declared with this handler; `now` is the caller's AnswerNow().
    void DeclareCommands();
    void Handle(const protocol::Message& m, Reply reply, bool now);
    // Runs `op`, or answers at once with a refusal when another is in progress.
    void Begin(const OperationPtr& op, Reply reply, bool now);
    void Continue();
    // Main thread: the operation in progress, if any, ends here and now.
    void FinishOperationNow();
    OperationPtr StopOperation(bool all_recorders, const QJsonObject* cluster = nullptr);
    // Cluster runs: the run command goes to the crates as the operation's first step (on
    // the control thread), the NATS subscribers are held at the crates' run markers, and
    // the drain at the boundary is their barrier. What each step found, for the summary.
    ClusterStepPtr AddClusterCommand(Operation& op, bool start, const QString& run_id, QJsonObject command);
    // The "cluster" object of the run's summary; its timeouts are added to errors.
    QJsonObject ClusterSummary(QVector<RunSummary::Error>* errors) const;
    // The run's live time counts while it runs and some source runs; the stopped seconds
    // while it runs and none does. Every change of either goes through here.
    template <typename Change>
    void Accounted(Change&& change);
    bool AcquisitionRunning() const;
    bool LiveCounting() const { return m_runState == RunState::Running && AcquisitionRunning(); }
    bool StoppedCounting() const { return m_runState == RunState::Running && !AcquisitionRunning(); }
    qint64 AcquisitionStoppedMs() const;
    QList<Acquisition*> Sources() const;

    struct Storage : RecordingSettings
    {
        QJsonObject switches; // the "storage" object: a recorder records when its key is true
    };

    enum class Recording { Start, Stop, Pause, Restart };

    // When a run ends by itself; 0: not set.
    struct RunLimits
    {
        double seconds = 0.0;
        double events = 0.0;
    };

    // cluster: the client's command when it asked for a cluster run ("cluster": true), else null.
    OperationPtr StartRun(const QString& run_id, const RunLimits& limits, const QString& comment, QString* refusal,
                          const QJsonObject* cluster = nullptr);
    OperationPtr RunSource(const QString& endpoint, bool start);
    OperationPtr RestartSources();
    // Run boundaries of the histograms kept with runs (analysis::RunAnalysis): armed before
    // a drain, awaited after it. Any thread; `analyses` as AnalysesToAwait() gave them.
    struct Awaited
    {
        analysis::RunAnalysis* analysis;
        QString path;
    };
    QList<analysis::RunAnalysis*> Analyses() const;
    QList<Awaited> AnalysesToAwait() const;
    static void ArmAnalyses(const QList<analysis::RunAnalysis*>& analyses, bool start);
    static void AwaitAnalyses(const QList<Awaited>& analyses, bool start, int wait_ms);
    static bool FedBySource(OrvaneBlock* block);
    // Blocks that mark the runs in what they publish (fed by a source, so that a drain
    // marker reaches them), armed beside the analyses. Any thread.
    QList<RunMarkers*> RunMarkerSinks() const;
    static void ArmRunMarkers(const QList<RunMarkers*>& sinks, bool start, const QString& run_id);
    // Start configures and starts the enabled recorders only; the others act on all.
    void ForEachRecording(Recording op, const Storage& storage, const QString& run_id);
    void ForEachRecording(Recording op);
    // The active blocks that record, in block-list order.
    QList<Recorder*> Recorders() const;
    // The reply to "pause_dump" / "restart_dump" at once; "stop_dump" an operation (null
    // with the reply in *refusal when it is refused or has nothing to do).
    QString ChangeRun(Recording op);
    OperationPtr StopRun(QString* reply, const QJsonObject* cluster = nullptr);
    // Main thread: the end of a stop once the chains have drained and the recorders stopped.
    void FinishStop(bool drained);
    QString RunInfo();
    void SendToHv(const QString& message);
    QString AcknowledgeAlarm(const QJsonObject& message);
    QString BoardParams(const QString& cmd, const QJsonObject& message);
    // The same answered through the board's worker, `reply` called when it has answered.
    void BoardParamsLater(const QString& cmd, const QJsonObject& message, Reply reply);
    // The board of that name that a source reads, or null.
    Board* SourceBoard(const QString& name) const;
    // How far a board that plays recorded files is, as its worker last read it.
    struct ReplayProgress
    {
        double progress = 0.0;
        double events = 0.0;
        bool known = false; // read at least once
        bool asked = false; // a read is on the board's worker
        bool never = false; // the board has no such node
    };
    // The last reading of `board`; asks its worker for a new one when none is on its way.
    const ReplayProgress& RefreshReplay(Board* board);
    QString StateReply();
    // Once a second while a run is open: the rate, and the end of a run with limits.
    void Tick();
    quint64 RunEvents() const;
    qint64 LiveMs() const;
    bool SourceRunning(const Acquisition* source) const;
    void SetSourceRunning(const Acquisition* source, bool running);
    // Writes the run's histogram files; a file that cannot be written goes to the errors.
    void SaveAnalysis(RunSummary* summary);
    // A drain that timed out at a run boundary: an error of the run, for its summary.
    void NoteUndrained(const char* when_and_consequence);

    QList<OrvaneBlock*>* m_blocks = nullptr;
    QString m_configFile;
    RunState m_runState = RunState::NoRun;
    QString m_runId;
    QString m_runFolder;
    QDateTime m_runStarted;
    chain::RunTotals m_atStart; // losses and order counts when the run started
    QVector<RunSummary::Error> m_runErrors; // the run's own (drains that timed out), for its summary
    QList<Recorder*> m_runRecorders; // started by this run; the others hold older numbers
    RunLimits m_limits;
    QString m_stoppedBy; // the limit that ended the last run; empty: none did
    QString m_comment; // the run's, from its start_dump
    QTimer* m_tick = nullptr;
    qint64 m_liveMs = 0;          // live time before the current stretch
    QElapsedTimer m_liveTimer;    // the current stretch of live time
    qint64 m_stoppedMs = 0;       // acquisition stopped, before the current stretch
    QElapsedTimer m_stoppedTimer; // the current stretch of it
    double m_rate = 0.0;          // events/s over the last tick
    quint64 m_rateEvents = 0;
    QElapsedTimer m_rateTimer;
    qint64 m_size = 0;            // bytes in the run folder, walked at most once a second
    QElapsedTimer m_sizeAge;
    QHash<const Acquisition*, bool> m_sourceRunning; // as the commands left them
    QHash<const Board*, ReplayProgress> m_replay;
    QVector<interrupted_runs::Run> m_interrupted;
    alarms::Watch* m_alarms = nullptr;
    QTimer* m_alarmTick = nullptr;
    quint64 m_drainTimeouts = 0; // run boundaries whose drain timed out, since start
    QString m_storagePath;       // the storage folder as last read from the configuration
    OperationPtr m_op;           // the run change in progress
    ClusterStepPtr m_clusterStart; // the run was started as a cluster run; null: it was not
    ClusterStepPtr m_clusterStop;
    // Last member: joined first, before anything its steps use goes.
    std::unique_ptr<ControlThread> m_control;
    // How long a start or stop waits for the chains to drain.
    static constexpr int kDrainMs = 5000;
};
