/*
 * Tests the position block, which pairs the energy events of partner channels within one packet
 * into a ratio and a column. Each pair adds one count to a cumulative heatmap and one point to a
 * scatter history of the newest packets, which empties when read; the heatmap rows come from the
 * ratio and its columns from the configured positions. A Rig hosts the block, and each test
 * switches it to freerun, feeds packets, then compares the heatmap and scatter replies from
 * GetData as text. Energy cuts, reset and invalid configurations are checked through the same
 * replies and the captured log.
 */
#include "analysis_test_util.h"

#include "blocks/position.h"

using namespace analysis_test;

namespace {

// Scatter reply with no points: x and y sit in two separate objects of the data array, both empty.
const QString kEmptyScatter = QStringLiteral("{\"data\":[{\"x\":[]},{\"y\":[]}]}");

QString Scatter(const QString& xs, const QString& ys)
{
    // xs and ys are inserted verbatim, so callers must format them exactly as the block prints
    // them (general format, six significant digits).
    return QStringLiteral("{\"data\":[{\"x\":[") + xs + QStringLiteral("]},{\"y\":[") + ys +
           QStringLiteral("]}]}");
}

// Defaults put channels 0 and 1 at x 0 and channels 2 and 3 at x 1, pair 0 with 1 and 2 with 3,
// and use 256 rows. Extra parameters are appended after these three, so a case can add a cut or a
// repeated list.
QJsonObject PositionConfig(const QJsonArray& positions = {0, 0, 1, 1},
                           const QJsonArray& correlated = {1, 0, 3, 2}, int y = 256,
                           const QJsonArray& extra = {})
{
    QJsonArray params{ArrayParam("positions", positions), ArrayParam("correlated_channels", correlated),
                      Param("y_positions", y)};
    for (const QJsonValue& p : extra)
        params.append(p);
    return Config(params);
}

// One packet fed to a fresh block and the replies expected after it; heatmap maps (row, column) to
// a count, and cells absent from the map are expected empty.
struct PairCase
{
    const char* name;
    QJsonObject config;
    std::vector<orvane_test::EnergyFields> events; // one packet
    QString scatter;
    int rows;
    int columns;
    std::map<std::pair<int, int>, int> heatmap;
    int discards; // "Discrding energy" lines
};

TEST(Position, PairsChannelsWithinAPacket)
{
    // Row is the ratio times the row count, rounded; the ratio is the lower channel's energy over
    // the pair sum. For example 100/400 = 0.25 gives row 64, 11/26 = 0.423077 gives 108.3, so 108,
    // and 0.5 with 255 rows gives 127.5, so 128. The cut cases show the minimum is inclusive: the
    // pair summing to 999 is discarded, while the one summing to 1000 is kept.
    const std::vector<PairCase> cases = {
        {"ratio of the lower channel, x of the first event", PositionConfig(), {Ev(1, 300), Ev(0, 100)},
         Scatter("0", "0.25"), 256, 2, {{{64, 0}, 1}}, 0},
        {"ratio 0 lands in row 0", PositionConfig(), {Ev(0, 0), Ev(1, 500)}, Scatter("0", "0"), 256, 2,
         {{{0, 0}, 1}}, 0},
        {"ratio 1 lands in the last row", PositionConfig(), {Ev(0, 500), Ev(1, 0)}, Scatter("0", "1"), 256,
         2, {{{255, 0}, 1}}, 0},
        {"halves round away from zero", PositionConfig({0, 0, 1, 1}, {1, 0, 3, 2}, 255),
         {Ev(2, 100), Ev(3, 100)}, Scatter("1", "0.5"), 255, 2, {{{128, 1}, 1}}, 0},
        {"general format with six digits", PositionConfig(), {Ev(2, 11), Ev(3, 15)},
         Scatter("1", "0.423077"), 256, 2, {{{108, 1}, 1}}, 0},
        {"two detectors in one packet", PositionConfig(), {Ev(0, 1), Ev(2, 3), Ev(1, 3), Ev(3, 1)},
         Scatter("0,1", "0.25,0.75"), 256, 2, {{{64, 0}, 1}, {{192, 1}, 1}}, 0},
        {"a channel seen twice drops the packet", PositionConfig(), {Ev(0, 100), Ev(1, 100), Ev(0, 5)},
         kEmptyScatter, 256, 2, {}, 0},
        {"both ends empty: no point, no count", PositionConfig(), {Ev(0, 0), Ev(1, 0)}, kEmptyScatter, 256,
         2, {}, 0},
        {"sum below energy_cut_min is discarded",
         PositionConfig({0, 0, 1, 1}, {1, 0, 3, 2}, 256, {Param("energy_cut_min", 1000)}),
         {Ev(0, 499), Ev(1, 500), Ev(2, 500), Ev(3, 500)}, Scatter("1", "0.5"), 256, 2,
         {{{128, 1}, 1}}, 1},
        {"sum above energy_cut_max is discarded",
         PositionConfig({0, 0, 1, 1}, {1, 0, 3, 2}, 256, {Param("energy_cut_max", 10)}),
         {Ev(0, 6), Ev(1, 5)}, kEmptyScatter, 256, 2, {}, 1},
        {"a channel without a partner pairs with nothing", PositionConfig({0, 0, 1, 1}, {1, 0}),
         {Ev(2, 1), Ev(3, 1), Ev(9, 1)}, kEmptyScatter, 256, 2, {}, 0},
        // Directed pairing: channel 1 names channel 2, not 0, and 0 comes after 1.
        {"pairs only through the first event's partner", PositionConfig({0, 0, 1, 1}, {1, 2, 3, 2}),
         {Ev(1, 100), Ev(0, 300)}, kEmptyScatter, 256, 2, {}, 0},
        {"the first event's partner later in the packet", PositionConfig({0, 0, 1, 1}, {1, 2, 3, 2}),
         {Ev(0, 300), Ev(1, 100)}, Scatter("0", "0.75"), 256, 2, {{{192, 0}, 1}}, 0},
        {"x follows the event that came first", PositionConfig({0, 1, 1, 0}, {1, 0, 3, 2}),
         {Ev(1, 300), Ev(0, 100)}, Scatter("1", "0.25"), 256, 2, {{{64, 1}, 1}}, 0},
    };
    // A fresh block and log capture per case, so counts, history and discard lines never carry
    // over from one case to the next.
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig<Position> rig(c.config);
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        std::vector<PayloadPtr> payloads;
        for (const auto& e : c.events)
            payloads.push_back(orvane_test::MakeEnergy(e));
        // All events of a case go in one entry, which the block handles as one packet.
        ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
        EXPECT_EQ(rig.Ask(GetData("heatmap")), ImageText(c.rows, c.columns, c.heatmap));
        EXPECT_EQ(rig.Ask(GetData("scatter")), c.scatter);
        EXPECT_EQ(log.Count("Discrding energy"), c.discards);
    }
}

TEST(Position, ScatterKeepsTheNewest101PacketsAndEmptiesOnRead)
{
    Rig<Position> rig(PositionConfig());
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    // Packet k gives ratio k / 1000 (energies k and 1000 - k).
    for (quint32 k = 1; k <= 150; ++k)
        ASSERT_TRUE(rig.Feed({Ev(0, k), Ev(1, 1000 - k)}));
    QStringList xs, ys;
    // Expected scatter, newest first: k from 150 down to 50 is 101 packets, each at x 0, with y in
    // %g form.
    for (int k = 150; k >= 50; --k) {
        xs << "0";
        ys << QString::number(k / 1000.0, 'g', 6);
    }
    EXPECT_EQ(rig.Ask(GetData("scatter")), Scatter(xs.join(','), ys.join(',')));
    // The first read emptied the scatter, while the heatmap below still holds every count.
    EXPECT_EQ(rig.Ask(GetData("scatter")), kEmptyScatter);
    // The heatmap is cumulative: all 150 pairs.
    const QJsonDocument heat = QJsonDocument::fromJson(rig.Ask(GetData("heatmap")).toUtf8());
    int total = 0;
    for (const QJsonValue& row : heat.object()["data"].toArray())
        for (const QJsonValue& v : row.toArray())
            total += v.toInt();
    EXPECT_EQ(total, 150);
}

TEST(Position, PacketWithoutPairsStillAddsAHistoryEntryButIdleAddsNothing)
{
    Rig<Position> rig(PositionConfig());
    EXPECT_EQ(rig.block->BlockType(), "position");
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
    // While idle, a fed packet is accepted but neither plots nor counts.
    ASSERT_TRUE(rig.Feed({Ev(0, 100), Ev(1, 300)}));
    EXPECT_EQ(rig.Ask(GetData("scatter")), kEmptyScatter);
    EXPECT_EQ(rig.Ask(GetData("heatmap")), ImageText(256, 2));

    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    // 101 packets without pairs push the single pair out of the history.
    ASSERT_TRUE(rig.Feed({Ev(0, 100), Ev(1, 300)}));
    // Each single-event packet has no pair yet still takes a history slot. After 101 of them the
    // earlier pair (100/400, row 64) is gone from the scatter but stays in the heatmap.
    for (int k = 0; k < 101; ++k)
        ASSERT_TRUE(rig.Feed({Ev(0, 100)}));
    EXPECT_EQ(rig.Ask(GetData("scatter")), kEmptyScatter);
    EXPECT_EQ(rig.Ask(GetData("heatmap")), ImageText(256, 2, {{{64, 0}, 1}}));
}

TEST(Position, ResetEmptiesHeatmapAndHistoryAndKeepsTheFlag)
{
    Rig<Position> rig(PositionConfig());
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_TRUE(rig.Feed({Ev(0, 100), Ev(1, 300)}));
    // Reset clears both outputs but leaves the run state at freerun.
    EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    EXPECT_EQ(rig.Ask(GetData("scatter")), kEmptyScatter);
    EXPECT_EQ(rig.Ask(GetData("heatmap")), ImageText(256, 2));

    struct Case
    {
        const char* name;
        QString message;
    };
    // A source other than scatter or heatmap, a missing source or a non-string source each get an
    // empty reply.
    for (const Case& c : std::vector<Case>{{"source histogram", GetData("histogram")},
                                           {"no source", Cmd("get_data")},
                                           {"source of the wrong type", Message({QJsonObject{
                                                {"cmd", "get_data"}, {"source", 1}}})}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Ask(c.message), "");
    }
}

TEST(Position, InvalidConfigurationWarnsOnceAndCountsNothing)
{
    struct Case
    {
        const char* name;
        QJsonObject config;
    };
    // Every configuration here is rejected with exactly one warning while the block is built. The
    // block still acks freerun and accepts packets, but its heatmap has no rows and its scatter
    // stays empty. With four positions the image has two columns, so an x of 2 is out of range.
    const std::vector<Case> cases = {
        {"y_positions 0", PositionConfig({0, 0, 1, 1}, {1, 0, 3, 2}, 0)},
        {"negative y_positions", PositionConfig({0, 0, 1, 1}, {1, 0, 3, 2}, -4)},
        {"no positions", PositionConfig({}, {1, 0})},
        {"one position", PositionConfig({0}, {1, 0})},
        {"x beyond the columns", PositionConfig({0, 0, 1, 2}, {1, 0, 3, 2})},
        {"negative x", PositionConfig({0, -1, 1, 1}, {1, 0, 3, 2})},
        {"positions without param_type array",
         Config({Param("positions", QJsonArray{0, 0}), ArrayParam("correlated_channels", {1, 0})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig<Position> rig(c.config);
        EXPECT_EQ(log.CountType(QtWarningMsg), 1);
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        ASSERT_TRUE(rig.Feed({Ev(0, 100), Ev(1, 300)}));
        EXPECT_EQ(rig.Ask(GetData("heatmap")), "{\"data\":[]}");
        EXPECT_EQ(rig.Ask(GetData("scatter")), kEmptyScatter);
    }
}

TEST(Position, ListsGivenTwiceConcatenate)
{
    // Repeated list parameters are joined in order, giving positions {0,0,1,1} and partners
    // {1,0,3,2}. Channel 2 (x 1) with channel 3 gives 1/(1+3) = 0.25, and 0.25 times 4 rows is row
    // 1.
    Rig<Position> rig(Config({ArrayParam("positions", {0, 0}), ArrayParam("positions", {1, 1}),
                              ArrayParam("correlated_channels", {1, 0}),
                              ArrayParam("correlated_channels", {3, 2}), Param("y_positions", 4)}));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_TRUE(rig.Feed({Ev(2, 1), Ev(3, 3)}));
    EXPECT_EQ(rig.Ask(GetData("heatmap")), ImageText(4, 2, {{{1, 1}, 1}}));
}

} // namespace
