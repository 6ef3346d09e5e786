// The aggregator's side of the cluster: crates are played by hand here (raw batches and
// run markers on the stream, a test subscription answering the run commands), so what
// the aggregator records and reports can be held against exactly what was published.
// Also the subscriber handing back batches its output pin refused.

#include "nats_broker.h"
#include "pin_collector.h"

#include "blocks/data_dumper.h"
#include "blocks/nats_link.h"
#include "blocks/nats_subscribe.h"
#include "control/orvane_commands.h"
#include "control/run_summary.h"
#include "framework/orvane_payload.h"
#include "framework/orvane_worker.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <nats/nats.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

using natstest::Broker;
using natstest::WaitFor;

namespace {

// Upper bound for waits that involve the broker and the aggregator.
constexpr int kLongMs = 60000;

// Event i of crate c, as a record: distinct time stamps per crate.
QByteArray EventRecord(int crate, int i)
{
    // The timestamp is i*37 + crate + 2^40, so crate 1, event 2 gives 2^40 + 75. Since 37 never
    // divides 1, records of crates 1 and 2 never share a timestamp.
    OrvanePayload_Energy p;
    p.timestamp = quint64(i) * 37u + quint64(crate) + (quint64(1) << 40);
    // For example, crate 2, event 17 gives channel 33.
    p.channel = quint32(crate * 16 + i % 16);
    // For example, event 1 of crate 1 gives (7919 + 1) % 65536 = 7920.
    p.energy_raw = (quint32(i) * 7919u + quint32(crate)) % 65536u;
    p.energy = p.energy_raw * 0.37;
    p.flag_a = quint8(i & 1);
    QByteArray out;
    p.Serialize(ORVANE_FORMAT_BIN, out);
    return out;
}

std::vector<QByteArray> EventRecords(int crate, int first, int count)
{
    std::vector<QByteArray> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(EventRecord(crate, i));
    // Sorted, so it can be compared with what the collectors or files hold regardless of order.
    std::sort(out.begin(), out.end());
    return out;
}

QJsonObject Param(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

using Taker = natstest::PinCollector;

class ClusterFixture
{
protected:
    // The EVENTS stream must exist before PublishEvents, which publishes through JetStream and
    // expects an acknowledgment.
    bool StartBroker()
    {
        if (!m_dir.isValid() || !m_broker.Start())
            return false;
        m_link = std::make_unique<NatsLink>(Nats());
        const auto pause = [](int) { return true; };
        return m_link->Connect(pause) && m_link->EnsureStream(QStringLiteral("EVENTS"), pause);
    }

    NatsSettings Nats() const
    {
        return ReadNatsSettings(QJsonObject{{"nats", QJsonObject{{"url", m_broker.Url()}, {"name", "aggregator"}}}});
    }

    // The aggregator's configuration file: its broker and, when storage is given, where it records.
    QString WriteConfig(const QString& storage = QString(), int marker_timeout_ms = 30000)
    {
        // Every call rewrites the same file, so the latest call's settings win.
        const QString path = m_dir.filePath(QStringLiteral("aggregator.json"));
        QJsonObject root{{"nats", QJsonObject{{"url", m_broker.Url()},
                                              {"name", "aggregator"},
                                              {"run_marker_timeout_ms", marker_timeout_ms}}}};
        // events_per_file is 1 << 30, so a whole run stays in events_0.bin, which is the only file
        // the test reads.
        if (!storage.isEmpty())
            root.insert("storage", QJsonObject{{"file_path", storage}, {"events_per_file", 1 << 30},
                                               {"format", "BIN"}, {"enable_list", true}});
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(root).toJson());
        return path;
    }

    // Writes a config without storage. The durable name also serves as the block's path and name,
    // and extra parameters are appended after the defaults.
    std::unique_ptr<NatsSubscribe> Subscriber(const QString& durable, QJsonArray more = {})
    {
        BlockContext context;
        context.config_file = WriteConfig();
        context.full_path = durable;
        QJsonArray params{Param("subject", "orvane.*.energy"), Param("stream", "EVENTS"), Param("durable", durable)};
        for (const QJsonValue& p : more)
            params.append(p);
        return std::make_unique<NatsSubscribe>(
            nullptr, context, QJsonObject{{"name", durable}, {"data_type", "energy"}, {"parameters", params}});
    }

    // Events [first, first + count) of a crate in batches of `per_batch`, as a publisher sends them.
    void PublishEvents(const char* subject, int crate, int first, int count, int per_batch)
    {
        // For first 0, count 1100, per_batch 250: five messages of 250, 250, 250, 250 and 100
        // records.
        for (int i = first; i < first + count; i += per_batch) {
            const int n = std::min(per_batch, first + count - i);
            QByteArray data;
            for (int k = 0; k < n; ++k)
                data += EventRecord(crate, i + k);
            natsMsg* msg = nullptr;
            ASSERT_EQ(natsMsg_Create(&msg, subject, nullptr, data.constData(), data.size()), NATS_OK);
            // The headers carry the record count n and the sender. The subject itself is used as
            // the server name.
            natsMsgHeader_Set(msg, nats_batch::kRecordsHeader, QByteArray::number(n).constData());
            natsMsgHeader_Set(msg, nats_batch::kServerHeader, subject);
            Publish(msg);
        }
    }

    // Waits for the JetStream acknowledgment, then frees both the ack and the message.
    void Publish(natsMsg* msg)
    {
        jsPubAck* ack = nullptr;
        EXPECT_EQ(js_PublishMsg(&ack, m_link->JetStream(), msg, nullptr, nullptr), NATS_OK);
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(msg);
    }

    // Sends get_status as a block command and parses the reply into an object.
    static QJsonObject Status(OrvaneBlock* block)
    {
        QString reply;
        block->InterpretMessage(QStringLiteral("{\"args\":[{\"cmd\":\"get_status\"}]}"), &reply);
        return QJsonDocument::fromJson(reply.toUtf8()).object();
    }

    QTemporaryDir m_dir;
    Broker m_broker;
    std::unique_ptr<NatsLink> m_link;
};

// ---- a refused push -----------------------------------------------------------------

// The subscriber's pin has no consumer and room for `room` more packets when the merge
// lets out everything it holds; the consumer comes later. Every event then arrives
// exactly once and none is counted lost: batches wholly pushed are acknowledged, the
// others come again from the stream without the events of theirs already pushed.
struct RefusedRow
{
    const char* name;
    int room; // packets the pin takes before it refuses
};

// Skips when nats-server is missing. Otherwise it starts the broker and fails with its log.
class RefusedPush : public ClusterFixture, public ::testing::TestWithParam<RefusedRow>
{
protected:
    void SetUp() override
    {
        if (!Broker::Available())
            GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(StartBroker()) << m_broker.Log().toStdString();
    }
};

TEST_P(RefusedPush, EveryEventArrivesOnceWhenTheConsumerComesBack)
{
    constexpr int kEvents = 100000;
    constexpr int kPerBatch = 1000; // packets end inside batches
    // At least four packets must exist, so the largest row (room 2) still meets a refusal.
    static_assert(kEvents > 3 * NatsSubscribe_Thread::kPacketEvents, "more packets than the rows' room");
    PublishEvents("orvane.crateA.energy", 1, 0, kEvents, kPerBatch);
    // A known crate that never delivers keeps everything in the merge until a marker.
    std::unique_ptr<NatsSubscribe> sub = Subscriber(
        QStringLiteral("refused"), {Param("subjects", QJsonArray{"orvane.crateC.energy"}), Param("max_wait_ms", 3600000)});
    // The subscriber lists crateC, which never publishes, and max_wait_ms is one hour. The merge
    // therefore holds all 100000 events, and `held` reports them.
    ASSERT_TRUE(WaitFor([&] { return Status(sub.get()).value("held").toDouble() == kEvents; }, kLongMs))
        << QJsonDocument(Status(sub.get())).toJson().toStdString();

    PinOutput* out = sub->OutputPins().first();
    // Filler entries have no packet, and the collector skips them. Counting from the current size,
    // room 1 leaves the FIFO at kFifoLimit - 1.
    for (int i = out->Size(); i < PinOutput::kFifoLimit - GetParam().room; ++i) {
        PinEntry filler;
        filler.data_type = QStringLiteral("energy");
        ASSERT_TRUE(out->Push(std::move(filler)));
    }
    // The marker flushes the merge into the nearly full pin.
    ASSERT_TRUE(sub->RequestMarker(OrvaneWorker::NextMarkerSequence()));
    // `held` drops to 0 even though some pushes were refused.
    ASSERT_TRUE(WaitFor([&] { return Status(sub.get()).value("held").toDouble() == 0; }, kLongMs));

    // Connected only after the flush, so the fillers and the first packets are waiting for it.
    Taker taker(out);
    // What came back to the stream is fetched again and let out by the next markers.
    for (QDeadlineTimer deadline(kLongMs); taker.Size() < size_t(kEvents) && !deadline.hasExpired();) {
        const quint64 marker = OrvaneWorker::NextMarkerSequence();
        ASSERT_TRUE(sub->RequestMarker(marker));
        ASSERT_TRUE(taker.WaitForMarker(marker, kLongMs));
    }
    // One more: nothing comes twice behind it either.
    const quint64 marker = OrvaneWorker::NextMarkerSequence();
    ASSERT_TRUE(sub->RequestMarker(marker));
    ASSERT_TRUE(taker.WaitForMarker(marker, kLongMs));
    EXPECT_EQ(taker.Size(), size_t(kEvents));
    // Sorted equality catches both a missing event and a doubled one.
    EXPECT_TRUE(taker.Sorted() == EventRecords(1, 0, kEvents)) << "lost or doubled events";
    EXPECT_EQ(sub->Counters().lost, 0u);
    EXPECT_EQ(sub->Counters().delivered, quint64(kEvents));
}

// The rows leave 0, 1 and 2 places in the pin.
INSTANTIATE_TEST_SUITE_P(Rows, RefusedPush,
                         ::testing::Values(RefusedRow{"PinFull", 0}, RefusedRow{"RoomForOnePacket", 1},
                                           RefusedRow{"RoomForTwoPackets", 2}),
                         [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

// ---- a cluster run --------------------------------------------------------------------

// Two crates played by hand: each answers the run commands and puts its run markers into
// the stream, with events before, between and after them. The aggregator's run files hold
// exactly what came between the markers; the rest still reaches its chain.
struct ClusterRow
{
    const char* name;
    bool b_ends; // crate B publishes its end marker
};

class ClusterRun : public ClusterFixture, public ::testing::TestWithParam<ClusterRow>
{
protected:
    // Events [0, 3000) come before the start marker, [3000, 8000) within the run, and [8000,
    // 10000) after the end marker.
    static constexpr int kBefore = 3000; // published before its start marker
    static constexpr int kIn = 5000;     // between its markers
    static constexpr int kAfter = 2000;  // right behind its end marker
    // Short enough that the row where the end marker never comes times out quickly.
    static constexpr int kMarkerTimeoutMs = 3000;

    struct Crate
    {
        const char* server;
        const char* subject;
        int id;
        bool ends;
    };

    void SetUp() override
    {
        if (!Broker::Available())
            GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(StartBroker()) << m_broker.Log().toStdString();
        m_crates = {{"crateA", "orvane.crateA.energy", 1, true},
                    {"crateB", "orvane.crateB.energy", 2, GetParam().b_ends}};
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, m_broker.Url().toUtf8().constData());
        ASSERT_EQ(natsConnection_Connect(&m_control, opts), NATS_OK);
        natsOptions_Destroy(opts);
        // OnCommand runs on a NATS library thread, which is why m_commands is guarded by
        // m_commandsLock.
        ASSERT_EQ(natsConnection_Subscribe(&m_answering, m_control, "orvane-control.runs", &ClusterRun::OnCommand, this),
                  NATS_OK);
        // Flushes so the subscription is registered before the aggregator sends its first command.
        natsConnection_Flush(m_control);
    }

    void TearDown() override
    {
        // The subscription is destroyed before the connection is closed.
        natsSubscription_Destroy(m_answering);
        if (m_control != nullptr) {
            natsConnection_Close(m_control);
            natsConnection_Destroy(m_control);
        }
    }

    void Marker(const Crate& c, const char* kind, const QString& run_id, const QByteArray& body = QByteArray())
    {
        natsMsg* msg = nullptr;
        // An empty body is passed as null data with size 0.
        ASSERT_EQ(natsMsg_Create(&msg, c.subject, nullptr, body.isEmpty() ? nullptr : body.constData(), body.size()),
                  NATS_OK);
        natsMsgHeader_Set(msg, nats_batch::kRunMarkerHeader, kind);
        natsMsgHeader_Set(msg, nats_batch::kRunHeader, run_id.toUtf8().constData());
        natsMsgHeader_Set(msg, nats_batch::kServerHeader, c.server);
        Publish(msg);
    }

    // What a following crate does: its boundary's marker, in order with its events, then its answer.
    static void OnCommand(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
    {
        auto* self = static_cast<ClusterRun*>(closure);
        const QJsonObject command =
            QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).object();
        const QString cmd = command.value("cmd").toString();
        const QString run = command.value("run_id").toString();
        {
            std::lock_guard<std::mutex> lock(self->m_commandsLock);
            self->m_commands.append(command);
        }
        // Every crate answers each command. On start_dump a crate publishes 3000 events and then
        // its start marker. On stop_dump, crates that end publish an end marker claiming kIn
        // events in kIn / 250 = 20 batches, followed by 2000 more events.
        for (const Crate& c : self->m_crates) {
            if (cmd == "start_dump") {
                self->PublishEvents(c.subject, c.id, 0, kBefore, 250);
                self->Marker(c, nats_batch::kRunStart, run);
            } else if (cmd == "stop_dump" && c.ends) {
                const QJsonObject end{{"server", c.server}, {"subject", c.subject}, {"run_id", run},
                                      {"events", kIn}, {"batches", kIn / 250}};
                self->Marker(c, nats_batch::kRunEnd, run, QJsonDocument(end).toJson(QJsonDocument::Compact));
                self->PublishEvents(c.subject, c.id, kBefore + kIn, kAfter, 250);
            }
            const QJsonObject answer{{"server", c.server},
                                     {"subjects", QJsonArray{c.subject}},
                                     {"reply", QJsonArray{QJsonObject{{"response", true}}}}};
            const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
            // Both crates reply to the same reply subject, so each command gets two answers.
            natsConnection_Publish(nc, natsMsg_GetReply(msg), text.constData(), text.size());
        }
        natsMsg_Destroy(msg);
    }

    natsConnection* m_control = nullptr;
    natsSubscription* m_answering = nullptr;
    std::vector<Crate> m_crates;
    std::mutex m_commandsLock;
    QJsonArray m_commands;
};

TEST_P(ClusterRun, RunFilesHoldExactlyWhatCameBetweenTheMarkers)
{
    const QString storage = m_dir.filePath(QStringLiteral("storage"));
    ASSERT_TRUE(QDir().mkpath(storage));
    QList<OrvaneBlock*> blocks;
    BlockContext context;
    context.blocks = &blocks;
    context.config_file = WriteConfig(storage, kMarkerTimeoutMs);
    // full_path is read when each block is built, so it is changed between the two blocks.
    context.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/in");
    const QJsonArray params{Param("subject", "orvane.*.energy"), Param("stream", "EVENTS"), Param("durable", "agg")};
    NatsSubscribe sub(nullptr, context, QJsonObject{{"name", "in"}, {"data_type", "energy"}, {"parameters", params}});
    context.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/events");
    DataDumper dumper(nullptr, context, QJsonObject{{"name", "events"}, {"data_type", "energy"}});
    // The dumper takes the subscriber's output.
    dumper.InputPins().first()->ConnectTo(sub.OutputPins().first());
    blocks << &sub << &dumper;
    orvane_commands commands(&blocks, context.config_file);
    const auto ask = [&](const QJsonObject& message) {
        QString reply;
        commands.InterpretMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        return reply;
    };
    const QString ok = QStringLiteral("[{\"response\": true}]");

    // The reply must match this text exactly.
    ASSERT_EQ(ask({{"cmd", "start_dump"}, {"run_id", "c7"}, {"cluster", true}}), ok);
    const QJsonObject run = QJsonDocument::fromJson(ask({{"cmd", "get_state"}}).toUtf8()).object().value("run").toObject();
    EXPECT_TRUE(run.value("cluster").toBool()) << QJsonDocument(run).toJson().toStdString();
    // Events 3000 … 7999 of each crate are published between the two commands.
    for (const Crate& c : m_crates)
        PublishEvents(c.subject, c.id, kBefore, kIn, 250);
    ASSERT_EQ(ask({{"cmd", "stop_dump"}, {"cluster", true}}), ok);
    // Waits for the run files to be written before reading them.
    run_summary::WaitForWrites();

    {
        std::lock_guard<std::mutex> lock(m_commandsLock);
        // One start and one stop. The commands carry the run id and sender but drop the cluster
        // flag.
        ASSERT_EQ(m_commands.size(), 2);
        for (const QJsonValue& v : qAsConst(m_commands)) {
            EXPECT_EQ(v.toObject().value("run_id").toString(), QStringLiteral("c7"));
            EXPECT_EQ(v.toObject().value("from").toString(), QStringLiteral("aggregator"));
            EXPECT_FALSE(v.toObject().contains("cluster"));
        }
    }
    std::vector<QByteArray> recorded;
    {
        QFile file(storage + QStringLiteral("/c7/events_0.bin"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        // Skips a 14-byte header, then cuts fixed 25-byte records, ignoring any partial tail. 14 +
        // 25 * 10000 bytes gives the expected 2 * kIn records.
        for (int pos = 14; pos + 25 <= data.size(); pos += 25)
            recorded.push_back(data.mid(pos, 25));
    }
    std::sort(recorded.begin(), recorded.end());
    std::vector<QByteArray> expected = EventRecords(1, kBefore, kIn);
    const std::vector<QByteArray> fromB = EventRecords(2, kBefore, kIn);
    expected.insert(expected.end(), fromB.begin(), fromB.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded.size(), expected.size());
    EXPECT_TRUE(recorded == expected) << "the run is not what the crates published between their markers";
    // Before and after the run, the crates' events still reach the chain.
    const quint64 all = quint64(2 * (kBefore + kIn)) + (GetParam().b_ends ? 2 : 1) * quint64(kAfter);
    EXPECT_TRUE(WaitFor([&] { return sub.Counters().delivered == all; }, kLongMs)) << sub.Counters().delivered;

    QFile file(storage + QStringLiteral("/c7/run_summary.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    const QString shown = QString::fromUtf8(QJsonDocument(summary).toJson());
    EXPECT_EQ(summary.value("events_stored").toDouble(), 2.0 * kIn) << shown.toStdString();
    const QJsonObject cluster = summary.value("cluster").toObject();
    EXPECT_EQ(cluster.value("run_id").toString(), QStringLiteral("c7"));
    const QJsonArray crates = cluster.value("crates").toArray();
    ASSERT_EQ(crates.size(), 2) << shown.toStdString();
    for (const QJsonValue& v : crates) {
        const QJsonObject crate = v.toObject();
        const bool isB = crate.value("subject").toString() == QStringLiteral("orvane.crateB.energy");
        // Crate A always ends; B ends only in the EveryCrateEnds row.
        const bool ends = !isB || GetParam().b_ends;
        SCOPED_TRACE(crate.value("subject").toString().toStdString());
        EXPECT_EQ(crate.value("server").toString(), QLatin1String(isB ? "crateB" : "crateA"));
        EXPECT_TRUE(crate.value("answered").toBool());
        EXPECT_TRUE(crate.value("start_marker").toBool());
        EXPECT_EQ(crate.value("end_marker").toBool(), ends);
        EXPECT_EQ(crate.value("events_received").toDouble(), double(kIn));
        // The published count comes from the end marker's body, so it is 0 without one.
        EXPECT_EQ(crate.value("events_published").toDouble(), ends ? double(kIn) : 0.0);
    }
    const QJsonArray timedOut = cluster.value("timed_out").toArray();
    // A missing end marker counts as one timeout, lists crate B's subject in timed_out, and names
    // it in an error.
    EXPECT_EQ(cluster.value("timeouts").toInt(), GetParam().b_ends ? 0 : 1);
    EXPECT_EQ(timedOut.contains(QJsonValue("orvane.crateB.energy")), !GetParam().b_ends) << shown.toStdString();
    bool namedInErrors = false;
    for (const QJsonValue& e : summary.value("errors").toArray())
        namedInErrors = namedInErrors || e.toObject().value("error").toString().contains("orvane.crateB.energy");
    EXPECT_EQ(namedInErrors, !GetParam().b_ends) << shown.toStdString();
}

// One row where both crates end and one where B's end marker never comes.
INSTANTIATE_TEST_SUITE_P(Rows, ClusterRun,
                         ::testing::Values(ClusterRow{"EveryCrateEnds", true}, ClusterRow{"EndMarkerNeverComes", false}),
                         [](const ::testing::TestParamInfo<ClusterRow>& info) { return std::string(info.param.name); });

} // namespace
