#pragma once

// Worker base of the recording blocks (event dumper, oscilloscope, rate counters sink).
// It owns when a recording writes: the run state machine, the run id, the settings a
// file is started with, file naming and opening, and what a write error does. A
// subclass only decides what goes into the files.
//
// Run states: no run, running, paused, stopped (a write error stops with "failed").
// Pause only from running, resume only from paused, stop from running or paused; a
// start begins a new run from any state. A refused change leaves everything as it was.
//
// Files: "<path>/<run_id>/<name>_<index><extension>". The run folder must lie inside the
// storage folder once "..", symbolic links and absolute paths are resolved, and may not
// itself be a link. A recorder opens only files it creates: an existing name (a file, a
// link, a FIFO, a device) is never opened, the next free index is taken. Files get mode
// 0666 less the umask.
//
// Write errors: the file is cut back to the end of the last write that went through
// whole (always a record boundary), gets its trailer ("]" of a JSON file), is closed,
// the error (the system's reason, "No space left on device") is logged once and kept
// (LastError) and the state becomes failed until the next start.
//
// Threads: the control functions may be called from any thread but the worker (StopRun
// waits for the worker to close the file). State, run id and setting texts change
// together under a short lock that is never held across file operations; the file
// itself belongs to the worker thread.

#include "blocks/recording_files.h"
#include "framework/orvane_worker.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

class RecordingWorker : public OrvaneWorker
{
    Q_OBJECT

public:
    enum class RunState { NoRun, Running, Paused, Stopped, Failed };

    RecordingWorker(const QString& name, const QString& file_type, const QString& file_path,
                    const QString& run_id);
    ~RecordingWorker() override;

    const QString& Name() const { return m_name; }

    // Any thread. Settings; the texts take effect at the next file.
    void SetFileType(const QString& type);
    void SetFilePath(const QString& path);
    // The folder no recording may leave; set by the commands block with each run.
    void SetStorageFolder(const QString& folder);
    void SetEventsPerFile(qint32 events) { m_eventsPerFile.store(events, std::memory_order_relaxed); }
    void SetDumpTime(qint32 time) { m_dumpTime.store(time, std::memory_order_relaxed); }
    QString FileType() const;
    QString FilePath() const;
    QString StorageFolder() const;
    QString RunId() const;
    qint32 EventsPerFile() const { return m_eventsPerFile.load(std::memory_order_relaxed); }
    qint32 DumpTime() const { return m_dumpTime.load(std::memory_order_relaxed); }

    RunState State() const;
    // The state as recording blocks report it: 0 no run or stopped, 1 running, 2 paused,
    // -1 stopped by a write error.
    int StatusCode() const;
    // Why the last file could not be opened, written or closed; empty after a start.
    QString LastError() const;

    // Not from the worker. A new run with this id, from any state; a file of the previous
    // run that is still open is completed first, and the error is forgotten.
    void StartRun(const QString& run_id);
    // Running or paused: stopped; the worker completes the open file at once, and this
    // waits up to wait_ms for it. No run: nothing to do, true. Otherwise false with why.
    bool StopRun(QString* reason = nullptr, int wait_ms = 2000);
    bool PauseRun(QString* reason = nullptr);
    bool ResumeRun(QString* reason = nullptr);
    // A client's "start_dump" on the block's own route: a run id other than the current
    // one starts that run; otherwise no run starts the current one and paused resumes.
    // A running run, and a stopped run (its folder is closed), refuse it.
    bool StartFromRoute(const QString& run_id, QString* reason = nullptr);

    // Any thread: whether a file is open now.
    bool FileOpen() const { return m_fileOpen.load(std::memory_order_acquire); }

protected:
    enum class OpenError { None, NotAFolderName, OutsideStorage, System };
    struct OpenResult
    {
        OpenError error = OpenError::None;
        QString file_name; // the file tried, or the run folder when no file was tried
        QString reason;    // the system's error text, or why the folder is refused
    };

    // Worker thread. Acts on a stop or a new run (completes the open file, then
    // NewRun() for a new run) and returns the state to act on.
    RunState ApplyControl();
    // Worker thread. Opens the next free file of the active run below `path`; `trailer`
    // is written when the file is completed. On failure nothing is open; the caller
    // logs and calls StopAfterFailure().
    OpenResult OpenFile(const QString& path, const char* extension, const QByteArray& trailer);
    // Worker thread. An open failure: stopped, unless a newer start or stop came.
    void StopAfterFailure(const QString& error);
    // Worker thread. Writes whole records; false (and failed, see above) on an error.
    bool Write(const char* data, qint64 size);
    bool Write(const QByteArray& data) { return Write(data.constData(), data.size()); }
    // Worker thread. Creates "<base of the open file><extension>" beside it, under the
    // same rules as the file itself; not open (errno set) when it cannot.
    recording::FileHandle CreateBeside(const char* extension) const;
    // Worker thread. Completes the open file: trailer, close.
    void CloseFile();
    // Worker thread. A write or close error: cut back, trailer, close, failed.
    // `closed_file` names the file when it is closed already.
    void FailWrite(const QString& error, const QString& closed_file = QString());

    // Worker thread. Called when a stop or a new run ends the open file; a subclass
    // hands pending records to the file first. Default: CloseFile().
    virtual void FinishFile();
    // Worker thread. A new run begins: per-run numbers start again.
    virtual void NewRun() {}
    // The caller's thread, in StartRun() before the worker can see the new run: numbers
    // that clients read start again at once.
    virtual void RunStarting() {}

    bool HasFile() const { return m_file.IsOpen(); }
    QString OpenFileName() const { return m_fileName; }
    // Bytes written to the open file.
    qint64 FileBytes() const { return m_whole; }
    const QString& ActiveRunId() const { return m_activeRunId; }
    // Worker thread: the settings a new file starts with.
    void FileSettings(QString* type, QString* path) const;

private:
    // Closes the open file and its folder; 0 or the errno of the close.
    int ReleaseFile();
    static QString Why(RunState state, const QString& run_id, const QString& error);

    const QString m_name;

    std::atomic<qint32> m_eventsPerFile{0};
    std::atomic<qint32> m_dumpTime{0};
    mutable QMutex m_controlMutex; // everything below up to the worker's part
    RunState m_state = RunState::NoRun;
    quint64 m_control = 0; // bumped by every stop and new run
    quint64 m_run = 0;     // bumped by every new run
    QString m_fileType;
    QString m_filePath;
    QString m_storage;
    QString m_runId;
    QString m_error;
    QSet<QString> m_stoppedRuns; // run ids whose folders this recorder has closed
    std::atomic<bool> m_fileOpen{false};

    // Worker thread only.
    recording::FileHandle m_folder; // the run folder of the open file
    recording::FileHandle m_file;
    QString m_fileName;
    QByteArray m_trailer;
    qint64 m_whole = 0; // bytes of whole records in the open file
    quint64 m_seenControl = 0;
    quint64 m_seenRun = 0;
    QString m_activeRunId;
    recording::FileSequence m_files;
};
