#pragma once

// NATS subscriber (block type "nats_subscribe"): a source that pulls event record
// batches, as "nats_publish" sends them, from a JetStream durable consumer and pushes
// each batch's events as one packet of energy payloads into its output pin.
//
// A batch is acknowledged only once its packet is in the pin, so a restarted subscriber
// resumes where it stopped, and a new consumer starts with the first batch the stream
// holds. A batch the stream delivers again (its acknowledgement was lost) is recognised
// by its stream sequence and not pushed twice. A malformed batch (size, record count or
// framing wrong) is dropped with one log line and counted, never pushed.
//
// Backpressure: the next batches are fetched only while the output pin holds fewer than
// kQueued packets; until then they wait in the stream.
//
// As an acquisition source it is started and stopped by endpoint (its name) and drained
// at run boundaries. A stop ends the fetches and keeps the subscription, so the consumer's
// position stays and what the stream holds waits there for the next start. A drain
// marker requested while it consumes comes behind what the stream holds at that moment
// (bounded by kCatchUpMs, so a stream that keeps filling cannot hold it back); while it
// is stopped, at once.
//
// Parameters: "subject" (wildcards allowed: several publishers merge here, and a
// "time_sorting" block downstream puts their events in order), "stream" (made when
// missing) and "durable" (the consumer's name).
//
// The event file record keeps only the low half of the energy in keV: the payloads carry
// those bits (they record byte for byte as the publisher recorded them), not a usable
// keV value. The raw energy, channel, timestamp and flags travel whole.

#include "blocks/nats_link.h"
#include "framework/acquisition.h"
#include "framework/log_throttle.h"
#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <nats/version.h>

#include <atomic>
#include <deque>
#include <unordered_set>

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
    static constexpr int kCatchUpWaitMs = 50;    // a fetch that finds nothing more ends the catch-up

    struct Settings
    {
        NatsSettings nats;
        QString subject;
        QString stream;
        QString durable;
        bool valid = false; // false: the worker does nothing
    };

    struct Stats
    {
        bool connected = false;
        quint64 batches = 0;    // pushed
        quint64 events = 0;     // pushed
        quint64 malformed = 0;  // dropped batches
        quint64 duplicates = 0; // batches delivered again and not pushed
    };

    NatsSubscribe_Thread(QList<PinOutput*>& outputs, const QString& name, const Settings& settings);
    ~NatsSubscribe_Thread() override;

    Stats Snapshot() const;

    // Any thread. Whether batches are fetched; the subscription stays either way.
    void SetConsuming(bool consuming);
    bool Consuming() const { return m_consuming.load(std::memory_order_acquire); }
    // Any thread: push drain marker `sequence` behind what was taken in (see above).
    void RequestMarker(quint64 sequence);

protected:
    void run() override;

private:
    void Handle(__natsMsg* msg);
    bool Seen(quint64 stream_seq) const { return m_seen.count(stream_seq) != 0; }
    void Remember(quint64 stream_seq);
    // Fetches one batch list into the output; the number of messages fetched, or -1 when
    // the fetch failed (logged).
    int FetchOnce(__natsSubscription* sub, int wait_ms);
    // A requested marker, if any, behind what the stream holds when consuming.
    void AnswerMarker(__natsSubscription* sub);
    // Sleeps up to ms while answering markers (nothing is fetched meanwhile); false on stop.
    bool WaitAnswering(int ms);

    QList<PinOutput*>& m_outputs;
    const Settings m_settings;

    // Worker thread only.
    std::unordered_set<quint64> m_seen;
    std::deque<quint64> m_seenOrder;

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
    // "durable": S, "batches": N, "events": N, "malformed": N, "duplicates": N};
    // anything else: no reply.

private:
    void DeclareCommands();
    QString m_dataType;
    QString m_subject;
    QString m_stream;
    QString m_durable;
    QStringList m_invalid;
    NatsSubscribe_Thread* m_thread = nullptr; // owned through SetWorker
};
