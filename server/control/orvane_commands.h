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
// No pins, no worker. Main thread only: the block list is read at each command and the
// operations run on the blocks it holds.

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

class QTimer;
class Acquisition;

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

    // Main thread. "stop_dump" without a client: the chains drain into the recorders,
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

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;

private:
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

    QString StartRun(const QString& run_id, const RunLimits& limits, const QString& comment);
    bool RunSource(const QString& endpoint, bool start);
    void RestartSources();
    // Start of a run: stop the boards and drain what the chains hold, clear the boards.
    void BeginRunBoundary();
    void StartSources();
    // Run boundaries of the histograms kept with runs (analysis::RunAnalysis): armed before
    // a drain, awaited after it.
    void ArmAnalyses(bool start);
    void AwaitAnalyses(bool start, int wait_ms);
    static bool FedBySource(OrvaneBlock* block);
    // Start configures and starts the enabled recorders only; the others act on all.
    void ForEachRecording(Recording op, const Storage& storage, const QString& run_id);
    void ForEachRecording(Recording op);
    // The active blocks that record, in block-list order.
    QList<Recorder*> Recorders() const;
    // The reply to "pause_dump" / "restart_dump" / "stop_dump" under the run rules.
    QString ChangeRun(Recording op);
    QString RunInfo();
    void SendToHv(const QString& message);
    QString AcknowledgeAlarm(const QJsonObject& message);
    QString BoardParams(const QString& cmd, const QJsonObject& message);
    QString StateReply();
    // Once a second while a run is open: the rate, and the end of a run with limits.
    void Tick();
    quint64 RunEvents() const;
    qint64 LiveMs() const;
    bool SourceRunning(const Acquisition* source) const;
    void SetSourceRunning(const Acquisition* source, bool running) { m_sourceRunning.insert(source, running); }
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
    qint64 m_liveMs = 0;          // running time before the current stretch
    QElapsedTimer m_liveTimer;    // the current stretch of running
    double m_rate = 0.0;          // events/s over the last tick
    quint64 m_rateEvents = 0;
    QElapsedTimer m_rateTimer;
    qint64 m_size = 0;            // bytes in the run folder, walked at most once a second
    QElapsedTimer m_sizeAge;
    QHash<const Acquisition*, bool> m_sourceRunning; // as the commands left them
    QVector<interrupted_runs::Run> m_interrupted;
    alarms::Watch* m_alarms = nullptr;
    QTimer* m_alarmTick = nullptr;
    quint64 m_drainTimeouts = 0; // run boundaries whose drain timed out, since start
    QString m_storagePath;       // the storage folder as last read from the configuration
    // How long a start or stop waits for the chains to drain.
    static constexpr int kDrainMs = 5000;
};
