#pragma once

// Event dumper (block type "dumper"): writes every payload it receives to the data
// files of a run, "<file_path>/<run_id>/<name>_<index>.bin|.csv|.json", starting the
// next index once a file holds more than events-per-file events, with a statistics
// file "<name>_<index>.stat" beside each data file that grows by one line per second.
// A recording block: the global commands block configures, starts, pauses, resumes and
// stops it with the other recordings of a run.
//
// Threads: the block (slots, InterpretMessage, GetRunInfo) lives on the main thread;
// the worker alone opens, writes and closes files. Status and numbers are atomics, the
// setting texts are copied under a short lock, and the run statistics are published
// under another; no lock is held across a file operation. StopDump() and StartDump()
// hand the close of an open file to the worker; StopDump() waits (bounded) until it is
// done, so a reader after the call finds complete files.

#include "blocks/recording_files.h"
#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class QFile;

class DataDumper_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    enum Status : int { Stopped = 0, Running = 1, Paused = 2 };

    struct RunStats
    {
        double running_time = 0.0; // s, as of the last written entry
        double event_rate = 0.0;    // events/s over the last statistics window
        qint64 stored_events = 0;   // events written in this run
        qint64 used_space = 0;      // bytes in the current data file
    };

    DataDumper_Thread(const QList<PinInput*>& inputs, const QString& name);
    ~DataDumper_Thread() override;

    const QString& Name() const { return m_name; }

    // Any thread. Settings; the texts take effect at the next data file.
    void SetEventsPerFile(qint32 events) { m_eventsPerFile.store(events, std::memory_order_relaxed); }
    void SetDumpTime(qint32 time) { m_dumpTime.store(time, std::memory_order_relaxed); }
    void SetFileType(const QString& type);
    void SetFilePath(const QString& path);
    qint32 EventsPerFile() const { return m_eventsPerFile.load(std::memory_order_relaxed); }
    qint32 DumpTime() const { return m_dumpTime.load(std::memory_order_relaxed); }
    QString FileType() const;
    QString FilePath() const;
    QString RunId() const;

    void SetStatus(Status status);
    Status CurrentStatus() const;

    // Any thread. New run: run id, status running, statistics zero; a file of the
    // previous run that is still open is closed before anything of the new run is written.
    void StartRun(const QString& run_id);
    // Any thread but the worker's. Status stopped; the worker closes the open file (JSON
    // "]", flushed) at once. Waits up to wait_ms for that; returns whether it was done.
    bool StopRun(int wait_ms = 2000);

    RunStats Stats() const;

    // Statistics, any thread: entries taken and freed, events written, data files
    // opened, whether a data file is open now.
    quint64 EntriesTaken() const { return m_entries.load(std::memory_order_acquire); }
    quint64 EventsWritten() const { return m_written.load(std::memory_order_acquire); }
    quint64 FilesOpened() const { return m_opened.load(std::memory_order_acquire); }
    bool FileOpen() const { return m_fileOpen.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    int ApplyControl();
    void StopAfterFailure();
    void Handle(PinEntry& entry);
    bool OpenDataFile();
    void CloseDataFile();
    void WriteOut();
    void AppendStatLine();
    void Publish();

    const QList<PinInput*>& m_inputs;
    const QString m_name;

    // Shared with the main thread.
    std::atomic<qint32> m_eventsPerFile{0}; // 0 until configured: every entry its own file
    std::atomic<qint32> m_dumpTime{0};      // stored only
    // Status, run and texts change together under this lock, so the worker always sees
    // a consistent set; it is held for a few loads per entry, never across I/O.
    mutable QMutex m_controlMutex;
    int m_status = Stopped;
    quint64 m_control = 0;                  // bumped by every stop and new run
    std::atomic<quint64> m_run{0};          // bumped by every new run (also under m_statsMutex)
    QString m_fileType;
    QString m_filePath;
    QString m_runId = QStringLiteral("0");
    mutable QMutex m_statsMutex;            // m_stats; never held across I/O
    RunStats m_stats;
    std::atomic<quint64> m_entries{0};
    std::atomic<quint64> m_written{0};
    std::atomic<quint64> m_opened{0};
    std::atomic<bool> m_fileOpen{false};

    // Worker thread only.
    std::unique_ptr<QFile> m_file;
    int m_format = -1;            // record format of the open file
    QByteArray m_buffer;          // records not yet handed to the file
    qint64 m_fileBytes = 0;       // bytes handed to the open file
    bool m_writeFailed = false;   // a write error of the open file was logged
    quint64 m_seenControl = 0;
    quint64 m_seenRun = 0;
    QString m_activeRunId = QStringLiteral("0"); // run id of m_seenRun
    recording::FileSequence m_files;
    QString m_baseName;           // of the open file
    qint64 m_eventsInFile = 0;
    bool m_newFile = true;
    bool m_statHeader = false;
    double m_windowCount = 0.0;
    QElapsedTimer m_windowTimer;
    QElapsedTimer m_runTimer;
    RunStats m_local;             // this run's statistics, published after each entry
};

class DataDumper : public OrvaneBlock
{
    Q_OBJECT

public:
    DataDumper(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~DataDumper() override;

    DataDumper_Thread* Thread() const { return m_thread; }

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;
    // Operations of the global commands block.
    void ConfigureDump(int dump_events, QString file_type, QString file_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void GetRunInfo(QString* data_out);
    void ReStartDump();

private:
    QString m_dataType;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    DataDumper_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
