#pragma once

// NATS subscriber (block type "nats_subscribe"): a source that pulls event record
// batches, as "nats_publish" sends them, from JetStream durable consumers and pushes their
// events, merged by event time across subjects, as packets of energy payloads into its
// output pin.
//
// Merge: every subject is pulled by its own consumer (the durable name with a hash of the
// subject), so the subject the merge waits for can always be fetched while the others
// wait in the stream. Known subjects: those the stream holds under "subject" (asked at
// start and every kDiscoverMs), those listed in "subjects", those that delivered. An event
// goes once every known subject has passed its time stamp, or has been silent longer than
// "max_wait_ms" (a late subject: it then holds nothing back). See NatsMerge.
//
// A batch is acknowledged only once all its events are in the pin, so a restarted
// subscriber resumes where it stopped, and a new consumer starts with the first batch the
// stream holds. A batch the stream delivers again (its acknowledgement was lost, or it
// waited in the merge longer than the consumer's ack wait) is recognised by its stream
// sequence and not pushed twice. A malformed batch (size, record count or framing wrong)
// is dropped with one log line and counted, never pushed.
//
// Backpressure: fetching waits while the output pin holds kQueued packets or more, and a
// subject is fetched only while the merge holds fewer than kHeldEvents of its events;
// until then they wait in the stream.
//
// As an acquisition source it is started and stopped by endpoint (its name) and drained
// at run boundaries. A stop ends the fetches and keeps the subscriptions, so the
// consumers' positions stay and what the stream holds waits there for the next start. A
// drain marker requested while it consumes comes behind what the stream holds at that
// moment (bounded by kCatchUpMs, so a stream that keeps filling cannot hold it back);
// while it is stopped, at once. Either way the merge lets out all it holds, in time
// order, before the marker.
//
// Parameters: "subject" (wildcards allowed: several publishers merge here), "stream"
// (made when missing), "durable" (the consumers' name), "max_wait_ms" (default 2000) and
// "subjects" (array of subjects to wait for even before they deliver) and "replicas" (of
// the stream when it makes it, as "nats_publish").
//
// Run markers (see nats_link.h) are acknowledged and counted, never pushed: per subject,
// the events taken between its start and end marker of a run. At a cluster run's
// boundary the commands block holds the subjects at their markers and makes its drain
// marker a barrier behind them (HoldAtRunMarker, ArmRunBarrier), so the run's files hold
// exactly what each crate published between its markers.
//
// The event file record keeps only the low half of the energy in keV: the payloads carry
// those bits (they record byte for byte as the publisher recorded them), not a usable
// keV value. The raw energy, channel, timestamp and flags travel whole.

#include "blocks/nats_link.h"
#include "blocks/nats_merge.h"
#include "framework/acquisition.h"
#include "framework/log_throttle.h"
#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <nats/version.h>

#include <QMutex>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct __natsMsg;
struct __natsSubscription;

class NatsSubscribe_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    static constexpr int kQueued = 8;    // packets in the output pin before fetching waits
    // Batches asked for at once. The client library before 3.9 writes past the end of its
    // fetch list when some, but fewer than the batch, wait in the subscription as the
    // fetch starts (deliveries for requests sent before a reconnect): it asks only for
    // the rest and then counts up to that smaller number. With a batch of one nothing
    // can be left to ask for.
#if NATS_VERSION_NUMBER < 0x030900
    static constexpr int kFetch = 1;
#else
    static constexpr int kFetch = 4;
#endif
    static constexpr int kFetchWaitMs = 250;
    static constexpr size_t kRemembered = 65536; // stream sequences kept for duplicates
    static constexpr int kCatchUpMs = 2000;      // at most, reading what a marker comes behind
    static constexpr int kHeldEvents = 1 << 18;  // per subject in the merge before it is not fetched
    static constexpr int kPacketEvents = 1 << 15; // at most in one packet the merge lets out
    static constexpr int kIdleMs = 5;            // a pass that fetched nothing waits this long
    static constexpr int kEmptyFetchMs = 10;     // a fetch that finds nothing ends after this
    static constexpr int kDiscoverMs = 500;      // asking the stream for new subjects
    static constexpr int kDefaultMaxWaitMs = 2000;

    struct Settings
    {
        NatsSettings nats;
        QString subject;
        QString stream;
        QString durable;
        QStringList subjects; // waited for from the start
        int replicas = 1;     // of the stream when this block makes it
        int max_wait_ms = kDefaultMaxWaitMs;
        bool valid = false; // false: the worker does nothing
    };

    struct Stats
    {
        bool connected = false;
        quint64 batches = 0;    // pushed
        quint64 events = 0;     // pushed
        quint64 malformed = 0;  // dropped batches
        quint64 duplicates = 0; // batches delivered again and not pushed
        quint64 late = 0;       // times a subject became late
        quint64 held = 0;       // events in the merge
        quint64 run_markers = 0; // taken
        quint64 held_aside = 0;  // messages waiting behind a run marker
        int holding = 0;         // subjects stopped at their run marker
        quint64 barrier_timeouts = 0; // subjects whose marker a barrier did not get in time
        QStringList late_subjects;
        QStringList subjects;   // known
    };

    // A subject's run as its markers tell it (the run of its latest marker).
    struct SubjectRun
    {
        QString subject;
        QString server;
        QString run_id;
        bool start_marker = false;
        bool end_marker = false;
        quint64 received = 0;  // events of batches taken between its start and end marker
        quint64 published = 0; // as its end marker says
        quint64 published_batches = 0;
    };
    // What the last run barrier found.
    struct Barrier
    {
        bool start = false;
        QString run_id;
        QStringList subjects; // waited for
        QStringList reached;
        QStringList timed_out;
    };

    NatsSubscribe_Thread(QList<PinOutput*>& outputs, const QString& name, const Settings& settings);
    ~NatsSubscribe_Thread() override;

    Stats Snapshot() const;

    // Any thread. Whether batches are fetched; the subscription stays either way.
    void SetConsuming(bool consuming);
    bool Consuming() const { return m_consuming.load(std::memory_order_acquire); }
    // Any thread: push drain marker `sequence` behind what was taken in (see above).
    void RequestMarker(quint64 sequence);

    // Run barriers (any thread). From HoldAtRunMarker on, a subject whose run marker of
    // that kind and run comes is read no further: what follows its marker waits aside
    // until EndRunHold. ArmRunBarrier makes the next drain marker come behind the marker
    // of every listed subject (each read, even while stopped, until its marker; one whose
    // marker does not come within timeout_ms is named timed out and not waited for).
    void HoldAtRunMarker(bool start, const QString& run_id);
    void ArmRunBarrier(const QStringList& subjects, int timeout_ms);
    void EndRunHold();
    Barrier LastBarrier() const;
    QVector<SubjectRun> SubjectRuns() const;

protected:
    void run() override;

private:
    struct Input
    {
        QString subject;
        __natsSubscription* sub = nullptr;
    };
    struct HeldBatch
    {
        __natsMsg* msg = nullptr;
        quint64 stream_seq = 0;
        int records = 0;
        size_t pushed = 0;     // its first events in the pin (a redelivery's skipped ones too)
        bool withheld = false; // a push was refused: the rest comes again from the stream
    };

    void Handle(__natsMsg* msg);
    void HandleRunMarker(__natsMsg* msg, const QString& subject, quint64 stream_seq, const char* kind);
    // Counts a batch taken from `subject` into its run, once per stream sequence.
    void CountIntoRun(const QString& subject, quint64 stream_seq, int records);
    // The armed barrier of the marker being answered: reads the listed subjects up to
    // their markers.
    void RunBarrier(bool start, const QString& run_id, const QStringList& subjects, int timeout_ms, bool linked);
    // Subjects stopped at their run marker: fetched no further, hold nothing back.
    QStringList Reached() const;
    void EndHoldIfAsked();
    bool Seen(quint64 stream_seq) const { return m_seen.count(stream_seq) != 0; }
    void Remember(quint64 stream_seq);
    // Fetches what waits for one input into the merge, without waiting; the number of
    // messages fetched, or -1 when the fetch failed (logged).
    int FetchOnce(Input& input);
    // One fetch for every input the merge has room for; the number of messages fetched.
    int FetchAll(const QStringList& skip = {});
    // Subjects the stream holds under the subscription's subject, and subscriptions for
    // known subjects that have none yet. False when the worker is to stop.
    void Discover(NatsLink& link);
    bool Subscribe(NatsLink& link, const QString& subject);
    // Lets out of the merge what may go (all when flush), pushes it, acknowledges whole
    // batches.
    void Release(const QStringList& drained, bool flush);
    void Publish(); // the merge's status for Snapshot
    qint64 NowMs() const;
    // A requested marker, if any, behind what the stream holds when consuming.
    void AnswerMarker(bool linked);
    // Sleeps up to ms while answering markers (nothing is fetched meanwhile); false on stop.
    bool WaitAnswering(int ms);

    QList<PinOutput*>& m_outputs;
    const Settings m_settings;

    // Worker thread only.
    std::unordered_set<quint64> m_seen;
    std::deque<quint64> m_seenOrder;
    NatsMerge m_merge;
    std::vector<Input> m_inputs;
    std::unordered_map<quint64, HeldBatch> m_held; // by token
    std::unordered_set<quint64> m_heldSeqs;
    // Batches handed back with their first events already pushed, by stream sequence:
    // their redelivery skips that many.
    std::unordered_map<quint64, size_t> m_pushedPrefix;
    quint64 m_nextToken = 1;
    NatsLink* m_link = nullptr; // while run() is linked
    std::map<QString, std::deque<__natsMsg*>> m_aside; // behind a subject's run marker
    std::map<QString, quint64> m_lastSeq; // newest stream sequence taken per subject
    QStringList m_reached; // stopped at their run marker while the hold lasts
    qint64 m_lastDiscoverMs = -kDiscoverMs;
    QElapsedTimer m_clock; // started by run()

    mutable QMutex m_statusLock; // guards the lists below, never held across I/O
    QStringList m_lateSubjects;
    QStringList m_knownSubjects;
    std::map<QString, SubjectRun> m_subjectRuns;
    Barrier m_lastBarrier;

    // The run hold, set from any thread, under m_holdLock.
    struct Hold
    {
        bool active = false;
        bool start = false;
        QString run_id;
        bool armed = false; // the next drain marker is its barrier
        QStringList subjects;
        int timeout_ms = 0;
    };
    mutable QMutex m_holdLock;
    Hold m_hold;
    std::atomic<bool> m_endHold{false};
    std::atomic<quint64> m_runMarkers{0};
    std::atomic<quint64> m_barrierTimeouts{0};
    std::atomic<quint64> m_asideCount{0};
    std::atomic<int> m_reachedCount{0};
    std::atomic<quint64> m_late{0};
    std::atomic<quint64> m_heldCount{0};

    std::atomic<bool> m_consuming{true};
    std::atomic<quint64> m_markerRequest{0};
    std::atomic<bool> m_connected{false};
    std::atomic<quint64> m_batches{0};
    std::atomic<quint64> m_events{0};
    std::atomic<quint64> m_malformed{0};
    std::atomic<quint64> m_duplicates{0};
    LogThrottle m_fetchErrors;
};

class NatsSubscribe : public OrvaneBlock, public Acquisition
{
    Q_OBJECT

public:
    NatsSubscribe(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~NatsSubscribe() override;

    bool LoadParameters(QJsonObject configuration) override;

    const QString& Subject() const { return m_subject; }
    const QString& Stream() const { return m_stream; }
    const QString& Durable() const { return m_durable; }
    int MaxWaitMs() const { return m_maxWaitMs; }
    const QStringList& Subjects() const { return m_subjects; }
    const QStringList& InvalidParameters() const { return m_invalid; }
    NatsSubscribe_Thread* Thread() const { return m_thread; }

    // As a source: received = delivered + lost, counted at the output pin.
    BlockCounters Counters() const override;

    // Acquisition: "start" fetches again, "stop" stops fetching and passes a marker on;
    // a stream has nothing to flush.
    void Run() override;
    void Stop() override;
    void Flush() override {}
    void Start() override { Run(); }
    bool RequestMarker(quint64 sequence) override;
    bool WorkerRunning() const override { return m_thread != nullptr && m_thread->isRunning(); }
    const QString& DataType() const override { return m_dataType; }

public slots:
    // {"args": [{"cmd": "get_status"}]} -> {"connected": B, "subject": S, "stream": S,
    // "durable": S, "batches": N, "events": N, "malformed": N, "duplicates": N,
    // "max_wait_ms": N, "subjects": [S], "late_subjects": [S], "late": N, "held": N,
    // "run_markers": N, "held_aside": N, "holding": N, "barrier_timeouts": N};
    // anything else: no reply.

private:
    void DeclareCommands();
    QString m_dataType;
    QString m_subject;
    QString m_stream;
    QString m_durable;
    QStringList m_subjects;
    int m_maxWaitMs = NatsSubscribe_Thread::kDefaultMaxWaitMs;
    int m_replicas = 1;
    QStringList m_invalid;
    NatsSubscribe_Thread* m_thread = nullptr; // owned through SetWorker
};
