/*
 * Tests the tee block, which hands each entry from its single input pin to every one of its output
 * pins. A fixture source feeds the tee's input and fixture sinks drain its outputs. The first test
 * checks that entry fields and the very packet reach both outputs, and that changing the packet
 * through Mutable gives only that holder a copy. The other tests check how output_count is read
 * from the config, that entries are still consumed with no outputs, that a full output drops only
 * its own copy, and that consumer wakeups are coalesced.
 */
#include "blocks/process_tee.h"

#include "fixture.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// On malformed JSON, fromJson yields a null document, so this returns an empty object.
QJsonObject TeeConfig(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Analog samples hold t * 1000 + i, so every value names its track and index; track 2, sample 5
// holds 2005, which the first test looks for.
std::unique_ptr<OrvanePayload_Waves> MakeFrame(int tracks, int samples)
{
    auto waves = std::make_unique<OrvanePayload_Waves>();
    waves->timestamp = 42;
    waves->sample_count = quint32(samples);
    for (int t = 0; t < tracks; ++t) {
        auto w = std::make_unique<OrvanePayload_Wave>();
        w->channel = quint32(t);
        for (int i = 0; i < samples; ++i) {
            w->analog.push_back(double(t * 1000 + i));
            w->digital.push_back(quint32(i & 15));
        }
        waves->tracks.push_back(std::move(w));
    }
    return waves;
}

// Each test gets a fresh context and a source whose output pin is named "waveform".
struct TeeFixture : ::testing::Test
{
    BlockContext ctx;
    orvane_test::FixtureSource src{QStringLiteral("waveform")};
};

TEST_F(TeeFixture, OutputsShareOnePacketAndAChangeStaysWithItsOutput)
{
    Process_Tee tee(nullptr, ctx, TeeConfig(R"({"name": "t", "data_type": "waveform", "output_count": 2})"));
    EXPECT_EQ(tee.BlockType(), QStringLiteral("tee"));
    ASSERT_EQ(tee.OutputPins().size(), 2);
    tee.InputPins()[0]->ConnectTo(src.Output());
    auto a = std::make_unique<orvane_test::FixtureSink>(tee.OutputPins()[0]);
    // Both sinks are attached before the push, so each output has a consumer when the entry
    // arrives.
    orvane_test::FixtureSink b(tee.OutputPins()[1]);

    std::vector<PayloadPtr> payloads;
    payloads.push_back(MakeFrame(3, 64));
    PinEntry in = orvane_test::MakeEntry(std::move(payloads), QStringLiteral("waveform"), 7);
    in.source = QStringLiteral("endpoints\\waveform");
    in.tag2 = 9;
    // The raw pointer is taken before the entry is moved away, so payload identity can be compared
    // after delivery.
    const OrvanePayload* original = in.packet->payloads[0].get();
    src.Push(std::move(in));

    ASSERT_TRUE(a->WaitForEntries(1));
    ASSERT_TRUE(b.WaitForEntries(1));
    // An empty source pin shows the tee took the entry off its input.
    EXPECT_EQ(src.Output()->Size(), 0);
    PinEntry& ea = a->Entries()[0];
    PinEntry& eb = b.Entries()[0];
    for (PinEntry* e : {&ea, &eb}) {
        EXPECT_EQ(e->data_type, QStringLiteral("waveform"));
        EXPECT_EQ(e->source, QStringLiteral("endpoints\\waveform"));
        EXPECT_EQ(e->tag1, 7u);
        EXPECT_EQ(e->tag2, 9u);
        EXPECT_EQ(e->packet->data_type, QStringLiteral("waveform"));
        EXPECT_EQ(e->packet->timestamp, 42u);
    }
    // No copy on the way: both outputs hold the very payload that came in.
    EXPECT_EQ(ea.packet.get(), eb.packet.get());
    EXPECT_EQ(ea.packet->payloads[0].get(), original);
    // Two holders: one per output entry, with no third reference kept inside the tee.
    EXPECT_EQ(ea.packet.Holders(), 2);

    // A consumer that changes the packet gets its own copy; the other output's is untouched.
    DataPacket* mine = ea.packet.Mutable();
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(static_cast<const DataPacket*>(mine), eb.packet.get());
    auto* changed = dynamic_cast<OrvanePayload_Waves*>(mine->payloads[0].get());
    ASSERT_NE(changed, nullptr);
    changed->tracks[2]->analog[5] = -1.0;
    changed->timestamp = 1;
    auto* wb = b.Payload<OrvanePayload_Waves>(0);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(static_cast<const OrvanePayload*>(wb), original);
    EXPECT_EQ(wb->tracks[2]->analog[5], 2005.0);
    EXPECT_EQ(wb->timestamp, 42u);
    EXPECT_EQ(eb.packet.Holders(), 1);

    // Destroying one consumer's entry leaves the other's intact (ASan would see a share).
    a.reset();
    EXPECT_EQ(wb->tracks[2]->analog[5], 2005.0);
    EXPECT_EQ(wb->tracks[2]->analog.size(), 64u);
}

// Only a top-level integer output_count of zero or more counts; a parameter entry, a missing key,
// a negative value or a string all give zero outputs, and there is always one input.
TEST_F(TeeFixture, OutputCountOnlyAtTopLevel)
{
    struct Case
    {
        const char* name;
        const char* json;
        int outputs;
    };
    const std::vector<Case> cases = {
        {"top level", R"({"name": "t", "output_count": 3})", 3},
        {"inside parameters is ignored",
         R"({"name": "t", "parameters": [{"param_name": "output_count", "param_value": 2}]})", 0},
        {"missing", R"({"name": "t"})", 0},
        {"negative", R"({"name": "t", "output_count": -4})", 0},
        {"as a string", R"({"name": "t", "output_count": "2"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process_Tee tee(nullptr, ctx, TeeConfig(c.json));
        EXPECT_EQ(tee.OutputPins().size(), c.outputs);
        EXPECT_EQ(tee.InputPins().size(), 1);
    }
}

TEST_F(TeeFixture, NoOutputsConsumesAndFullOutputDropsOnlyItsCopy)
{
    {
        // With no output_count, the tee has no outputs but still takes the entry, so
        // EntriesHandled reaches 1 and the source pin empties.
        Process_Tee tee(nullptr, ctx, TeeConfig(R"({"name": "t", "data_type": "energy"})"));
        tee.InputPins()[0]->ConnectTo(src.Output());
        src.Push(orvane_test::EnergyEntry({{1, 2, 3}}));
        ASSERT_TRUE(orvane_test::WaitUntil([&] { return tee.EntriesHandled() == 1; }));
        EXPECT_EQ(src.Output()->Size(), 0);
    }
    orvane_test::FixtureSource energy; // outlives the tee bound to it
    Process_Tee tee(nullptr, ctx, TeeConfig(R"({"name": "t", "data_type": "energy", "output_count": 2})"));
    // Fill output 0 to its limit with nobody draining it.
    for (int i = 0; i < PinOutput::kFifoLimit; ++i)
        ASSERT_TRUE(tee.OutputPins()[0]->Push(orvane_test::EnergyEntry({{quint64(i), 0, 0}})));
    // Connecting only after output 0 is full makes the one new entry meet a full output 0 and an
    // empty output 1.
    tee.InputPins()[0]->ConnectTo(energy.Output());
    orvane_test::FixtureSink second(tee.OutputPins()[1]);
    energy.Push(orvane_test::EnergyEntry({{5, 1, 100}}));
    ASSERT_TRUE(second.WaitForPayloads(1));
    EXPECT_EQ(second.Payload<OrvanePayload_Energy>(0)->energy_raw, 100u);
    EXPECT_EQ(tee.OutputPins()[0]->Size(), PinOutput::kFifoLimit);
    // Output 0 keeps its limit and counts one drop, while output 1 still received payload 100.
    EXPECT_EQ(tee.OutputPins()[0]->DroppedCount(), 1u);
}

TEST_F(TeeFixture, ConsumersAreNotWokenPerEntry)
{
    orvane_test::FixtureSource energy;
    // All 500 entries are queued before the tee exists, so they arrive as one burst.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(energy.Push(orvane_test::EnergyEntry({{quint64(i), 1, 2}})));
    Process_Tee tee(nullptr, ctx, TeeConfig(R"({"name": "t", "data_type": "energy", "output_count": 2})"));
    orvane_test::FixtureSink a(tee.OutputPins()[0]);
    orvane_test::FixtureSink b(tee.OutputPins()[1]);
    tee.InputPins()[0]->ConnectTo(energy.Output()); // announces the 500 queued entries
    ASSERT_TRUE(orvane_test::WaitUntil([&] { return tee.EntriesHandled() == 500; }));
    ASSERT_TRUE(b.WaitForEntries(500));
    // Wakes are coalesced while the main thread has not passed one on: a handful for
    // the burst, not one per entry.
    EXPECT_LT(a.Input()->WakeupCount(), 20u);
    EXPECT_LT(b.Input()->WakeupCount(), 20u);
    // Delivered equals received even with two outputs, so the counter counts entries, not
    // per-output copies.
    const BlockCounters c = tee.Counters();
    EXPECT_EQ(c.received, 500u);
    EXPECT_EQ(c.delivered, 500u);
    EXPECT_EQ(c.lost, 0u);
}

} // namespace
