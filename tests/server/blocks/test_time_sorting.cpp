#include "blocks/process_time_sorting.h"

#include "captured_log.h"
#include "fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using orvane_test::EnergyEntry;
using orvane_test::EnergyFields;

// Timestamp and id (carried in the channel) of one payload.
struct Ts
{
    quint64 timestamp;
    quint32 id;
};

PinEntry Batch(const std::vector<Ts>& items)
{
    std::vector<PayloadPtr> payloads;
    for (const Ts& t : items)
        payloads.push_back(orvane_test::MakeEnergy({t.timestamp, t.id, 0, 0.0}));
    return orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy"));
}

// One released packet as (packet timestamp, payload timestamps, ids).
struct Group
{
    quint64 timestamp = 0;
    std::vector<quint64> stamps;
    std::vector<quint32> ids;
    bool operator==(const Group& o) const
    {
        return timestamp == o.timestamp && stamps == o.stamps && ids == o.ids;
    }
};

std::ostream& operator<<(std::ostream& os, const Group& g)
{
    os << "{" << g.timestamp << ":";
    for (size_t i = 0; i < g.ids.size(); ++i)
        os << " " << g.stamps[i] << "#" << g.ids[i];
    return os << "}";
}

Group ToGroup(const DataPacket& packet)
{
    Group g;
    g.timestamp = packet.timestamp;
    for (const PayloadPtr& p : packet.payloads) {
        g.stamps.push_back(p->timestamp);
        g.ids.push_back(static_cast<const OrvanePayload_Energy*>(p.get())->channel);
    }
    return g;
}

std::vector<quint64> Stamps(const std::vector<Group>& groups, size_t i)
{
    return i < groups.size() ? groups[i].stamps : std::vector<quint64>{};
}

// Feeds batches to the order buffer and records what it releases.
struct Sorter
{
    TimeSortingBuffer buffer;
    std::vector<Group> released;
    bool Accept(const std::vector<Ts>& items, quint64 now)
    {
        PinEntry e = Batch(items);
        return buffer.Accept(e, now, [this](DataPacketPtr p) {
            EXPECT_EQ(p->data_type, QStringLiteral("energy"));
            released.push_back(ToGroup(*p));
        });
    }
};

// The plain statement of the release rule: keep everything in a list, sort it whole
// after each batch (stable, so equal timestamps keep arrival order), release from the front.
class ReferenceSorter
{
public:
    std::vector<Group> released;
    bool Accept(const std::vector<Ts>& items, quint64 now)
    {
        bool taken = false;
        if (m_buffer.size() < 10000) {
            for (const Ts& t : items)
                m_buffer.push_back(Item{t.timestamp, t.id, now});
            std::stable_sort(m_buffer.begin(), m_buffer.end(),
                             [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
            taken = true;
        }
        if (m_buffer.size() < 2)
            return taken;
        while (!m_buffer.empty()) {
            const Item head = m_buffer.front();
            if (double(now - head.arrival) <= 5000.0)
                break;
            Group g;
            g.timestamp = head.timestamp;
            size_t n = 0;
            while (n < m_buffer.size()
                   && double(m_buffer[n].timestamp) - double(head.timestamp) <= 100.0) {
                g.stamps.push_back(m_buffer[n].timestamp);
                g.ids.push_back(m_buffer[n].id);
                ++n;
            }
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(n));
            released.push_back(g);
        }
        return taken;
    }
    size_t Size() const { return m_buffer.size(); }

private:
    struct Item
    {
        quint64 timestamp;
        quint32 id;
        quint64 arrival;
    };
    std::vector<Item> m_buffer;
};

constexpr quint64 kT0 = 1700000000000000ull; // some wall-clock time in microseconds

TEST(TimeSortingBuffer, ReleasesOnlyOnArrivalInTimestampOrder)
{
    Sorter s;
    EXPECT_TRUE(s.Accept({{300, 1}, {100, 2}, {250, 3}}, kT0));
    EXPECT_TRUE(s.released.empty());
    EXPECT_TRUE(s.Accept({{1000, 4}}, kT0 + 6000));
    ASSERT_EQ(s.released.size(), 2u);
    EXPECT_EQ(Stamps(s.released, 0), (std::vector<quint64>{100}));
    EXPECT_EQ(s.released[0].timestamp, 100u);
    EXPECT_EQ(Stamps(s.released, 1), (std::vector<quint64>{250, 300}));
    EXPECT_EQ(s.released[1].timestamp, 250u);
    EXPECT_EQ(s.buffer.Size(), 1); // 1000 is young
}

TEST(TimeSortingBuffer, GroupDistanceIsMeasuredFromTheFirstPayload)
{
    struct Case
    {
        const char* name;
        std::vector<Ts> old_batch;
        std::vector<std::vector<quint64>> expected;
    };
    const std::vector<Case> cases = {
        {"chain of sixty", {{0, 1}, {60, 2}, {120, 3}}, {{0, 60}, {120}}},
        {"exactly one hundred joins", {{0, 1}, {100, 2}, {201, 3}}, {{0, 100}, {201}}},
        {"one hundred and one does not", {{0, 1}, {101, 2}}, {{0}, {101}}},
        {"equal stamps keep arrival order", {{7, 1}, {7, 2}, {7, 3}}, {{7, 7, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sorter s;
        s.Accept(c.old_batch, kT0);
        s.Accept({{1000000, 99}}, kT0 + 5001);
        ASSERT_EQ(s.released.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(s.released[i].stamps, c.expected[i]);
        if (std::string(c.name) == "equal stamps keep arrival order") {
            EXPECT_EQ(s.released[0].ids, (std::vector<quint32>{1, 2, 3}));
        }
    }
}

TEST(TimeSortingBuffer, HoldTimeBoundaryAndLonePayload)
{
    Sorter s;
    s.Accept({{5, 1}}, kT0);
    EXPECT_EQ(s.buffer.Size(), 1);
    // Exactly 5000 us old is not yet due.
    s.Accept({{7000, 2}}, kT0 + 5000);
    EXPECT_TRUE(s.released.empty());
    // A lone old payload waits for the next arrival; the group then takes a young
    // payload that lies within the window.
    Sorter lone;
    lone.Accept({{5, 1}}, kT0);
    lone.Accept({{50, 2}}, kT0 + 100000);
    ASSERT_EQ(lone.released.size(), 1u);
    EXPECT_EQ(lone.released[0].stamps, (std::vector<quint64>{5, 50}));
    EXPECT_EQ(lone.buffer.Size(), 0);
}

TEST(TimeSortingBuffer, FullBufferRefusesTheEntryAndStillReleases)
{
    Sorter s;
    std::vector<Ts> many;
    for (quint32 i = 0; i < 10000; ++i)
        many.push_back({quint64(i) * 1000, i});
    ASSERT_TRUE(s.Accept(many, kT0));
    EXPECT_EQ(s.buffer.Size(), 10000);
    CapturedLog log;
    EXPECT_FALSE(s.Accept({{5, 70000}, {6, 70001}}, kT0 + 1));
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), 1);
    EXPECT_EQ(s.buffer.Size(), 10000);
    EXPECT_EQ(s.buffer.RefusedCount(), 1u);
    // The refused entry still runs the release phase: everything is old by now.
    EXPECT_FALSE(s.Accept({{1, 70002}}, kT0 + 10000));
    EXPECT_EQ(s.released.size(), 10000u);
    EXPECT_EQ(s.buffer.Size(), 0);
}

// Randomised runs against the reference, including runs that fill the buffer.
struct RandomCase
{
    const char* name;
    unsigned seed;
    int batches;
    int max_batch;
    quint64 stamp_spread;    // how far a batch may reach back in time
    quint64 max_step_us;     // wall-clock step between batches
    quint64 stamp_step;      // how far board time advances per batch
};

class TimeSortingRandom : public ::testing::TestWithParam<RandomCase>
{
};

TEST_P(TimeSortingRandom, MatchesReference)
{
    const RandomCase& c = GetParam();
    CapturedLog log; // also keeps the refusals out of the test output
    std::mt19937_64 rng(c.seed);
    Sorter sorter;
    ReferenceSorter reference;
    quint64 now = kT0;
    quint64 board = 1000000;
    quint32 id = 0;
    int refused = 0;
    for (int b = 0; b < c.batches; ++b) {
        std::vector<Ts> batch;
        const int k = 1 + int(rng() % quint64(c.max_batch));
        for (int i = 0; i < k; ++i) {
            // Repeat earlier stamps now and then so ties are exercised.
            const quint64 back = rng() % (c.stamp_spread + 1);
            quint64 stamp = board - back;
            if (rng() % 8 == 0)
                stamp -= stamp % 50;
            batch.push_back({stamp, id++});
        }
        board += rng() % (c.stamp_step + 1);
        now += rng() % (c.max_step_us + 1);
        const bool a = sorter.Accept(batch, now);
        const bool r = reference.Accept(batch, now);
        ASSERT_EQ(a, r) << "batch " << b;
        refused += a ? 0 : 1;
        ASSERT_EQ(size_t(sorter.buffer.Size()), reference.Size()) << "batch " << b;
    }
    ASSERT_EQ(sorter.released.size(), reference.released.size());
    for (size_t i = 0; i < reference.released.size(); ++i)
        ASSERT_EQ(sorter.released[i], reference.released[i]) << "packet " << i;
    EXPECT_GT(reference.released.size(), 100u);
    if (std::string(c.name) == "fills_buffer") {
        EXPECT_GT(refused, 0);
    }
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), refused);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TimeSortingRandom,
    ::testing::Values(RandomCase{"dense_ties", 1, 6000, 6, 300, 2500, 40},
                      RandomCase{"sparse", 2, 4000, 3, 5000, 4000, 1000},
                      RandomCase{"bursts", 3, 5000, 16, 2000, 12000, 500},
                      RandomCase{"fills_buffer", 4, 3000, 64, 100000, 30, 200}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

// ---- the block ------------------------------------------------------------------------

QJsonObject SorterConfig()
{
    return QJsonDocument::fromJson(R"({"name": "ts", "data_type": "energy", "block_type": "time_sorting",
        "parameters": [{"param_name": "n_windows", "param_value": 3},
                       {"param_name": "timestamp_delta", "param_value": 2.5},
                       {"param_name": "n_windows", "param_value": 4}]})")
        .object();
}

quint64 WallMicros()
{
    return quint64(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

TEST(ProcessTimeSorting, BlockSortsThroughItsPins)
{
    BlockContext ctx;
    ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/ts");
    orvane_test::FixtureSource src; // outlives the block bound to it
    Process_Time_Sorting block(nullptr, ctx, SorterConfig());
    EXPECT_EQ(block.BlockType(), QStringLiteral("time_sorting"));
    EXPECT_EQ(block.Name(), QStringLiteral("ts"));
    EXPECT_EQ(block.property("FullPath").toString(), ctx.full_path);
    EXPECT_EQ(block.NWindows(), 4);
    EXPECT_DOUBLE_EQ(block.TimestampDelta(), 2.5);
    ASSERT_EQ(block.InputPins().size(), 1);
    ASSERT_EQ(block.OutputPins().size(), 1);
    EXPECT_EQ(block.OutputPins()[0]->Name(), QStringLiteral("energy"));

    block.InputPins()[0]->ConnectTo(src.Output());
    orvane_test::FixtureSink sink(block.OutputPins()[0]);

    const quint64 first = WallMicros();
    src.Push(Batch({{300, 1}, {100, 2}, {250, 3}}));
    ASSERT_TRUE(orvane_test::WaitUntil([&] { return src.Output()->Size() == 0; }));
    // The hold time is wall-clock time from when the worker took the entry: wait until
    // it has surely passed.
    const quint64 taken = WallMicros();
    ASSERT_TRUE(orvane_test::WaitUntil([&] { return WallMicros() > taken + 7000; }));
    src.Push(Batch({{1000, 4}}));
    ASSERT_TRUE(sink.WaitForEntries(2));
    auto& entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(ToGroup(*entries[0].packet).stamps, (std::vector<quint64>{100}));
    EXPECT_EQ(ToGroup(*entries[1].packet).stamps, (std::vector<quint64>{250, 300}));
    for (const PinEntry& e : entries) {
        EXPECT_TRUE(e.data_type.isEmpty());
        EXPECT_TRUE(e.source.isEmpty());
        EXPECT_EQ(e.tag1, 0u);
        EXPECT_EQ(e.tag2, 0u);
        EXPECT_GE(e.packet->payloads.front()->arrival_us, first);
    }
}

} // namespace
