#pragma once

// Rate counters sink (block type "rate_counters_sink"): end point of a rate-meter
// chain. Keeps the latest snapshot and a history of at most 10001 (newest first) for
// clients, and while a dump runs writes every snapshot to
// "<dump_path>/<run_id>/<name>_<index>.bin|.csv|.json|.dat". A recording block: the
// global commands block configures and starts its dump with the other recordings.
//
// Threads: the block (InterpretMessage, dump operations) lives on the main thread; the
// worker alone opens, writes and closes the dump file. Snapshots are immutable once
// taken and shared (std::shared_ptr) between history, latest and replies, so a reply
// copies pointers under the data lock and is built after it is released. Dump state,
// run and texts change together under a short lock never held across file operations.
// StopDump() hands the close of an open file to the worker and waits (bounded) for it.

#include "blocks/recording_files.h"
#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QFile;

using RateSnapshot = std::shared_ptr<const OrvanePayload_RateCounters>;

class SinkRateCounter_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    enum DumpState : int { Stopped = 0, Running = 1, Paused = 2 };

    static constexpr int kHistoryLimit = 10000;

    SinkRateCounter_Thread(const QList<PinInput*>& inputs, const QString& name,
                           const QStringList& channel_map);
    ~SinkRateCounter_Thread() override;

    const QStringList& ChannelMap() const { return m_channelMap; }

    // Any thread. Dump settings, acted on at the next snapshot.
    void Configure(qint32 events_per_file, const QString& dump_type, const QString& dump_path);
    void SetDumpType(const QString& type);
    void SetDumpPath(const QString& path);
    void SetState(DumpState state);
    // New run with this id (also when empty): an open file of the previous run is
    // closed first.
    void StartRun(const QString& run_id);
    // Running again; a non-empty run id other than the current one starts a new run.
    void Resume(const QString& run_id);
    // Any thread but the worker's. State stopped; the worker closes the open file (JSON
    // "]", flushed) at once. Waits up to wait_ms for that; returns whether it was done.
    bool StopRun(int wait_ms = 2000);

    DumpState State() const;
    QString DumpType() const;
    QString DumpPath() const;
    QString RunId() const;
    qint32 EventsPerFile() const;

    // Any thread. Shared snapshots; the history newest first.
    RateSnapshot Latest() const;
    std::vector<RateSnapshot> History() const;
    // Forgets the history (the latest stays).
    void ClearHistory();

    // Statistics, any thread: snapshots taken, records written, whether a file is open.
    quint64 SnapshotsTaken() const { return m_snapshots.load(std::memory_order_acquire); }
    quint64 RecordsWritten() const { return m_records.load(std::memory_order_acquire); }
    bool FileOpen() const { return m_fileOpen.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    int ApplyControl();
    void StopAfterFailure();
    void Handle(PinEntry& entry);
    void Keep(const RateSnapshot& snapshot);
    void OpenFile();
    void CloseFile();
    void WriteRecord(const OrvanePayload_RateCounters& snapshot);

    const QList<PinInput*>& m_inputs;
    const QString m_name;
    const QStringList m_channelMap; // kept; no reply or dump uses it

    // Shared with the main thread, under m_controlMutex (never held across I/O).
    mutable QMutex m_controlMutex;
    int m_state = Stopped;
    quint64 m_control = 0; // bumped by every stop and new run
    quint64 m_run = 0;     // bumped by every new run
    QString m_dumpType = QStringLiteral("BIN");
    QString m_dumpPath = QStringLiteral("/tmp");
    QString m_runId = QStringLiteral("run_0");
    qint32 m_eventsPerFile = 0; // kept, not used by this sink

    // History and latest, under m_dataMutex.
    mutable QMutex m_dataMutex;
    QWaitCondition m_dataCondition; // woken after every snapshot
    std::deque<RateSnapshot> m_history;
    RateSnapshot m_latest;


    std::atomic<quint64> m_snapshots{0};
    std::atomic<quint64> m_records{0};
    std::atomic<bool> m_fileOpen{false};

    // Worker thread only.
    std::unique_ptr<QFile> m_file;
    QString m_fileType;        // dump type the open file was started with
    bool m_needsOpen = true;
    qint32 m_recordCount = 0;  // records in the open file
    QElapsedTimer m_dumpTimer;
    QByteArray m_record;       // reused record buffer
    bool m_writeFailed = false;
    quint64 m_seenControl = 0;
    quint64 m_seenRun = 0;
    QString m_activeRunId = QStringLiteral("run_0");
    recording::FileSequence m_files;
};

class SinkRateCounter : public OrvaneBlock
{
    Q_OBJECT

public:
    SinkRateCounter(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~SinkRateCounter() override;

    SinkRateCounter_Thread* Thread() const { return m_thread; }
    const QStringList& ChannelMap() const { return m_channelMap; }

    // Operations of the global commands block (main thread).
    void ConfigureDump(int events_per_file, QString dump_type, QString dump_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void ReStartDump();
    // 0 stopped, 1 running, 2 paused.
    int DumpState() const;

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;

private:
    QString m_dataType;
    QStringList m_channelMap;
    SinkRateCounter_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
