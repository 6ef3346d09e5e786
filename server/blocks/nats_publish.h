#pragma once

// NATS publisher (block type "nats_publish"): a sink that publishes the energy events it
// takes, in order, to a JetStream subject as batches of event file records (25 bytes
// each), at most 1 MiB or 10 ms of events per message. Each message carries the
// server's name, a batch sequence number and its record count in its headers, and a
// message id that lets the stream drop a batch sent twice.
//
// Lossless: a batch stays in the worker until the stream has acknowledged it, and is
// sent again (in order, with the same id) after an error or an unanswered while. At
// most kWindow batches are outstanding. With a full window, batches wait in the worker's
// buffer (in order, up to "buffer_mb"), which rides out a broker restart or a stream
// leader's election (several seconds) while the chain keeps flowing. Only with the
// buffer full too does the worker take nothing more, so that the chain upstream waits
// (the time spent so is counted), down to the board.
//
// Parameters: "subject" (no wildcards), "stream" (made when missing), "replicas" (the
// made stream's replica count, default 1; an existing stream is used as it is) and
// "buffer_mb" (MiB of batches held beyond the window, default kDefaultBufferMb; 0 holds
// the chain back as soon as the window is full). The broker is
// the configuration's "nats" object. Payloads other than energy events are discarded
// and counted as lost.
//
// Runs: at a run's boundary (RunMarkers) the worker publishes its open batch, then a run
// marker on its subject (nats_link.h), in order after its batches: every batch before it
// is acknowledged first and the marker itself before any batch after it (each wait
// bounded by kBoundaryWaitMs, so that a drain through a tee still completes when the
// broker is slow; past it the order holds only as far as the broker kept it). A marker
// has a message id and is sent again until acknowledged, like a batch.
//
// Threads: the block lives on the main thread; the worker alone talks to the broker.
// Statistics are atomics; the armed boundaries and the run id sit under short locks.

#include "blocks/nats_link.h"
#include "framework/log_throttle.h"
#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"
#include "framework/run_markers.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

struct __natsSubscription;

class NatsPublish_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    // Batches sent and not yet acknowledged, at most.
    static constexpr int kWindow = 8;
    // An unanswered batch is sent again after this long.
    static constexpr int kAckTimeoutMs = 2000;
    // After an error reply (no stream yet, broker starting), this long.
    static constexpr int kRetryMs = 200;
    // At a run boundary, the longest wait for acknowledgements before and after the marker.
    static constexpr int kBoundaryWaitMs = 2000;
    // About ten seconds of events at 1 M events/s: longer than a leader election.
    static constexpr int kDefaultBufferMb = 256;
    static constexpr int kMaxBufferMb = 65536;
    // Boundaries armed and not yet reached; older ones are dropped beyond this many (a
    // publisher that no drain marker reaches must not collect them for ever).
    static constexpr int kMaxArmed = 16;

    struct Settings
    {
        NatsSettings nats;
        QString subject;
        QString stream;
        int replicas = 1; // of the stream when this block makes it
        qint64 buffer_bytes = qint64(kDefaultBufferMb) << 20; // batches held beyond the window
        bool valid = false; // false: every event taken is discarded (counted as lost)
    };

    struct Stats
    {
        bool connected = false;
        quint64 batches_published = 0; // first sends
        quint64 batches_acked = 0;
        quint64 batches_resent = 0;
        quint64 outstanding = 0;
        quint64 queued = 0;       // batches waiting in the buffer for room in the window
        quint64 queued_bytes = 0;
        quint64 events_acked = 0;
        quint64 blocked_ms = 0; // time the worker took nothing: window and buffer full
        QString run_id;         // the run marked last (begun, or ended when !in_run)
        bool in_run = false;
        quint64 run_events = 0; // events published since that run's start marker
        quint64 run_markers = 0; // markers published (first sends)
    };

    NatsPublish_Thread(const QList<PinInput*>& inputs, const QString& name, const Settings& settings);
    ~NatsPublish_Thread() override;

    Stats Snapshot() const;
    // Any thread: see RunMarkers.
    void ArmBoundary(bool start, const QString& run_id, quint64 after);
    quint64 EventsAcked() const { return m_eventsAcked.load(std::memory_order_acquire); }
    // Payloads thrown away (not energy events, or an invalid block).
    quint64 Discarded() const { return m_discarded.load(std::memory_order_relaxed); }

protected:
    void run() override;
    void OnMarker(PinEntry& marker) override;

private:
    // A batch of records, or a run marker (marker set: kRunStart or kRunEnd).
    struct Batch
    {
        QByteArray data;
        int records = 0;
        qint64 retry_at_ms = 0; // when it is sent again unless acknowledged
        const char* marker = nullptr;
        QByteArray run_id;
    };
    struct Armed
    {
        bool start = false;
        QString run_id;
        quint64 after = 0;
    };
    // Markers are kept with the batches under keys of their own: batch numbers stay
    // consecutive.
    static constexpr quint64 kMarkerKey = quint64(1) << 63;

    void Handle(PinEntry& entry);
    // Closes the open batch into the buffer and sends what the window has room for; with
    // the window and the buffer full it first waits for room.
    void Flush();
    void SendQueued();     // the buffer's batches, in order, while the window has room
    bool WindowFull() const { return int(m_outstanding.size()) >= kWindow; }
    bool BufferFull(qint64 adding) const { return m_queuedBytes + adding > m_settings.buffer_bytes; }
    void WaitForWindow();  // until fewer than kWindow are outstanding or a stop
    void Send(quint64 seq, Batch& batch, bool again);
    // Takes the acknowledgements that arrived; waits up to wait_ms for the first one.
    void PollAcks(int wait_ms);
    void ResendDue();
    void Publish();        // statistics for other threads
    // Until nothing is outstanding, wait_ms has passed or a stop; true when nothing is.
    bool AwaitAcks(int wait_ms);
    void MarkBoundary(const Armed& boundary);

    const QList<PinInput*>& m_inputs;
    const Settings m_settings;

    // Worker thread only.
    NatsLink* m_link = nullptr;
    __natsSubscription* m_acks = nullptr;
    QByteArray m_inbox;      // "<inbox>." + sequence is each batch's reply subject
    QByteArray m_subject;
    QByteArray m_idPrefix;   // "<server>.<boot id>."
    QByteArray m_server;
    int m_maxBatchBytes = nats_batch::kMaxBytes;
    QByteArray m_open;       // records of the batch being filled
    int m_openRecords = 0;
    QElapsedTimer m_openSince;
    quint64 m_seq = 0;
    std::map<quint64, Batch> m_outstanding;
    std::deque<std::pair<quint64, Batch>> m_queued; // closed, not sent yet, in order
    qint64 m_queuedBytes = 0;
    QElapsedTimer m_clock;
    quint64 m_markerSeq = 0;
    quint64 m_runBatches = 0;

    mutable std::mutex m_armMutex;
    std::deque<Armed> m_armed; // under m_armMutex
    mutable std::mutex m_runMutex;
    QString m_runId;           // under m_runMutex
    std::atomic<bool> m_runOpen{false}; // between a start and an end marker; written by the worker
    std::atomic<quint64> m_runEvents{0};
    std::atomic<quint64> m_markers{0};

    std::atomic<bool> m_connected{false};
    std::atomic<quint64> m_published{0};
    std::atomic<quint64> m_acked{0};
    std::atomic<quint64> m_resent{0};
    std::atomic<quint64> m_outstandingCount{0};
    std::atomic<quint64> m_queuedCount{0};
    std::atomic<quint64> m_queuedByteCount{0};
    std::atomic<quint64> m_eventsAcked{0};
    std::atomic<quint64> m_blockedMs{0};
    std::atomic<quint64> m_discarded{0};
    LogThrottle m_sendErrors;
    LogThrottle m_ackErrors;
    LogThrottle m_discards;
};

class NatsPublish : public OrvaneBlock, public RunMarkers
{
    Q_OBJECT

public:
    NatsPublish(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~NatsPublish() override;

    bool LoadParameters(QJsonObject configuration) override;

    const QString& Subject() const { return m_subject; }
    const QString& Stream() const { return m_stream; }
    // Parameters that were missing or unusable; the block then publishes nothing.
    const QStringList& InvalidParameters() const { return m_invalid; }
    NatsPublish_Thread* Thread() const { return m_thread; }

    // received: events taken; delivered: events the stream acknowledged; lost: events
    // discarded. Events in batches on their way count in neither of the last two.
    BlockCounters Counters() const override;

    void ArmRunBoundary(bool start, const QString& run_id, quint64 after) override;

public slots:
    // {"args": [{"cmd": "get_status"}]} -> {"connected": B, "subject": S, "stream": S,
    // "batches_published": N, "batches_acked": N, "batches_resent": N, "outstanding": N,
    // "queued": N, "queued_bytes": N (in the buffer), "events_acked": N, "blocked_ms": N, "run_id": S (the run marked last, "" before
    // any), "in_run": B, "run_events": N (published since its start marker), "run_markers":
    // N}; anything else: no reply.

private:
    void DeclareCommands();
    QString m_dataType;
    QString m_subject;
    QString m_stream;
    int m_replicas = 1;
    int m_bufferMb = NatsPublish_Thread::kDefaultBufferMb;
    QStringList m_invalid;
    NatsPublish_Thread* m_thread = nullptr; // owned through SetWorker
};
