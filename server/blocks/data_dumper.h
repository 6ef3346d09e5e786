#pragma once

// Event dumper (block type "dumper"): writes every payload it receives to the data
// files of a run, "<file_path>/<run_id>/<name>_<index>.bin|.csv|.json", starting the
// next index once a file holds more than events-per-file events, with a statistics
// file "<name>_<index>.stat" beside each data file that grows by one line per second.
// A recording block: the global commands block configures, starts, pauses, resumes and
// stops it with the other recordings of a run.
//
// Threads: the block (slots, InterpretMessage, GetRunInfo) lives on the main thread;
// the worker alone opens, writes and closes files. When a recording writes (run state,
// file naming, write errors) is the RecordingWorker base's; this block decides what:
// records, rotation and the statistics file. The run statistics are published under a
// short lock never held across a file operation. StopDump() waits (bounded) until the
// worker has completed the open file, so a reader after the call finds complete files.

#include "blocks/recorder.h"
#include "blocks/recording_worker.h"
#include "framework/orvane_block.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>

class DataDumper_Thread : public RecordingWorker
{
    Q_OBJECT

public:
    // As reported by "get_run_info".
    enum Status : int { Failed = -1, Stopped = 0, Running = 1, Paused = 2 };

    struct RunStats
    {
        double running_time = 0.0; // s, as of the last written entry
        double event_rate = 0.0;    // events/s over the last statistics window
        qint64 stored_events = 0;   // events written in this run
        qint64 used_space = 0;      // bytes in the current data file
    };

    DataDumper_Thread(const QList<PinInput*>& inputs, const QString& name);
    ~DataDumper_Thread() override;

    Status CurrentStatus() const { return Status(StatusCode()); }
    RunStats Stats() const;

    // Statistics, any thread: entries taken and freed, events written, data files opened.
    quint64 EntriesTaken() const { return m_entries.load(std::memory_order_acquire); }
    quint64 EventsWritten() const { return m_written.load(std::memory_order_acquire); }
    quint64 FilesOpened() const { return m_opened.load(std::memory_order_acquire); }

protected:
    // Passive: runs on the chain runtime's pool when entries or a control change come.
    qint64 Process() override;
    void FinishFile() override;
    void NewRun() override;
    void RunStarting() override;

private:
    void Handle(PinEntry& entry);
    bool OpenDataFile();
    void WriteOut();
    void AppendStatLine();
    void Publish();

    const QList<PinInput*>& m_inputs;

    mutable QMutex m_statsMutex; // m_stats and m_statsRun; never held across I/O
    RunStats m_stats;
    quint64 m_statsRun = 0;       // bumped by every start, so old numbers are not published
    quint64 m_localRun = 0;       // worker: m_statsRun of the run it writes
    std::atomic<quint64> m_entries{0};
    std::atomic<quint64> m_written{0};
    std::atomic<quint64> m_opened{0};

    // Worker thread only.
    int m_format = -1;            // record format of the open file
    QByteArray m_buffer;          // records not yet handed to the file
    qint64 m_bufferEvents = 0;    // events in m_buffer: uncounted again when it cannot be written
    recording::FileHandle m_stat; // statistics file of the open data file, made at its first line
    QString m_baseName;           // of the open file
    qint64 m_eventsInFile = 0;
    bool m_newFile = true;
    bool m_statHeader = false;
    double m_windowCount = 0.0;
    QElapsedTimer m_windowTimer;
    QElapsedTimer m_runTimer;
    RunStats m_local;             // this run's statistics, published after each entry
};

class DataDumper : public OrvaneBlock, public Recorder
{
    Q_OBJECT

public:
    DataDumper(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~DataDumper() override;

    DataDumper_Thread* Thread() const { return m_thread; }

    QLatin1String EnableKey() const override { return QLatin1String("enable_list"); }
    // The run information: status, name, rate, id, events, time, space (and the error
    // after a write error).
    bool RunInfo(QString* out) const override;
    quint64 EventsStored() const override;

public slots:
    // Operations of the global commands block.
    void ConfigureDump(int dump_events, QString file_type, QString file_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void GetRunInfo(QString* data_out);
    void ReStartDump();

protected:
    RecordingWorker* Recording() const override { return m_thread; }

private:
    void DeclareCommands();
    QString m_dataType;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    DataDumper_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
