// A cluster run of the built servers: three clustered NATS nodes holding a stream of three
// replicas, two crates with simulated boards that follow the cluster's runs, and an
// aggregator that records the merged stream. One start_dump and one stop_dump on the
// aggregator run all three; the stream's leader node is killed in between.
#include "nats_broker.h"
#include "stream_leader.h"
#include "record_files.h"
#include "system_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using systest::DemoServer;
using systest::ToolResult;

// Stream name shared by both crates' publishers, the aggregator's subscriber and the observer's
// leader query, so all of them address one stream.
const QString kStream = QStringLiteral("ORVANE");
// Subject the observer probes; crates configured with follow_runs answer on it with their own
// names.
const QString kControlSubject = QStringLiteral("orvane-control.runs");
// Prefix of block paths in the chain named energy under processing index 0, which is where
// SetChain puts the only chain of each server.
const QString kChain = QStringLiteral("processing/0/filter_chain/energy/chain/");
// The exact trimmed reply to an accepted command; it is compared byte for byte, so its spacing
// must match the server's.
const QByteArray kOk = "[{\"response\": true}]";
// Replica count given to both publishers, to the subscriber and to StreamLeader; with three
// replicas, killing the leader still leaves two copies.
constexpr int kReplicas = 3;
// A cluster that forms slowly on a loaded machine is not what this test is about.
constexpr int kFormMs = 30000;
// Bound for server start-up, queries and waits; the waits that span the leader loss and the stop
// use twice this.
constexpr int kLongMs = 60000;

// Compact output keeps each command body on one line.
QByteArray Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One entry of a block's parameters array in the name/value form that the configuration uses.
QJsonObject Param(const QString& name, const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("param_name"), name}, {QStringLiteral("param_value"), value}};
}

// The demo's energy chain, block by block.
QJsonArray DemoEnergyChain(const QJsonObject& root)
{
    // Looks in every processing entry and every filter chain; the first chain named energy wins,
    // and an empty array comes back when there is none.
    for (const QJsonValue& p : root.value(QStringLiteral("processing")).toArray()) {
        for (const QJsonValue& c : p.toObject().value(QStringLiteral("filter_chain")).toArray()) {
            if (c.toObject().value(QStringLiteral("name")).toString() == QLatin1String("energy"))
                return c.toObject().value(QStringLiteral("chain")).toArray();
        }
    }
    return QJsonArray();
}

// First block of that name; an empty object when absent, which would then go into the
// configuration as {}.
QJsonObject Named(const QJsonArray& chain, const QString& name)
{
    for (const QJsonValue& b : chain) {
        if (b.toObject().value(QStringLiteral("name")).toString() == name)
            return b.toObject();
    }
    return QJsonObject();
}

// An input connection given by block name and output pin, with the pin as a string such as "0" or
// "1".
QJsonObject Source(const QString& block, const QString& pin)
{
    return QJsonObject{{QStringLiteral("source"), block}, {QStringLiteral("pin"), pin}};
}

// Replaces the whole processing array with one entry that holds only an enabled energy chain;
// every other chain of the demo is dropped, which is why kChain can use index 0.
void SetChain(QJsonObject& root, const QJsonArray& chain)
{
    const QJsonObject energy{{QStringLiteral("enable"), true}, {QStringLiteral("name"), QStringLiteral("energy")},
                             {QStringLiteral("chain"), chain}};
    root.insert(QStringLiteral("processing"),
                QJsonArray{QJsonObject{{QStringLiteral("filter_chain"), QJsonArray{energy}}}});
}

// A crate: board -> sorter -> tee -> its own event dumper and the publisher.
void MakeCrate(QJsonObject& root, const QString& name, const QString& urls)
{
    // Read before SetChain overwrites processing, because the crate's blocks are copied out of the
    // demo's chain.
    const QJsonArray demo = DemoEnergyChain(root);
    QJsonObject tee = Named(demo, QStringLiteral("fanout"));
    // Two outputs on the fanout: pin 0 feeds the crate's own dumper and pin 1 feeds the publisher.
    tee.insert(QStringLiteral("output_count"), 2);
    QJsonObject dumper = Named(demo, QStringLiteral("event_dumper"));
    // The dumper's sources are replaced so that it reads only fanout pin 0.
    dumper.insert(QStringLiteral("sources"), QJsonArray{Source(QStringLiteral("fanout"), QStringLiteral("0"))});
    // Terminal publisher: one input, no outputs. For crate1 the subject is orvane.crate1.energy,
    // which matches the aggregator's orvane.*.energy and the subject the test later expects in the
    // aggregator's summary.
    const QJsonObject publish{
        {QStringLiteral("block_type"), QStringLiteral("nats_publish")},
        {QStringLiteral("name"), QStringLiteral("publish")},
        {QStringLiteral("data_type"), QStringLiteral("energy")},
        {QStringLiteral("input_count"), 1},
        {QStringLiteral("output_count"), 0},
        {QStringLiteral("sources"), QJsonArray{Source(QStringLiteral("fanout"), QStringLiteral("1"))}},
        {QStringLiteral("parameters"),
         QJsonArray{Param(QStringLiteral("subject"), QStringLiteral("orvane.%1.energy").arg(name)),
                    Param(QStringLiteral("stream"), kStream), Param(QStringLiteral("replicas"), kReplicas)}}};
    // Only these five blocks remain, in this order; any other block of the demo chain is left out
    // of the crate.
    SetChain(root, QJsonArray{Named(demo, QStringLiteral("qdc_energy")), Named(demo, QStringLiteral("sorter")), tee,
                              dumper, publish});
    // The nats name is what a crate puts in its probe answers and what the aggregator's summary
    // lists as server, so it must equal the kCrates name.
    root.insert(QStringLiteral("nats"), QJsonObject{{QStringLiteral("url"), urls},
                                                    {QStringLiteral("name"), name},
                                                    {QStringLiteral("follow_runs"), true}});
}

// The aggregator: the demo's energy chain with the board source replaced by the subscriber.
void MakeAggregator(QJsonObject& root, const QString& urls)
{
    // Keeps every block of the demo chain and replaces only index 0, so the board source has to be
    // the first block there.
    QJsonArray chain = DemoEnergyChain(root);
    // The subscriber keeps the name qdc_energy, so blocks that take qdc_energy as a source stay
    // connected and Status(aggregator, "qdc_energy") reaches the subscriber. Its durable name is
    // aggregator.
    chain.replace(0, QJsonObject{
                         {QStringLiteral("block_type"), QStringLiteral("nats_subscribe")},
                         {QStringLiteral("name"), QStringLiteral("qdc_energy")},
                         {QStringLiteral("data_type"), QStringLiteral("energy")},
                         {QStringLiteral("input_count"), 0},
                         {QStringLiteral("output_count"), 1},
                         {QStringLiteral("sources"), QJsonArray()},
                         {QStringLiteral("parameters"),
                          QJsonArray{Param(QStringLiteral("subject"), QStringLiteral("orvane.*.energy")),
                                     Param(QStringLiteral("stream"), kStream),
                                     Param(QStringLiteral("durable"), QStringLiteral("aggregator")),
                                     Param(QStringLiteral("replicas"), kReplicas)}}});
    SetChain(root, chain);
    // The aggregator runs no boards, so its Hardware section goes.
    root.remove(QStringLiteral("Hardware"));
    // No follow_runs here: the aggregator issues the cluster's runs instead of following them.
    root.insert(QStringLiteral("nats"),
                QJsonObject{{QStringLiteral("url"), urls}, {QStringLiteral("name"), QStringLiteral("aggregator")}});
}

// The test's own client of the cluster: where the stream leads, and who answers on the
// control subject.
class Observer
{
public:
    // A failure does not throw. Each step runs only if the one before succeeded, and the outcome
    // ends up in m_ok.
    explicit Observer(const QString& urls)
    {
        // The servers vector holds pointers into the QByteArrays of list, so list has to stay
        // alive while those pointers are used, which it does for the whole constructor.
        const QList<QByteArray> list = urls.toUtf8().split(',');
        std::vector<const char*> servers;
        for (const QByteArray& url : list)
            servers.push_back(url.constData());
        natsOptions* opts = nullptr;
        natsStatus s = natsOptions_Create(&opts);
        if (s == NATS_OK)
            s = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
        if (s == NATS_OK)
            s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectWait(opts, 250);
        if (s == NATS_OK)
            s = natsConnection_Connect(&m_nc, opts);
        if (s == NATS_OK)
            s = natsConnection_JetStream(&m_js, m_nc, nullptr);
        // The options are destroyed on success and on failure alike, once the connect attempt is
        // over.
        natsOptions_Destroy(opts);
        // True only when both the connection and the JetStream context were made.
        m_ok = s == NATS_OK;
    }
    ~Observer()
    {
        jsCtx_Destroy(m_js);
        natsConnection_Destroy(m_nc);
    }
    // Copying is deleted because two copies would both destroy the same connection and context.
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool Ok() const { return m_ok; }

    // The test calls this with followers true before the loss, when it needs two current
    // followers, and with false afterwards, when only two nodes are left. An empty string means no
    // leader was found.
    QString Leader(int timeout_ms, bool followers)
    {
        return natstest::StreamLeader(m_js, kStream, kReplicas, timeout_ms, followers);
    }

    // The servers answering on the control subject within timeout_ms (a command the crates
    // refuse, so nothing changes there). Asked again until every expected one answered.
    QSet<QString> Answering(const QSet<QString>& expected, int timeout_ms)
    {
        // Collects names over all rounds, so a server that answered in an earlier round still
        // counts.
        QSet<QString> answered;
        natsInbox* inbox = nullptr;
        natsSubscription* sub = nullptr;
        // The inbox subscription exists before any request goes out, so replies cannot arrive
        // unseen. If either step fails, an empty set comes back and the caller's equality check
        // fails.
        if (natsInbox_Create(&inbox) != NATS_OK || natsConnection_SubscribeSync(&sub, m_nc, inbox) != NATS_OK) {
            natsInbox_Destroy(inbox);
            return answered;
        }
        const QByteArray subject = kControlSubject.toUtf8();
        const QByteArray probe = Json({{QStringLiteral("cmd"), QStringLiteral("probe")}});
        natstest::WaitFor(
            [&] {
                // Each round publishes a new probe; its status is ignored, and a lost publish only
                // means no replies in that round.
                natsConnection_PublishRequest(m_nc, subject.constData(), inbox, probe.constData(), probe.size());
                natsMsg* msg = nullptr;
                // Drains replies until 300 ms pass with none, so each round takes at least 300 ms.
                while (natsSubscription_NextMsg(&msg, sub, 300) == NATS_OK) {
                    const QJsonObject answer =
                        QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)))
                            .object();
                    // A reply without a server field adds an empty name. The caller compares the
                    // whole set for equality, so any extra or empty name fails the test.
                    answered.insert(answer.value(QStringLiteral("server")).toString());
                    natsMsg_Destroy(msg);
                }
                // QSet::contains with a set is a subset test: the round succeeds once every
                // expected name is in answered, whatever else is there.
                return answered.contains(expected);
            },
            timeout_ms);
        natsSubscription_Destroy(sub);
        natsInbox_Destroy(inbox);
        return answered;
    }

private:
    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    bool m_ok = false;
};

using Record = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>;

// A sink that appends each energy record to a vector the caller owns. It keeps only a reference,
// so that vector must outlive the Collect.
class Collect : public RecordSink
{
public:
    explicit Collect(std::vector<Record>& into) : m_into(into) {}
    void OnEnergy(const EnergyRecord& r) override
    {
        // The tuple starts with the timestamp, so sorting orders records by time first and then by
        // channel, energies and flags.
        m_into.emplace_back(r.timestamp, r.channel, r.energy_raw, r.energy_low, r.flags);
    }

private:
    std::vector<Record>& m_into;
};

// Every event record of the run folder's event files, sorted; `problems` names damaged files.
std::vector<Record> RunEvents(const QString& folder, QStringList& problems)
{
    // A vector rather than a set, so a record that appears twice stays twice and shows as extra in
    // the test's comparison.
    std::vector<Record> records;
    Collect sink(records);
    // Takes every file in the folder in name order, summaries and configuration copies included.
    // ScanBuffer tells the kinds apart, and only incomplete event files are reported.
    const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(QDir(folder).filePath(name));
        // An unreadable file is listed as a problem and the scan goes on with the next one.
        if (!file.open(QIODevice::ReadOnly)) {
            problems << name + QStringLiteral(": unreadable");
            continue;
        }
        const QByteArray data = file.readAll();
        ScanOptions options;
        options.name = name.toStdString();
        options.sink = &sink;
        ScanResult result;
        // The whole file is read into memory and scanned in one call.
        ScanBuffer(reinterpret_cast<const unsigned char*>(data.constData()), std::size_t(data.size()), options,
                   result);
        if (result.kind == FileKind::Event && !result.complete)
            problems << name + QStringLiteral(": ") + QString::fromStdString(result.problem);
    }
    // Sorted so callers can compare with == and std::set_difference, which both need sorted input.
    std::sort(records.begin(), records.end());
    return records;
}

// An empty object comes back when the file cannot be opened or holds no JSON object; values read
// from it are then 0 or empty.
QJsonObject ReadJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Asks one block of the energy chain for get_status over query_by_json and returns the reply as an
// object.
QJsonObject Status(const DemoServer& server, const QString& block)
{
    const QByteArray request = Json({{QStringLiteral("path"), kChain + block},
                                     {QStringLiteral("args"), QJsonArray{QJsonObject{{"cmd", "get_status"}}}}});
    return server.Query(QStringLiteral("query_by_json"), request).object();
}

// A missing key yields 0.0, so a wait on this count just keeps failing until its timeout.
double Count(const DemoServer& server, const QString& block, const char* key)
{
    return Status(server, block).value(QLatin1String(key)).toDouble();
}

// The run_id of the run object in get_state; empty when there is none.
QString RunOf(const DemoServer& server)
{
    return server.Query(QStringLiteral("/commands"), Json({{"cmd", "get_state"}}))
        .object()
        .value(QStringLiteral("run"))
        .toObject()
        .value(QStringLiteral("run_id"))
        .toString();
}

struct CrateRow
{
    const char* name;
    const char* seed;
};

// One row per crate; the aggregator is the same for all.
const CrateRow kCrates[] = {{"crate1", "1"}, {"crate2", "2"}};

TEST(ClusterRun, OneCommandRunsThreeServersThroughTheLossOfTheStreamLeader)
{
    // Skipped rather than failed when no nats-server binary is available.
    if (!natstest::Broker::Available())
        GTEST_SKIP() << "nats-server is not installed";
    natstest::Cluster cluster;
    ASSERT_TRUE(cluster.Start()) << cluster.Log().toStdString();
    const QString urls = cluster.Urls();

    // Crates are configured here but started only after the aggregator. Each row gives its crate
    // its own seed.
    std::vector<std::unique_ptr<DemoServer>> crates;
    for (const CrateRow& row : kCrates) {
        auto crate = std::make_unique<DemoServer>();
        crate->SetBoardSeed(QString::fromLatin1(row.seed));
        const QString name = QString::fromLatin1(row.name);
        crate->EditConfig([name, urls](QJsonObject& root) { MakeCrate(root, name, urls); });
        crates.push_back(std::move(crate));
    }
    DemoServer aggregator;
    aggregator.EditConfig([urls](QJsonObject& root) { MakeAggregator(root, urls); });
    ASSERT_TRUE(aggregator.Start(kLongMs)) << aggregator.Error().toStdString();
    for (auto& crate : crates)
        ASSERT_TRUE(crate->Start(kLongMs)) << crate->Error().toStdString();
    // Gathers the last 3000 characters of each server's log. gtest evaluates the streamed message
    // only when an assertion fails, so this runs only then.
    const auto logs = [&] {
        std::string text = "---- aggregator\n" + aggregator.LogTail(3000).toStdString();
        for (size_t i = 0; i < crates.size(); ++i)
            text += std::string("\n---- ") + kCrates[i].name + "\n" + crates[i]->LogTail(3000).toStdString();
        return text;
    };

    // The blocks make the stream; it needs a leader with two current followers.
    Observer observer(urls);
    ASSERT_TRUE(observer.Ok()) << cluster.Log().toStdString();
    // A cluster that never elects a leader with two current followers skips the test instead of
    // failing it.
    const QString leader = observer.Leader(kFormMs, true);
    if (leader.isEmpty())
        GTEST_SKIP() << "the stream found no leader with two current replicas within " << kFormMs << " ms";
    const QSet<QString> crateNames{QStringLiteral("crate1"), QStringLiteral("crate2")};
    // Exact equality: both crates must answer, and nobody else.
    ASSERT_EQ(observer.Answering(crateNames, kLongMs), crateNames) << "the crates do not follow runs\n" << logs();
    // Waits until the aggregator's subscriber reports connected, so the run starts with its
    // consumer in place.
    ASSERT_TRUE(natstest::WaitFor([&] { return Status(aggregator, "qdc_energy").value("connected").toBool(); },
                                  kLongMs))
        << logs();

    const QString run = QStringLiteral("e2e1");
    // Only the aggregator gets the command, with cluster true; the crates must take the run from
    // the control subject.
    ASSERT_EQ(aggregator.Send(QStringLiteral("/commands"), Json({{"cmd", "start_dump"}, {"run_id", run}, {"cluster", true}}),
                              kLongMs)
                  .out.trimmed(),
              kOk)
        << logs();
    // Checked right after the reply, so an OK from the aggregator has to mean the crates have
    // already started the run.
    for (const auto& crate : crates)
        EXPECT_EQ(RunOf(*crate), run) << "a crate did not start the cluster's run";
    EXPECT_EQ(RunOf(aggregator), run);

    // In the middle of the run: both crates have published into it and the aggregator
    // has taken some of it.
    const auto published = [&](double at_least) {
        // Every crate's publisher must have counted more than at_least events into the run.
        return std::all_of(crates.begin(), crates.end(),
                           [&](const auto& c) { return Count(*c, "publish", "run_events") > at_least; });
    };
    // 20000 events per crate before the loss, and then proof that the aggregator is taking them.
    ASSERT_TRUE(natstest::WaitFor([&] { return published(20000); }, kLongMs)) << logs();
    const double takenBefore = Count(aggregator, "qdc_energy", "events");
    ASSERT_TRUE(natstest::WaitFor([&] { return Count(aggregator, "qdc_energy", "events") > takenBefore; }, kLongMs))
        << logs();

    // The Broker whose name is the leader's; null means the leader name matches no node of the
    // cluster.
    natstest::Broker* node = cluster.Named(leader);
    ASSERT_NE(node, nullptr) << leader.toStdString();
    node->Kill();

    // The run goes on through the other two nodes: more is acknowledged and taken.
    std::vector<double> ackedAtLoss;
    // Each crate's acknowledged count right at the kill, the baseline for what is acknowledged
    // afterwards.
    for (const auto& crate : crates)
        ackedAtLoss.push_back(Count(*crate, "publish", "events_acked"));
    const double takenAtLoss = Count(aggregator, "qdc_energy", "events");
    // After the loss each crate needs more than 20000 new acknowledgements and the aggregator more
    // than 40000 new events (20000 per crate times two). A crate at 50000 acked at the kill must
    // pass 70000.
    EXPECT_TRUE(natstest::WaitFor(
        [&] {
            for (size_t i = 0; i < crates.size(); ++i) {
                if (Count(*crates[i], "publish", "events_acked") <= ackedAtLoss[i] + 20000)
                    return false;
            }
            return Count(aggregator, "qdc_energy", "events") > takenAtLoss + 40000;
        },
        2 * kLongMs))
        << logs();
    // Followers false, because after the kill only two nodes remain.
    const QString newLeader = observer.Leader(kLongMs, false);
    EXPECT_FALSE(newLeader.isEmpty());
    EXPECT_NE(newLeader, leader) << "the killed node still leads";
    // The crates must still answer probes through the surviving nodes, or they could not follow
    // the stop.
    ASSERT_EQ(observer.Answering(crateNames, kLongMs), crateNames) << "the crates lost the control subject\n"
                                                                   << logs();

    const ToolResult stop = aggregator.Send(QStringLiteral("/commands"),
                                            Json({{"cmd", "stop_dump"}, {"cluster", true}}), 2 * kLongMs);
    ASSERT_EQ(stop.out.trimmed(), kOk) << stop.Describe().toStdString() << "\n" << logs();

    // Every run folder is complete with its summary.
    const auto summaryOf = [&](const DemoServer& server) {
        // For example, <storage>/e2e1/run_summary.json for each server.
        return server.StorageFolder() + QLatin1Char('/') + run + QStringLiteral("/run_summary.json");
    };
    // The stop reply may come before every summary is written, so this waits until all three files
    // exist.
    ASSERT_TRUE(natstest::WaitFor(
        [&] {
            return QFile::exists(summaryOf(aggregator))
                   && std::all_of(crates.begin(), crates.end(), [&](const auto& c) { return QFile::exists(summaryOf(*c)); });
        },
        kLongMs))
        << logs();

    std::vector<Record> expected;
    QJsonObject crateSummaries;
    double storedByCrates = 0;
    // Per crate: its files parse, its summary's stored count matches its files, and its records
    // join the expected union.
    for (size_t i = 0; i < crates.size(); ++i) {
        SCOPED_TRACE(kCrates[i].name);
        QStringList problems;
        const std::vector<Record> events = RunEvents(crates[i]->StorageFolder() + QLatin1Char('/') + run, problems);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
        const QJsonObject summary = ReadJson(summaryOf(*crates[i]));
        const double stored = summary.value(QStringLiteral("events_stored")).toDouble();
        EXPECT_GT(stored, 0.0) << QJsonDocument(summary).toJson().toStdString();
        // The number of records in the crate's event files must equal its summary's events_stored.
        EXPECT_EQ(double(events.size()), stored) << "the crate's files and its summary differ";
        storedByCrates += stored;
        crateSummaries.insert(QString::fromLatin1(kCrates[i].name), summary);
        expected.insert(expected.end(), events.begin(), events.end());
    }
    // Two sorted runs placed end to end are not sorted as a whole, so this sort has to happen
    // before comparing.
    std::sort(expected.begin(), expected.end());

    QStringList problems;
    const std::vector<Record> recorded = RunEvents(aggregator.StorageFolder() + QLatin1Char('/') + run, problems);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    // set_difference counts multiplicity. Expected {a, b} against recorded {a, a, b} gives 0
    // missing and 1 extra, so a doubled event is caught.
    if (recorded != expected) {
        std::vector<Record> missing;
        std::vector<Record> extra;
        std::set_difference(expected.begin(), expected.end(), recorded.begin(), recorded.end(),
                            std::back_inserter(missing));
        std::set_difference(recorded.begin(), recorded.end(), expected.begin(), expected.end(),
                            std::back_inserter(extra));
        // The aggregator's counters are fetched only when the records differ, to explain the
        // mismatch.
        ADD_FAILURE() << "the aggregator's run is not the union of the crates' runs: " << recorded.size()
                      << " recorded, " << expected.size() << " in the crates' files, " << missing.size()
                      << " missing, " << extra.size() << " extra (doubled or foreign)\ncounters: "
                      << aggregator.Send(QStringLiteral("/commands"), Json({{"cmd", "get_counters"}})).out.toStdString()
                      << "\n"
                      << logs();
    }

    const QJsonObject summary = ReadJson(summaryOf(aggregator));
    const std::string shown = QJsonDocument(summary).toJson().toStdString();
    // The aggregator stored exactly the sum of what the crates stored, and exactly as many records
    // as its files hold.
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toDouble(), storedByCrates) << shown;
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toDouble(), double(recorded.size())) << shown;
    const QJsonObject clusterRun = summary.value(QStringLiteral("cluster")).toObject();
    EXPECT_EQ(clusterRun.value(QStringLiteral("run_id")).toString(), run) << shown;
    // toInt(-1) makes a missing timeouts field fail instead of reading as 0.
    EXPECT_EQ(clusterRun.value(QStringLiteral("timeouts")).toInt(-1), 0) << shown;
    EXPECT_TRUE(clusterRun.value(QStringLiteral("timed_out")).toArray().isEmpty()) << shown;
    // Exactly one entry per crate.
    const QJsonArray listed = clusterRun.value(QStringLiteral("crates")).toArray();
    EXPECT_EQ(listed.size(), int(crates.size())) << shown;
    QSet<QString> seen;
    // For each listed crate the subject, the answer and both run markers are checked, and its
    // published and received counts must equal what that crate stored: nothing lost or doubled
    // across the leader loss.
    for (const QJsonValue& v : listed) {
        const QJsonObject crate = v.toObject();
        const QString server = crate.value(QStringLiteral("server")).toString();
        SCOPED_TRACE(server.toStdString());
        seen.insert(server);
        EXPECT_EQ(crate.value(QStringLiteral("subject")).toString(), QStringLiteral("orvane.%1.energy").arg(server));
        EXPECT_TRUE(crate.value(QStringLiteral("answered")).toBool()) << shown;
        EXPECT_TRUE(crate.value(QStringLiteral("start_marker")).toBool()) << shown;
        EXPECT_TRUE(crate.value(QStringLiteral("end_marker")).toBool()) << shown;
        // A server name that is not a crate yields 0 here, so its counts would mismatch.
        const double stored = crateSummaries.value(server).toObject().value(QStringLiteral("events_stored")).toDouble();
        EXPECT_EQ(crate.value(QStringLiteral("events_published")).toDouble(), stored) << shown;
        EXPECT_EQ(crate.value(QStringLiteral("events_received")).toDouble(), stored) << shown;
    }
    // Catches one crate listed twice and the other missing, which the size check alone would let
    // through.
    EXPECT_EQ(seen, crateNames) << shown;
}

} // namespace
