#pragma once

// One connection to the NATS broker with its JetStream context, and what the publish and
// subscribe blocks share: the settings, the stream they use and the event record batches
// they exchange.
//
// Threads: a link is made, used and destroyed by one block worker. The client library
// runs its own threads (reading, reconnecting); after a broker restart it reconnects by
// itself, so a worker only has to retry what failed meanwhile.

#include "config.h"
#include "framework/block_context.h"

#include <QByteArray>
#include <QString>

#include <functional>

struct __natsConnection;
struct __jsCtx;
class OrvanePayload_Energy;

namespace nats_batch {

// Every message carries these headers besides the JetStream message id.
extern const char* const kServerHeader;  // "Orvane-Server": publishing server's name
extern const char* const kBatchHeader;   // "Orvane-Batch": batch sequence number from 1
extern const char* const kRecordsHeader; // "Orvane-Records": records in the message

// Run markers: a message without records on a publisher's own subject, in order with its
// batches, that marks where a run of that server begins or ends in its events. Headers:
// kServerHeader, kRunMarkerHeader ("start" or "end") and kRunHeader (the run id). The
// end marker's body is a JSON object: {"server": S, "subject": S, "run_id": S,
// "events": N (events published between the run's two markers), "batches": N}.
extern const char* const kRunMarkerHeader; // "Orvane-Run-Marker": "start" or "end"
extern const char* const kRunHeader;       // "Orvane-Run": the run id
extern const char* const kRunStart;        // "start"
extern const char* const kRunEnd;          // "end"

// Run commands on the control subject (NatsSettings::control_subject), sent by an
// aggregator as a core NATS request: {"cmd": "start_dump" | "stop_dump", "run_id": S,
// "from": S, ...the rest of the client's command}. Every crate that follows runs answers
// on the reply subject with {"server": S, "subjects": [S], "reply": <its own reply to
// the command, parsed>}.

constexpr int kRecordSize = 25; // one energy event record of an event file
constexpr int kMaxBytes = 1 << 20;
constexpr int kMaxAgeMs = 10;

// Decodes one record; false when its framing check (raw energy twice) fails.
bool DecodeRecord(const char* record, OrvanePayload_Energy& out);

// A subject: dot-separated tokens, no spaces; '*' and '>' only where wildcards_ok.
bool ValidSubject(const QString& subject, bool wildcards_ok);
// A stream or consumer name: no dots, wildcards, spaces or path separators.
bool ValidName(const QString& name);

} // namespace nats_batch

class NatsLink
{
public:
    // Sleeps up to ms milliseconds; false when the worker is to stop.
    using Pause = std::function<bool(int ms)>;

    explicit NatsLink(const NatsSettings& settings);
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    // The "nats" settings of the configuration file the block was made from.
    static NatsSettings SettingsFor(const BlockContext& context);

    // Connects, retrying with back-off (100 ms doubling to 5 s) and one log line naming
    // the url per failed attempt, until it succeeds (true) or pause says stop (false).
    bool Connect(const Pause& pause);
    // Makes sure the stream exists: subjects "orvane.>", file storage, `replicas` copies
    // when it is made here. Retries like Connect.
    bool EnsureStream(const QString& stream, const Pause& pause, int replicas = 1);

    bool Connected() const;
    // Largest message the broker takes (headers and data), 0 before Connect.
    qint64 MaxPayload() const;

    __natsConnection* Connection() const { return m_conn; }
    __jsCtx* JetStream() const { return m_js; }
    const NatsSettings& Settings() const { return m_settings; }

private:
    const NatsSettings m_settings;
    __natsConnection* m_conn = nullptr;
    __jsCtx* m_js = nullptr;
};
