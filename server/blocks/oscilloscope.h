#pragma once

// Oscilloscope (block type "oscilloscope"): keeps the latest waveform of every channel
// for display and, while a dump runs, stores at most one waveform per dump interval to
// "<file_path>/<run_id>/<name>_<index>.bin|.csv|.json", rotating after dump_events + 1
// waveforms. A recording block: the global commands block configures and starts its
// dump with the other recordings of a run.
//
// Threads: the block (slots, InterpretMessage) lives on the main thread; the worker
// alone opens, writes and closes dump files. They share the trace buffer and the enable
// flags (relaxed atomics: a "require_data" reply may mix two successive waveforms), the
// dump state and numbers (atomics) and the dump texts (copied under a short lock that is
// never held across file operations).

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
#include <vector>

class QFile;

class Oscilloscope_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    struct Layout
    {
        qint32 sample_number = 0;
        qint32 ch_number = 0;
        qint32 ch_analog = 1;
        qint32 ch_digital = 0;
        bool enabled = false; // false: take and free packets, show and store nothing
    };

    enum DumpState : int { Stopped = 0, Dumping = 1, Paused = 2 };

    Oscilloscope_Thread(const QList<PinInput*>& inputs, const QString& name, const Layout& layout);
    ~Oscilloscope_Thread() override;

    const Layout& Config() const { return m_layout; }

    // Any thread. Dump settings and state; the worker acts on them at its next packet,
    // except that a stop or a new run also wakes it so the open file is closed at once.
    void SetDumpEvents(qint32 events);
    void SetDumpTime(qint32 milliseconds);
    void SetFileType(const QString& type);
    void SetFilePath(const QString& path);
    void SetState(DumpState state);
    // Not from the worker. Stop; a later start of the same run goes on with the next
    // file index. The worker closes the open file at once; waits up to wait_ms for that
    // and returns whether it was done, so a reader after the call finds complete files.
    bool StopDumping(int wait_ms = 2000);
    // New run: a file of an earlier run still open is closed first; its files are
    // numbered from 0.
    void StartRun(const QString& run_id);
    DumpState State() const { return DumpState(m_control.load(std::memory_order_acquire) & 3u); }
    qint32 DumpEvents() const { return m_dumpEvents.load(std::memory_order_relaxed); }
    qint32 DumpTime() const { return m_dumpTime.load(std::memory_order_relaxed); }
    QString FileType() const;
    QString FilePath() const;
    QString RunId() const;

    // Any thread. Channel enable flags; channels outside 0 .. ch_number-1 are ignored.
    void SetChannelEnabled(qint32 channel, bool enabled);
    bool ChannelEnabled(qint32 channel) const;

    // Any thread. The "require_data" reply for the enabled channels.
    QString TracesReply() const;

    // Statistics, any thread: packets taken and freed, waveforms written, whether a
    // dump file is open now.
    quint64 PacketsTaken() const { return m_packets.load(std::memory_order_acquire); }
    quint64 WaveformsWritten() const { return m_written.load(std::memory_order_acquire); }
    bool FileOpen() const { return m_fileOpen.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    void Handle(const PinEntry& entry, int state);
    void UpdateTraces(const OrvanePayload_Waves& waves);
    void Dump(const OrvanePayload_Waves& waves);
    // Sets the state, bumping the sequence when asked; returns the new sequence.
    quint64 UpdateControl(DumpState state, bool bump);
    // Closes a file that a stop or a new run has left behind; returns the state acted on.
    int ApplyControl();
    bool OpenFile();
    void CloseFile();
    void AppendRecord(QByteArray& out, const OrvanePayload_Waves& waves);

    std::size_t TraceIndex(qint32 trace, qint32 sample) const
    {
        return std::size_t(trace) * std::size_t(m_layout.sample_number) + std::size_t(sample);
    }

    const QList<PinInput*>& m_inputs;
    const QString m_name;
    const Layout m_layout;

    // Shared with the message thread.
    std::unique_ptr<std::atomic<double>[]> m_traces; // ch_number x (1 + ch_digital) traces
    std::unique_ptr<std::atomic<bool>[]> m_enabled;  // ch_number flags
    // Dump state (low two bits) and sequence (the rest) in one word, so the worker never
    // sees a new sequence with an old state. The sequence is bumped by a stop and by a
    // new run.
    std::atomic<quint64> m_control{Stopped};
    std::atomic<qint32> m_dumpEvents{0};
    std::atomic<qint32> m_dumpTime{0};
    mutable QMutex m_textMutex; // guards the texts and run count below, never held across I/O
    QString m_fileType;
    QString m_filePath;
    QString m_runId;
    quint64 m_runs = 0;          // new runs started, under m_textMutex with m_runId
    std::atomic<quint64> m_packets{0};
    std::atomic<quint64> m_written{0};
    std::atomic<bool> m_fileOpen{false};

    // Worker thread only.
    std::unique_ptr<QFile> m_file;
    int m_fileFormat = -1;       // format the open file was started with
    quint64 m_fileSequence = 0;  // sequence the open file belongs to
    quint64 m_ackedSequence = 0; // last sequence acknowledged to the worker base
    QString m_activeRunId;       // run id of the current sequence
    quint64 m_seenRuns = 0;      // m_runs as last acted on
    recording::FileSequence m_files;
    qint32 m_fileCount = 0;      // waveforms in the open file
    QElapsedTimer m_interval;
    QByteArray m_record;         // reused record buffer
};

class Oscilloscope : public OrvaneBlock
{
    Q_OBJECT

public:
    Oscilloscope(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Oscilloscope() override;

    Oscilloscope_Thread* Thread() const { return m_thread; }
    qint32 SampleNumber() const { return m_sampleNumber; }
    qint32 ChDigital() const { return m_chDigital; }
    qint32 ChAnalog() const { return m_chAnalog; }
    qint32 ChNumber() const { return m_chNumber; }

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;
    void ConfigureDump(int dump_events, int dump_time, QString file_type, QString file_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void ReStartDump();

private:
    QString m_dataType;
    qint32 m_sampleNumber = 0;
    qint32 m_chDigital = 0;
    qint32 m_chAnalog = 0;
    qint32 m_chNumber = 0;
    Oscilloscope_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
