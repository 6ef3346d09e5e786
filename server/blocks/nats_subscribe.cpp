#include "nats_subscribe.h"

#include "logging.h"
#include "protocol/request.h"

#include <nats/nats.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

// ---- worker -----------------------------------------------------------------------------

NatsSubscribe_Thread::NatsSubscribe_Thread(QList<PinOutput*>& outputs, const QString& name,
                                           const Settings& settings)
    : OrvaneWorker(nullptr), m_outputs(outputs), m_settings(settings)
{
    setObjectName(name + QStringLiteral("_Thread"));
}

NatsSubscribe_Thread::~NatsSubscribe_Thread()
{
    Stop();
}

NatsSubscribe_Thread::Stats NatsSubscribe_Thread::Snapshot() const
{
    Stats s;
    s.connected = m_connected.load(std::memory_order_relaxed);
    s.batches = m_batches.load(std::memory_order_relaxed);
    s.events = m_events.load(std::memory_order_relaxed);
    s.malformed = m_malformed.load(std::memory_order_relaxed);
    s.duplicates = m_duplicates.load(std::memory_order_relaxed);
    return s;
}

void NatsSubscribe_Thread::SetConsuming(bool consuming)
{
    m_consuming.store(consuming, std::memory_order_release);
    Wake();
}

void NatsSubscribe_Thread::RequestMarker(quint64 sequence)
{
    m_markerRequest.store(sequence, std::memory_order_release);
    Wake();
}

bool NatsSubscribe_Thread::WaitAnswering(int ms)
{
    QDeadlineTimer deadline(ms);
    for (;;) {
        AnswerMarker(nullptr);
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return !StopRequested();
        if (!SleepUnlessWoken(int(left)))
            return false;
    }
}

int NatsSubscribe_Thread::FetchOnce(natsSubscription* sub, int wait_ms)
{
    natsMsgList list = {nullptr, 0};
    jsErrCode err = jsErrCode(0);
    const natsStatus s = natsSubscription_Fetch(&list, sub, kFetch, wait_ms, &err);
    const int fetched = list.Count;
    for (int i = 0; i < list.Count; ++i)
        Handle(list.Msgs[i]);
    natsMsgList_Destroy(&list);
    if (s == NATS_OK || s == NATS_TIMEOUT)
        return fetched;
    if (const quint64 n = m_fetchErrors.Note())
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "fetch failed:" << natsStatus_GetText(s)
                             << int(err) << "times:" << n;
    return -1;
}

void NatsSubscribe_Thread::AnswerMarker(natsSubscription* sub)
{
    const quint64 marker = m_markerRequest.exchange(0, std::memory_order_acq_rel);
    if (marker == 0)
        return;
    PinOutput* out = m_outputs.first();
    if (sub != nullptr && Consuming()) {
        // What the stream held when the marker was asked for belongs before it.
        QDeadlineTimer deadline(kCatchUpMs);
        while (!StopRequested() && !deadline.hasExpired()) {
            if (out->Size() >= kQueued) {
                if (!SleepFor(1))
                    break;
                continue;
            }
            if (FetchOnce(sub, kCatchUpWaitMs) < kFetch)
                break;
        }
    }
    PinEntry entry;
    entry.data_type = QStringLiteral("energy");
    entry.marker = marker;
    out->Push(std::move(entry));
}

void NatsSubscribe_Thread::run()
{
    if (!m_settings.valid || m_outputs.isEmpty())
        return;
    PinOutput* out = m_outputs.first();

    NatsLink link(m_settings.nats);
    // No batch can be in the output yet, so a drain never waits for the broker.
    auto pause = [this](int ms) { return WaitAnswering(ms); };
    if (!link.Connect(pause) || !link.EnsureStream(m_settings.stream, pause))
        return;

    const QByteArray subject = m_settings.subject.toUtf8();
    const QByteArray stream = m_settings.stream.toUtf8();
    const QByteArray durable = m_settings.durable.toUtf8();
    natsSubscription* sub = nullptr;
    for (int delay = 100;; delay = std::min(delay * 2, 5000)) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream.constData();
        jsErrCode err = jsErrCode(0);
        const natsStatus s =
            js_PullSubscribe(&sub, link.JetStream(), subject.constData(), durable.constData(), nullptr, &so, &err);
        if (s == NATS_OK)
            break;
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "cannot pull" << m_settings.subject << "as"
                             << m_settings.durable << ":" << natsStatus_GetText(s) << int(err) << "- retrying in"
                             << delay << "ms";
        sub = nullptr;
        if (!WaitAnswering(delay))
            return;
    }
    qCInfo(lcNetwork) << "NATS subscribe" << objectName() << "pulls" << m_settings.subject << "from"
                      << m_settings.stream << "as" << m_settings.durable;

    while (!StopRequested()) {
        m_connected.store(link.Connected(), std::memory_order_relaxed);
        AnswerMarker(sub);
        if (!Consuming()) {
            // Stopped: the batches wait in the stream, the consumer keeps its position.
            if (!SleepUnlessWoken(kFetchWaitMs))
                break;
            continue;
        }
        // Left to the implementer: the pin's fill level is polled, as nothing signals a take.
        if (out->Size() >= kQueued) {
            if (!SleepFor(1))
                break;
            continue;
        }
        if (FetchOnce(sub, kFetchWaitMs) >= 0)
            continue;
        if (!SleepFor(100))
            break;
    }
    // Destroying (not unsubscribing) keeps the durable consumer and its position.
    natsSubscription_Destroy(sub);
    m_connected.store(false, std::memory_order_relaxed);
}

void NatsSubscribe_Thread::Remember(quint64 stream_seq)
{
    if (m_seen.insert(stream_seq).second)
        m_seenOrder.push_back(stream_seq);
    while (m_seenOrder.size() > kRemembered) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
}

void NatsSubscribe_Thread::Handle(natsMsg* msg)
{
    quint64 streamSeq = 0;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        streamSeq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
    }
    if (streamSeq != 0 && Seen(streamSeq)) {
        m_duplicates.fetch_add(1, std::memory_order_relaxed);
        natsMsg_Ack(msg, nullptr);
        return;
    }

    const char* data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    const char* count = nullptr;
    QString fault;
    if (size <= 0 || size % nats_batch::kRecordSize != 0)
        fault = QStringLiteral("size %1 is no multiple of %2").arg(size).arg(nats_batch::kRecordSize);
    else if (natsMsgHeader_Get(msg, nats_batch::kRecordsHeader, &count) != NATS_OK || count == nullptr)
        fault = QStringLiteral("no record count");
    else if (QByteArray(count).toLongLong() != size / nats_batch::kRecordSize)
        fault = QStringLiteral("record count %1 for %2 bytes").arg(QString::fromUtf8(count)).arg(size);

    const int records = fault.isEmpty() ? size / nats_batch::kRecordSize : 0;
    auto packet = std::make_unique<DataPacket>();
    packet->data_type = QStringLiteral("energy");
    packet->payloads.reserve(size_t(records));
    for (int i = 0; i < records; ++i) {
        auto p = std::make_unique<OrvanePayload_Energy>();
        if (!nats_batch::DecodeRecord(data + qptrdiff(i) * nats_batch::kRecordSize, *p)) {
            fault = QStringLiteral("record %1 fails its framing check").arg(i);
            break;
        }
        packet->timestamp = p->timestamp;
        packet->payloads.push_back(std::move(p));
    }
    if (!fault.isEmpty()) {
        m_malformed.fetch_add(1, std::memory_order_relaxed);
        qCWarning(lcNetwork) << "NATS subscribe" << objectName() << "skips a malformed batch on"
                             << natsMsg_GetSubject(msg) << "(stream sequence" << streamSeq << "):" << fault;
        natsMsg_Term(msg, nullptr); // never delivered again
        return;
    }

    PinEntry entry;
    entry.data_type = QStringLiteral("energy");
    entry.source = QString::fromUtf8(natsMsg_GetSubject(msg));
    entry.tag1 = packet->payloads.front()->timestamp;
    entry.tag2 = streamSeq;
    entry.packet = std::move(packet);
    if (!m_outputs.first()->Push(std::move(entry))) {
        // Refused (stop, or a consumer that stalled): the stream delivers it again later.
        natsMsg_Nak(msg, nullptr);
        return;
    }
    if (streamSeq != 0)
        Remember(streamSeq);
    // Acknowledged only now that the events are in the pin.
    natsMsg_Ack(msg, nullptr);
    m_batches.fetch_add(1, std::memory_order_relaxed);
    m_events.fetch_add(quint64(records), std::memory_order_relaxed);
}

// ---- block ------------------------------------------------------------------------------

NatsSubscribe::NatsSubscribe(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("nats_subscribe"));
    SetFullPath(context.full_path);
    SetName(configuration.value(QStringLiteral("name")).toString());
    DeclareCommands();
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    LoadParameters(configuration);
    AddOutputPin(m_dataType);

    NatsSubscribe_Thread::Settings settings;
    settings.nats = NatsLink::SettingsFor(context);
    settings.subject = m_subject;
    settings.stream = m_stream;
    settings.durable = m_durable;
    settings.valid = m_invalid.isEmpty();
    if (!settings.valid)
        qCWarning(lcChain) << "NATS subscribe" << Name() << "has invalid parameters:"
                           << m_invalid.join(QStringLiteral(", ")) << "- it receives nothing";
    m_thread = new NatsSubscribe_Thread(m_outputPins, Name(), settings);
    SetWorker(m_thread);
    m_thread->Start();
}

NatsSubscribe::~NatsSubscribe()
{
    StopWorker();
    m_thread = nullptr;
}

bool NatsSubscribe::LoadParameters(QJsonObject configuration)
{
    // A value of the wrong type reads as empty text, which none of the three may be.
    m_stream = QStringLiteral("ORVANE"); // left to the implementer: the stream when none is named
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("subject"))
            m_subject = value.toString();
        else if (name == QLatin1String("stream"))
            m_stream = value.toString();
        else if (name == QLatin1String("durable"))
            m_durable = value.toString();
    });
    m_invalid.clear();
    if (!nats_batch::ValidSubject(m_subject, true))
        m_invalid << QStringLiteral("subject");
    if (!nats_batch::ValidName(m_stream))
        m_invalid << QStringLiteral("stream");
    if (!nats_batch::ValidName(m_durable))
        m_invalid << QStringLiteral("durable");
    return true;
}

BlockCounters NatsSubscribe::Counters() const
{
    BlockCounters c = OrvaneBlock::Counters();
    c.received = c.delivered + c.lost;
    return c;
}

void NatsSubscribe::Run()
{
    if (m_thread != nullptr)
        m_thread->SetConsuming(true);
}

void NatsSubscribe::Stop()
{
    if (m_thread == nullptr)
        return;
    m_thread->SetConsuming(false);
    // What was fetched before the stop leaves the chain now instead of waiting in it.
    RequestMarker(OrvaneWorker::NextMarkerSequence());
}

bool NatsSubscribe::RequestMarker(quint64 sequence)
{
    if (m_thread == nullptr || !m_thread->isRunning())
        return false;
    m_thread->RequestMarker(sequence);
    return true;
}

void NatsSubscribe::DeclareCommands()
{
    DeclaredCommands().DeclareAnswer(QStringLiteral("get_status"), protocol::Shape::Args, protocol::Access::Read,
                                     [this](const protocol::Message&) {
        if (m_thread == nullptr)
            return QString();
        const NatsSubscribe_Thread::Stats s = m_thread->Snapshot();
        QJsonObject reply;
        reply.insert(QStringLiteral("connected"), s.connected);
        reply.insert(QStringLiteral("subject"), m_subject);
        reply.insert(QStringLiteral("stream"), m_stream);
        reply.insert(QStringLiteral("durable"), m_durable);
        reply.insert(QStringLiteral("batches"), double(s.batches));
        reply.insert(QStringLiteral("events"), double(s.events));
        reply.insert(QStringLiteral("malformed"), double(s.malformed));
        reply.insert(QStringLiteral("duplicates"), double(s.duplicates));
        return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
}
