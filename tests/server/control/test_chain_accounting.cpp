// Loss accounting per branch: a loss on one branch of a fan-out is not a loss of the
// recorded stream.

#include "control/chain_accounting.h"
#include "blocks/recorder.h"
#include "blocks/process_time_sorting.h"
#include "framework/block_context.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Smallest payload: it clones to a fresh one and never serializes. Each payload in an entry counts
// as one event in the losses below.
struct TinyPayload : OrvanePayload
{
    PayloadPtr Clone() const override { return std::make_unique<TinyPayload>(); }
    bool Serialize(int, QByteArray&) const override { return false; }
};

// An entry carrying `payloads` payloads. Three refused entries of 2 payloads each count as 6 lost
// events.
PinEntry Entry(int payloads)
{
    PinEntry e;
    e.data_type = QStringLiteral("energy");
    e.packet = std::make_unique<DataPacket>();
    e.packet.Mutable()->data_type = e.data_type;
    for (int i = 0; i < payloads; ++i)
        e.packet.Mutable()->payloads.push_back(std::make_unique<TinyPayload>());
    return e;
}

// Blocks without workers: the test pushes on the main thread, where a full link
// refuses at once instead of waiting.
class Node : public OrvaneBlock
{
public:
    Node(const QString& path, int outputs, bool inputs)
    {
        SetFullPath(path);
        // Every node reports the same block type, so the tests tell branches apart only by path.
        SetBlockType(QStringLiteral("nats_publish"));
        if (inputs)
            AddInputPin(QStringLiteral("energy"));
        for (int i = 0; i < outputs; ++i)
            AddOutputPin(QStringLiteral("energy"));
    }
    // Exposes the block's own loss counter so a test can put a loss on any node.
    void Lose(quint64 events) { AddLost(events); }
};

// A sink that plays the recorder's role, as the accounting asks it.
class RecordingNode : public Node, public Recorder
{
public:
    // Has one input and no outputs, so it ends the branch it sits on.
    explicit RecordingNode(const QString& path) : Node(path, 0, true) {}
    QLatin1String EnableKey() const override { return QLatin1String("enable_list"); }

protected:
    // No recording worker is created; the node only has to count as a recorder.
    RecordingWorker* Recording() const override { return nullptr; }
};

// source -> fan -> {recorder, publisher}; the link to the publisher is full.
struct FanOut
{
    Node source{QStringLiteral("src"), 1, false};
    Node fan{QStringLiteral("fan"), 2, true};
    RecordingNode recorder{QStringLiteral("rec")};
    Node publisher{QStringLiteral("pub"), 0, true};
    QList<OrvaneBlock*> blocks{&source, &fan, &recorder, &publisher};

    FanOut()
    {
        // Wires src into fan, fan's first output into rec, and its second output into pub.
        fan.InputPins().first()->ConnectTo(source.OutputPins().first());
        recorder.InputPins().first()->ConnectTo(fan.OutputPins().at(0));
        publisher.InputPins().first()->ConnectTo(fan.OutputPins().at(1));
    }
    // Fills the publisher's link, then pushes `refused` more entries of 2 events.
    void StallPublisher(int refused)
    {
        PinOutput* link = fan.OutputPins().at(1);
        // Fills the link with one-payload entries that are accepted. The refused entries pushed
        // afterwards then add their payloads to pub's loss.
        while (link->Size() < PinOutput::kFifoLimit)
            ASSERT_TRUE(link->Push(Entry(1)));
        for (int i = 0; i < refused; ++i)
            EXPECT_FALSE(link->Push(Entry(2)));
    }
};

quint64 BranchLost(const QList<chain::BranchLoss>& branches, const QString& path)
{
    for (const chain::BranchLoss& b : branches) {
        if (b.path == path)
            return b.lost;
    }
    // Reports the missing branch but returns 0, so the remaining checks still run.
    ADD_FAILURE() << "no branch " << path.toStdString();
    return 0;
}

} // namespace

TEST(ChainAccounting, ALossOnAnotherBranchIsNotALossOfTheRecordedStream)
{
    FanOut chain;
    chain.StallPublisher(3);

    // pub's 6 lost events are on a branch without a recorder, so the recorded stream counts no
    // loss.
    EXPECT_EQ(chain::LostFeedingRecorders(chain.blocks), 0u);
    const QList<chain::BranchLoss> branches = chain::BranchLosses(chain.blocks);
    ASSERT_EQ(branches.size(), 2);
    EXPECT_EQ(BranchLost(branches, QStringLiteral("pub")), 6u);
    EXPECT_EQ(BranchLost(branches, QStringLiteral("rec")), 0u);
    for (const chain::BranchLoss& b : branches)
        EXPECT_EQ(b.records, b.path == QLatin1String("rec"));
}

TEST(ChainAccounting, ALossUpstreamOfTheFanOutCountsForEveryBranch)
{
    FanOut chain;
    chain.StallPublisher(1);
    chain.fan.Lose(5);
    chain.source.Lose(4);

    // fan's 5 plus src's 4 are upstream of the split, so they reach rec: 9. pub adds its own 2
    // refused events: 11.
    EXPECT_EQ(chain::LostFeedingRecorders(chain.blocks), 9u);
    const QList<chain::BranchLoss> branches = chain::BranchLosses(chain.blocks);
    EXPECT_EQ(BranchLost(branches, QStringLiteral("rec")), 9u);
    EXPECT_EQ(BranchLost(branches, QStringLiteral("pub")), 11u);
}

TEST(ChainAccounting, ATimeSortersEntrySaysWhatItReleasedOutOfOrder)
{
    BlockContext context;
    context.full_path = QStringLiteral("processing/0/filter_chain/main/chain/ts");
    PinOutput source(QStringLiteral("energy"));
    Process_Time_Sorting sorter(nullptr, context,
                                QJsonDocument::fromJson(R"({"name": "ts", "data_type": "energy"})").object());
    PinInput sink(QStringLiteral("energy"));
    // The sorter is fed directly from a pin output and drained into a pin input, with no other
    // blocks.
    sorter.InputPins().first()->ConnectTo(&source);
    sink.ConnectTo(sorter.OutputPins().first());
    // Checked because the wait below reads the worker's counter.
    ASSERT_NE(sorter.SortingWorker(), nullptr);

    // 300 closes the window of 100, which leaves; 50 comes after it.
    auto stamped = [](std::initializer_list<quint64> stamps) {
        PinEntry e = Entry(0);
        for (quint64 t : stamps) {
            e.packet.Mutable()->payloads.push_back(std::make_unique<TinyPayload>());
            e.packet->payloads.back()->timestamp = t;
        }
        return e;
    };
    ASSERT_TRUE(source.Push(stamped({100, 300})));
    ASSERT_TRUE(source.Push(stamped({50})));
    // The worker handles the entries on its own thread, so the test polls until the late stamp has
    // been counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sorter.SortingWorker()->OutOfOrder() == 1; }, 5000));

    const QJsonObject reply = QJsonDocument::fromJson(chain::CountersReply({&sorter}).toUtf8()).object();
    const QJsonObject entry = reply.value(QStringLiteral("blocks")).toArray().at(0).toObject();
    EXPECT_EQ(entry.value(QStringLiteral("path")).toString(), context.full_path);
    // toInt(-1) makes a missing key fail instead of reading as 0.
    EXPECT_EQ(entry.value(QStringLiteral("early_releases")).toInt(-1), 0);
    EXPECT_EQ(entry.value(QStringLiteral("out_of_order")).toInt(-1), 1);
}

TEST(ChainAccounting, ARecordersOwnLossIsALossOfTheRecordedStream)
{
    FanOut chain;
    chain.recorder.Lose(7);
    chain.publisher.Lose(100);
    // Only the recorder's own 7 counts. The publisher's 100 is on the other branch.
    EXPECT_EQ(chain::LostFeedingRecorders(chain.blocks), 7u);
}
