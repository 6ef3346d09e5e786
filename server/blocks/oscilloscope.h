#pragma once

// Oscilloscope (block type "oscilloscope"): keeps the latest waveform of every channel
// for display and, while a dump runs, stores at most one waveform per dump interval to
// "<file_path>/<run_id>/<name>_<index>.bin|.csv|.json", rotating after dump_events + 1
// waveforms. A recording block: the global commands block configures and starts its
// dump with the other recordings of a run.
//
// Threads: the block (slots, InterpretMessage) lives on the main thread; the worker
// alone opens, writes and closes dump files. When it writes (run state, file naming,
// write errors) is the RecordingWorker base's; this block decides what. Block and worker
// share the trace buffer and the enable flags (relaxed atomics: a "require_data" reply
// may mix two successive waveforms).

#include "blocks/recorder.h"
#include "blocks/recording_worker.h"
#include "framework/orvane_block.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class Oscilloscope_Thread : public RecordingWorker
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

    enum DumpState : int { Failed = -1, Stopped = 0, Dumping = 1, Paused = 2 };

    Oscilloscope_Thread(const QList<PinInput*>& inputs, const QString& name, const Layout& layout);
    ~Oscilloscope_Thread() override;

    const Layout& Config() const { return m_layout; }

    // Any thread. Negative values read as 0.
    void SetDumpEvents(qint32 events) { SetEventsPerFile(events < 0 ? 0 : events); }
    void SetDumpTime(qint32 milliseconds) { RecordingWorker::SetDumpTime(milliseconds < 0 ? 0 : milliseconds); }
    qint32 DumpEvents() const { return EventsPerFile(); }
    DumpState State() const { return DumpState(StatusCode()); }

    // Any thread. Channel enable flags; channels outside 0 .. ch_number-1 are ignored.
    void SetChannelEnabled(qint32 channel, bool enabled);
    bool ChannelEnabled(qint32 channel) const;

    // Any thread. The "require_data" reply for the enabled channels.
    QString TracesReply() const;

    // Statistics, any thread: packets taken and freed, waveforms written.
    quint64 PacketsTaken() const { return m_packets.load(std::memory_order_acquire); }
    quint64 WaveformsWritten() const { return m_written.load(std::memory_order_acquire); }

protected:
    // Passive: runs on the chain runtime's pool when entries or a control change come.
    qint64 Process() override;
    void FinishFile() override;

private:
    void Handle(const PinEntry& entry, RunState state);
    void UpdateTraces(const OrvanePayload_Waves& waves);
    void Dump(const OrvanePayload_Waves& waves);
    bool OpenDumpFile();
    void AppendRecord(QByteArray& out, const OrvanePayload_Waves& waves);

    std::size_t TraceIndex(qint32 trace, qint32 sample) const
    {
        return std::size_t(trace) * std::size_t(m_layout.sample_number) + std::size_t(sample);
    }

    const QList<PinInput*>& m_inputs;
    const Layout m_layout;

    // Shared with the message thread.
    std::unique_ptr<std::atomic<double>[]> m_traces; // ch_number x (1 + ch_digital) traces
    std::unique_ptr<std::atomic<bool>[]> m_enabled;  // ch_number flags
    std::atomic<quint64> m_packets{0};
    std::atomic<quint64> m_written{0};

    // Worker thread only.
    int m_fileFormat = -1;       // format the open file was started with
    qint32 m_fileCount = 0;      // waveforms in the open file
    QElapsedTimer m_interval;
    QByteArray m_record;         // reused record buffer
};

class Oscilloscope : public OrvaneBlock, public Recorder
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

    QLatin1String EnableKey() const override { return QLatin1String("enable_wave"); }
    // Also the dump interval ("wavedump_time_interval").
    void Configure(const RecordingSettings& settings) override;

public slots:
    void ConfigureDump(int dump_events, int dump_time, QString file_type, QString file_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void ReStartDump();

protected:
    RecordingWorker* Recording() const override { return m_thread; }

private:
    void DeclareCommands();
    QString m_dataType;
    qint32 m_sampleNumber = 0;
    qint32 m_chDigital = 0;
    qint32 m_chAnalog = 0;
    qint32 m_chNumber = 0;
    Oscilloscope_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
