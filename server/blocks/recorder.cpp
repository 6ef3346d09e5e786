/*
 * Forwards the run commands to the worker that Recording() returns. With no worker, each call
 * either does nothing or gives a fixed answer. The Route* methods build a reply for a recorder's
 * own commands: kAck or a Refusal with a reason. The start, stop and pause routes first check
 * BusyReason, and start and pause also check the shared run state, before they touch the worker.
 * RouteSetPath reads the configuration file again on every call, so the folder it bounds paths
 * with is current.
 */
#include "recorder.h"

#include "blocks/recording_files.h"
#include "blocks/recording_worker.h"
#include "control/run_state.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <limits>

namespace recording {

namespace {

// A JSON number literal (RFC 8259 grammar).
bool IsJsonNumber(const QString& s)
{
    // A single pass with the cursor i. digit(k) checks the bounds, so looking past the end is just
    // "not a digit". For example, "-0.5e+3" passes, while "" and "-" fail at the first digit
    // check.
    int i = 0;
    const int n = s.size();
    auto digit = [&](int k) { return k < n && s[k] >= QLatin1Char('0') && s[k] <= QLatin1Char('9'); };
    if (i < n && s[i] == QLatin1Char('-'))
        ++i;
    if (!digit(i))
        return false;
    // A leading zero takes no more digits. In "007" the cursor stops at 1, so the final check
    // fails.
    if (s[i] == QLatin1Char('0'))
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n && s[i] == QLatin1Char('.')) {
        ++i;
        // A fraction needs at least one digit, so "1." is refused.
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
        ++i;
        if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
            ++i;
        // The exponent needs digits after its optional sign, so "2e" and "2e+" are refused.
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    // Anything left over, such as "12abc" or a trailing space, means the text is not a number.
    return i == n;
}

} // namespace

QString JsonRunId(const QString& run_id)
{
    // "42" is written bare, while "run-7" goes through JsonText.
    return IsJsonNumber(run_id) ? run_id : JsonText(run_id);
}

} // namespace recording

Recorder::~Recorder() = default;

// With no worker the settings are dropped. file_path sets both the file path and the storage
// folder, so the worker's later inside-storage check uses the folder configured here.
void Recorder::Configure(const RecordingSettings& settings)
{
    RecordingWorker* worker = Recording();
    if (worker == nullptr)
        return;
    worker->SetEventsPerFile(settings.events_per_file);
    worker->SetFileType(settings.format);
    worker->SetFilePath(settings.file_path);
    worker->SetStorageFolder(settings.file_path);
}

void Recorder::Start(const QString& run_id)
{
    if (RecordingWorker* worker = Recording())
        worker->StartRun(run_id);
}

bool Recorder::Stop(QString* reason)
{
    RecordingWorker* worker = Recording();
    // A stop with no worker counts as done, like a stop with no run. Pause and Resume with no
    // worker fail and leave reason untouched.
    return worker == nullptr || worker->StopRun(reason);
}

bool Recorder::Pause(QString* reason)
{
    RecordingWorker* worker = Recording();
    return worker != nullptr && worker->PauseRun(reason);
}

bool Recorder::Resume(QString* reason)
{
    RecordingWorker* worker = Recording();
    return worker != nullptr && worker->ResumeRun(reason);
}

bool Recorder::RunInfo(QString* out) const
{
    const RecordingWorker* worker = Recording();
    // An entry exists only for a worker stopped by a write error (status -1). The text is
    // appended, so the caller can gather several recorders into one reply.
    if (out == nullptr || worker == nullptr || worker->StatusCode() != -1)
        return false;
    *out += QStringLiteral("{\"status\":-1,\"name\": ") + recording::JsonText(worker->Name()) +
            QStringLiteral(",\"id\":") + recording::JsonRunId(worker->RunId()) +
            QStringLiteral(",\"error\": ") + recording::JsonText(worker->LastError()) +
            QLatin1Char('}');
    return true;
}

QString Recorder::LastError() const
{
    const RecordingWorker* worker = Recording();
    return worker != nullptr ? worker->LastError() : QString();
}

int Recorder::RunStatus() const
{
    const RecordingWorker* worker = Recording();
    // No worker reads as 0, the same as no run.
    return worker != nullptr ? worker->StatusCode() : 0;
}

QString Recorder::RouteSetPath(const QJsonValue& file_path)
{
    RecordingWorker* worker = Recording();
    const QString requested = file_path.toString();
    // A non-string value gives an empty text and is refused here.
    if (worker == nullptr || requested.isEmpty())
        return recording::Refusal(QStringLiteral("file_path must name a folder"));
    // The configuration file is read now, so an edit of its storage folder counts at once.
    QString storage = recording::StorageFolderOf(m_configFile);
    if (storage.isEmpty())
        storage = worker->StorageFolder();
    if (storage.isEmpty())
        return recording::Refusal(QStringLiteral("no storage folder configured"));
    // The requested path is resolved against storage. With storage "/data", "a/../b" becomes
    // "/data/b". An absolute "/etc" stays "/etc" and is refused below because it is not inside.
    const QString folder = QDir::cleanPath(QDir(storage).absoluteFilePath(requested));
    if (!QFileInfo(folder).isDir() || !recording::IsInsideFolder(folder, storage))
        return recording::Refusal(QStringLiteral("file_path must be a folder inside the storage folder"));
    // Storage is set together with the path, so the worker's open-time check uses the same folder
    // that bounded this path.
    worker->SetStorageFolder(storage);
    worker->SetFilePath(folder);
    return QLatin1String(recording::kAck);
}

QString Recorder::RouteSetEvents(const QJsonValue& dump_events)
{
    RecordingWorker* worker = Recording();
    // Examples: 1000 is accepted. 0, 2.5, 3e9 and the string "1000" are refused, the last because
    // it is not a JSON number.
    const double value = dump_events.toDouble(0.0);
    // Fewer than one event per file would make a file per packet.
    if (worker == nullptr || !dump_events.isDouble() || value < 1.0 ||
        value > double(std::numeric_limits<qint32>::max()) || std::floor(value) != value)
        return recording::Refusal(QStringLiteral("dump_events must be a whole number from 1 to 2147483647"));
    // The value is whole and within the qint32 range here, so the cast keeps it exactly.
    worker->SetEventsPerFile(qint32(value));
    return QLatin1String(recording::kAck);
}

QString Recorder::RouteStart(const QString& run_id)
{
    // While a run change is under way, every route below answers with its reason and changes
    // nothing.
    if (const QString busy = BusyReason(); !busy.isEmpty())
        return recording::Refusal(busy);
    RecordingWorker* worker = Recording();
    // The route may bring a recorder paused on its own back into a running run, never
    // get it ahead of the run: no start while the run is paused or stopped, and no other
    // recording while it runs.
    const run_state::State run = run_state::Current();
    if (run != run_state::State::NoRun) {
        // Example: the run is Running, this worker is Paused and run_id is empty or equal to the
        // worker's id, so the route may resume. If the worker is Running instead, the route is
        // refused with the run's reason.
        const bool resumes = run == run_state::State::Running && worker != nullptr &&
                             worker->State() == RecordingWorker::RunState::Paused &&
                             (run_id.isEmpty() || run_id == worker->RunId());
        if (!resumes)
            return recording::Refusal(run_state::Why(run, run_state::RunId()));
    }
    // This reason is kept only when there is no worker. Otherwise StartFromRoute writes its own
    // reason.
    QString reason = QStringLiteral("no recording");
    if (worker != nullptr && worker->StartFromRoute(run_id, &reason))
        return QLatin1String(recording::kAck);
    return recording::Refusal(reason);
}

QString Recorder::BusyReason()
{
    // The run change under way drives this recorder from the control thread.
    const QString operation = run_state::Operation();
    // An operation text X gives "a X is in progress". An empty operation means the routes may act.
    return operation.isEmpty() ? QString() : QStringLiteral("a ") + operation + QStringLiteral(" is in progress");
}

QString Recorder::RouteStop()
{
    // Stop does not consult the run state: a stop is allowed whether the run is running, paused or
    // stopped.
    if (const QString busy = BusyReason(); !busy.isEmpty())
        return recording::Refusal(busy);
    QString reason;
    return Stop(&reason) ? QString(QLatin1String(recording::kAck)) : recording::Refusal(reason);
}

QString Recorder::RoutePause()
{
    if (const QString busy = BusyReason(); !busy.isEmpty())
        return recording::Refusal(busy);
    // The run's own rule: a pause only while the run is running (or there is none).
    const run_state::State run = run_state::Current();
    // With no run, or a running one, the pause goes through to the worker.
    if (run == run_state::State::Paused || run == run_state::State::Stopped)
        return recording::Refusal(QStringLiteral("cannot pause: ") + run_state::Why(run, run_state::RunId()));
    QString reason;
    return Pause(&reason) ? QString(QLatin1String(recording::kAck)) : recording::Refusal(reason);
}
