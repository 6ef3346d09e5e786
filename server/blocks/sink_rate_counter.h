#pragma once

// Rate counters sink (block type "rate_counters_sink"): end point of a rate-meter
// chain. Keeps the latest snapshot and a history of at most 10001 (newest first) for
// clients, and while a dump runs writes every snapshot to
// "<dump_path>/<run_id>/<name>_<index>.bin|.csv|.json|.dat". A recording block: the
// global commands block configures and starts its dump with the other recordings.
//
// Threads: the block (InterpretMessage, dump operations) lives on the main thread; the
// worker alone opens, writes and closes the dump file. When it writes (run state, file
// naming, write errors) is the RecordingWorker base's; this block decides what.
// Snapshots are immutable once taken and shared (std::shared_ptr) between history,
// latest and replies, so a reply copies pointers under the data lock and is built after
// it is released. StopDump() waits (bounded) until the worker has completed the file.
//
// Rate history for clients that come and go (a dashboard reload keeps it): points
// [epoch_ms, total in, total out, T0 rate], the totals without the T0 counter (the last
// channel); one a second for the last 600 s, older ones thinned to one per 10 s of the
// clock (the mean of the seconds it had), kept 24 h. A second without a snapshot has
// no point. "get_rate_history" answers the last 600 s as it always did; with "since"
// (epoch ms) it answers the whole 24 h after that time, so a page can poll increments.
// The 24 h are saved with every run (analysis::RunAnalysis).
// Memory: totals only, whatever the channel count: at most about 600 + 8640 points of
// 32 bytes, under 300 kB a sink.

#include "blocks/recorder.h"
#include "blocks/recording_worker.h"
#include "blocks/histogram_toolkit.h"
#include "framework/orvane_block.h"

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

using RateSnapshot = std::shared_ptr<const OrvanePayload_RateCounters>;

class SinkRateCounter_Thread : public RecordingWorker
{
    Q_OBJECT

public:
    static constexpr int kHistoryLimit = 10000;

    SinkRateCounter_Thread(const QList<PinInput*>& inputs, const QString& name,
                           const QStringList& channel_map);
    ~SinkRateCounter_Thread() override;

    const QStringList& ChannelMap() const { return m_channelMap; }

    QString DumpType() const { return FileType(); }
    QString DumpPath() const { return FilePath(); }

    // Any thread. Shared snapshots; the history newest first.
    RateSnapshot Latest() const;
    std::vector<RateSnapshot> History() const;
    // Forgets the history (the latest stays).
    void ClearHistory();

    static constexpr qint64 kRateHistoryMs = 600000;      // one point a second
    static constexpr qint64 kRateThinnedMs = 10000;       // then one per this much
    static constexpr qint64 kRateKeepMs = 24 * 3600000;  // all in all
    struct RatePoint
    {
        qint64 epoch_ms = 0;
        double total_in = 0.0;  // without T0
        double total_out = 0.0; // without T0
        double t0 = 0.0;
    };
    // Any thread; public so the history can be tested with any clock. The point of the
    // snapshot's second (the newest snapshot of a second stands for it); epoch_ms is
    // also the clock the thinning and the 24 h go by.
    void AddRatePoint(const OrvanePayload_RateCounters& snapshot, qint64 epoch_ms);
    // Any thread: the "get_rate_history" reply as it stands at now_ms: the last 600 s.
    QString RateHistory(qint64 now_ms) const;
    // Any thread: the reply with "since": every point of the last 24 h after since_ms,
    // thinned ones included, oldest first, with the periods the page needs.
    QString RateHistorySince(qint64 now_ms, qint64 since_ms) const;

    // Statistics, any thread: snapshots taken, records written.
    quint64 SnapshotsTaken() const { return m_snapshots.load(std::memory_order_acquire); }
    quint64 RecordsWritten() const { return m_records.load(std::memory_order_acquire); }

protected:
    // Passive: runs on the chain runtime's pool when entries or a control change come.
    qint64 Process() override;
    void FinishFile() override;

private:
    void Handle(PinEntry& entry);
    void Keep(const RateSnapshot& snapshot);
    void OpenDumpFile();
    void WriteRecord(const OrvanePayload_RateCounters& snapshot);

    const QList<PinInput*>& m_inputs;
    const QStringList m_channelMap; // kept; no reply or dump uses it

    // History and latest, under m_dataMutex.
    mutable QMutex m_dataMutex;
    QWaitCondition m_dataCondition; // woken after every snapshot
    std::deque<RateSnapshot> m_history;
    RateSnapshot m_latest;
    std::deque<RatePoint> m_ratePoints;    // oldest first, at most one per second
    std::deque<RatePoint> m_thinnedPoints; // oldest first, all before m_ratePoints
    qint32 m_t0Channel = -1;            // of the newest snapshot; -1 before the first

    std::atomic<quint64> m_snapshots{0};
    std::atomic<quint64> m_records{0};

    // Worker thread only.
    QString m_fileType;        // dump type the open file was started with
    bool m_needsOpen = true;
    qint32 m_recordCount = 0;  // records in the open file
    QElapsedTimer m_dumpTimer;
    QByteArray m_record;       // reused record buffer
};

class SinkRateCounter : public OrvaneBlock, public Recorder, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    SinkRateCounter(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~SinkRateCounter() override;

    SinkRateCounter_Thread* Thread() const { return m_thread; }
    const QStringList& ChannelMap() const { return m_channelMap; }

    QLatin1String EnableKey() const override { return QLatin1String("enable_mcs"); }
    // Logs "Starting RATE dumper".
    void Start(const QString& run_id) override;

    // Operations of the global commands block (main thread).
    void ConfigureDump(int events_per_file, QString dump_type, QString dump_path);
    void StartDump(QString run_id);
    void StopDump();
    void PauseDump();
    void ReStartDump();
    // 0 stopped, 1 running, 2 paused.
    int DumpState() const;

    // analysis::RunAnalysis: the rate history (24 h, the "since" form) is saved with every
    // run. The run start leaves it alone: it is the beam's history, not the run's.
    bool SavesWithRun() const override { return m_thread != nullptr; }
    QString RunData() override;
    void ResetForRun() override {}

public slots:

protected:
    RecordingWorker* Recording() const override { return m_thread; }

private:
    void DeclareCommands();
    QString m_dataType;
    QStringList m_channelMap;
    SinkRateCounter_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
};
