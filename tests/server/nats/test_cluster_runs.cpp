// A crate that follows the cluster's runs: run commands come as NATS requests on the
// control subject, the crate runs them through its commands block and answers; its
// publisher marks the run's start and end in the stream around exactly the run's events.

#include "nats_broker.h"

#include "block_roles.h"
#include "blocks/data_dumper.h"
#include "blocks/nats_link.h"
#include "blocks/nats_publish.h"
#include "blocks/process_tee.h"
#include "control/cluster_run_follower.h"
#include "control/orvane_commands.h"
#include "control/run_summary.h"
#include "framework/acquisition.h"
#include "framework/orvane_payload.h"
#include "framework/pin_output.h"

#include <nats/nats.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using natstest::Broker;
using natstest::WaitFor;

namespace {

constexpr int kLongMs = 60000;
const char* const kSubject = "orvane.crate1.energy";
const char* const kControl = "orvane-control.test";
const char* const kStream = "EVENTS";

QByteArray Record(int i)
{
    OrvanePayload_Energy p;
    p.timestamp = quint64(i) * 11u + (quint64(1) << 40);
    p.channel = quint32(i % 16);
    p.energy_raw = (quint32(i) * 7919u) % 65536u;
    p.energy = p.energy_raw * 0.37;
    QByteArray out;
    p.Serialize(ORVANE_FORMAT_BIN, out);
    return out;
}

std::vector<QByteArray> Records(int first, int count)
{
    std::vector<QByteArray> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(Record(i));
    return out;
}

// A board source stand-in: the test says what it reads; a drain marker follows whatever
// it has delivered, as a source's does.
class FakeSource : public OrvaneBlock, public Acquisition
{
public:
    FakeSource() : OrvaneBlock(nullptr) { m_out = AddOutputPin(m_type); }

    // Events [first, first + count), per_entry to an entry, pushed from a thread of their
    // own (a push from the main thread would never wait for room); returns once pushed.
    void Read(int first, int count, int per_entry = 50)
    {
        std::thread([=] {
            for (int i = first; i < first + count;) {
                PinEntry entry;
                entry.data_type = m_type;
                entry.packet = std::make_unique<DataPacket>();
                entry.packet.Mutable()->data_type = m_type;
                for (int k = 0; k < per_entry && i < first + count; ++k, ++i) {
                    auto p = std::make_unique<OrvanePayload_Energy>();
                    OrvanePayload_Energy decoded;
                    nats_batch::DecodeRecord(Record(i).constData(), decoded);
                    *p = decoded;
                    entry.packet.Mutable()->payloads.push_back(std::move(p));
                }
                std::lock_guard<std::mutex> lock(m_push);
                m_out->Push(std::move(entry));
            }
        }).join();
    }

    void Run() override {}
    void Stop() override {}
    void Flush() override {}
    void Start() override {}
    bool RequestMarker(quint64 sequence) override
    {
        PinEntry marker;
        marker.data_type = m_type;
        marker.marker = sequence;
        std::lock_guard<std::mutex> lock(m_push);
        m_out->Push(std::move(marker));
        return true;
    }
    bool WorkerRunning() const override { return true; }
    const QString& DataType() const override { return m_type; }

private:
    const QString m_type = QStringLiteral("energy");
    PinOutput* m_out = nullptr;
    std::mutex m_push; // the test's thread and the run control both push
};

// Sends requests on the control subject from a connection of its own and collects the
// answers without blocking the event loop (the crate answers through it).
class ControlClient
{
public:
    explicit ControlClient(const QString& url)
    {
        natsConnection_ConnectTo(&m_nc, url.toUtf8().constData());
        if (m_nc != nullptr) {
            natsInbox* inbox = nullptr;
            natsInbox_Create(&inbox);
            m_inbox = QByteArray(inbox);
            natsInbox_Destroy(inbox);
            natsConnection_SubscribeSync(&m_sub, m_nc, m_inbox.constData());
        }
    }
    ~ControlClient()
    {
        if (m_sub != nullptr)
            natsSubscription_Destroy(m_sub);
        if (m_nc != nullptr) {
            natsConnection_Close(m_nc);
            natsConnection_Destroy(m_nc);
        }
    }
    bool Connected() const { return m_sub != nullptr; }

    // The answer to `text`; null when none came.
    QJsonObject Ask(const QByteArray& text)
    {
        if (m_sub == nullptr)
            return {};
        natsConnection_PublishRequest(m_nc, kControl, m_inbox.constData(), text.constData(), text.size());
        natsConnection_Flush(m_nc);
        QJsonObject answer;
        WaitFor(
            [&] {
                natsMsg* msg = nullptr;
                if (natsSubscription_NextMsg(&msg, m_sub, 1) != NATS_OK)
                    return false;
                answer = QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))).object();
                natsMsg_Destroy(msg);
                return true;
            },
            kLongMs);
        return answer;
    }
    QJsonObject Ask(const QJsonObject& command) { return Ask(QJsonDocument(command).toJson(QJsonDocument::Compact)); }

private:
    natsConnection* m_nc = nullptr;
    natsSubscription* m_sub = nullptr;
    QByteArray m_inbox;
};

// One message the stream holds on a subject.
struct Stored
{
    QByteArray marker; // "start", "end" or empty for a batch
    QByteArray run;
    QByteArray data;
};

std::vector<Stored> StreamOn(const QString& url, const char* subject)
{
    std::vector<Stored> out;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    if (natsConnection_ConnectTo(&nc, url.toUtf8().constData()) != NATS_OK ||
        natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
        if (nc != nullptr)
            natsConnection_Destroy(nc);
        return out;
    }
    jsStreamInfo* info = nullptr;
    quint64 last = 0;
    if (js_GetStreamInfo(&info, js, kStream, nullptr, nullptr) == NATS_OK) {
        last = info->State.LastSeq;
        jsStreamInfo_Destroy(info);
    }
    for (quint64 seq = 1; seq <= last; ++seq) {
        natsMsg* msg = nullptr;
        if (js_GetMsg(&msg, js, kStream, seq, nullptr, nullptr) != NATS_OK)
            continue;
        if (QByteArray(natsMsg_GetSubject(msg)) == subject) {
            Stored s;
            const char* value = nullptr;
            if (natsMsgHeader_Get(msg, nats_batch::kRunMarkerHeader, &value) == NATS_OK && value != nullptr)
                s.marker = value;
            value = nullptr;
            if (natsMsgHeader_Get(msg, nats_batch::kRunHeader, &value) == NATS_OK && value != nullptr)
                s.run = value;
            s.data = QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
            out.push_back(s);
        }
        natsMsg_Destroy(msg);
    }
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    return out;
}

QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject Param(const char* name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", QLatin1String(name)}, {"param_value", value}};
}

const QJsonArray kAck = QJsonDocument::fromJson("[{\"response\": true}]").array();

// A crate as the server builds it: a source, a tee to a recorder and a publisher, the
// commands block and the follower.
class ClusterRuns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!Broker::Available())
            GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();
    }

    void TearDown() override
    {
        m_follower.reset();
        m_commands.reset();
        // Downstream first: a block goes before the pins it is bound to.
        while (!m_owned.empty())
            m_owned.pop_back();
    }

    QString Storage() const { return m_dir.filePath(QStringLiteral("storage")); }

    void BuildCrate()
    {
        ASSERT_TRUE(QDir().mkpath(Storage()));
        m_config = m_dir.filePath(QStringLiteral("crate1.json"));
        m_root = QJsonObject{
            {"storage", QJsonObject{{"file_path", Storage()}, {"events_per_file", 1 << 30}, {"format", "BIN"},
                                    {"enable_list", true}}},
            {"nats", QJsonObject{{"url", m_broker.Url()},
                                 {"name", "crate1"},
                                 {"follow_runs", true},
                                 {"control_subject", kControl}}}};
        QFile file(m_config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(m_root).toJson());
        file.close();

        m_source = Own(new FakeSource());
        m_source->SetName(QStringLiteral("src"));
        auto* tee = Own(new Process_Tee(nullptr, Context("tee"),
                                        QJsonObject{{"name", "tee"}, {"data_type", "energy"}, {"output_count", 2}}));
        m_dumper = Own(new DataDumper(nullptr, Context("events"), QJsonObject{{"name", "events"}, {"data_type", "energy"}}));
        m_pub = Own(new NatsPublish(nullptr, Context("pub"),
                                    QJsonObject{{"name", "pub"},
                                                {"data_type", "energy"},
                                                {"parameters", QJsonArray{Param("subject", kSubject),
                                                                          Param("stream", kStream)}}}));
        tee->InputPins().first()->ConnectTo(m_source->OutputPins().first());
        m_dumper->InputPins().first()->ConnectTo(tee->OutputPins().at(0));
        m_pub->InputPins().first()->ConnectTo(tee->OutputPins().at(1));
        m_blocks << m_source << tee << m_dumper << m_pub;
        m_commands = std::make_unique<orvane_commands>(&m_blocks, m_config);
    }

    void Follow()
    {
        m_follower = ClusterRunFollower::ForConfiguration(m_root, m_commands.get(), m_blocks);
        ASSERT_NE(m_follower, nullptr);
    }

    template <class Block>
    Block* Own(Block* block)
    {
        m_owned.emplace_back(block);
        return block;
    }

    BlockContext Context(const char* name)
    {
        BlockContext context;
        context.blocks = &m_blocks;
        context.config_file = m_config;
        context.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/") + QLatin1String(name);
        return context;
    }

    QJsonObject Status()
    {
        QString reply;
        m_pub->InterpretMessage(QStringLiteral("{\"args\":[{\"cmd\":\"get_status\"}]}"), &reply);
        return QJsonDocument::fromJson(reply.toUtf8()).object();
    }

    QString AskCommands(const QJsonObject& message)
    {
        QString reply;
        m_commands->InterpretMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        return reply;
    }

    // Every event handed to the publisher is acknowledged and `markers` markers are too.
    bool Settled(quint64 events, int markers)
    {
        return WaitFor(
            [&] {
                const QJsonObject s = Status();
                return s.value("events_acked").toDouble() >= double(events) &&
                       s.value("run_markers").toInt() >= markers && s.value("outstanding").toDouble() == 0.0;
            },
            kLongMs);
    }

    QTemporaryDir m_dir;
    Broker m_broker;
    QString m_config;
    QJsonObject m_root;
    QList<OrvaneBlock*> m_blocks;
    std::vector<std::unique_ptr<OrvaneBlock>> m_owned;
    FakeSource* m_source = nullptr;
    DataDumper* m_dumper = nullptr;
    NatsPublish* m_pub = nullptr;
    std::unique_ptr<orvane_commands> m_commands;
    std::unique_ptr<ClusterRunFollower> m_follower;
};

// What the stream holds on the crate's subject, cut at the run's markers.
struct Cut
{
    std::vector<QByteArray> before, inside, after; // records
    int batchesInside = 0;
    std::vector<Stored> markers;
    QJsonObject end; // the end marker's body
};

Cut CutAtMarkers(const std::vector<Stored>& stored)
{
    Cut cut;
    for (const Stored& s : stored) {
        if (!s.marker.isEmpty()) {
            cut.markers.push_back(s);
            if (s.marker == nats_batch::kRunEnd)
                cut.end = QJsonDocument::fromJson(s.data).object();
            continue;
        }
        std::vector<QByteArray>& into =
            cut.markers.empty() ? cut.before : (cut.markers.size() == 1 ? cut.inside : cut.after);
        if (cut.markers.size() == 1)
            ++cut.batchesInside;
        for (int pos = 0; pos + nats_batch::kRecordSize <= s.data.size(); pos += nats_batch::kRecordSize)
            into.push_back(s.data.mid(pos, nats_batch::kRecordSize));
    }
    return cut;
}

// The crate follows a start and a stop sent on the control subject: both answers name it
// and carry its own reply, its run folder has the run's files and summary, and the stream
// holds the start marker, exactly the run's events and the end marker counting them.
TEST_F(ClusterRuns, CrateFollowsTheClusterRunAndMarksItInTheStream)
{
    constexpr int kBefore = 1500;
    constexpr int kInRun = 4000;
    constexpr int kAfter = 700;
    BuildCrate();
    Follow();
    ASSERT_TRUE(WaitFor([&] { return m_follower->Subscribed(); }, kLongMs));
    ControlClient aggregator(m_broker.Url());
    ASSERT_TRUE(aggregator.Connected());

    m_source->Read(0, kBefore);
    ASSERT_TRUE(Settled(kBefore, 0));

    const QJsonObject started =
        aggregator.Ask(QJsonObject{{"cmd", "start_dump"}, {"run_id", "r7"}, {"cluster", true}, {"from", "agg"}});
    EXPECT_EQ(started.value("server").toString(), QStringLiteral("crate1"));
    EXPECT_EQ(started.value("subjects").toArray(), QJsonArray{kSubject});
    EXPECT_EQ(started.value("reply").toArray(), kAck) << QJsonDocument(started).toJson().toStdString();
    EXPECT_EQ(m_commands->State(), orvane_commands::RunState::Running);

    m_source->Read(kBefore, kInRun);
    const QJsonObject stopped = aggregator.Ask(QJsonObject{{"cmd", "stop_dump"}, {"run_id", "r7"}});
    EXPECT_EQ(stopped.value("server").toString(), QStringLiteral("crate1"));
    EXPECT_EQ(stopped.value("reply").toArray(), kAck) << QJsonDocument(stopped).toJson().toStdString();
    EXPECT_EQ(m_commands->State(), orvane_commands::RunState::Stopped);
    // Read after the stop: past the end marker, counted in no run.
    m_source->Read(kBefore + kInRun, kAfter);
    ASSERT_TRUE(Settled(kBefore + kInRun + kAfter, 2));
    run_summary::WaitForWrites();

    const QString folder = Storage() + QStringLiteral("/r7");
    ASSERT_TRUE(QFileInfo::exists(folder + QStringLiteral("/run_summary.json")));
    const QJsonObject summary = ReadJson(folder + QStringLiteral("/run_summary.json"));
    EXPECT_EQ(summary.value("events_stored").toDouble(), double(kInRun));

    const Cut cut = CutAtMarkers(StreamOn(m_broker.Url(), kSubject));
    ASSERT_EQ(cut.markers.size(), 2u);
    EXPECT_EQ(cut.markers[0].marker, QByteArray(nats_batch::kRunStart));
    EXPECT_EQ(cut.markers[0].run, QByteArray("r7"));
    EXPECT_TRUE(cut.markers[0].data.isEmpty());
    EXPECT_EQ(cut.markers[1].marker, QByteArray(nats_batch::kRunEnd));
    EXPECT_EQ(cut.markers[1].run, QByteArray("r7"));
    EXPECT_TRUE(cut.before == Records(0, kBefore)) << "before the start marker: " << cut.before.size();
    EXPECT_TRUE(cut.inside == Records(kBefore, kInRun)) << "between the markers: " << cut.inside.size();
    EXPECT_TRUE(cut.after == Records(kBefore + kInRun, kAfter)) << "after the end marker: " << cut.after.size();
    EXPECT_EQ(cut.end.value("events").toDouble(), double(cut.inside.size()));
    EXPECT_EQ(cut.end.value("events").toDouble(), summary.value("events_stored").toDouble());
    EXPECT_EQ(cut.end.value("batches").toInt(), cut.batchesInside);
    EXPECT_EQ(cut.end.value("server").toString(), QStringLiteral("crate1"));
    EXPECT_EQ(cut.end.value("subject").toString(), QString::fromLatin1(kSubject));
    EXPECT_EQ(cut.end.value("run_id").toString(), QStringLiteral("r7"));

    const QJsonObject status = Status();
    EXPECT_EQ(status.value("run_id").toString(), QStringLiteral("r7"));
    EXPECT_FALSE(status.value("in_run").toBool());
    EXPECT_EQ(status.value("run_events").toDouble(), double(kInRun));
    EXPECT_EQ(status.value("run_markers").toInt(), 2);
    EXPECT_EQ(m_follower->Followed(), 2u);
}

// Commands the crate does not turn into a run: the answer carries the refusal (its own,
// or the follower's for what it does not follow) and the stream gets no marker.
struct RefusedRow
{
    const char* name;
    QByteArray request;
    bool folder_exists;      // the run folder is there before the command
    QByteArray direct;       // non-empty: the reply equals the commands block's own to this
    const char* reason;      // else: the follower's refusal reason
};

void PrintTo(const RefusedRow& row, std::ostream* os)
{
    *os << row.name;
}

class RefusedCommands : public ClusterRuns, public ::testing::WithParamInterface<RefusedRow>
{
};

TEST_P(RefusedCommands, AnswerIsTheRefusalAndNothingIsMarked)
{
    const RefusedRow& row = GetParam();
    BuildCrate();
    if (row.folder_exists) {
        ASSERT_TRUE(QDir().mkpath(Storage() + QStringLiteral("/r8")));
    }
    Follow();
    ASSERT_TRUE(WaitFor([&] { return m_follower->Subscribed(); }, kLongMs));
    ControlClient aggregator(m_broker.Url());
    ASSERT_TRUE(aggregator.Connected());

    const QJsonObject answer = aggregator.Ask(row.request);
    EXPECT_EQ(answer.value("server").toString(), QStringLiteral("crate1"));
    QJsonArray expected;
    if (!row.direct.isEmpty()) {
        expected = QJsonDocument::fromJson(AskCommands(QJsonDocument::fromJson(row.direct).object()).toUtf8()).array();
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_NE(expected, kAck);
    } else {
        expected = QJsonArray{QJsonObject{{"response", false}, {"reason", QLatin1String(row.reason)}}};
    }
    EXPECT_EQ(answer.value("reply").toArray(), expected) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_NE(m_commands->State(), orvane_commands::RunState::Running);
    // A run command that is followed reaches the publisher before the answer does.
    EXPECT_EQ(Status().value("run_markers").toInt(), 0);
}

const char* const kNotFollowed = "a crate follows only start_dump and stop_dump";

INSTANTIATE_TEST_SUITE_P(
    ClusterRuns, RefusedCommands,
    ::testing::Values(
        RefusedRow{"run_folder_exists", R"({"cmd": "start_dump", "run_id": "r8", "cluster": true})", true,
                   R"({"cmd": "start_dump", "run_id": "r8"})", nullptr},
        RefusedRow{"run_id_no_folder_name", R"({"cmd": "start_dump", "run_id": "../r8"})", false,
                   R"({"cmd": "start_dump", "run_id": "../r8"})", nullptr},
        RefusedRow{"other_command", R"({"cmd": "hv_on"})", false, {}, kNotFollowed},
        RefusedRow{"no_command_object", "start_dump r8", false, {}, kNotFollowed}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

// The crate comes up while the broker is down: the follower keeps trying and follows
// once the broker is there.
TEST_F(ClusterRuns, FollowerStartedBeforeTheBrokerFollowsOnceItIsUp)
{
    m_broker.Stop();
    BuildCrate();
    Follow();
    EXPECT_FALSE(WaitFor([&] { return m_follower->Subscribed(); }, 300));
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return m_follower->Subscribed(); }, kLongMs));
    ControlClient aggregator(m_broker.Url());
    ASSERT_TRUE(aggregator.Connected());
    EXPECT_EQ(aggregator.Ask(QJsonObject{{"cmd", "start_dump"}, {"run_id", "late"}}).value("reply").toArray(), kAck);
    m_source->Read(0, 500);
    EXPECT_EQ(aggregator.Ask(QJsonObject{{"cmd", "stop_dump"}}).value("reply").toArray(), kAck);
    ASSERT_TRUE(Settled(500, 2));
    const Cut cut = CutAtMarkers(StreamOn(m_broker.Url(), kSubject));
    ASSERT_EQ(cut.markers.size(), 2u);
    EXPECT_TRUE(cut.inside == Records(0, 500)) << cut.inside.size();
    EXPECT_EQ(cut.end.value("events").toInt(), 500);
}

// A run taken while the broker is down: both boundaries are armed before the publisher
// reaches either. Once the broker is back the stream holds the run between its two
// markers, in order, counted right.
TEST_F(ClusterRuns, RunWhileTheBrokerIsDownIsMarkedOnceItIsBack)
{
    m_broker.Stop();
    BuildCrate();
    m_source->Read(0, 300);
    ASSERT_EQ(AskCommands(QJsonObject{{"cmd", "start_dump"}, {"run_id", "offline"}}), QStringLiteral("[{\"response\": true}]"));
    m_source->Read(300, 1200);
    ASSERT_EQ(AskCommands(QJsonObject{{"cmd", "stop_dump"}}), QStringLiteral("[{\"response\": true}]"));
    m_source->Read(1500, 200);
    EXPECT_EQ(Status().value("run_markers").toInt(), 0);

    ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();
    ASSERT_TRUE(Settled(1700, 2));
    const Cut cut = CutAtMarkers(StreamOn(m_broker.Url(), kSubject));
    ASSERT_EQ(cut.markers.size(), 2u);
    EXPECT_EQ(cut.markers[0].marker, QByteArray(nats_batch::kRunStart));
    EXPECT_EQ(cut.markers[1].marker, QByteArray(nats_batch::kRunEnd));
    EXPECT_TRUE(cut.before == Records(0, 300)) << cut.before.size();
    EXPECT_TRUE(cut.inside == Records(300, 1200)) << cut.inside.size();
    EXPECT_TRUE(cut.after == Records(1500, 200)) << cut.after.size();
    EXPECT_EQ(cut.end.value("events").toInt(), 1200);
    EXPECT_EQ(m_commands->RunEventsStored(), 1200u);
}

// The broker goes away within a run: more batches than the window holds wait in the
// publisher's buffer, and the run's end marker still lands after every one of them.
TEST_F(ClusterRuns, RunEndedWithBatchesInTheBufferIsMarkedAfterThem)
{
    constexpr int kBig = 50000; // more than one batch may hold
    BuildCrate();
    ASSERT_EQ(AskCommands(QJsonObject{{"cmd", "start_dump"}, {"run_id", "buffered"}}),
              QStringLiteral("[{\"response\": true}]"));
    m_source->Read(0, 100);
    ASSERT_TRUE(Settled(100, 1));

    m_broker.Stop();
    // Read only once the link knows: a send into the closing socket would come again
    // later, behind what follows.
    ASSERT_TRUE(WaitFor([&] { return !Status().value("connected").toBool(); }, kLongMs));
    // Each small read closes as a batch of its own, until the window is full...
    int next = 100;
    for (int i = 1; i <= NatsPublish_Thread::kWindow; ++i) {
        m_source->Read(next, 10);
        next += 10;
        ASSERT_TRUE(WaitFor([&] { return Status().value("outstanding").toInt() == i; }, kLongMs)) << i;
    }
    // ...then what follows waits in the buffer.
    m_source->Read(next, kBig);
    next += kBig;
    ASSERT_TRUE(WaitFor([&] { return Status().value("queued").toInt() >= 1; }, kLongMs));
    ASSERT_EQ(AskCommands(QJsonObject{{"cmd", "stop_dump"}}), QStringLiteral("[{\"response\": true}]"));

    ASSERT_TRUE(m_broker.Start()) << m_broker.Log().toStdString();
    ASSERT_TRUE(Settled(quint64(next), 2));
    const Cut cut = CutAtMarkers(StreamOn(m_broker.Url(), kSubject));
    ASSERT_EQ(cut.markers.size(), 2u);
    EXPECT_EQ(cut.markers[1].marker, QByteArray(nats_batch::kRunEnd));
    EXPECT_TRUE(cut.before.empty()) << cut.before.size();
    EXPECT_TRUE(cut.inside == Records(0, next)) << cut.inside.size();
    EXPECT_TRUE(cut.after.empty()) << cut.after.size();
    EXPECT_EQ(cut.end.value("events").toInt(), next);
}

} // namespace
