#include "blocks/process_time_sorting.h"

#include "captured_log.h"
#include "fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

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
    void Keep(DataPacketPtr p)
    {
        EXPECT_EQ(p->data_type, QStringLiteral("energy"));
        released.push_back(ToGroup(*p));
    }
    void Accept(const std::vector<Ts>& items, quint64 now)
    {
        PinEntry e = Batch(items);
        buffer.Accept(e, now, [this](DataPacketPtr p) { Keep(std::move(p)); });
    }
    void Tick(quint64 now)
    {
        buffer.ReleaseDue(now, [this](DataPacketPtr p) { Keep(std::move(p)); });
    }
    void Flush()
    {
        buffer.Flush([this](DataPacketPtr p) { Keep(std::move(p)); });
    }
};

// The plain statement of the release rule: keep everything in a list, sort it whole
// after each batch (stable, so equal timestamps keep arrival order); while more than
// 10000 are held, release from the front early; then release from the front while the
// payload that arrived first is older than the hold time.
class ReferenceSorter
{
public:
    std::vector<Group> released;
    quint64 early = 0;
    void Accept(const std::vector<Ts>& items, quint64 now)
    {
        for (const Ts& t : items)
            m_buffer.push_back(Item{t.timestamp, t.id, now});
        std::stable_sort(m_buffer.begin(), m_buffer.end(),
                         [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
        while (m_buffer.size() > 10000) {
            ++early;
            ReleaseHead();
        }
        while (!m_buffer.empty() && double(now - OldestArrival()) > 5000.0)
            ReleaseHead();
    }
    size_t Size() const { return m_buffer.size(); }

private:
    quint64 OldestArrival() const
    {
        quint64 oldest = m_buffer.front().arrival;
        for (const Item& i : m_buffer)
            oldest = std::min(oldest, i.arrival);
        return oldest;
    }
    void ReleaseHead()
    {
        const Item head = m_buffer.front();
        Group g;
        g.timestamp = head.timestamp;
        size_t n = 0;
        while (n < m_buffer.size() && double(m_buffer[n].timestamp) - double(head.timestamp) <= 100.0) {
            g.stamps.push_back(m_buffer[n].timestamp);
            g.ids.push_back(m_buffer[n].id);
            ++n;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(n));
        released.push_back(g);
    }

    struct Item
    {
        quint64 timestamp;
        quint32 id;
        quint64 arrival;
    };
    std::vector<Item> m_buffer;
};

constexpr quint64 kT0 = 1700000000000000ull; // some wall-clock time in microseconds

TEST(TimeSortingBuffer, ReleasesInTimestampOrderOnceHeldLongEnough)
{
    Sorter s;
    s.Accept({{300, 1}, {100, 2}, {250, 3}}, kT0);
    EXPECT_TRUE(s.released.empty());
    EXPECT_EQ(s.buffer.UsUntilDue(kT0), 5001);
    s.Accept({{1000, 4}}, kT0 + 6000);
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
    s.Tick(kT0 + 5000);
    EXPECT_TRUE(s.released.empty());
    // A lone payload leaves once it is older than the hold time, with nothing arriving.
    s.Tick(kT0 + 5001);
    ASSERT_EQ(s.released.size(), 1u);
    EXPECT_EQ(s.released[0].stamps, (std::vector<quint64>{5}));
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 6000), -1);
    // A group that falls due takes a young payload lying within the window.
    Sorter joined;
    joined.Accept({{5, 1}}, kT0);
    joined.Accept({{50, 2}}, kT0 + 100000);
    ASSERT_EQ(joined.released.size(), 1u);
    EXPECT_EQ(joined.released[0].stamps, (std::vector<quint64>{5, 50}));
    EXPECT_EQ(joined.buffer.Size(), 0);
}

TEST(TimeSortingBuffer, AnOldPayloadIsNotHeldBackByYoungerSmallerStamps)
{
    // 900 waits since kT0; 100 and 200 came later with smaller stamps. Once 900 is due,
    // everything before it in time order leaves with it, so nothing waits much longer
    // than the hold time.
    Sorter s;
    s.Accept({{900, 1}}, kT0);
    s.Accept({{100, 2}, {200, 3}}, kT0 + 4000);
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 4000), 1001);
    s.Tick(kT0 + 5001);
    ASSERT_EQ(s.released.size(), 2u);
    EXPECT_EQ(s.released[0].stamps, (std::vector<quint64>{100, 200}));
    EXPECT_EQ(s.released[1].stamps, (std::vector<quint64>{900}));
}

TEST(TimeSortingBuffer, AFullBufferReleasesEarlyAndDestroysNothing)
{
    CapturedLog log;
    Sorter s;
    std::vector<Ts> many;
    for (quint32 i = 0; i < 20000; ++i)
        many.push_back({quint64(20000 - i) * 10, i}); // one read of 20000, newest first
    s.Accept(many, kT0);
    // Whole groups leave, so the buffer ends a group's size below the limit at most.
    EXPECT_LE(s.buffer.Size(), TimeSortingBuffer::kLimit);
    EXPECT_GT(s.buffer.Size(), TimeSortingBuffer::kLimit - 20);
    EXPECT_GT(s.buffer.EarlyReleases(), 0u);
    s.Accept({{5, 70000}}, kT0 + 1);
    s.Flush();
    EXPECT_EQ(s.buffer.Size(), 0);
    size_t payloads = 0;
    std::vector<quint64> all;
    for (const Group& g : s.released) {
        payloads += g.stamps.size();
        all.insert(all.end(), g.stamps.begin(), g.stamps.end());
    }
    EXPECT_EQ(payloads, 20001u);
    // The early groups left in time order; only the late small stamp is out of place.
    all.erase(std::find(all.begin(), all.end(), 5u));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), 0);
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
        sorter.Accept(batch, now);
        reference.Accept(batch, now);
        ASSERT_EQ(size_t(sorter.buffer.Size()), reference.Size()) << "batch " << b;
    }
    ASSERT_EQ(sorter.released.size(), reference.released.size());
    for (size_t i = 0; i < reference.released.size(); ++i)
        ASSERT_EQ(sorter.released[i], reference.released[i]) << "packet " << i;
    EXPECT_GT(reference.released.size(), 100u);
    EXPECT_EQ(sorter.buffer.EarlyReleases(), reference.early);
    if (std::string(c.name) == "fills_buffer") {
        EXPECT_GT(reference.early, 0u);
    }
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), 0);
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

    // Nothing else arrives: the hold time alone releases the groups.
    src.Push(Batch({{300, 1}, {100, 2}, {250, 3}}));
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
        EXPECT_NE(e.packet->payloads.front()->arrival_us, 0u);
    }
    EXPECT_EQ(block.SortingWorker()->BufferLevel(), 0);
}

// One read of 20000 pairs, newest first, pushed from a producer thread as a source
// does: the sorter's room and the pins' backpressure must lose nothing, and the pairs
// leave in time order; a drain marker behind them flushes what is still held and
// arrives after the last of them.
TEST(ProcessTimeSorting, ABigReadLosesNothingAndAMarkerFlushesIt)
{
    BlockContext ctx;
    orvane_test::FixtureSource src;
    Process_Time_Sorting block(nullptr, ctx, SorterConfig());
    block.InputPins()[0]->ConnectTo(src.Output());
    orvane_test::FixtureSink sink(block.OutputPins()[0]);

    constexpr int kPairs = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kPairs; ++i) {
            const quint64 t = quint64(kPairs - i) * 1000;
            src.Push(EnergyEntry({{t, 0, 10, 1.0}, {t, 1, 20, 2.0}}));
        }
        PinEntry marker;
        marker.marker = 77;
        src.Push(std::move(marker));
    });
    // The sink drains only while the test waits, so the pins fill and the producer waits.
    ASSERT_TRUE(sink.WaitForEntries(size_t(kPairs) / 2, 20000));
    producer.join();
    ASSERT_TRUE(orvane_test::WaitUntil([&] { sink.Collect(); return !sink.Entries().empty() && sink.Entries().back().IsMarker(); }, 20000));
    EXPECT_EQ(src.Output()->DroppedCount(), 0u);
    EXPECT_EQ(block.OutputPins()[0]->DroppedCount(), 0u);
    EXPECT_EQ(sink.PayloadCount(), size_t(2 * kPairs));
    EXPECT_EQ(block.SortingWorker()->LastMarker(), 77u);
    EXPECT_GT(block.SortingWorker()->EarlyReleases(), 0u);

    const BlockCounters c = block.Counters();
    EXPECT_EQ(c.received, quint64(2 * kPairs));
    EXPECT_EQ(c.delivered, c.received);
    EXPECT_EQ(c.lost, 0u);
}

} // namespace
