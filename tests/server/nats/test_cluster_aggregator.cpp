// The aggregator's side of the cluster: crates are played by hand here (raw batches and
// run markers on the stream, a test subscription answering the run commands), so what
// the aggregator records and reports can be held against exactly what was published.
// Also the subscriber handing back batches its output pin refused.

#include "nats_broker.h"

#include "blocks/nats_link.h"
#include "blocks/nats_subscribe.h"
#include "framework/orvane_payload.h"
#include "framework/orvane_worker.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <nats/nats.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using natstest::Broker;
using natstest::WaitFor;

namespace {

constexpr int kLongMs = 60000;

// Event i of crate c, as a record: distinct time stamps per crate.
QByteArray EventRecord(int crate, int i)
{
    OrvanePayload_Energy p;
    p.timestamp = quint64(i) * 37u + quint64(crate) + (quint64(1) << 40);
    p.channel = quint32(crate * 16 + i % 16);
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
    std::sort(out.begin(), out.end());
    return out;
}

QJsonObject Param(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

// Takes what a pin delivers on the main thread: records and drain markers.
class Taker
{
public:
    explicit Taker(PinOutput* out) : m_in(QStringLiteral("take")) { m_in.ConnectTo(out); }

    void Take()
    {
        std::vector<PinEntry> entries;
        while (m_in.PopMany(entries, 256) > 0) {
            for (const PinEntry& e : entries) {
                if (e.IsMarker())
                    m_markers.push_back(e.marker);
                if (!e.packet)
                    continue;
                for (const PayloadPtr& p : e.packet->payloads) {
                    QByteArray r;
                    p->Serialize(ORVANE_FORMAT_BIN, r);
                    m_records.push_back(r);
                }
            }
            entries.clear();
        }
    }
    bool WaitForMarker(quint64 marker, int timeout_ms)
    {
        return WaitFor(
            [&] {
                Take();
                return std::find(m_markers.begin(), m_markers.end(), marker) != m_markers.end();
            },
            timeout_ms);
    }
    std::vector<QByteArray> Sorted() const
    {
        std::vector<QByteArray> r = m_records;
        std::sort(r.begin(), r.end());
        return r;
    }
    size_t Size() const { return m_records.size(); }

private:
    PinInput m_in;
    std::vector<QByteArray> m_records;
    std::vector<quint64> m_markers;
};

class ClusterFixture
{
protected:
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
        const QString path = m_dir.filePath(QStringLiteral("aggregator.json"));
        QJsonObject root{{"nats", QJsonObject{{"url", m_broker.Url()},
                                              {"name", "aggregator"},
                                              {"run_marker_timeout_ms", marker_timeout_ms}}}};
        if (!storage.isEmpty())
            root.insert("storage", QJsonObject{{"file_path", storage}, {"events_per_file", 1 << 30},
                                               {"format", "BIN"}, {"enable_list", true}});
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(root).toJson());
        return path;
    }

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
        for (int i = first; i < first + count; i += per_batch) {
            const int n = std::min(per_batch, first + count - i);
            QByteArray data;
            for (int k = 0; k < n; ++k)
                data += EventRecord(crate, i + k);
            natsMsg* msg = nullptr;
            ASSERT_EQ(natsMsg_Create(&msg, subject, nullptr, data.constData(), data.size()), NATS_OK);
            natsMsgHeader_Set(msg, nats_batch::kRecordsHeader, QByteArray::number(n).constData());
            natsMsgHeader_Set(msg, nats_batch::kServerHeader, subject);
            Publish(msg);
        }
    }

    void Publish(natsMsg* msg)
    {
        jsPubAck* ack = nullptr;
        EXPECT_EQ(js_PublishMsg(&ack, m_link->JetStream(), msg, nullptr, nullptr), NATS_OK);
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(msg);
    }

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
    static_assert(kEvents > 3 * NatsSubscribe_Thread::kPacketEvents, "more packets than the rows' room");
    PublishEvents("orvane.crateA.energy", 1, 0, kEvents, kPerBatch);
    // A known crate that never delivers keeps everything in the merge until a marker.
    std::unique_ptr<NatsSubscribe> sub = Subscriber(
        QStringLiteral("refused"), {Param("subjects", QJsonArray{"orvane.crateC.energy"}), Param("max_wait_ms", 3600000)});
    ASSERT_TRUE(WaitFor([&] { return Status(sub.get()).value("held").toDouble() == kEvents; }, kLongMs))
        << QJsonDocument(Status(sub.get())).toJson().toStdString();

    PinOutput* out = sub->OutputPins().first();
    for (int i = out->Size(); i < PinOutput::kFifoLimit - GetParam().room; ++i) {
        PinEntry filler;
        filler.data_type = QStringLiteral("energy");
        ASSERT_TRUE(out->Push(std::move(filler)));
    }
    // The marker flushes the merge into the nearly full pin.
    ASSERT_TRUE(sub->RequestMarker(OrvaneWorker::NextMarkerSequence()));
    ASSERT_TRUE(WaitFor([&] { return Status(sub.get()).value("held").toDouble() == 0; }, kLongMs));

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
    EXPECT_TRUE(taker.Sorted() == EventRecords(1, 0, kEvents)) << "lost or doubled events";
    EXPECT_EQ(sub->Counters().lost, 0u);
    EXPECT_EQ(sub->Counters().delivered, quint64(kEvents));
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedPush,
                         ::testing::Values(RefusedRow{"PinFull", 0}, RefusedRow{"RoomForOnePacket", 1},
                                           RefusedRow{"RoomForTwoPackets", 2}),
                         [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

} // namespace
