#include "blocks/process_time_sorting.h"

#include "captured_log.h"
#include "fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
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

PinEntry Batch(const std::vector<Ts>& items, const QString& source = QString())
{
    std::vector<PayloadPtr> payloads;
    for (const Ts& t : items)
        payloads.push_back(orvane_test::MakeEnergy({t.timestamp, t.id, 0, 0.0}));
    PinEntry e = orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy"));
    e.source = source;
    return e;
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
    void Accept(const std::vector<Ts>& items, quint64 now, const QString& source = QString())
    {
        PinEntry e = Batch(items, source);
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
// after each batch (stable, so equal timestamps keep arrival order). Each source has a
// watermark, the highest stamp it sent since it last spoke after more than 5000 us of
// silence. While more than 10000 are held, release from the front early; then release
// the front group while every source heard from within 5000 us has a watermark more
// than 100 beyond the group's first stamp. Every stamp released below one released
// before it (since the last flush) is out of order.
class ReferenceSorter
{
public:
    std::vector<Group> released;
    quint64 early = 0;
    quint64 out_of_order = 0;
    void Accept(const std::vector<Ts>& items, quint64 now, int source)
    {
        if (!items.empty()) {
            quint64 newest = 0;
            for (const Ts& t : items) {
                m_buffer.push_back(Item{t.timestamp, t.id});
                newest = std::max(newest, t.timestamp);
            }
            std::stable_sort(m_buffer.begin(), m_buffer.end(),
                             [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
            auto it = m_inputs.find(source);
            if (it == m_inputs.end() || Quiet(it->second, now))
                m_inputs[source] = Input{newest, now};
            else
                it->second = Input{std::max(it->second.watermark, newest), now};
        }
        while (m_buffer.size() > 10000) {
            ++early;
            ReleaseHead();
        }
        Tick(now);
    }
    void Tick(quint64 now)
    {
        while (!m_buffer.empty()) {
            const double t0 = double(m_buffer.front().timestamp);
            bool held = false;
            for (const auto& input : m_inputs)
                held = held || (!Quiet(input.second, now) && double(input.second.watermark) - t0 <= 100.0);
            if (held)
                return;
            ReleaseHead();
        }
    }
    void Flush()
    {
        while (!m_buffer.empty())
            ReleaseHead();
        m_inputs.clear();
        m_highest.reset();
    }
    size_t Size() const { return m_buffer.size(); }

private:
    struct Input
    {
        quint64 watermark;
        quint64 last;
    };
    static bool Quiet(const Input& input, quint64 now) { return now > input.last && now - input.last > 5000; }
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
        for (quint64 t : g.stamps) {
            if (m_highest && t < *m_highest)
                ++out_of_order;
            else
                m_highest = t;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(n));
        released.push_back(g);
    }

    struct Item
    {
        quint64 timestamp;
        quint32 id;
    };
    std::vector<Item> m_buffer;
    std::map<int, Input> m_inputs;
    std::optional<quint64> m_highest;
};

constexpr quint64 kT0 = 1700000000000000ull; // some wall-clock time in microseconds

TEST(TimeSortingBuffer, ReleasesInTimestampOrderOnceTheWindowHasClosed)
{
    Sorter s;
    s.Accept({{300, 1}, {100, 2}, {250, 3}}, kT0);
    // 300 is more than a window beyond 100: nothing this input sends can join 100 now.
    ASSERT_EQ(s.released.size(), 1u);
    EXPECT_EQ(Stamps(s.released, 0), (std::vector<quint64>{100}));
    EXPECT_EQ(s.released[0].timestamp, 100u);
    // 250 waits for a stamp beyond 350, or for the input to go quiet.
    EXPECT_EQ(s.buffer.UsUntilDue(kT0), 5001);
    s.Accept({{1000, 4}}, kT0 + 6000);
    ASSERT_EQ(s.released.size(), 2u);
    EXPECT_EQ(Stamps(s.released, 1), (std::vector<quint64>{250, 300}));
    EXPECT_EQ(s.released[1].timestamp, 250u);
    EXPECT_EQ(s.buffer.Size(), 1); // 1000's window is still open
    EXPECT_EQ(s.buffer.OutOfOrder(), 0u);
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
    // Exactly 5000 us of silence is not yet quiet.
    s.Tick(kT0 + 5000);
    EXPECT_TRUE(s.released.empty());
    // A lone payload leaves once its input is quiet, with nothing arriving.
    s.Tick(kT0 + 5001);
    ASSERT_EQ(s.released.size(), 1u);
    EXPECT_EQ(s.released[0].stamps, (std::vector<quint64>{5}));
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 6000), -1);
    // A group that falls due takes a young payload lying within the window.
    Sorter joined;
    joined.Accept({{5, 1}}, kT0);
    joined.Accept({{50, 2}}, kT0 + 100000);
    EXPECT_TRUE(joined.released.empty());
    joined.Tick(kT0 + 105001);
    ASSERT_EQ(joined.released.size(), 1u);
    EXPECT_EQ(joined.released[0].stamps, (std::vector<quint64>{5, 50}));
    EXPECT_EQ(joined.buffer.Size(), 0);
}

TEST(TimeSortingBuffer, TheQuietBoundCountsFromTheInputsLastArrival)
{
    // 900 waits since kT0; 100 and 200 came later from the same input and leave at once,
    // 900's window being closed for them. 900 itself waits until the input has been
    // silent for the hold time, counted from its last entry, not from 900's arrival.
    Sorter s;
    s.Accept({{900, 1}}, kT0);
    s.Accept({{100, 2}, {200, 3}}, kT0 + 4000);
    ASSERT_EQ(s.released.size(), 1u);
    EXPECT_EQ(s.released[0].stamps, (std::vector<quint64>{100, 200}));
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 4000), 5001);
    s.Tick(kT0 + 9000);
    EXPECT_EQ(s.released.size(), 1u);
    s.Tick(kT0 + 9001);
    ASSERT_EQ(s.released.size(), 2u);
    EXPECT_EQ(s.released[1].stamps, (std::vector<quint64>{900}));
}

TEST(TimeSortingBuffer, UsUntilDueWaitsForTheInputsHoldingTheHeadBack)
{
    Sorter s;
    s.Accept({{1000, 1}}, kT0, QStringLiteral("a"));
    s.Accept({{50, 2}}, kT0 + 2000, QStringLiteral("b"));
    // Head 50: a is beyond its window, b is not; only b's silence counts.
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 2000), 5001);
    s.Accept({{120, 3}}, kT0 + 3000, QStringLiteral("a2"));
    // a2 holds 50 back too and spoke last.
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 3000), 5001);
    EXPECT_EQ(s.buffer.UsUntilDue(kT0 + 7500), 501);
    s.Tick(kT0 + 7001);
    EXPECT_TRUE(s.released.empty());
    s.Tick(kT0 + 8001);
    // b and a2 are quiet; a is too, so everything leaves.
    ASSERT_EQ(s.released.size(), 2u);
    EXPECT_EQ(s.released[0].stamps, (std::vector<quint64>{50, 120}));
    EXPECT_EQ(s.released[1].stamps, (std::vector<quint64>{1000}));
}

// A sequence of steps on named inputs and what leaves, in order.
struct Step
{
    enum Kind { kAccept, kTick, kFlush } kind;
    const char* source;
    std::vector<quint64> stamps;
    quint64 at; // microseconds after kT0
};

struct StepCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<quint64> released; // payload stamps in release order
    quint64 out_of_order;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimeSortingSteps : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(TimeSortingSteps, ReleaseOrderAndOutOfOrderCount)
{
    const StepCase& c = GetParam();
    Sorter s;
    quint32 id = 0;
    for (const Step& step : c.steps) {
        if (step.kind == Step::kAccept) {
            std::vector<Ts> items;
            for (quint64 t : step.stamps)
                items.push_back({t, id++});
            s.Accept(items, kT0 + step.at, QString::fromLatin1(step.source));
        } else if (step.kind == Step::kTick) {
            s.Tick(kT0 + step.at);
        } else {
            s.Flush();
        }
    }
    std::vector<quint64> released;
    for (const Group& g : s.released)
        released.insert(released.end(), g.stamps.begin(), g.stamps.end());
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(s.buffer.OutOfOrder(), c.out_of_order);
    EXPECT_EQ(s.buffer.EarlyReleases(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSortingSteps,
    ::testing::Values(
        StepCase{"two_inputs_in_order_interleave",
                 {{Step::kAccept, "a", {100, 300}, 0}, {Step::kAccept, "b", {150, 250}, 10},
                  {Step::kAccept, "a", {500}, 20}, {Step::kAccept, "b", {450}, 30}},
                 {100, 150, 250, 300}, 0},
        StepCase{"a_busy_input_holds_back_past_the_hold_time",
                 {{Step::kAccept, "b", {90}, 0}, {Step::kAccept, "a", {100, 5000}, 10},
                  {Step::kAccept, "b", {150}, 4000}, {Step::kTick, "", {}, 5100},
                  {Step::kAccept, "b", {195}, 6000}},
                 {90, 100, 150}, 0},
        StepCase{"a_late_payload_behind_a_release",
                 {{Step::kAccept, "a", {100, 300}, 0}, {Step::kAccept, "a", {50}, 10}},
                 {100, 50}, 1},
        StepCase{"a_quiet_input_returns_with_older_stamps",
                 {{Step::kAccept, "a", {200}, 0}, {Step::kAccept, "b", {300}, 0},
                  {Step::kTick, "", {}, 5001}, {Step::kAccept, "b", {250, 260}, 6000},
                  {Step::kTick, "", {}, 11001}},
                 {200, 300, 250, 260}, 2},
        StepCase{"an_empty_entry_keeps_no_input_busy",
                 {{Step::kAccept, "a", {5}, 0}, {Step::kAccept, "a", {}, 4000},
                  {Step::kTick, "", {}, 5001}},
                 {5}, 0},
        StepCase{"a_flush_starts_the_order_anew",
                 {{Step::kAccept, "a", {1000}, 0}, {Step::kFlush, "", {}, 0},
                  {Step::kAccept, "a", {10, 20}, 1}, {Step::kTick, "", {}, 5002}},
                 {1000, 10, 20}, 0},
        StepCase{"a_reset_clock_after_silence_is_sorted_anew",
                 {{Step::kAccept, "a", {900000}, 0}, {Step::kAccept, "b", {900050}, 0},
                  {Step::kTick, "", {}, 5001}, {Step::kAccept, "a", {10}, 6000},
                  {Step::kAccept, "b", {5}, 6010}, {Step::kAccept, "a", {400}, 6020},
                  {Step::kAccept, "b", {300}, 6030}},
                 {900000, 900050, 5, 10}, 2}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(TimeSortingBuffer, AFullBufferReleasesEarlyAndDestroysNothing)
{
    CapturedLog log;
    Sorter s;
    // b is heard from and far behind, so nothing of a's read closes a window.
    s.Accept({{0, 90000}}, kT0, QStringLiteral("b"));
    std::vector<Ts> many;
    for (quint32 i = 0; i < 20000; ++i)
        many.push_back({quint64(20000 - i) * 10, i}); // one read of 20000, newest first
    s.Accept(many, kT0, QStringLiteral("a"));
    // Whole groups leave, so the buffer ends a group's size below the limit at most.
    EXPECT_LE(s.buffer.Size(), TimeSortingBuffer::kLimit);
    EXPECT_GT(s.buffer.Size(), TimeSortingBuffer::kLimit - 20);
    EXPECT_GT(s.buffer.EarlyReleases(), 0u);
    EXPECT_EQ(s.buffer.OutOfOrder(), 0u);
    // b goes on where it was: its 5 comes after the early groups.
    s.Accept({{5, 70000}}, kT0 + 1, QStringLiteral("b"));
    s.Flush();
    EXPECT_EQ(s.buffer.Size(), 0);
    EXPECT_EQ(s.buffer.OutOfOrder(), 1u);
    size_t payloads = 0;
    std::vector<quint64> all;
    for (const Group& g : s.released) {
        payloads += g.stamps.size();
        all.insert(all.end(), g.stamps.begin(), g.stamps.end());
    }
    EXPECT_EQ(payloads, 20002u);
    // The early groups left in time order; only the late small stamp is out of place.
    all.erase(std::find(all.begin(), all.end(), 5u));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), 0);
}

// Randomised runs against the reference. Each input is a board: a read carries the
// stamps since its previous read, in time order (ties where the step is 0), except for
// a share of late ones reaching back up to late_reach.
struct RandomCase
{
    enum Pick { kLagging, kRandom };
    const char* name;
    unsigned seed;
    int batches;
    int sources;
    Pick pick;            // which input reads next: the one furthest behind, or any
    int rare_every;       // > 0: the last input reads only every rare_every-th batch
    int max_batch;
    quint64 stamp_step;   // board time between successive stamps of an input
    int late_per_mille;
    quint64 late_reach;
    quint64 max_step_us;  // wall-clock step between batches
    int idle_every;       // > 0: every idle_every-th batch, all inputs fall silent a while
    enum Expect { kAny, kInOrder, kOutOfOrder, kEarly } expect;
    bool fast = false;    // more payloads per 5 ms than the limit
};

void PrintTo(const RandomCase& c, std::ostream* os)
{
    *os << c.name;
}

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
    std::vector<quint64> clock(size_t(c.sources), 1000000);
    quint32 id = 0;
    quint64 payloads = 0;
    for (int b = 0; b < c.batches; ++b) {
        int source = 0;
        const int regular = c.rare_every > 0 ? c.sources - 1 : c.sources;
        // Every input says where it starts before any window can close, as boards
        // started together do; an input never heard from holds nothing back.
        const bool first = b < c.sources;
        if (first)
            source = b;
        else if (c.rare_every > 0 && b % c.rare_every == c.rare_every - 1)
            source = c.sources - 1;
        else if (c.pick == RandomCase::kLagging)
            source = int(std::min_element(clock.begin(), clock.begin() + regular) - clock.begin());
        else
            source = int(rng() % quint64(regular));
        std::vector<Ts> batch;
        const int k = first ? 1 : 1 + int(rng() % quint64(c.max_batch));
        for (int i = 0; i < k; ++i) {
            clock[size_t(source)] += rng() % (c.stamp_step + 1);
            quint64 stamp = clock[size_t(source)];
            if (c.late_per_mille > 0 && int(rng() % 1000) < c.late_per_mille)
                stamp -= rng() % (c.late_reach + 1);
            batch.push_back({stamp, id++});
        }
        payloads += quint64(k);
        now += rng() % (c.max_step_us + 1);
        if (c.idle_every > 0 && b % c.idle_every == c.idle_every - 1)
            now += 5000 + rng() % 5000;
        sorter.Accept(batch, now, QString::number(source));
        reference.Accept(batch, now, source);
        if (rng() % 4 == 0) {
            // The worker also releases when it wakes with nothing arriving.
            now += rng() % (c.max_step_us + 1);
            sorter.Tick(now);
            reference.Tick(now);
        }
        ASSERT_EQ(size_t(sorter.buffer.Size()), reference.Size()) << "batch " << b;
    }
    sorter.Flush();
    reference.Flush();
    ASSERT_EQ(sorter.released.size(), reference.released.size());
    for (size_t i = 0; i < reference.released.size(); ++i)
        ASSERT_EQ(sorter.released[i], reference.released[i]) << "packet " << i;
    EXPECT_GT(reference.released.size(), 100u);
    EXPECT_EQ(sorter.buffer.EarlyReleases(), reference.early);
    EXPECT_EQ(sorter.buffer.OutOfOrder(), reference.out_of_order);
    switch (c.expect) {
    case RandomCase::kInOrder:
        EXPECT_EQ(reference.early, 0u);
        EXPECT_EQ(reference.out_of_order, 0u);
        break;
    case RandomCase::kOutOfOrder:
        EXPECT_EQ(reference.early, 0u);
        EXPECT_GT(reference.out_of_order, 0u);
        break;
    case RandomCase::kEarly:
        EXPECT_GT(reference.early, 0u);
        EXPECT_GT(reference.out_of_order, 0u);
        break;
    case RandomCase::kAny:
        break;
    }
    if (c.fast) {
        // Rates where a 5 ms hold alone would keep more than the limit.
        EXPECT_GT(double(payloads) / (double(now - kT0) / 5000.0), double(TimeSortingBuffer::kLimit));
    }
    EXPECT_EQ(log.Count(QStringLiteral("Order buffer full!")), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TimeSortingRandom,
    ::testing::Values(
        // name, seed, batches, sources, pick, rare_every, max_batch, stamp_step,
        // late_per_mille, late_reach, max_step_us, idle_every, expect, fast
        RandomCase{"in_order_fast", 1, 6000, 1, RandomCase::kLagging, 0, 64, 3, 0, 0, 16, 0, RandomCase::kInOrder, true},
        RandomCase{"interleaved_two_inputs", 2, 6000, 2, RandomCase::kLagging, 0, 64, 5, 0, 0, 16, 0, RandomCase::kInOrder, true},
        RandomCase{"interleaved_dense_ties", 3, 6000, 3, RandomCase::kLagging, 0, 32, 1, 0, 0, 8, 0, RandomCase::kInOrder, true},
        RandomCase{"late_payloads", 4, 4000, 1, RandomCase::kLagging, 0, 16, 20, 30, 3000, 50, 0, RandomCase::kOutOfOrder},
        RandomCase{"late_across_inputs", 5, 4000, 2, RandomCase::kRandom, 0, 8, 50, 20, 500, 2500, 0, RandomCase::kAny},
        RandomCase{"idle_one_input", 10, 5000, 1, RandomCase::kLagging, 0, 16, 20, 0, 0, 200, 50, RandomCase::kInOrder},
        RandomCase{"idle_inputs", 6, 5000, 2, RandomCase::kLagging, 0, 16, 20, 0, 0, 200, 50, RandomCase::kAny},
        RandomCase{"one_input_rarely_reads", 7, 5000, 2, RandomCase::kLagging, 40, 16, 20, 0, 0, 300, 0, RandomCase::kAny},
        RandomCase{"bursts_with_long_gaps", 8, 5000, 2, RandomCase::kRandom, 0, 16, 200, 5, 2000, 12000, 0, RandomCase::kAny},
        RandomCase{"fills_buffer", 9, 3000, 2, RandomCase::kLagging, 1000, 64, 20, 0, 0, 1, 0, RandomCase::kEarly}),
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

    // 100 leaves at once, 300 being beyond its window; nothing else arrives, so the
    // input falls quiet and the rest leaves too.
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

// 20000 reads of a pair, newest first, pushed from a producer thread as a source
// does: the sorter's room and the pins' backpressure must lose nothing; a drain marker behind them flushes what is still held and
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
    // Each read is below the one before it, so once one has left, every later one is
    // out of order; only the reads held before the first release (one, or a few more
    // when the producer paused longer than the hold time) are not.
    EXPECT_EQ(block.SortingWorker()->EarlyReleases(), 0u);
    EXPECT_GT(block.SortingWorker()->OutOfOrder(), quint64(kPairs));
    EXPECT_LE(block.SortingWorker()->OutOfOrder(), quint64(2 * kPairs - 2));

    const BlockCounters c = block.Counters();
    EXPECT_EQ(c.received, quint64(2 * kPairs));
    EXPECT_EQ(c.delivered, c.received);
    EXPECT_EQ(c.lost, 0u);
}

} // namespace

// Entries of tens of thousands of payloads each, as the stream's subscriber hands them
// on, every payload a group of its own: far more entries leave than a pin holds, and
// none may be refused; a marker behind them still comes last.
TEST(ProcessTimeSorting, BigEntriesOfSparseEventsLoseNothing)
{
    BlockContext ctx;
    orvane_test::FixtureSource src;
    Process_Time_Sorting block(nullptr, ctx, SorterConfig());
    block.InputPins()[0]->ConnectTo(src.Output());
    orvane_test::FixtureSink sink(block.OutputPins()[0]);

    constexpr int kEntries = 4;
    constexpr int kEach = 30000;
    for (int k = 0; k < kEntries; ++k) {
        std::vector<PayloadPtr> payloads;
        for (int i = 0; i < kEach; ++i)
            payloads.push_back(orvane_test::MakeEnergy({quint64(k * kEach + i + 1) * 1000, 0, 10, 1.0}));
        src.Push(orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy")));
    }
    PinEntry marker;
    marker.marker = 78;
    src.Push(std::move(marker));

    ASSERT_TRUE(orvane_test::WaitUntil(
        [&] {
            sink.Collect();
            return !sink.Entries().empty() && sink.Entries().back().IsMarker();
        },
        30000))
        << sink.PayloadCount();
    EXPECT_EQ(block.OutputPins()[0]->DroppedCount(), 0u);
    EXPECT_EQ(sink.PayloadCount(), size_t(kEntries * kEach));
    EXPECT_EQ(block.SortingWorker()->OutOfOrder(), 0u);
    const BlockCounters c = block.Counters();
    EXPECT_EQ(c.delivered, c.received);
    EXPECT_EQ(c.lost, 0u);
}
