// The NATS blocks against a real broker: publishers, an aggregating subscriber, the
// broker going away, late subscribers and foreign messages on the stream.

#include "nats_broker.h"
#include "pin_collector.h"
#include "stream_leader.h"

#include "blocks/data_dumper.h"
#include "blocks/nats_link.h"
#include "blocks/nats_merge.h"
#include "blocks/nats_publish.h"
#include "blocks/nats_subscribe.h"
#include "blocks/process_time_sorting.h"
#include "block_roles.h"
#include "control/orvane_commands.h"
#include "framework/acquisition.h"
#include "framework/orvane_payload.h"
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
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using natstest::Broker;
using natstest::Cluster;
using natstest::WaitFor;

namespace {

constexpr int kLongMs = 60000;

// Event i of crate c: distinct timestamps per crate, every record field varied.
std::unique_ptr<OrvanePayload_Energy> MakeEvent(int crate, int i)
{
    auto p = std::make_unique<OrvanePayload_Energy>();
    p->timestamp = quint64(i) * 37u + quint64(crate) + (quint64(1) << 40);
    p->channel = quint32(crate * 16 + i % 16);
    p->energy_raw = (quint32(i) * 7919u + quint32(crate)) % 65536u;
    p->energy = p->energy_raw * 0.37;
    p->flag_a = quint8(i & 1);
    p->flag_b = quint8((i >> 1) & 1);
    return p;
}

QByteArray Record(const OrvanePayload& p)
{
    QByteArray out;
    p.Serialize(ORVANE_FORMAT_BIN, out);
    return out;
}

std::vector<QByteArray> Records(int crate, int first, int count)
{
    std::vector<QByteArray> out;
    out.reserve(size_t(count));
    for (int i = first; i < first + count; ++i)
        out.push_back(Record(*MakeEvent(crate, i)));
    return out;
}

// Pushes events [first, first + count) of a crate, per_entry events per entry, from its
// own thread (a push from the main thread would never wait for room).
std::thread FeedAsync(PinOutput* pin, int crate, int first, int count, int per_entry)
{
    return std::thread([=] {
        for (int i = first; i < first + count;) {
            PinEntry entry;
            entry.data_type = QStringLiteral("energy");
            entry.packet = std::make_unique<DataPacket>();
            entry.packet.Mutable()->data_type = QStringLiteral("energy");
            for (int k = 0; k < per_entry && i < first + count; ++k, ++i)
                entry.packet.Mutable()->payloads.push_back(MakeEvent(crate, i));
            pin->Push(std::move(entry));
        }
    });
}

QJsonObject BlockConfig(const QString& name, const QJsonArray& params)
{
    return QJsonObject{{"name", name}, {"data_type", "energy"}, {"parameters", params}};
}

QJsonObject Param(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

using Collector = natstest::PinCollector;

std::vector<QByteArray> Sorted(std::vector<QByteArray> records)
{
    std::sort(records.begin(), records.end());
    return records;
}

// The records of a BIN event file (14-byte header, 25-byte records).
std::vector<QByteArray> FileRecords(const QString& path)
{
    std::vector<QByteArray> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray data = file.readAll();
    for (int pos = 14; pos + 25 <= data.size(); pos += 25)
        out.push_back(data.mid(pos, 25));
    return out;
}

// Index of the first record older than the one before it; -1 when in time order.
qint64 FirstOutOfOrder(const std::vector<QByteArray>& records)
{
    quint64 last = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        OrvanePayload_Energy p;
        if (!nats_batch::DecodeRecord(records[i].constData(), p) || p.timestamp < last)
            return qint64(i);
        last = p.timestamp;
    }
    return -1;
}

class NatsBlocks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!Broker::Available())
            GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(m_dir.isValid());
        StartBrokers();
    }

    virtual void StartBrokers()
    {
        ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();
        m_url = m_broker.Url();
    }

    void TearDown() override
    {
        for (std::thread& t : m_threads) {
            if (t.joinable())
                t.join();
        }
        // Downstream first: a block goes before the pins it is bound to.
        while (!m_blocks.empty())
            m_blocks.pop_back();
        m_feeders.clear();
    }

    // What start-up hands a block of server `server`: its configuration names the broker.
    BlockContext Context(const QString& server)
    {
        const QString path = m_dir.filePath(server + QStringLiteral(".json"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const QJsonObject root{{"nats", QJsonObject{{"url", m_url}, {"name", server}}}};
            file.write(QJsonDocument(root).toJson());
        }
        BlockContext context;
        context.full_path = server;
        context.config_file = path;
        return context;
    }

    template <class Block>
    Block* Make(const QString& server, const QJsonObject& config)
    {
        auto* block = new Block(nullptr, Context(server), config);
        m_blocks.emplace_back(block);
        return block;
    }

    NatsPublish* Publisher(const QString& server, const QString& subject, QJsonArray more = {})
    {
        QJsonArray params{Param("subject", subject), Param("stream", "EVENTS")};
        for (const QJsonValue& p : more)
            params.append(p);
        return Make<NatsPublish>(server, BlockConfig(server + QStringLiteral("_pub"), params));
    }
    NatsSubscribe* Subscriber(const QString& subject, const QString& durable, QJsonArray more = {})
    {
        QJsonArray params{Param("subject", subject), Param("stream", "EVENTS"), Param("durable", durable)};
        for (const QJsonValue& p : more)
            params.append(p);
        return Make<NatsSubscribe>(QStringLiteral("aggregator"), BlockConfig(durable, params));
    }

    // A dumper recording `block`'s output as BIN into run1 of the test's storage.
    DataDumper* Recorder(OrvaneBlock* block, RecordingSettings& settings)
    {
        auto* dumper = Make<DataDumper>(QStringLiteral("aggregator"), BlockConfig("merged", {}));
        dumper->InputPins().first()->ConnectTo(block->OutputPins().first());
        settings.file_path = m_dir.filePath(QStringLiteral("storage"));
        settings.events_per_file = 1 << 30;
        settings.format = QStringLiteral("BIN");
        EXPECT_TRUE(QDir().mkpath(settings.file_path + QStringLiteral("/run1")));
        dumper->Configure(settings);
        dumper->Start(QStringLiteral("run1"));
        return dumper;
    }

    QJsonObject Status(OrvaneBlock* block)
    {
        QString reply;
        block->InterpretMessage(QStringLiteral("{\"args\":[{\"cmd\":\"get_status\"}]}"), &reply);
        return QJsonDocument::fromJson(reply.toUtf8()).object();
    }

    PinOutput* FeedInto(OrvaneBlock* block)
    {
        m_feeders.push_back(std::make_unique<PinOutput>(QStringLiteral("feed")));
        block->InputPins().first()->ConnectTo(m_feeders.back().get());
        return m_feeders.back().get();
    }

    static bool Acked(NatsPublish* pub, quint64 events)
    {
        return pub->Counters().delivered >= events;
    }

    QTemporaryDir m_dir;
    Broker m_broker;
    QString m_url;
    std::vector<std::unique_ptr<PinOutput>> m_feeders;
    std::vector<std::unique_ptr<OrvaneBlock>> m_blocks;
    std::vector<std::thread> m_threads;
};

// Two crates publish, one aggregator merges them through a time sorter into a recording:
// the recording holds every event of both, once. The aggregator starts first, so it is
// the subscriber that makes the stream.
TEST_F(NatsBlocks, AggregatorRecordsExactlyTheUnionOfTwoPublishers)
{
    constexpr int kA = 60000;
    constexpr int kB = 45000;
    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.*.energy"), QStringLiteral("merge"));
    auto* sorter = Make<Process_Time_Sorting>(QStringLiteral("aggregator"), BlockConfig("sorter", {}));
    auto* dumper = Make<DataDumper>(QStringLiteral("aggregator"), BlockConfig("merged", {}));
    sorter->InputPins().first()->ConnectTo(sub->OutputPins().first());
    dumper->InputPins().first()->ConnectTo(sorter->OutputPins().first());
    RecordingSettings settings;
    settings.file_path = m_dir.filePath(QStringLiteral("storage"));
    settings.events_per_file = 1 << 30;
    settings.format = QStringLiteral("BIN");
    ASSERT_TRUE(QDir().mkpath(settings.file_path + QStringLiteral("/run1")));
    dumper->Configure(settings);
    dumper->Start(QStringLiteral("run1"));

    NatsPublish* a = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"));
    NatsPublish* b = Publisher(QStringLiteral("crateB"), QStringLiteral("orvane.crateB.energy"));
    m_threads.push_back(FeedAsync(FeedInto(a), 1, 0, kA, 1));
    m_threads.push_back(FeedAsync(FeedInto(b), 2, 0, kB, 3));

    // Written, not only taken from the pin: a stop drops what the recorder has not handled.
    ASSERT_TRUE(WaitFor([&] { return dumper->Thread()->EventsWritten() >= quint64(kA + kB); }, kLongMs))
        << "recorded " << dumper->Thread()->EventsWritten();
    ASSERT_TRUE(dumper->Stop());

    QFile file(settings.file_path + QStringLiteral("/run1/merged_0.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    ASSERT_GE(data.size(), 14);
    ASSERT_EQ((data.size() - 14) % 25, 0);
    std::vector<QByteArray> recorded;
    for (int pos = 14; pos < data.size(); pos += 25)
        recorded.push_back(data.mid(pos, 25));
    std::vector<QByteArray> expected = Records(1, 0, kA);
    const std::vector<QByteArray> fromB = Records(2, 0, kB);
    expected.insert(expected.end(), fromB.begin(), fromB.end());
    ASSERT_EQ(recorded.size(), expected.size());
    EXPECT_TRUE(Sorted(recorded) == Sorted(expected)) << "the recording is not the union of both crates";

    EXPECT_EQ(a->Counters().delivered, quint64(kA));
    EXPECT_EQ(b->Counters().delivered, quint64(kB));
    const BlockCounters subCounters = sub->Counters();
    EXPECT_EQ(subCounters.delivered, quint64(kA + kB));
    EXPECT_EQ(subCounters.lost, 0u);
    EXPECT_EQ(sub->Thread()->Snapshot().malformed, 0u);
}

// Crate A publishes all its events, then crate B all of its; their time stamps
// interleave. An aggregator started afterwards records their union in time order, though
// the stream holds all of A before any of B (and more of A than the merge holds of one
// subject, so it has to fetch B while A waits in the stream).
TEST_F(NatsBlocks, LateAggregatorRecordsTheUnionInTimeOrder)
{
    constexpr int kA = 300000;
    constexpr int kB = 200000;
    static_assert(kA > NatsSubscribe_Thread::kHeldEvents, "A must not fit in the merge at once");
    NatsPublish* a = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"));
    std::thread feedA = FeedAsync(FeedInto(a), 1, 0, kA, 100);
    feedA.join();
    ASSERT_TRUE(WaitFor([&] { return Acked(a, kA); }, kLongMs)) << a->Counters().delivered;
    NatsPublish* b = Publisher(QStringLiteral("crateB"), QStringLiteral("orvane.crateB.energy"));
    std::thread feedB = FeedAsync(FeedInto(b), 2, 0, kB, 100);
    feedB.join();
    ASSERT_TRUE(WaitFor([&] { return Acked(b, kB); }, kLongMs)) << b->Counters().delivered;

    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.*.energy"), QStringLiteral("ordered"));
    RecordingSettings settings;
    DataDumper* dumper = Recorder(sub, settings);
    ASSERT_TRUE(WaitFor([&] { return dumper->Thread()->EventsWritten() >= quint64(kA + kB); }, kLongMs))
        << "recorded " << dumper->Thread()->EventsWritten();
    ASSERT_TRUE(dumper->Stop());

    const std::vector<QByteArray> recorded = FileRecords(settings.file_path + QStringLiteral("/run1/merged_0.bin"));
    std::vector<QByteArray> expected = Records(1, 0, kA);
    const std::vector<QByteArray> fromB = Records(2, 0, kB);
    expected.insert(expected.end(), fromB.begin(), fromB.end());
    ASSERT_EQ(recorded.size(), expected.size());
    EXPECT_EQ(FirstOutOfOrder(recorded), -1) << "time goes backwards in the recording";
    EXPECT_TRUE(Sorted(recorded) == Sorted(expected)) << "the recording is not the union of both crates";
    EXPECT_EQ(Status(sub).value("held").toDouble(), 0.0);
}

// Crate B publishes a part and falls silent; crate C is expected ("subjects") and never
// publishes. Crate A's later events still come through once the two have been silent
// for max_wait_ms, and get_status names both as late.
TEST_F(NatsBlocks, SilentCrateIsLateAndTheMergeGoesOn)
{
    constexpr int kA = 20000;
    constexpr int kB = 1000;
    NatsSubscribe* sub = Subscriber(
        QStringLiteral("orvane.*.energy"), QStringLiteral("patient"),
        {Param("max_wait_ms", 300), Param("subjects", QJsonArray{"orvane.crateC.energy"})});
    EXPECT_TRUE(sub->InvalidParameters().isEmpty()) << sub->InvalidParameters().join(',').toStdString();
    Collector collector(sub->OutputPins().first());
    NatsPublish* b = Publisher(QStringLiteral("crateB"), QStringLiteral("orvane.crateB.energy"));
    std::thread feedB = FeedAsync(FeedInto(b), 2, 0, kB, 10);
    feedB.join();
    ASSERT_TRUE(WaitFor([&] { return Acked(b, kB); }, kLongMs));
    NatsPublish* a = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"));
    m_threads.push_back(FeedAsync(FeedInto(a), 1, 0, kA, 10));

    ASSERT_TRUE(collector.WaitForCount(kA + kB, kLongMs)) << collector.Size();
    std::vector<QByteArray> expected = Records(1, 0, kA);
    const std::vector<QByteArray> fromB = Records(2, 0, kB);
    expected.insert(expected.end(), fromB.begin(), fromB.end());
    EXPECT_TRUE(collector.Sorted() == Sorted(expected));
    QJsonObject status;
    const auto lateNamed = [&] {
        status = Status(sub);
        const QJsonArray late = status.value("late_subjects").toArray();
        return late.contains(QJsonValue("orvane.crateB.energy")) && late.contains(QJsonValue("orvane.crateC.energy"));
    };
    EXPECT_TRUE(WaitFor(lateNamed, kLongMs)) << QJsonDocument(status).toJson().toStdString();
    EXPECT_GE(status.value("late").toDouble(), 2.0);
    // Crate A may be named too by now: it has been silent since its last event, and a
    // loaded machine can take max_wait_ms between that and this look.
    EXPECT_EQ(status.value("held").toDouble(), 0.0);
    EXPECT_EQ(status.value("max_wait_ms").toInt(), 300);
}

// An aggregator is a server like any other: its subscriber is an acquisition source that
// the commands block lists, stops and starts by endpoint and drains at run boundaries, so
// a run holds exactly what was published between its start and its stop.
TEST_F(NatsBlocks, AggregatorRunsLikeABoardServer)
{
    constexpr int kBefore = 3000; // published while the subscriber is stopped, before the run
    constexpr int kInRun = 5000;
    const QString storage = m_dir.filePath(QStringLiteral("storage"));
    ASSERT_TRUE(QDir().mkpath(storage));
    const QString configPath = m_dir.filePath(QStringLiteral("aggregator_server.json"));
    {
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QJsonObject root{
            {"storage", QJsonObject{{"file_path", storage}, {"events_per_file", 1 << 30}, {"format", "BIN"},
                                    {"enable_list", true}}},
            {"nats", QJsonObject{{"url", m_broker.Url()}, {"name", "aggregator"}}}};
        file.write(QJsonDocument(root).toJson());
    }
    QList<OrvaneBlock*> blocks;
    BlockContext context;
    context.blocks = &blocks;
    context.config_file = configPath;
    context.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/in");
    auto* sub = new NatsSubscribe(nullptr, context,
                                  BlockConfig(QStringLiteral("in"), {Param("subject", "orvane.*.energy"),
                                                                     Param("stream", "EVENTS"),
                                                                     Param("durable", "agg")}));
    m_blocks.emplace_back(sub);
    context.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/events");
    auto* dumper = new DataDumper(nullptr, context, BlockConfig(QStringLiteral("events"), {}));
    m_blocks.emplace_back(dumper);
    dumper->InputPins().first()->ConnectTo(sub->OutputPins().first());
    blocks << sub << dumper;
    orvane_commands commands(&blocks, configPath);
    const QString ok = QStringLiteral("[{\"response\": true}]");
    const auto ask = [&](const QJsonObject& message) {
        QString reply;
        commands.InterpretMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        return reply;
    };
    const auto sources = [&] {
        return QJsonDocument::fromJson(ask({{"cmd", "get_state"}}).toUtf8()).object().value("sources").toArray();
    };

    ASSERT_NE(roles::AcquisitionSource(sub), nullptr);
    QJsonArray listed = sources();
    ASSERT_EQ(listed.size(), 1) << QJsonDocument(listed).toJson().toStdString();
    EXPECT_EQ(listed.at(0).toObject().value("name").toString(), QStringLiteral("in"));
    EXPECT_EQ(listed.at(0).toObject().value("path").toString(), sub->FullPath());
    EXPECT_TRUE(listed.at(0).toObject().value("running").toBool());

    // Stopped by endpoint: what is published waits in the stream.
    ASSERT_EQ(ask({{"cmd", "stop"}, {"endpoint", "in"}}), ok);
    EXPECT_FALSE(sources().at(0).toObject().value("running").toBool());
    NatsPublish* pub = Publisher(QStringLiteral("crate1"), QStringLiteral("orvane.crate1.energy"));
    PinOutput* feed = FeedInto(pub);
    m_threads.push_back(FeedAsync(feed, 1, 0, kBefore, 50));
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, kBefore); }, kLongMs)) << pub->Counters().delivered;
    EXPECT_FALSE(WaitFor([&] { return sub->Thread()->Snapshot().events > 0; }, 500))
        << "a stopped subscriber fetched " << sub->Thread()->Snapshot().events;

    // Started by endpoint: nothing was lost meanwhile.
    ASSERT_EQ(ask({{"cmd", "start"}, {"endpoint", "in"}}), ok);
    EXPECT_TRUE(sources().at(0).toObject().value("running").toBool());
    ASSERT_TRUE(WaitFor([&] { return sub->Thread()->Snapshot().events >= quint64(kBefore); }, kLongMs))
        << sub->Thread()->Snapshot().events;

    // A run: what was published before its start is in no file of it; what the stream
    // acknowledged before its stop is, without waiting for the subscriber first.
    ASSERT_EQ(ask({{"cmd", "start_dump"}, {"run_id", "agg1"}}), ok);
    m_threads.back().join();
    m_threads.push_back(FeedAsync(feed, 1, kBefore, kInRun, 50));
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, kBefore + kInRun); }, kLongMs)) << pub->Counters().delivered;
    ASSERT_EQ(ask({{"cmd", "stop_dump"}}), ok);
    EXPECT_EQ(commands.State(), orvane_commands::RunState::Stopped);

    QFile file(storage + QStringLiteral("/agg1/events_0.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    ASSERT_GE(data.size(), 14);
    ASSERT_EQ((data.size() - 14) % 25, 0);
    std::vector<QByteArray> recorded;
    for (int pos = 14; pos < data.size(); pos += 25)
        recorded.push_back(data.mid(pos, 25));
    ASSERT_EQ(recorded.size(), size_t(kInRun));
    EXPECT_TRUE(Sorted(recorded) == Sorted(Records(1, kBefore, kInRun))) << "the run is not what was published in it";
    EXPECT_EQ(commands.RunEventsStored(), quint64(kInRun));
    run_summary::WaitForWrites();
}

// Everything is published and acknowledged before the subscriber exists: a new durable
// consumer starts from the first event the stream holds.
TEST_F(NatsBlocks, LateSubscriberGetsEveryEvent)
{
    constexpr int kEvents = 50000;
    NatsPublish* pub = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"));
    m_threads.push_back(FeedAsync(FeedInto(pub), 1, 0, kEvents, 2));
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, kEvents); }, kLongMs)) << pub->Counters().delivered;
    const BlockCounters c = pub->Counters();
    EXPECT_EQ(c.received, quint64(kEvents));
    EXPECT_EQ(c.lost, 0u);

    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.crateA.energy"), QStringLiteral("late"));
    Collector collector(sub->OutputPins().first());
    ASSERT_TRUE(collector.WaitForCount(kEvents, kLongMs)) << collector.Size();
    EXPECT_TRUE(collector.Sorted() == Sorted(Records(1, 0, kEvents)));
    EXPECT_EQ(sub->Thread()->Snapshot().events, quint64(kEvents));
}

// The broker stops in the middle of a run and comes back. Without a buffer the publisher
// holds the chain back meanwhile (its feeder waits); with one it goes on taking, so an
// outage longer than a pin's stall limit (a stream leader's election takes that long)
// drops nothing either. Afterwards every event arrives exactly once, in order.
struct OutageCase
{
    const char* name;
    QJsonArray publisher; // parameters beyond subject and stream
    int while_away;       // events fed while the broker is away
    bool buffered;        // all of them taken into the buffer, rather than held back
};

void PrintTo(const OutageCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokerOutage : public NatsBlocks, public ::testing::WithParamInterface<OutageCase>
{
};

TEST_P(BrokerOutage, EveryEventArrivesOnceInOrder)
{
    const OutageCase& c = GetParam();
    constexpr int kFirst = 100000;
    const int total = kFirst + c.while_away;
    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.crateA.energy"), QStringLiteral("steady"));
    Collector collector(sub->OutputPins().first());
    NatsPublish* pub = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"), c.publisher);
    PinOutput* feeder = FeedInto(pub);

    std::thread first = FeedAsync(feeder, 1, 0, kFirst, 1);
    first.join();
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, kFirst); }, kLongMs));

    m_broker.Stop();
    // Sent only once the link knows: a send into the closing socket would come again later,
    // behind what follows, and the order checked below would not hold.
    ASSERT_TRUE(WaitFor([&] { return !pub->Thread()->Snapshot().connected; }, kLongMs));
    std::thread second = FeedAsync(feeder, 1, kFirst, c.while_away, 1);
    if (c.buffered) {
        // Every event of the outage is taken: the feeder finishes, its pin empties, and
        // what the window has no room for waits in the buffer.
        second.join();
        ASSERT_TRUE(WaitFor(
            [&] {
                const NatsPublish_Thread::Stats s = pub->Thread()->Snapshot();
                return feeder->Size() == 0 && pub->Counters().received == quint64(total)
                       && s.outstanding == quint64(NatsPublish_Thread::kWindow) && s.queued > 0;
            },
            kLongMs))
            << feeder->Size() << " waiting, " << pub->Thread()->Snapshot().queued << " queued";
        EXPECT_EQ(pub->Thread()->Snapshot().blocked_ms, 0u);
    } else {
        m_threads.push_back(std::move(second));
        // The window fills, then the feeder has to wait.
        ASSERT_TRUE(WaitFor(
            [&] { return pub->Thread()->Snapshot().outstanding == quint64(NatsPublish_Thread::kWindow); }, kLongMs));
        ASSERT_TRUE(WaitFor([&] { return feeder->Size() == PinOutput::kFifoLimit; }, kLongMs));
    }
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();

    ASSERT_TRUE(collector.WaitForCount(size_t(total), kLongMs)) << collector.Size();
    EXPECT_TRUE(collector.Sorted() == Sorted(Records(1, 0, total))) << "lost or doubled events";
    EXPECT_TRUE(collector.Taken() == Records(1, 0, total)) << "out of order";
    EXPECT_EQ(feeder->DroppedCount(), 0u);
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, quint64(total)); }, kLongMs));
    const NatsPublish_Thread::Stats after = pub->Thread()->Snapshot();
    EXPECT_EQ(after.queued, 0u);
    EXPECT_EQ(after.queued_bytes, 0u);
    if (!c.buffered) {
        EXPECT_GT(after.blocked_ms, 0u);
    }
    EXPECT_EQ(pub->Counters().lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BrokerOutage,
    ::testing::Values(OutageCase{"NoBufferHoldsTheChainBack", {Param("buffer_mb", 0)}, 500000, false},
                      // More than the window's batches hold even at their size limit
                      // (1 MiB, 41,943 events).
                      OutageCase{"BufferTakesTheOutage", {}, 500000, true}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

// The publisher starts while no broker runs: it keeps retrying, and publishes once the
// broker is there.
TEST_F(NatsBlocks, PublisherStartedBeforeTheBrokerCatchesUp)
{
    m_broker.Stop();
    NatsPublish* pub = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"));
    m_threads.push_back(FeedAsync(FeedInto(pub), 1, 0, 1000, 1));
    EXPECT_FALSE(pub->Thread()->Snapshot().connected);
    ASSERT_TRUE(m_broker.Start());
    ASSERT_TRUE(WaitFor([&] { return Acked(pub, 1000); }, kLongMs));
    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.crateA.energy"), QStringLiteral("after"));
    Collector collector(sub->OutputPins().first());
    ASSERT_TRUE(collector.WaitForCount(1000, kLongMs));
    EXPECT_TRUE(collector.Sorted() == Sorted(Records(1, 0, 1000)));
}

// Foreign or damaged messages on the subject are skipped and counted; the batch behind
// them still arrives.
TEST_F(NatsBlocks, MalformedBatchesAreSkippedAndCounted)
{
    struct Case
    {
        const char* name;
        QByteArray data;
        const char* records; // header value, null: no header
    };
    const QByteArray good = Record(*MakeEvent(1, 0)) + Record(*MakeEvent(1, 1));
    QByteArray broken = good;
    broken[12] = char(broken[12] ^ 0x5a); // raw energy no longer equals its copy
    const std::vector<Case> cases = {
        {"size not a multiple of a record", good.left(24), "1"},
        {"no record count", good, nullptr},
        {"record count disagrees", good, "3"},
        {"framing check fails", broken, "2"},
        {"foreign text", QByteArray("{\"hello\": \"world\"}......."), "1"},
    };

    NatsLink link(ReadNatsSettings(QJsonObject{{"nats", QJsonObject{{"url", m_broker.Url()}}}}));
    auto pause = [](int) { return true; };
    ASSERT_TRUE(link.Connect(pause));
    ASSERT_TRUE(link.EnsureStream(QStringLiteral("EVENTS"), pause));
    auto publish = [&](const QByteArray& data, const char* records) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(natsMsg_Create(&msg, "orvane.foreign.energy", nullptr, data.constData(), data.size()), NATS_OK);
        if (records != nullptr)
            natsMsgHeader_Set(msg, nats_batch::kRecordsHeader, records);
        jsPubAck* ack = nullptr;
        EXPECT_EQ(js_PublishMsg(&ack, link.JetStream(), msg, nullptr, nullptr), NATS_OK);
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(msg);
    };
    for (const Case& c : cases)
        publish(c.data, c.records);
    publish(good, "2");

    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.foreign.energy"), QStringLiteral("picky"));
    Collector collector(sub->OutputPins().first());
    ASSERT_TRUE(collector.WaitForCount(2, kLongMs));
    EXPECT_TRUE(collector.Sorted() == Sorted({good.left(25), good.mid(25)}));
    EXPECT_EQ(sub->Thread()->Snapshot().malformed, quint64(cases.size()));
    EXPECT_EQ(sub->Counters().lost, 0u);
}

// After a broker restart, events answering pull requests sent before it arrive in the
// subscription unasked. A fetch that finds part of its batch there and then receives
// more must still hand back no more than its batch: the client library wrote the
// surplus past the end of its list (the heap corruption seen after reconnects).
TEST_F(NatsBlocks, LateDeliveriesNeverOverrunAFetch)
{
    constexpr int kFetch = NatsSubscribe_Thread::kFetch;
    constexpr int kLate = 16;
    NatsLink link(ReadNatsSettings(QJsonObject{{"nats", QJsonObject{{"url", m_broker.Url()}}}}));
    auto pause = [](int) { return true; };
    ASSERT_TRUE(link.Connect(pause));
    ASSERT_TRUE(link.EnsureStream(QStringLiteral("EVENTS"), pause));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "EVENTS";
    natsSubscription* sub = nullptr;
    ASSERT_EQ(js_PullSubscribe(&sub, link.JetStream(), "orvane.late.energy", "late", nullptr, &so, nullptr), NATS_OK);
    const QByteArray inbox(natsSubscription_GetSubject(sub));

    auto publish = [&](int count) {
        for (int i = 0; i < count; ++i) {
            jsPubAck* ack = nullptr;
            EXPECT_EQ(js_Publish(&ack, link.JetStream(), "orvane.late.energy", "x", 1, nullptr, nullptr), NATS_OK);
            jsPubAck_Destroy(ack);
        }
    };
    // A pull request as the library sends it, with the subscription's inbox as reply.
    auto request = [&](int batch, qint64 expires_s) {
        const QByteArray body = "{\"batch\":" + QByteArray::number(batch) + ",\"expires\":"
                                + QByteArray::number(expires_s * 1000000000) + "}";
        EXPECT_EQ(natsConnection_PublishRequest(link.Connection(), "$JS.API.CONSUMER.MSG.NEXT.EVENTS.late",
                                                inbox.constData(), body.constData(), body.size()),
                  NATS_OK);
    };
    auto openRequests = [&] {
        jsConsumerInfo* info = nullptr;
        qint64 n = -1;
        if (js_GetConsumerInfo(&info, link.JetStream(), "EVENTS", "late", nullptr, nullptr) == NATS_OK)
            n = info->NumWaiting;
        jsConsumerInfo_Destroy(info);
        return n;
    };
    auto waitingInSub = [&] {
        int msgs = 0;
        int bytes = 0;
        natsSubscription_GetPending(sub, &msgs, &bytes);
        return msgs;
    };

    // All of the batch but one already waits in the subscription...
    if (kFetch > 1) {
        publish(kFetch - 1);
        request(kFetch - 1, 30);
        ASSERT_TRUE(WaitFor([&] { return waitingInSub() == kFetch - 1; }, kLongMs));
    }
    // ...and an earlier request is still open on the broker, first in line.
    request(kLate, 30);
    ASSERT_TRUE(WaitFor([&] { return openRequests() == 1; }, kLongMs));

    natsMsgList list = {nullptr, 0};
    std::atomic<int> fetched{-1};
    std::thread fetcher([&] { fetched = int(natsSubscription_Fetch(&list, sub, kFetch, 10000, nullptr)); });
    // The fetch's own request is open too: what now arrives answers the earlier one.
    const bool asked = WaitFor([&] { return openRequests() == 2 || fetched >= 0; }, kLongMs);
    publish(kLate);
    fetcher.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(fetched, int(NATS_OK));
    EXPECT_GE(list.Count, 1);
    EXPECT_LE(list.Count, kFetch);
    natsMsgList_Destroy(&list);
    natsSubscription_Destroy(sub);
}

// Three clustered nodes, one stream with three replicas. Two crates publish while an
// aggregator takes their subjects; the stream's leader is killed in the middle. Every
// event published arrives exactly once.
class NatsCluster : public NatsBlocks
{
protected:
    void StartBrokers() override
    {
        ASSERT_TRUE(m_cluster.Start()) << m_cluster.Log().toStdString();
        m_url = m_cluster.Urls();
    }

    QString Leader(NatsLink& link, int timeout_ms, bool followers = true)
    {
        return natstest::StreamLeader(link.JetStream(), QStringLiteral("EVENTS"), Cluster::kNodes, timeout_ms, followers);
    }

    Cluster m_cluster;
};

TEST_F(NatsCluster, StreamLeaderLostMidRunLosesNothing)
{
    constexpr int kClusterMs = 30000;
    constexpr int kEach = 200000;
    // The stream with three replicas, made by a publisher as an aggregator's peer would.
    NatsLink link(ReadNatsSettings(QJsonObject{{"nats", QJsonObject{{"url", m_url}}}}));
    QDeadlineTimer formed(kClusterMs);
    auto pause = [&](int ms) {
        QThread::msleep(ulong(std::min<qint64>(ms, std::max<qint64>(formed.remainingTime(), 0))));
        return !formed.hasExpired();
    };
    if (!link.Connect(pause) || !link.EnsureStream(QStringLiteral("EVENTS"), pause, 3))
        GTEST_SKIP() << "the three nodes formed no JetStream cluster within " << kClusterMs << " ms on this machine";
    const QString before = Leader(link, kClusterMs);
    if (before.isEmpty())
        GTEST_SKIP() << "the stream found no leader with two current replicas within " << kClusterMs << " ms";

    NatsSubscribe* sub = Subscriber(QStringLiteral("orvane.*.energy"), QStringLiteral("survivor"));
    Collector collector(sub->OutputPins().first());
    NatsPublish* a = Publisher(QStringLiteral("crateA"), QStringLiteral("orvane.crateA.energy"), {Param("replicas", 3)});
    NatsPublish* b = Publisher(QStringLiteral("crateB"), QStringLiteral("orvane.crateB.energy"), {Param("replicas", 3)});
    PinOutput* feedA = FeedInto(a);
    PinOutput* feedB = FeedInto(b);
    std::thread firstA = FeedAsync(feedA, 1, 0, kEach / 2, 5);
    std::thread firstB = FeedAsync(feedB, 2, 0, kEach / 2, 5);
    firstA.join();
    firstB.join();

    // In the middle: half of each is in the stream, the aggregator has taken some.
    ASSERT_TRUE(WaitFor([&] { return Acked(a, kEach / 2) && Acked(b, kEach / 2) && collector.WaitForCount(1, 0); },
                        kLongMs));
    Broker* leader = m_cluster.Named(before);
    ASSERT_NE(leader, nullptr) << before.toStdString();
    leader->Kill();
    m_threads.push_back(FeedAsync(feedA, 1, kEach / 2, kEach / 2, 5));
    m_threads.push_back(FeedAsync(feedB, 2, kEach / 2, kEach / 2, 5));

    ASSERT_TRUE(collector.WaitForCount(2 * kEach, 2 * kLongMs)) << collector.Size();
    std::vector<QByteArray> expected = Records(1, 0, kEach);
    const std::vector<QByteArray> fromB = Records(2, 0, kEach);
    expected.insert(expected.end(), fromB.begin(), fromB.end());
    // Nothing more comes later either.
    EXPECT_FALSE(collector.WaitForCount(2 * kEach + 1, 1000)) << collector.Size();
    EXPECT_TRUE(collector.Sorted() == Sorted(expected)) << "lost or doubled events";
    ASSERT_TRUE(WaitFor([&] { return Acked(a, kEach) && Acked(b, kEach); }, kLongMs));
    EXPECT_EQ(a->Counters().lost + b->Counters().lost, 0u);
    const QString after = Leader(link, kLongMs, false);
    EXPECT_NE(after, before) << "the lost node still leads";
}

// Parameters of the wrong type or form make the block inert, naming them once.
TEST(NatsParameters, InvalidParametersAreNamed)
{
    struct Row
    {
        const char* name;
        bool publisher;
        QJsonArray params;
        QStringList invalid;
    };
    const std::vector<Row> rows = {
        {"publish subject of wrong type", true, {Param("subject", 5)}, {"subject"}},
        {"publish subject missing", true, {}, {"subject"}},
        {"publish to a wildcard", true, {Param("subject", "orvane.*.energy")}, {"subject"}},
        {"publish stream with a dot", true, {Param("subject", "orvane.a.energy"), Param("stream", "a.b")}, {"stream"}},
        {"publish stream of wrong type", true, {Param("subject", "orvane.a.energy"), Param("stream", true)}, {"stream"}},
        {"publish valid, default stream", true, {Param("subject", "orvane.a.energy")}, {}},
        {"subscribe durable missing", false, {Param("subject", "orvane.>")}, {"durable"}},
        {"subscribe durable of wrong type", false, {Param("subject", "orvane.>"), Param("durable", 7)}, {"durable"}},
        {"subscribe '>' not last", false, {Param("subject", "orvane.>.x"), Param("durable", "d")}, {"subject"}},
        {"subscribe empty token", false, {Param("subject", "orvane..x"), Param("durable", "d")}, {"subject"}},
        {"subscribe valid wildcard", false, {Param("subject", "orvane.*.energy"), Param("durable", "d")}, {}},
        {"publish replicas out of range", true, {Param("subject", "orvane.a.energy"), Param("replicas", 7)}, {"replicas"}},
        {"publish replicas as text", true, {Param("subject", "orvane.a.energy"), Param("replicas", "3")}, {"replicas"}},
        {"publish three replicas", true, {Param("subject", "orvane.a.energy"), Param("replicas", 3)}, {}},
        {"publish buffer negative", true, {Param("subject", "orvane.a.energy"), Param("buffer_mb", -1)}, {"buffer_mb"}},
        {"publish buffer fractional", true, {Param("subject", "orvane.a.energy"), Param("buffer_mb", 1.5)},
         {"buffer_mb"}},
        {"publish no buffer", true, {Param("subject", "orvane.a.energy"), Param("buffer_mb", 0)}, {}},
        {"subscribe max_wait_ms negative", false,
         {Param("subject", "orvane.>"), Param("durable", "d"), Param("max_wait_ms", -1)}, {"max_wait_ms"}},
        {"subscribe max_wait_ms as text", false,
         {Param("subject", "orvane.>"), Param("durable", "d"), Param("max_wait_ms", "5")}, {"max_wait_ms"}},
        {"subscribe subjects not an array", false,
         {Param("subject", "orvane.>"), Param("durable", "d"), Param("subjects", "orvane.a.energy")}, {"subjects"}},
        {"subscribe subjects with a wildcard", false,
         {Param("subject", "orvane.>"), Param("durable", "d"), Param("subjects", QJsonArray{"orvane.*.energy"})},
         {"subjects"}},
        {"subscribe subjects listed", false,
         {Param("subject", "orvane.>"), Param("durable", "d"), Param("subjects", QJsonArray{"orvane.a.energy"}),
          Param("max_wait_ms", 0)},
         {}},
    };
    QTemporaryDir dir;
    BlockContext context;
    context.config_file = dir.filePath(QStringLiteral("none.json")); // no broker configured
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QJsonObject config = BlockConfig(QStringLiteral("b"), row.params);
        if (row.publisher) {
            NatsPublish block(nullptr, context, config);
            EXPECT_EQ(block.InvalidParameters(), row.invalid);
        } else {
            NatsSubscribe block(nullptr, context, config);
            EXPECT_EQ(block.InvalidParameters(), row.invalid);
        }
    }
}

// An inert publisher still drains its pin, so the chain above it never stalls, and counts
// what it threw away as lost.
TEST(NatsParameters, InvalidPublisherDrainsAndCountsLoss)
{
    QTemporaryDir dir;
    BlockContext context;
    context.config_file = dir.filePath(QStringLiteral("none.json"));
    PinOutput feeder(QStringLiteral("feed"));
    {
        NatsPublish block(nullptr, context, BlockConfig(QStringLiteral("b"), {Param("subject", 1)}));
        block.InputPins().first()->ConnectTo(&feeder);
        std::thread t = FeedAsync(&feeder, 1, 0, 20000, 1);
        t.join();
        ASSERT_TRUE(WaitFor([&] { return block.Counters().lost == 20000u; }, kLongMs)) << block.Counters().lost;
        EXPECT_EQ(block.Counters().received, 20000u);
        EXPECT_EQ(block.Counters().delivered, 0u);
        EXPECT_EQ(feeder.DroppedCount(), 0u);
    }
}

// The merge alone, on a clock of its own: rows of batches held from subjects, and what
// may go at a given time.
struct MergeRow
{
    const char* name;
    QStringList known;              // at time 0
    std::vector<std::pair<QString, std::vector<quint64>>> batches; // held at time 0, in this order
    qint64 release_ms;
    QStringList drained;
    bool flush;
    std::vector<quint64> released;  // time stamps let out, in order
    size_t done;                    // batches wholly gone
    QStringList late;
};

class NatsMergeRows : public ::testing::TestWithParam<MergeRow>
{
};

TEST_P(NatsMergeRows, ReleasesInTimeOrderOnlyWhatMayGo)
{
    const MergeRow& row = GetParam();
    NatsMerge merge(100);
    for (const QString& s : row.known)
        merge.AddSubject(s, 0);
    quint64 token = 1;
    for (const auto& batch : row.batches) {
        std::vector<PayloadPtr> events;
        for (const quint64 ts : batch.second) {
            auto p = std::make_unique<OrvanePayload_Energy>();
            p->timestamp = ts;
            events.push_back(std::move(p));
        }
        merge.Hold(batch.first, std::move(events), token++, 0);
    }
    std::vector<PayloadPtr> out;
    std::vector<quint64> done;
    merge.Release(row.release_ms, out, done, row.drained, row.flush);
    std::vector<quint64> released;
    for (const PayloadPtr& p : out)
        released.push_back(p->timestamp);
    EXPECT_EQ(released, row.released);
    EXPECT_EQ(done.size(), row.done);
    EXPECT_EQ(merge.LateSubjects(), row.late);
    size_t total = 0;
    for (const auto& batch : row.batches)
        total += batch.second.size();
    EXPECT_EQ(merge.HeldEvents(), total - released.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NatsMergeRows,
    ::testing::Values(
        MergeRow{"InterleavedUpToTheLaggingWatermark", {}, {{"a", {1, 4, 7, 10}}, {"b", {2, 3, 8}}}, 0, {}, false,
                 {1, 2, 3, 4, 7, 8}, 1, {}},
        MergeRow{"KnownSubjectNeverSeenHoldsAll", {"c"}, {{"a", {1, 2}}, {"b", {3}}}, 50, {}, false, {}, 0, {}},
        MergeRow{"SilentSubjectIsLateAfterMaxWait", {"c"}, {{"a", {1, 2}}, {"b", {3}}}, 101, {}, false, {1, 2},
                 1, {"c"}},
        MergeRow{"DrainedSubjectHoldsNothingBack", {"c"}, {{"a", {5, 6}}, {"b", {1, 9}}}, 0, {"c"}, false,
                 {1, 5, 6}, 1, {}},
        MergeRow{"FlushLetsAllOutInOrder", {"c"}, {{"a", {5, 6}}, {"a", {7}}, {"b", {1, 9}}}, 0, {}, true,
                 {1, 5, 6, 7, 9}, 3, {}},
        MergeRow{"EqualTimeStampsGoTogether", {}, {{"a", {4, 4}}, {"b", {4, 4}}}, 0, {}, false, {4, 4, 4, 4}, 2, {}},
        MergeRow{"EmptyBatchGoesAtOnce", {}, {{"a", {}}, {"b", {2}}}, 0, {}, false, {}, 1, {}}),
    [](const ::testing::TestParamInfo<MergeRow>& info) { return std::string(info.param.name); });

} // namespace
