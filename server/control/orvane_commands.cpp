#include "orvane_commands.h"

#include "block_roles.h"
#include "config.h"
#include "blocks/recording_files.h"
#include "blocks/run_control.h"
#include "blocks/source.h"
#include "control/board_params.h"
#include "control/chain_accounting.h"
#include "control/run_history.h"
#include "control/run_summary.h"
#include "control/settings_store.h"
#include "devices/board.h"
#include "framework/orvane_worker.h"
#include "logging.h"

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

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char* const kOk = "[{\"response\": true}]";
const char* const kRefused = "[{\"response\": false}]";
const char* const kFolderExists = "[{\"response\": \"Existing Folder\"}]";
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
    const auto it = message.constFind(QLatin1String(key));
    if (it == message.constEnd())
        return true;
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
    if (text.toUcs4().size() > orvane_commands::kMaxCommentChars) {
        *why = QStringLiteral("comment must be at most %1 characters").arg(orvane_commands::kMaxCommentChars);
        return false;
    }
    *comment = text;
    return true;
}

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

orvane_commands::orvane_commands(QList<OrvaneBlock*>* blocks, const QString& config_file,
                                 QObject* parent)
    : OrvaneBlock(parent), m_blocks(blocks), m_configFile(config_file)
{
    SetBlockType(QStringLiteral("commands"));
    SetActive(false);
    m_tick = new QTimer(this);
    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &orvane_commands::Tick);
    m_alarms = new alarms::Watch(this);
    m_alarmTick = new QTimer(this);
    m_alarmTick->setInterval(1000);
    connect(m_alarmTick, &QTimer::timeout, this, &orvane_commands::CheckAlarms);
    m_alarmTick->start();
}

orvane_commands::~orvane_commands()
{
    run_summary::WaitForWrites();
}

void orvane_commands::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QString cmd = message.value(QLatin1String("cmd")).toString();

    if (cmd == QLatin1String("start") || cmd == QLatin1String("stop")) {
        const bool done = RunSource(message.value(QLatin1String("endpoint")).toString(),
                                    cmd == QLatin1String("start"));
        data_out->append(QLatin1String(done ? kOk : kRefused));
    } else if (cmd == QLatin1String("reset")) {
        RestartSources();
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("start_dump")) {
        RunLimits limits;
        QString why;
        QString comment;
        if (!ReadLimit(message, "stop_after_s", &limits.seconds, &why) ||
            !ReadLimit(message, "stop_after_events", &limits.events, &why) ||
            !ReadComment(message, &comment, &why))
            data_out->append(recording::Refusal(why));
        else
            data_out->append(StartRun(message.value(QLatin1String("run_id")).toString(), limits, comment));
    } else if (cmd == QLatin1String("stop_dump")) {
        data_out->append(ChangeRun(Recording::Stop));
    } else if (cmd == QLatin1String("pause_dump")) {
        data_out->append(ChangeRun(Recording::Pause));
    } else if (cmd == QLatin1String("restart_dump")) {
        data_out->append(ChangeRun(Recording::Restart));
    } else if (cmd == QLatin1String("get_run_info")) {
        data_out->append(RunInfo());
    } else if (cmd == QLatin1String("get_state")) {
        data_out->append(StateReply());
    } else if (cmd == QLatin1String("list_runs")) {
        const QJsonObject reply{
            {QStringLiteral("runs"), run_history::ListRuns(recording::StorageFolderOf(m_configFile))}};
        data_out->append(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    } else if (cmd == QLatin1String("get_run_summary") || cmd == QLatin1String("get_run_histogram")) {
        QString why;
        const QString storage = recording::StorageFolderOf(m_configFile);
        const QString run_id = message.value(QLatin1String("run_id")).toString();
        const QByteArray text =
            cmd == QLatin1String("get_run_summary")
                ? run_history::RunSummaryText(storage, run_id, &why)
                : run_history::RunHistogramText(storage, run_id, message.value(QLatin1String("name")).toString(), &why);
        data_out->append(text.isEmpty() ? recording::Refusal(why) : QString::fromUtf8(text));
    } else if (cmd == QLatin1String("get_settings_changes")) {
        data_out->append(settings_store::ChangesReply(m_configFile,
                                                     message.value(QLatin1String("with_configuration")).toBool()));
    } else if (cmd == QLatin1String("get_counters")) {
        if (m_blocks != nullptr)
            data_out->append(chain::CountersReply(*m_blocks));
    } else if (cmd == QLatin1String("get_board_params") || cmd == QLatin1String("set_board_param")) {
        data_out->append(BoardParams(cmd, message));
    } else if (cmd == QLatin1String("ack_alarm")) {
        data_out->append(AcknowledgeAlarm(message));
    } else if (cmd == QLatin1String("hv_on")) {
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_on\"}]}"));
        data_out->append(QLatin1String(kOk));
    } else if (cmd == QLatin1String("hv_off")) {
        SendToHv(QStringLiteral("{\"args\":[{\"cmd\":\"hv_global_off\"}]}"));
        data_out->append(QLatin1String(kOk));
    }
}

bool orvane_commands::RunSource(const QString& endpoint, bool start)
{
    if (m_blocks == nullptr)
        return false;
    // The first source of that name; a name that is no source changes nothing.
    for (OrvaneBlock* block : *m_blocks) {
        Acquisition* source = roles::AcquisitionSource(block);
        if (source == nullptr || block->Name() != endpoint)
            continue;
        if (start)
            source->Run();
        else
            source->Stop();
        SetSourceRunning(source, start);
        return true;
    }
    return false;
}

void orvane_commands::RestartSources()
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block)) {
            source->Stop();
            source->Flush();
            source->Start();
            SetSourceRunning(source, true);
        }
    }
}

QString orvane_commands::StartRun(const QString& run_id, const RunLimits& limits, const QString& comment)
{
    if (!ValidRunId(run_id)) {
        qCWarning(lcRecording) << "start_dump refused: run_id" << run_id.left(64) << "is not a folder name";
        return QLatin1String(kBadRunId);
    }
    if (!PlainRunId(run_id)) {
        qCWarning(lcRecording) << "start_dump refused: run_id" << run_id.left(64) << "is not a plain name";
        return recording::Refusal(QLatin1String(recording::kPlainRunIdRule));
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
    const QJsonObject root = QJsonDocument::fromJson(configuration).object();
    const QJsonObject storageObject = root.value(QLatin1String("storage")).toObject();
    Storage storage;
    storage.file_path = storageObject.value(QLatin1String("file_path")).toString();
    storage.events_per_file = analysis::ReadInt(storageObject.value(QLatin1String("events_per_file")));
    storage.wavedump_time_interval =
        analysis::ReadInt(storageObject.value(QLatin1String("wavedump_time_interval")));
    storage.format = storageObject.value(QLatin1String("format")).toString();
    storage.switches = storageObject;
    m_storagePath = storage.file_path;

    // Without a storage folder the run folder would land at the file-system root.
    if (storage.file_path.isEmpty()) {
        qCWarning(lcRecording) << "start_dump refused: no storage folder in" << m_configFile;
        return QStringLiteral("[{\"response\": false, \"reason\": \"no storage folder configured\"}]");
    }

    const QString runFolder = storage.file_path + QLatin1Char('/') + run_id;
    if (QFileInfo::exists(runFolder))
        return QLatin1String(kFolderExists);
    // One run at a time: its stop completes its files (and what comes with a stop).
    if (m_runState == RunState::Running || m_runState == RunState::Paused)
        return recording::Refusal(RunWhy(m_runState, m_runId) + QStringLiteral(": stop it first"));

    if (!QDir().mkpath(runFolder)) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        qCWarning(lcRecording) << "start_dump: cannot create run folder" << runFolder << why;
        return recording::Refusal(QStringLiteral("cannot create run folder ") + runFolder +
                                  QStringLiteral(": ") + why);
    }

    // Every run keeps the settings it was taken with: the very bytes read above, less the
    // secrets (run folders are read by more people than the server's operator).
    const QByteArray shareable = ConfigurationWithoutSecrets(configuration);
    // Before the room of the summary is set aside, so that the copy is not what fills it.
    QString reason;
    if (!shareable.isEmpty() &&
        !recording::WriteFileAtomically(runFolder + QLatin1Char('/') + QFileInfo(m_configFile).fileName(),
                                        shareable, &reason))
        qCWarning(lcRecording) << "start_dump: cannot copy the configuration file into" << runFolder << reason;
    if (!run_summary::ReserveRoom(runFolder, &reason))
        qCWarning(lcRecording) << "start_dump: cannot reserve room for the run summary in" << runFolder << reason;

    BeginRunBoundary();
    // After the drain, so that the histograms begin with the run's first events.
    if (storageObject.value(QLatin1String("reset_histograms_on_run")).toBool()) {
        for (OrvaneBlock* block : *m_blocks) {
            if (analysis::RunAnalysis* analysis = roles::RunAnalysis(block))
                analysis->ResetForRun();
        }
    }
    m_runRecorders.clear();
    ForEachRecording(Recording::Start, storage, run_id);
    StartSources();
    m_runState = RunState::Running;
    m_runId = run_id;
    run_state::Publish(this, m_runState, m_runId);
    m_runFolder = runFolder;
    m_runStarted = QDateTime::currentDateTimeUtc();
    m_atStart = chain::TakeRunTotals(*m_blocks);
    m_limits = limits;
    m_stoppedBy.clear();
    m_comment = comment;
    m_liveMs = 0;
    m_liveTimer.start();
    m_rate = 0.0;
    m_rateEvents = 0;
    m_rateTimer.start();
    m_sizeAge.invalidate();
    m_tick->start();
    return QLatin1String(kOk);
}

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

QString orvane_commands::ChangeRun(Recording op)
{
    const bool active = m_runState == RunState::Running || m_runState == RunState::Paused;
    if (op == Recording::Stop) {
        // With no run a stop has nothing to do and says so with a true.
        if (m_runState == RunState::NoRun)
            return QLatin1String(kOk);
        if (!active)
            return recording::Refusal(RunWhy(m_runState, m_runId));
        StopRecordings();
        return QLatin1String(kOk);
    }
    const RunState from = op == Recording::Pause ? RunState::Running : RunState::Paused;
    if (m_runState != from) {
        const QString what = op == Recording::Pause ? QStringLiteral("cannot pause: ")
                                                    : QStringLiteral("cannot restart: ");
        return recording::Refusal(what + RunWhy(m_runState, m_runId));
    }
    ForEachRecording(op);
    m_runState = op == Recording::Pause ? RunState::Paused : RunState::Running;
    run_state::Publish(this, m_runState, m_runId);
    if (op == Recording::Pause) {
        m_liveMs += m_liveTimer.elapsed();
        m_rate = 0.0;
    } else {
        m_liveTimer.start();
        m_rateEvents = RunEvents();
        m_rateTimer.start();
    }
    return QLatin1String(kOk);
}

void orvane_commands::ForEachRecording(Recording op)
{
    ForEachRecording(op, Storage(), QString());
}

void orvane_commands::BeginRunBoundary()
{
    // A run holds only events read after the board restart that begins it. The boards
    // stop; what the chains still carry reaches the recorders, which are not recording
    // yet, and belongs to no run; the boards' FIFOs are cleared, and a second drain
    // takes what was read in between. Only then do the recorders start, and the boards.
    QList<Acquisition*> sources;
    for (OrvaneBlock* block : *m_blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block))
            sources.append(source);
    }
    for (Acquisition* source : qAsConst(sources)) {
        source->Stop();
        SetSourceRunning(source, false);
    }
    m_runErrors.clear();
    if (!chain::DrainToRecorders(*m_blocks, kDrainMs)) {
        qCWarning(lcRecording) << "start_dump: the chains did not drain in" << kDrainMs << "ms; the run may begin with older events";
        NoteUndrained("at the start; the run may begin with older events");
    }
    for (Acquisition* source : qAsConst(sources))
        source->Flush();
    // The histograms take the run's start where the recorders do, at the second drain.
    QElapsedTimer waited;
    waited.start();
    ArmAnalyses(true);
    chain::DrainToRecorders(*m_blocks, kDrainMs);
    AwaitAnalyses(true, kDrainMs - int(waited.elapsed()));
}

bool orvane_commands::FedBySource(OrvaneBlock* block)
{
    for (OrvaneBlock* upstream : chain::Upstream(block)) {
        if (roles::AcquisitionSource(upstream) != nullptr)
            return true;
    }
    return false;
}

void orvane_commands::ArmAnalyses(bool start)
{
    const quint64 after = OrvaneWorker::NextMarkerSequence();
    for (OrvaneBlock* block : *m_blocks) {
        if (analysis::RunAnalysis* analysis = roles::RunAnalysis(block))
            analysis->ArmRunBoundary(start, after);
    }
}

void orvane_commands::AwaitAnalyses(bool start, int wait_ms)
{
    QDeadlineTimer deadline(std::max(wait_ms, 0));
    for (OrvaneBlock* block : *m_blocks) {
        analysis::RunAnalysis* analysis = roles::RunAnalysis(block);
        // Only what counts now is kept, and markers come only from board sources: a
        // block fed otherwise (a subscriber) is not waited for.
        if (analysis == nullptr || !analysis->SavesWithRun() || !FedBySource(block))
            continue;
        if (!analysis->AwaitRunBoundary(start, int(deadline.remainingTime())))
            qCWarning(lcRecording) << (start ? "start_dump:" : "stop_dump:") << block->FullPath()
                                   << "did not reach the run boundary in time; its saved counts may be off by the events in between";
    }
}

void orvane_commands::NoteUndrained(const char* when_and_consequence)
{
    ++m_drainTimeouts;
    m_runErrors.append({QStringLiteral("chains"), QStringLiteral("the chains did not drain in %1 ms %2")
                                                      .arg(kDrainMs)
                                                      .arg(QLatin1String(when_and_consequence))});
}

void orvane_commands::StartSources()
{
    for (OrvaneBlock* block : *m_blocks) {
        if (Acquisition* source = roles::AcquisitionSource(block)) {
            source->Start();
            SetSourceRunning(source, true);
        }
    }
}

void orvane_commands::StopRecordings()
{
    const bool active = m_runState == RunState::Running || m_runState == RunState::Paused;
    // Every event read before the stop reaches the run's files before they close, and the
    // histograms stop counting for the run at the same place.
    QElapsedTimer waited;
    waited.start();
    if (active && m_blocks != nullptr)
        ArmAnalyses(false);
    if (active && m_blocks != nullptr && !chain::DrainToRecorders(*m_blocks, kDrainMs)) {
        qCWarning(lcRecording) << "stop_dump: the chains did not drain in" << kDrainMs << "ms; the run's files may miss their last events";
        NoteUndrained("at the stop; the run's files may miss their last events");
    }
    if (active && m_blocks != nullptr)
        AwaitAnalyses(false, kDrainMs - int(waited.elapsed()));
    ForEachRecording(Recording::Stop);
    if (!active)
        return;
    // No recorder's own route may reopen the run once it is stopped.
    recording::MarkRunClosed(m_runFolder);
    if (m_runState == RunState::Running)
        m_liveMs += m_liveTimer.elapsed();
    m_runState = RunState::Stopped;
    run_state::Publish(this, m_runState, m_runId);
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
    const chain::RunTotals run = chain::Since(chain::TakeRunTotals(*m_blocks), m_atStart);
    summary.board_lost_words = run.board_words;
    summary.events_lost = run.lost + Board::LostEventsAtLeast(run.board_words);
    summary.events_out_of_order = run.out_of_order;
    summary.branch_losses = run.branches.toVector();
    summary.errors = m_runErrors + summary.errors;
    summary.live_s = double(m_liveMs) / 1000.0;
    summary.comment = m_comment;
    // Only this run's recorders: the others still report an earlier run.
    for (Recorder* recorder : qAsConst(m_runRecorders)) {
        summary.events_stored += recorder->EventsStored();
        const QString error = recorder->LastError();
        if (!error.isEmpty()) {
            const OrvaneBlock* block = roles::BlockOf(recorder);
            summary.errors.append({block != nullptr ? block->FullPath() : QString(), error});
        }
    }
    run_summary::WriteLater(summary);
}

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

void orvane_commands::SendToHv(const QString& message)
{
    if (m_blocks == nullptr)
        return;
    for (OrvaneBlock* block : *m_blocks) {
        if (roles::HvSupply(block) == nullptr)
            continue;
        QString scratch;
        block->InterpretMessage(message, &scratch);
    }
}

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

quint64 orvane_commands::RunEvents() const
{
    quint64 events = 0;
    for (Recorder* recorder : m_runRecorders)
        events += recorder->EventsStored();
    return events;
}

qint64 orvane_commands::LiveMs() const
{
    return m_liveMs + (m_runState == RunState::Running ? m_liveTimer.elapsed() : 0);
}

void orvane_commands::Tick()
{
    if (m_runState != RunState::Running && m_runState != RunState::Paused)
        return;
    const quint64 events = RunEvents();
    const qint64 ms = m_rateTimer.restart();
    if (m_runState == RunState::Running && ms > 0)
        m_rate = double(events - std::min(events, m_rateEvents)) * 1000.0 / double(ms);
    m_rateEvents = events;

    const bool byEvents = m_limits.events > 0.0 && double(events) >= m_limits.events;
    const bool byTime = m_limits.seconds > 0.0 && double(LiveMs()) >= m_limits.seconds * 1000.0;
    if (!byEvents && !byTime)
        return;
    qCInfo(lcRecording) << "Run" << m_runId << "reached its" << (byEvents ? "stop_after_events" : "stop_after_s")
                        << "- stopping it";
    m_stoppedBy = QLatin1String(byEvents ? "stop_after_events" : "stop_after_s");
    ChangeRun(Recording::Stop);
}

bool orvane_commands::SourceRunning(const Acquisition* source) const
{
    const auto it = m_sourceRunning.constFind(source);
    if (it != m_sourceRunning.constEnd())
        return it.value();
    // Not yet started or stopped through this block: start-up ran every source.
    return source->WorkerRunning();
}

QString orvane_commands::StateReply()
{
    if (m_runState == RunState::NoRun) {
        m_size = 0;
    } else if (!m_sizeAge.isValid() || m_sizeAge.elapsed() >= 1000) {
        qint64 size = 0;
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
    run.insert(QStringLiteral("events"), double(RunEvents()));
    run.insert(QStringLiteral("size"), double(m_size));
    run.insert(QStringLiteral("rate"), m_runState == RunState::Running ? m_rate : 0.0);
    // The run's own limits (null: none) and the one that ended it, for a countdown.
    const auto limit = [this](double v) { return m_runState == RunState::NoRun || v <= 0.0 ? QJsonValue(QJsonValue::Null) : QJsonValue(v); };
    run.insert(QStringLiteral("stop_after_s"), limit(m_limits.seconds));
    run.insert(QStringLiteral("stop_after_events"), limit(m_limits.events));
    run.insert(QStringLiteral("stopped_by"), m_stoppedBy.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_stoppedBy));
    run.insert(QStringLiteral("comment"), m_comment);

    QJsonArray sources;
    for (OrvaneBlock* block : *m_blocks) {
        const Acquisition* source = roles::AcquisitionSource(block);
        if (source == nullptr)
            continue;
        QJsonObject entry{{QStringLiteral("name"), block->Name()},
                          {QStringLiteral("path"), block->FullPath()},
                          {QStringLiteral("running"), SourceRunning(source)}};
        // A board that plays recorded files reports how far it is.
        QString progress;
        QString served;
        Board* board = source->BoundBoard();
        if (board != nullptr && board->GetValue(QStringLiteral("replay\\progress"), progress) == 0 &&
            board->GetValue(QStringLiteral("replay\\events"), served) == 0)
            entry.insert(QStringLiteral("replay"),
                         QJsonObject{{QStringLiteral("progress"), progress.toDouble()},
                                     {QStringLiteral("events"), served.toDouble()}});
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
    root.insert(QStringLiteral("next_run_id"), run_history::NextRunId(recording::StorageFolderOf(m_configFile)));
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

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

QString orvane_commands::BoardParams(const QString& cmd, const QJsonObject& message)
{
    const QString name = message.value(QLatin1String("board")).toString();
    Board* board = nullptr;
    if (m_blocks != nullptr) {
        for (Board* b : chain::SourceBoards(*m_blocks)) {
            if (b->Name() == name) {
                board = b;
                break;
            }
        }
    }
    if (board == nullptr)
        return recording::Refusal(QStringLiteral("no board ") + name + QStringLiteral(" read by a source"));
    if (cmd == QLatin1String("get_board_params"))
        return board_params::Reply(*board);
    return board_params::Set(*board, message.value(QLatin1String("param")).toString(),
                             message.value(QLatin1String("value")));
}

QString orvane_commands::AcknowledgeAlarm(const QJsonObject& message)
{
    if (message.value(QLatin1String("all")).toBool()) {
        m_alarms->AcknowledgeAll();
        return QLatin1String(kOk);
    }
    const QJsonValue id = message.value(QLatin1String("id"));
    if (!id.isString())
        return recording::Refusal(QStringLiteral("ack_alarm needs an \"id\" (text) or \"all\": true"));
    if (!m_alarms->Acknowledge(id.toString()))
        return recording::Refusal(QStringLiteral("no alarm ") + id.toString());
    return QLatin1String(kOk);
}
