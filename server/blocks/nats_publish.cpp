/*
 * Publishes a pin's energy events to a JetStream stream as batches of binary records and tracks
 * each batch until the stream acknowledges it. The worker's loop reads the pin into an open batch,
 * Flush closes it by size or age and queues it, and SendQueued moves queued batches to the
 * outstanding map while the window has room. PollAcks matches answers on a private inbox to
 * outstanding batches by sequence number, and ResendDue sends unanswered ones again under the same
 * message id. Pin markers release armed run boundaries, which MarkBoundary publishes in order once
 * what went before is acknowledged. Counts go into atomics that Snapshot reads from other threads.
 */
#include "nats_publish.h"

#include "logging.h"
#include "protocol/request.h"

#include <nats/nats.h>

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>

// ---- worker -----------------------------------------------------------------------------

NatsPublish_Thread::NatsPublish_Thread(const QList<PinInput*>& inputs, const QString& name,
                                       const Settings& settings)
    : OrvaneWorker(nullptr), m_inputs(inputs), m_settings(settings)
{
    setObjectName(name + QStringLiteral("_Thread"));
    // m_clock is the time base of every retry_at_ms.
    m_clock.start();
}

NatsPublish_Thread::~NatsPublish_Thread()
{
    Stop();
}

NatsPublish_Thread::Stats NatsPublish_Thread::Snapshot() const
{
    Stats s;
    s.connected = m_connected.load(std::memory_order_relaxed);
    s.batches_published = m_published.load(std::memory_order_relaxed);
    s.batches_acked = m_acked.load(std::memory_order_relaxed);
    s.batches_resent = m_resent.load(std::memory_order_relaxed);
    s.outstanding = m_outstandingCount.load(std::memory_order_relaxed);
    s.queued = m_queuedCount.load(std::memory_order_relaxed);
    s.queued_bytes = m_queuedByteCount.load(std::memory_order_relaxed);
    // Read from another thread without a lock; acquire pairs with the release add in PollAcks, and
    // run_id, a QString, is copied under m_runMutex.
    s.events_acked = m_eventsAcked.load(std::memory_order_acquire);
    s.blocked_ms = m_blockedMs.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        s.run_id = m_runId;
    }
    s.in_run = m_runOpen.load(std::memory_order_relaxed);
    s.run_events = m_runEvents.load(std::memory_order_relaxed);
    s.run_markers = m_markers.load(std::memory_order_relaxed);
    return s;
}

void NatsPublish_Thread::ArmBoundary(bool start, const QString& run_id, quint64 after)
{
    // Called from outside the worker; at most kMaxArmed boundaries are kept, and the oldest
    // dropped ones never get a marker.
    std::lock_guard<std::mutex> lock(m_armMutex);
    m_armed.push_back({start, run_id, after});
    while (m_armed.size() > size_t(kMaxArmed))
        m_armed.pop_front();
}

void NatsPublish_Thread::Publish()
{
    // Copies worker-only state into the atomics Snapshot reads; called after each change the
    // status should show.
    m_connected.store(m_link != nullptr && m_link->Connected(), std::memory_order_relaxed);
    m_outstandingCount.store(quint64(m_outstanding.size()), std::memory_order_relaxed);
    m_queuedCount.store(quint64(m_queued.size()), std::memory_order_relaxed);
    m_queuedByteCount.store(quint64(m_queuedBytes), std::memory_order_relaxed);
}

void NatsPublish_Thread::run()
{
    PinInput* in = m_inputs.isEmpty() ? nullptr : m_inputs.first();
    if (!m_settings.valid) {
        // Still drains its pin, so that the chain upstream never stalls on it.
        RunInputLoop(m_inputs, [this](PinEntry& entry) {
            if (entry.packet)
                m_discarded.fetch_add(quint64(entry.packet->payloads.size()), std::memory_order_relaxed);
        });
        return;
    }

    // The link lives in this stack frame: m_link points to it only from a successful connect until
    // the return, and it is cleared on each path that leaves after being set.
    NatsLink link(m_settings.nats);
    auto pause = [this](int ms) { return SleepFor(ms); };
    // False means the worker was told to stop while retrying.
    if (!link.Connect(pause) || !link.EnsureStream(m_settings.stream, pause, m_settings.replicas))
        return;
    m_link = &link;

    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    // Each message's reply subject is this inbox plus its sequence number, so one wildcard
    // subscription receives every acknowledgement and PollAcks reads the number back from the last
    // token.
    m_inbox = QByteArray(inbox) + '.';
    natsInbox_Destroy(inbox);
    const QByteArray acks = m_inbox + '*';
    if (natsConnection_SubscribeSync(&m_acks, link.Connection(), acks.constData()) != NATS_OK) {
        qCWarning(lcNetwork) << "NATS publish" << objectName() << "cannot subscribe to its acknowledgements";
        m_link = nullptr;
        return;
    }
    // Negative values lift the library's pending limits, so acknowledgements that pile up while
    // the worker is busy are not dropped.
    natsSubscription_SetPendingLimits(m_acks, -1, -1);
    m_subject = m_settings.subject.toUtf8();
    m_server = m_settings.nats.name.toUtf8();
    // The boot id keeps message ids of a restarted server apart from its earlier ones,
    // which the stream still remembers for its duplicate window.
    m_idPrefix = m_server + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + '.';
    // The broker's limit covers headers and data; leave the headers room.
    const qint64 limit = std::min<qint64>(nats_batch::kMaxBytes, link.MaxPayload() - 1024);
    // Example: a MaxPayload of 1048576 gives a limit of 1047552, rounded down to whole records:
    // 41902 × 25 = 1047550 bytes. A payload limit below one record still allows one record.
    m_maxBatchBytes = int(std::max<qint64>(nats_batch::kRecordSize,
                                           limit / nats_batch::kRecordSize * nats_batch::kRecordSize));
    m_open.reserve(m_maxBatchBytes);

    while (!StopRequested()) {
        PollAcks(0);
        ResendDue();
        SendQueued();
        Publish();
        // When neither the window nor the buffer can take the open batch grown by one record, the
        // pin is left unread and the chain upstream waits.
        if (WindowFull() && BufferFull(m_open.size() + nats_batch::kRecordSize)) {
            WaitForWindow();
            continue;
        }
        // The wait is 100 ms when idle and 2 ms while acknowledgements are pending. With a batch
        // open it ends no later than the batch's age deadline: a batch opened 4 ms ago waits at
        // most 6 ms more, and never less than 0.
        qint64 timeout_us = 100000;
        if (!m_outstanding.empty())
            timeout_us = 2000; // acknowledgements are polled, not signalled
        // With a full window the open batch grows to its size limit rather than closing at
        // its age: the buffer then holds few large batches, which catch up fast.
        if (m_openRecords > 0 && !WindowFull())
            timeout_us = std::min<qint64>(
                timeout_us, std::max<qint64>(0, (nats_batch::kMaxAgeMs - m_openSince.elapsed()) * 1000));
        if (WaitForDataFor(m_inputs, timeout_us) < 0)
            break;
        Drain(in, [this](PinEntry& entry) { Handle(entry); });
        // The age check repeats after draining, because Handle closes batches only by size.
        if (m_openRecords > 0 && m_openSince.elapsed() >= nats_batch::kMaxAgeMs && !WindowFull())
            Flush();
    }

    // A stop while the broker is away leaves the buffer unsent: never silently.
    quint64 held = quint64(m_openRecords);
    for (const auto& [seq, batch] : m_outstanding)
        held += quint64(batch.records);
    for (const auto& [seq, batch] : m_queued)
        held += quint64(batch.records);
    if (held != 0)
        qCWarning(lcNetwork) << "NATS publish" << objectName() << "stops with" << held
                             << "events the stream has not acknowledged";
    natsSubscription_Unsubscribe(m_acks);
    natsSubscription_Destroy(m_acks);
    m_acks = nullptr;
    m_link = nullptr;
    // Runs last with m_link cleared, so the status shows the worker as disconnected with its final
    // counts.
    Publish();
}

void NatsPublish_Thread::Handle(PinEntry& entry)
{
    // Entries without a packet publish nothing.
    if (!entry.packet)
        return;
    quint64 foreign = 0;
    for (const PayloadPtr& p : entry.packet->payloads) {
        const auto* event = PayloadAs<OrvanePayload_Energy>(p.get());
        if (event == nullptr) {
            ++foreign;
            continue;
        }
        // The age clock starts with the batch's first record.
        if (m_openRecords == 0)
            m_openSince.start();
        event->Serialize(ORVANE_FORMAT_BIN, m_open);
        ++m_openRecords;
        // Closes the batch once another kRecordSize record would no longer fit within
        // m_maxBatchBytes.
        if (m_open.size() + nats_batch::kRecordSize > m_maxBatchBytes)
            Flush();
    }
    // Payloads of other types count as lost in Counters and are logged whenever m_discards.Note
    // returns a nonzero count.
    if (foreign != 0) {
        m_discarded.fetch_add(foreign, std::memory_order_relaxed);
        if (const quint64 n = m_discards.Note())
            qCWarning(lcChain) << "NATS publish" << objectName() << "discards payloads that are no energy events:" << n;
    }
}

void NatsPublish_Thread::OnMarker(PinEntry& marker)
{
    // Everything before the marker goes out now rather than at the batch's deadline.
    Flush();
    for (;;) {
        Armed boundary;
        {
            std::lock_guard<std::mutex> lock(m_armMutex);
            // A boundary fires on the first marker past its after value: one armed with after 7
            // stays armed at marker 7 and is released at marker 8. The lock is held only while a
            // boundary is taken, not while it is marked, because marking can wait for
            // acknowledgements.
            if (m_armed.empty() || marker.marker <= m_armed.front().after)
                break;
            boundary = m_armed.front();
            m_armed.pop_front();
        }
        MarkBoundary(boundary);
    }
    NoteMarker(marker.marker);
}

bool NatsPublish_Thread::AwaitAcks(int wait_ms)
{
    QElapsedTimer waited;
    waited.start();
    // Polls in slices of up to 5 ms and returns true only when nothing is outstanding, markers
    // included.
    while (!m_outstanding.empty() && !StopRequested() && waited.elapsed() < wait_ms) {
        PollAcks(5);
        ResendDue();
        Publish();
    }
    return m_outstanding.empty();
}

void NatsPublish_Thread::MarkBoundary(const Armed& boundary)
{
    // Without a link the boundary is dropped and the run state stays unchanged.
    if (m_link == nullptr)
        return;
    const char* kind = boundary.start ? nats_batch::kRunStart : nats_batch::kRunEnd;
    // The buffer's batches all go out, and are acknowledged, before the marker.
    while (!m_queued.empty() && !StopRequested()) {
        WaitForWindow();
        SendQueued();
    }
    // After kBoundaryWaitMs the marker goes out anyway, with a warning.
    if (!AwaitAcks(kBoundaryWaitMs))
        qCWarning(lcNetwork) << "NATS publish" << objectName() << "publishes the" << kind << "marker of run"
                             << boundary.run_id << "with" << m_outstanding.size()
                             << "batches still unacknowledged; they may land after it";
    Batch marker;
    marker.marker = kind;
    marker.run_id = boundary.run_id.toUtf8();
    // Written by this worker alone, so it reads its own value without ordering.
    const bool wasOpen = m_runOpen.load(std::memory_order_relaxed);
    // A start resets the run's counts, and its marker carries no body.
    if (boundary.start) {
        m_runBatches = 0;
        m_runEvents.store(0, std::memory_order_relaxed);
    } else {
        // An end without its start (the publisher came up within the run) counts nothing.
        const quint64 events = wasOpen ? m_runEvents.load(std::memory_order_relaxed) : 0;
        const quint64 batches = wasOpen ? m_runBatches : 0;
        const QJsonObject body{{QStringLiteral("server"), m_settings.nats.name},
                               {QStringLiteral("subject"), m_settings.subject},
                               {QStringLiteral("run_id"), boundary.run_id},
                               {QStringLiteral("events"), double(events)},
                               {QStringLiteral("batches"), double(batches)}};
        marker.data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_runId = boundary.run_id;
    }
    // Set before the marker is sent, so each batch that Flush closes from now on counts toward the
    // new run, or toward none after an end.
    m_runOpen.store(boundary.start, std::memory_order_relaxed);
    WaitForWindow();
    // Marker keys combine kMarkerKey with their own counter. The key serves as the reply number
    // and the message id suffix, and the marker stays in m_outstanding, resent by ResendDue, until
    // it is acknowledged.
    const quint64 key = kMarkerKey | ++m_markerSeq;
    Send(key, marker, false);
    m_outstanding.emplace(key, std::move(marker));
    m_markers.fetch_add(1, std::memory_order_relaxed);
    Publish();
    qCInfo(lcNetwork) << "NATS publish" << objectName() << "marks the" << kind << "of run" << boundary.run_id;
    // Nothing after the boundary may overtake its marker.
    if (!AwaitAcks(kBoundaryWaitMs))
        qCWarning(lcNetwork) << "NATS publish" << objectName() << "has no acknowledgement of the" << kind
                             << "marker of run" << boundary.run_id << "yet; it is sent again until there is one";
}

void NatsPublish_Thread::Flush()
{
    // With nothing open, or no connection yet, there is nothing to close.
    if (m_openRecords == 0 || m_link == nullptr)
        return;
    // A batch joins the buffer only while the window is full; with the buffer full too,
    // the worker waits here and the chain upstream with it.
    while (WindowFull() && BufferFull(m_open.size()) && !StopRequested()) {
        WaitForWindow();
        SendQueued();
    }
    Batch batch;
    // The open bytes go into the batch, and m_open starts over with its full capacity reserved.
    batch.data = m_open;
    batch.records = m_openRecords;
    m_open = QByteArray();
    m_open.reserve(m_maxBatchBytes);
    m_openRecords = 0;
    // Counted into its run when it closes: it goes out before the run's end marker.
    if (m_runOpen.load(std::memory_order_relaxed)) {
        ++m_runBatches;
        m_runEvents.fetch_add(quint64(batch.records), std::memory_order_relaxed);
    }
    m_queuedBytes += batch.data.size();
    // Batch numbers grow by one per batch, and each serves as the batch header, the reply number
    // and the message id suffix.
    m_queued.emplace_back(++m_seq, std::move(batch));
    SendQueued();
    Publish();
}

void NatsPublish_Thread::SendQueued()
{
    // Queued batches go out oldest first, and only while the window has room.
    while (!m_queued.empty() && !WindowFull()) {
        auto& [seq, batch] = m_queued.front();
        m_queuedBytes -= batch.data.size();
        // Sent before the move, so the retry_at_ms that Send sets travels with the batch into
        // m_outstanding.
        Send(seq, batch, false);
        m_outstanding.emplace(seq, std::move(batch));
        m_published.fetch_add(1, std::memory_order_relaxed);
        m_queued.pop_front();
    }
}

void NatsPublish_Thread::WaitForWindow()
{
    if (!WindowFull())
        return;
    QElapsedTimer blocked;
    blocked.start();
    // Only acknowledgements free the window, and the time spent waiting here adds to blocked_ms.
    while (WindowFull() && !StopRequested()) {
        PollAcks(5);
        ResendDue();
        Publish();
    }
    m_blockedMs.fetch_add(quint64(blocked.elapsed()), std::memory_order_relaxed);
}

void NatsPublish_Thread::Send(quint64 seq, Batch& batch, bool again)
{
    // Reset on every send, first or repeated, so ResendDue sends this batch again kAckTimeoutMs
    // from now unless it is answered.
    batch.retry_at_ms = m_clock.elapsed() + kAckTimeoutMs;
    const QByteArray number = QByteArray::number(seq);
    const QByteArray reply = m_inbox + number;
    // A resend reuses the same Nats-Msg-Id, so the stream drops the copy if the first one arrived
    // within its duplicate window.
    const QByteArray id = m_idPrefix + number;
    const QByteArray records = QByteArray::number(batch.records);
    natsMsg* msg = nullptr;
    // Each step runs only if all earlier ones succeeded, and the first failing status is kept for
    // the log below.
    natsStatus s = natsMsg_Create(&msg, m_subject.constData(), reply.constData(), batch.data.constData(),
                                  batch.data.size());
    if (s == NATS_OK)
        s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.constData());
    if (s == NATS_OK)
        s = natsMsgHeader_Set(msg, nats_batch::kServerHeader, m_server.constData());
    // Markers carry the run headers in place of the batch number and the record count.
    if (batch.marker != nullptr) {
        if (s == NATS_OK)
            s = natsMsgHeader_Set(msg, nats_batch::kRunMarkerHeader, batch.marker);
        if (s == NATS_OK)
            s = natsMsgHeader_Set(msg, nats_batch::kRunHeader, batch.run_id.constData());
    } else {
        if (s == NATS_OK)
            s = natsMsgHeader_Set(msg, nats_batch::kBatchHeader, number.constData());
        if (s == NATS_OK)
            s = natsMsgHeader_Set(msg, nats_batch::kRecordsHeader, records.constData());
    }
    if (s == NATS_OK)
        s = natsConnection_PublishMsg(m_link->Connection(), msg);
    // The message is destroyed on every path, including after a failed header set.
    natsMsg_Destroy(msg);
    if (again && batch.marker == nullptr)
        m_resent.fetch_add(1, std::memory_order_relaxed);
    // A failed send is sent again when its time is up, like a lost one.
    if (s != NATS_OK) {
        if (const quint64 n = m_sendErrors.Note())
            qCWarning(lcNetwork) << "NATS publish" << objectName() << "send failed:" << natsStatus_GetText(s)
                                 << "times:" << n;
    }
}

void NatsPublish_Thread::PollAcks(int wait_ms)
{
    if (m_acks == nullptr)
        return;
    int wait = wait_ms;
    for (;;) {
        if (wait <= 0) {
            int msgs = 0;
            int bytes = 0;
            if (natsSubscription_GetPending(m_acks, &msgs, &bytes) != NATS_OK || msgs <= 0)
                return;
        }
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, m_acks, wait > 0 ? wait : 1) != NATS_OK)
            return;
        wait = 0;
        const QByteArray subject(natsMsg_GetSubject(msg));
        // The sequence is the last token of the reply subject: an inbox followed by .17 gives 17.
        const quint64 seq = subject.mid(subject.lastIndexOf('.') + 1).toULongLong();
        bool ok = false;
        QByteArray reason = "no stream answered";
        // A no-responders status means no stream takes the subject. Otherwise the stream's JSON
        // answer counts as an acknowledgement only if it has a seq field and no error field.
        if (!natsMsg_IsNoResponders(msg)) {
            const QJsonObject reply =
                QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).object();
            ok = reply.contains(QLatin1String("seq")) && !reply.contains(QLatin1String("error"));
            if (!ok)
                reason = QJsonDocument(reply.value(QLatin1String("error")).toObject()).toJson(QJsonDocument::Compact);
        }
        natsMsg_Destroy(msg);
        auto it = m_outstanding.find(seq);
        if (it == m_outstanding.end())
            continue; // an answer to a batch sent twice
        if (ok) {
            // An acknowledged marker adds to neither events_acked nor batches_acked.
            if (it->second.marker == nullptr) {
                m_eventsAcked.fetch_add(quint64(it->second.records), std::memory_order_release);
                m_acked.fetch_add(1, std::memory_order_relaxed);
            }
            m_outstanding.erase(it);
        } else {
            // A refused batch stays outstanding and is sent again after kRetryMs rather than
            // kAckTimeoutMs.
            it->second.retry_at_ms = m_clock.elapsed() + kRetryMs;
            if (const quint64 n = m_ackErrors.Note())
                qCWarning(lcNetwork) << "NATS publish" << objectName() << "batch refused:" << reason << "times:" << n;
        }
    }
}

void NatsPublish_Thread::ResendDue()
{
    // While the connection is down the library buffers sends; piling copies into that
    // buffer helps nothing, so batches wait for the reconnection.
    if (m_outstanding.empty() || m_link == nullptr || !m_link->Connected())
        return;
    const qint64 now = m_clock.elapsed();
    for (auto& [seq, batch] : m_outstanding) {
        // Send resets retry_at_ms, so each due batch goes at most once per pass.
        if (now >= batch.retry_at_ms)
            Send(seq, batch, true);
    }
}

// ---- block ------------------------------------------------------------------------------

NatsPublish::NatsPublish(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("nats_publish"));
    SetFullPath(context.full_path);
    SetName(configuration.value(QStringLiteral("name")).toString());
    DeclareCommands();
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    LoadParameters(configuration);
    // Whatever data_type is configured, Handle publishes only energy events and counts the rest as
    // lost.
    AddInputPin(m_dataType);

    NatsPublish_Thread::Settings settings;
    settings.nats = NatsLink::SettingsFor(context);
    settings.subject = m_subject;
    settings.stream = m_stream;
    settings.replicas = m_replicas;
    // Converts megabytes to bytes: 64 becomes 67108864.
    settings.buffer_bytes = qint64(m_bufferMb) << 20;
    settings.valid = m_invalid.isEmpty();
    if (!settings.valid)
        qCWarning(lcChain) << "NATS publish" << Name() << "has invalid parameters:"
                           << m_invalid.join(QStringLiteral(", ")) << "- it publishes nothing";
    // The worker starts even with invalid parameters, so that it drains its pin.
    m_thread = new NatsPublish_Thread(InputPins(), Name(), settings);
    SetWorker(m_thread);
    m_thread->Start();
}

NatsPublish::~NatsPublish()
{
    // StopWorker runs first; m_thread is then cleared so Counters and get_status take their
    // no-worker paths.
    StopWorker();
    m_thread = nullptr;
}

bool NatsPublish::LoadParameters(QJsonObject configuration)
{
    // A value of the wrong type reads as empty text, which no subject or stream may be.
    m_stream = QStringLiteral("ORVANE"); // left to the implementer: the stream when none is named
    QJsonValue replicas(1);
    QJsonValue bufferMb(NatsPublish_Thread::kDefaultBufferMb);
    ForEachParameter(configuration, [this, &replicas, &bufferMb](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("subject"))
            m_subject = value.toString();
        else if (name == QLatin1String("stream"))
            m_stream = value.toString();
        else if (name == QLatin1String("replicas"))
            replicas = value;
        else if (name == QLatin1String("buffer_mb"))
            bufferMb = value;
    });
    m_invalid.clear();
    if (!nats_batch::ValidSubject(m_subject, false))
        m_invalid << QStringLiteral("subject");
    if (!nats_batch::ValidName(m_stream))
        m_invalid << QStringLiteral("stream");
    // JetStream allows 1 to 5 replicas.
    const double r = replicas.toDouble(0);
    // The value must be a JSON number with an integral value from 1 to 5: 3 is taken, but 2.5, 0,
    // 6 and the text "3" are not. An invalid value leaves m_replicas unchanged.
    if (!replicas.isDouble() || r < 1 || r > 5 || r != int(r))
        m_invalid << QStringLiteral("replicas");
    else
        m_replicas = int(r);
    const double mb = bufferMb.toDouble(-1);
    // Same checks for buffer_mb, with a range of 0 to kMaxBufferMb.
    if (!bufferMb.isDouble() || mb < 0 || mb > NatsPublish_Thread::kMaxBufferMb || mb != int(mb))
        m_invalid << QStringLiteral("buffer_mb");
    else
        m_bufferMb = int(mb);
    // Always true; problems are reported through m_invalid, which the constructor turns into
    // settings.valid.
    return true;
}

void NatsPublish::ArmRunBoundary(bool start, const QString& run_id, quint64 after)
{
    if (m_thread != nullptr)
        m_thread->ArmBoundary(start, run_id, after);
}

BlockCounters NatsPublish::Counters() const
{
    BlockCounters c = OrvaneBlock::Counters();
    if (m_thread != nullptr) {
        c.lost += m_thread->Discarded();
        // delivered counts events the stream acknowledged, not events taken from the pin.
        c.delivered = m_thread->EventsAcked();
    } else {
        c.delivered = 0;
    }
    return c;
}

void NatsPublish::DeclareCommands()
{
    DeclaredCommands().DeclareAnswer(QStringLiteral("get_status"), protocol::Shape::Args, protocol::Access::Read,
                                     [this](const protocol::Message&) {
        // Without a worker the answer is an empty string.
        if (m_thread == nullptr)
            return QString();
        const NatsPublish_Thread::Stats s = m_thread->Snapshot();
        QJsonObject reply;
        reply.insert(QStringLiteral("connected"), s.connected);
        reply.insert(QStringLiteral("subject"), m_subject);
        reply.insert(QStringLiteral("stream"), m_stream);
        // JSON numbers are doubles, which hold counts exactly up to 2^53.
        reply.insert(QStringLiteral("batches_published"), double(s.batches_published));
        reply.insert(QStringLiteral("batches_acked"), double(s.batches_acked));
        reply.insert(QStringLiteral("batches_resent"), double(s.batches_resent));
        reply.insert(QStringLiteral("outstanding"), double(s.outstanding));
        reply.insert(QStringLiteral("queued"), double(s.queued));
        reply.insert(QStringLiteral("queued_bytes"), double(s.queued_bytes));
        reply.insert(QStringLiteral("events_acked"), double(s.events_acked));
        reply.insert(QStringLiteral("blocked_ms"), double(s.blocked_ms));
        reply.insert(QStringLiteral("run_id"), s.run_id);
        reply.insert(QStringLiteral("in_run"), s.in_run);
        reply.insert(QStringLiteral("run_events"), double(s.run_events));
        reply.insert(QStringLiteral("run_markers"), double(s.run_markers));
        return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
}
