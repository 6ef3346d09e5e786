#include "recording_worker.h"
#include "logging.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>

#include <unistd.h>

namespace {

// Indexes tried past the first before a recording gives up finding a free file name.
constexpr int kMaxSkipped = 100000;

} // namespace

RecordingWorker::RecordingWorker(const QString& name, const QString& file_type,
                                 const QString& file_path, const QString& run_id)
    : m_name(name),
      m_fileType(file_type),
      m_filePath(file_path),
      m_runId(run_id),
      m_activeRunId(run_id),
      m_files(name)
{
}

RecordingWorker::~RecordingWorker() = default;

void RecordingWorker::SetFileType(const QString& type)
{
    QMutexLocker lock(&m_controlMutex);
    m_fileType = type;
}

void RecordingWorker::SetFilePath(const QString& path)
{
    QMutexLocker lock(&m_controlMutex);
    m_filePath = path;
}

void RecordingWorker::SetStorageFolder(const QString& folder)
{
    QMutexLocker lock(&m_controlMutex);
    m_storage = folder;
}

QString RecordingWorker::FileType() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_fileType;
}

QString RecordingWorker::FilePath() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_filePath;
}

QString RecordingWorker::StorageFolder() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_storage;
}

QString RecordingWorker::RunId() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_runId;
}

RecordingWorker::RunState RecordingWorker::State() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_state;
}

int RecordingWorker::StatusCode() const
{
    switch (State()) {
    case RunState::Running:
        return 1;
    case RunState::Paused:
        return 2;
    case RunState::Failed:
        return -1;
    case RunState::NoRun:
    case RunState::Stopped:
        break;
    }
    return 0;
}

QString RecordingWorker::LastError() const
{
    QMutexLocker lock(&m_controlMutex);
    return m_error;
}

QString RecordingWorker::Why(RunState state, const QString& run_id, const QString& error)
{
    const QString run = run_id.isEmpty() ? QStringLiteral("the run") : QStringLiteral("run ") + run_id;
    switch (state) {
    case RunState::NoRun:
        return QStringLiteral("no run");
    case RunState::Running:
        return run + QStringLiteral(" is running");
    case RunState::Paused:
        return run + QStringLiteral(" is paused");
    case RunState::Failed:
        return run + QStringLiteral(" stopped after an error: ") + error;
    case RunState::Stopped:
        break;
    }
    return run + QStringLiteral(" is stopped");
}

void RecordingWorker::StartRun(const QString& run_id)
{
    RunStarting();
    {
        QMutexLocker lock(&m_controlMutex);
        m_runId = run_id;
        m_error.clear();
        ++m_run;
        ++m_control;
        m_state = RunState::Running;
    }
    Wake();
}

bool RecordingWorker::StopRun(QString* reason, int wait_ms)
{
    quint64 target = 0;
    {
        QMutexLocker lock(&m_controlMutex);
        if (m_state == RunState::NoRun)
            return true;
        if (m_state != RunState::Running && m_state != RunState::Paused) {
            if (reason != nullptr)
                *reason = Why(m_state, m_runId, m_error);
            return false;
        }
        m_state = RunState::Stopped;
        m_stoppedRuns.insert(m_runId);
        target = ++m_control;
    }
    Wake();
    AwaitControl(target, wait_ms);
    return true;
}

bool RecordingWorker::PauseRun(QString* reason)
{
    QMutexLocker lock(&m_controlMutex);
    if (m_state != RunState::Running) {
        if (reason != nullptr)
            *reason = Why(m_state, m_runId, m_error);
        return false;
    }
    m_state = RunState::Paused;
    return true;
}

bool RecordingWorker::ResumeRun(QString* reason)
{
    QMutexLocker lock(&m_controlMutex);
    if (m_state != RunState::Paused) {
        if (reason != nullptr)
            *reason = Why(m_state, m_runId, m_error);
        return false;
    }
    m_state = RunState::Running;
    return true;
}

bool RecordingWorker::StartFromRoute(const QString& run_id, QString* reason)
{
    // The rule of "start_dump": the id becomes a folder name and lands in replies.
    if (!run_id.isEmpty() && !recording::IsPlainRunId(run_id)) {
        if (reason != nullptr)
            *reason = QLatin1String(recording::kPlainRunIdRule);
        return false;
    }
    QString folder;
    QString named;
    {
        QMutexLocker lock(&m_controlMutex);
        named = run_id.isEmpty() ? m_runId : run_id;
        folder = m_filePath + QLatin1Char('/') + named;
    }
    // A run stopped by the commands block (or by an earlier server) keeps its files as
    // its summary lists them, also when this recorder took no part in it.
    if (recording::IsRunClosed(folder)) {
        if (reason != nullptr)
            *reason = QStringLiteral("run ") + named + QStringLiteral(" is stopped");
        return false;
    }
    QString start;
    {
        QMutexLocker lock(&m_controlMutex);
        const bool other = !run_id.isEmpty() && run_id != m_runId;
        const QString target = other ? run_id : m_runId;
        if (m_stoppedRuns.contains(target)) {
            if (reason != nullptr)
                *reason = QStringLiteral("run ") + target + QStringLiteral(" is stopped");
            return false;
        }
        if (!other && m_state == RunState::Paused) {
            m_state = RunState::Running;
            return true;
        }
        if (!other && m_state != RunState::NoRun) {
            if (reason != nullptr)
                *reason = Why(m_state, m_runId, m_error);
            return false;
        }
        start = target;
    }
    StartRun(start);
    return true;
}

RecordingWorker::RunState RecordingWorker::ApplyControl()
{
    RunState state = RunState::NoRun;
    quint64 control = 0;
    quint64 run = 0;
    QString runId;
    {
        QMutexLocker lock(&m_controlMutex);
        state = m_state;
        control = m_control;
        run = m_run;
        if (run != m_seenRun)
            runId = m_runId;
    }
    if (control != m_seenControl) {
        // A stop or a new run: what was written reaches the file now, and no record of a
        // new run lands in a file of the previous one.
        FinishFile();
        if (run != m_seenRun) {
            m_seenRun = run;
            m_activeRunId = runId;
            m_files.NewRun();
            NewRun();
        }
        m_seenControl = control;
        AcknowledgeControl(control);
    }
    if (state != RunState::Running && state != RunState::Paused)
        FinishFile();
    return state;
}

void RecordingWorker::FileSettings(QString* type, QString* path) const
{
    QMutexLocker lock(&m_controlMutex);
    *type = m_fileType;
    *path = m_filePath;
}

RecordingWorker::OpenResult RecordingWorker::OpenFile(const QString& path, const char* extension,
                                                      const QByteArray& trailer)
{
    OpenResult result;
    const QString folder = path + QLatin1Char('/') + m_activeRunId;
    QString base = m_files.NextBase(path, m_activeRunId);
    if (base.isEmpty()) {
        result.error = OpenError::NotAFolderName;
        result.file_name = folder;
        result.reason = QStringLiteral("run id is not a folder name");
        return result;
    }
    // A missing run folder fails below with the system's own words.
    if (QFileInfo::exists(folder) && !recording::IsInsideFolder(folder, StorageFolder())) {
        result.error = OpenError::OutsideStorage;
        result.file_name = folder;
        result.reason = QStringLiteral("not inside the storage folder");
        return result;
    }
    QString fileName = base + QLatin1String(extension);
    result.file_name = fileName;
    // Every file is made in the folder opened here, so a link swapped in for the folder
    // after the check above is not followed.
    recording::FileHandle dir = recording::OpenFolder(folder);
    if (!dir.IsOpen()) {
        result.error = OpenError::System;
        result.reason = recording::SystemError(errno);
        return result;
    }
    // Never truncate, never write through: a name that exists, whatever it is, is skipped.
    recording::FileHandle file;
    for (int skipped = 0;; ++skipped) {
        file = recording::CreateFileIn(dir, fileName.mid(folder.size() + 1));
        if (file.IsOpen())
            break;
        const int error = errno;
        result.file_name = fileName;
        if (error != EEXIST) {
            result.error = OpenError::System;
            result.reason = recording::SystemError(error);
            return result;
        }
        if (skipped == kMaxSkipped) {
            result.error = OpenError::System;
            result.reason = QStringLiteral("no free file index");
            return result;
        }
        m_files.Advance();
        base = m_files.NextBase(path, m_activeRunId);
        fileName = base + QLatin1String(extension);
    }
    result.file_name = fileName;
    m_folder = std::move(dir);
    m_file = std::move(file);
    m_fileName = fileName;
    m_trailer = trailer;
    m_whole = 0;
    m_fileOpen.store(true, std::memory_order_release);
    return result;
}

recording::FileHandle RecordingWorker::CreateBeside(const char* extension) const
{
    if (!m_file.IsOpen()) {
        errno = EBADF;
        return recording::FileHandle();
    }
    const QString name = QFileInfo(m_fileName).completeBaseName() + QLatin1String(extension);
    return recording::CreateFileIn(m_folder, name);
}

void RecordingWorker::StopAfterFailure(const QString& error)
{
    QMutexLocker lock(&m_controlMutex);
    m_error = error;
    // A stop or start that came meanwhile stands.
    if (m_control == m_seenControl && m_state == RunState::Running) {
        m_state = RunState::Stopped;
        m_stoppedRuns.insert(m_runId);
    }
}

bool RecordingWorker::Write(const char* data, qint64 size)
{
    if (!m_file.IsOpen())
        return false;
    if (size <= 0)
        return true;
    // Errno, not a file class's text: a short write on a full disk has no error of its
    // own, the next write gives the reason.
    if (!recording::WriteAll(m_file.Get(), data, size)) {
        FailWrite(recording::SystemError(errno));
        return false;
    }
    m_whole += size;
    return true;
}

int RecordingWorker::ReleaseFile()
{
    const int error = m_file.Close();
    m_folder.Close();
    m_fileName.clear();
    m_fileOpen.store(false, std::memory_order_release);
    m_files.Advance();
    return error;
}

void RecordingWorker::CloseFile()
{
    if (!m_file.IsOpen())
        return;
    if (!m_trailer.isEmpty() && !recording::WriteAll(m_file.Get(), m_trailer.constData(), m_trailer.size())) {
        FailWrite(recording::SystemError(errno));
        return;
    }
    const QString fileName = m_fileName;
    if (const int error = ReleaseFile())
        FailWrite(recording::SystemError(error), fileName);
}

void RecordingWorker::FailWrite(const QString& error, const QString& closed_file)
{
    QString fileName = closed_file;
    if (m_file.IsOpen()) {
        fileName = m_fileName;
        if (m_whole == 0) {
            // Not even the header got out (a file opened on a full disk): a file with no
            // record is no data, and an empty or headless one would not read back.
            ::unlinkat(m_folder.Get(), QFile::encodeName(QFileInfo(m_fileName).fileName()).constData(), 0);
        } else if (::ftruncate(m_file.Get(), m_whole) == 0 && !m_trailer.isEmpty()) {
            // Cut back to the last whole record; devices cannot be cut, but none is
            // opened. The cut frees what the broken write took: room for the trailer.
            recording::WriteAll(m_file.Get(), m_trailer.constData(), m_trailer.size());
        }
        ReleaseFile();
    }
    const QString reason = fileName.isEmpty() ? error : fileName + QStringLiteral(": ") + error;
    {
        QMutexLocker lock(&m_controlMutex);
        // The run of this file, also when its stop is what closed it; a newer run stands.
        if (m_run == m_seenRun && m_state != RunState::NoRun) {
            m_stoppedRuns.insert(m_runId);
            m_state = RunState::Failed;
            m_error = reason;
        }
    }
    // Recording stops here, so the line is written once per run.
    qCWarning(lcRecording) << "Recording" << m_name << "stopped by a write error:" << reason;
}

void RecordingWorker::FinishFile()
{
    CloseFile();
}
