/*
 * Tests OrvaneBlock's properties and parameter walk, and the wake-up path between an output pin
 * and a worker thread. CountingSink builds a block from a JSON config and adds one input pin named
 * by data_type. Only when LoadParameters succeeds does it start a CountingSink_Thread, which
 * counts entries and payloads in atomics that the tests poll through WaitUntil. Each dataflow test
 * first connects the sink's input pin to a FixtureSource output and then pushes through it. It
 * then compares the counters with what was sent and checks the pin's dropped, size and signal
 * counters. The last test feeds an output pin straight into a FixtureSink, with no worker.
 */
#include "fixture.h"
#include "orvane_block.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using orvane_test::WaitUntil;

// A sink the way block classes are written. `chainOnly` makes the worker rely on the
// wake-ups alone (it does not look at its pin before sleeping), which shows whether
// the signal path itself can lose or strand entries.
class CountingSink_Thread : public OrvaneWorker
{
public:
    // Stores a reference to the pin list, not a copy, so the list passed in must stay alive for as
    // long as the worker runs.
    CountingSink_Thread(const QList<PinInput*>& pins, bool chainOnly)
        : m_pins(pins), m_chainOnly(chainOnly)
    {
    }
    // Written by the worker thread and read by the test thread, hence atomic. Every entry the
    // tests push carries two payloads, so payloads should end at twice entries.
    std::atomic<quint64> entries{0};
    std::atomic<quint64> payloads{0};

protected:
    void run() override
    {
        // An entry without a packet still counts as an entry but adds nothing to payloads.
        auto count = [this](PinEntry& e) {
            payloads += e.packet ? e.packet->payloads.size() : 0;
            ++entries;
        };
        // The default mode hands the pins and the callback to RunInputLoop. Chain-only mode loops
        // on WaitForData, drains just the first pin and ends once WaitForData returns false.
        if (!m_chainOnly) {
            RunInputLoop(m_pins, count);
            return;
        }
        while (WaitForData())
            Drain(m_pins.first(), count);
    }

private:
    const QList<PinInput*>& m_pins;
    const bool m_chainOnly;
};

class CountingSink : public OrvaneBlock
{
public:
    // The input pin is added even if LoadParameters fails, but then no worker is created and
    // Thread() returns null. chainOnly defaults to false, so the property test gets the
    // pin-watching loop.
    CountingSink(QObject* parent, const BlockContext& ctx, const QJsonObject& cfg, bool chainOnly = false)
        : OrvaneBlock(parent)
    {
        SetBlockType(QStringLiteral("counting_sink"));
        SetFullPath(ctx.full_path);
        SetName(cfg.value(QStringLiteral("name")).toString());
        const QString dataType = cfg.value(QStringLiteral("data_type")).toString();
        const bool ok = LoadParameters(cfg);
        AddInputPin(dataType);
        if (ok) {
            // The worker is created after AddInputPin, so the list it reads already holds the pin.
            m_thread = new CountingSink_Thread(InputPins(), chainOnly);
            SetWorker(m_thread);
            m_thread->start();
        }
    }
    // Stops the worker before the block, and the pin list the worker reads, are destroyed.
    ~CountingSink() override { StopWorker(); }
    CountingSink_Thread* Thread() const { return m_thread; }

private:
    CountingSink_Thread* m_thread = nullptr;
};

// QJsonDocument::object() yields an empty object for text that is not a JSON object, so a bad
// config reads as having no keys.
QJsonObject Json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

TEST(OrvaneBlock, NameAndFullPathAreProperties)
{
    BlockContext ctx;
    ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/spec1");
    CountingSink block(nullptr, ctx, Json(R"({"name":"spec1","data_type":"energy"})"));
    EXPECT_EQ(block.property("Name").toString(), QStringLiteral("spec1"));
    EXPECT_EQ(block.property("FullPath").toString(), ctx.full_path);
    EXPECT_EQ(block.BlockType(), QStringLiteral("counting_sink"));
    // A block built from this config is expected not to report Records().
    EXPECT_FALSE(block.Records());

    EXPECT_TRUE(block.setProperty("Name", QStringLiteral("renamed")));
    EXPECT_EQ(block.Name(), QStringLiteral("renamed"));
    EXPECT_TRUE(block.setProperty("FullPath", QStringLiteral("p")));
    EXPECT_EQ(block.FullPath(), QStringLiteral("p"));

    ASSERT_EQ(block.InputPins().size(), 1);
    EXPECT_EQ(block.InputPins().first()->Name(), QStringLiteral("energy"));
    EXPECT_TRUE(block.OutputPins().isEmpty());
    // The reply is pre-filled so that any write by InterpretMessage for an empty JSON message
    // would show.
    QString reply = QStringLiteral("kept");
    block.InterpretMessage(QStringLiteral("{}"), &reply);
    EXPECT_EQ(reply, QStringLiteral("kept"));
}

TEST(OrvaneBlock, ParametersAreVisitedInOrder)
{
    struct Row
    {
        const char* name;
        const char* config;
        QStringList visits; // "name=value"
    };
    // Rows with no parameters, or with parameters that are not an array, expect no visits. A
    // non-object element is still visited, with an empty name and value, which gives "=".
    const Row rows[] = {
        {"later duplicate wins",
         R"({"parameters":[{"param_name":"gain","param_value":1.5},{"param_name":"gain","param_value":2}]})",
         {"gain=1.5", "gain=2"}},
        {"missing parameters", R"({"name":"x"})", {}},
        {"parameters not an array", R"({"parameters":{"param_name":"gain"}})", {}},
        {"element not an object", R"({"parameters":[3,{"param_name":"a","param_value":"s"}]})",
         {"=", "a=s"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QStringList visits;
        double lastGain = 0.0;
        OrvaneBlock::ForEachParameter(Json(r.config), [&](const QString& n, const QJsonValue& v) {
            // Numbers go through QString::number and anything else through toString, so 1.5
            // becomes "1.5", 2 becomes "2" and a missing value becomes "".
            visits << n + "=" + (v.isDouble() ? QString::number(v.toDouble()) : v.toString());
            if (n == QLatin1String("gain"))
                lastGain = v.toDouble();
        });
        EXPECT_EQ(visits, r.visits);
        // Both duplicates are visited in order, so the caller's last assignment leaves gain at
        // 2.0, not 1.5.
        if (QByteArray(r.name) == "later duplicate wins") {
            EXPECT_EQ(lastGain, 2.0);
        }
    }
    // A default-constructed block accepts an empty config.
    OrvaneBlock plain;
    EXPECT_TRUE(plain.LoadParameters(QJsonObject()));
}

// Each of the bursts pushes entriesPerBurst entries and is waited out before the next one starts.
struct BurstCase
{
    const char* name;
    bool chainOnly;
    int bursts;
    int entriesPerBurst;
};

class LosslessWakeup : public ::testing::TestWithParam<BurstCase>
{
};

// A producer pushes a burst and then stops: everything it pushed must reach the
// worker without any later push to shake it loose.
TEST_P(LosslessWakeup, EveryBurstArrivesWithoutAFollowingPush)
{
    const BurstCase& c = GetParam();
    orvane_test::FixtureSource source;
    CountingSink sink(nullptr, BlockContext(), Json(R"({"name":"s","data_type":"energy"})"), c.chainOnly);
    sink.InputPins().first()->ConnectTo(source.Output());

    quint64 sent = 0;
    for (int b = 0; b < c.bursts; ++b) {
        // Each burst comes from a fresh thread that is joined before the wait, so nothing pushes
        // while the sink catches up.
        std::thread producer([&] {
            for (int i = 0; i < c.entriesPerBurst; ++i)
                source.Push(orvane_test::EnergyEntry({{1, 0, 1}, {2, 1, 2}}));
        });
        producer.join();
        sent += quint64(c.entriesPerBurst);
        // sent is the running total. For SmallBurstsChainOnly, after the third burst the sink must
        // reach 3 × 17 = 51.
        ASSERT_TRUE(WaitUntil([&] { return sink.Thread()->entries.load() == sent; }))
            << "burst " << b << ": " << sink.Thread()->entries.load() << " of " << sent;
    }
    // Two payloads per entry: BigBurst sends 2 × 5000 = 10000 entries, so payloads must be 20000.
    EXPECT_EQ(sink.Thread()->payloads.load(), 2 * sent);
    // Zero drops and an empty FIFO show that every pushed entry was taken from the pin.
    EXPECT_EQ(source.Output()->DroppedCount(), 0u);
    EXPECT_EQ(source.Output()->Size(), 0);
}

// Chain-only cases rely on wake-ups alone, while PinWatch cases go through RunInputLoop. The name
// field becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Bursts, LosslessWakeup,
    ::testing::Values(BurstCase{"OneEntryChainOnly", true, 1, 1},
                      BurstCase{"OneEntryPinWatch", false, 1, 1},
                      BurstCase{"SingleEntriesChainOnly", true, 20, 1},
                      BurstCase{"SmallBurstsChainOnly", true, 10, 17},
                      BurstCase{"BigBurstChainOnly", true, 2, 5000},
                      BurstCase{"BigBurstPinWatch", false, 2, 5000}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

TEST(BlockDataflow, SteadyStreamIsDeliveredWithFewWakeups)
{
    orvane_test::FixtureSource source;
    CountingSink sink(nullptr, BlockContext(), Json(R"({"name":"s","data_type":"energy"})"), true);
    sink.InputPins().first()->ConnectTo(source.Output());

    const int total = 100000;
    // giveUp lets the producer quit if the wait times out, so the join below cannot hang.
    std::atomic<bool> giveUp{false};
    std::thread producer([&] {
        for (int i = 0; i < total && !giveUp; ++i) {
            // Stay below the FIFO limit: this test is about wake-ups, not overflow.
            while (source.Output()->Size() >= PinOutput::kFifoLimit - 1 && !giveUp)
                std::this_thread::yield();
            source.Push(orvane_test::EnergyEntry({{quint64(i), 0, 1}, {quint64(i), 1, 2}}));
        }
    });
    const bool delivered = WaitUntil([&] { return sink.Thread()->entries.load() == quint64(total); }, 30000);
    giveUp = true;
    producer.join();
    ASSERT_TRUE(delivered) << sink.Thread()->entries.load() << " of " << total;
    EXPECT_EQ(source.Output()->DroppedCount(), 0u);
    // With 100000 pushes, fewer than 10000 signals means that many pushes shared a single wake-up.
    EXPECT_LT(source.Output()->SignalCount(), quint64(total) / 10)
        << "wake-ups are not coalesced";
}

TEST(BlockDataflow, FixtureSinkCollectsWhatABlockPushes)
{
    // A pass-through stand-in: pushes from the main thread into an output pin.
    OrvaneBlock block;
    // The pin is built on its own with no block attached, and the FixtureSink reads from it.
    PinOutput out(QStringLiteral("energy"));
    orvane_test::FixtureSink sink(&out);
    out.Push(orvane_test::EnergyEntry({{100, 3, 1000}, {120, 4, 2000}}));
    ASSERT_TRUE(sink.WaitForPayloads(2));
    // Index 1 is the second tuple, so timestamp 120 and channel 4. The packet's own timestamp is
    // expected to match that later payload, 120, not the first.
    auto* e = sink.Payload<OrvanePayload_Energy>(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->timestamp, 120u);
    EXPECT_EQ(e->channel, 4u);
    EXPECT_EQ(sink.Entries().front().packet->timestamp, 120u);
}

} // namespace
