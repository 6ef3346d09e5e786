/*
 * Checks the Image block, which counts each event into a grid as wide as the x_positions list and
 * as tall as the y_positions list, putting channel c at row c / width, column c % width. Each test
 * builds a Rig, switches it to freerun, feeds entries and compares the get_data replies for the
 * "immediate" and "cumulative" sources with ImageText(height, width, counts), whose map keys are
 * {row, column}.
 */
#include "analysis_test_util.h"

#include "blocks/image.h"

using namespace analysis_test;

namespace {

// Only the lengths of the two lists matter here; the numbered strings just fill them.
QJsonObject ImageConfig(int width, int height)
{
    QJsonArray xs, ys;
    for (int i = 0; i < width; ++i)
        xs.append(QString::number(i));
    for (int i = 0; i < height; ++i)
        ys.append(QString::number(i));
    return Config({ArrayParam("x_positions", xs), ArrayParam("y_positions", ys)});
}

TEST(Image, LaysChannelsOutRowByRow)
{
    struct Case
    {
        const char* name;
        int width;
        int height;
        std::vector<quint32> channels;
        std::map<std::pair<int, int>, int> expected;
    };
    // With width 4, channel 5 lands at 5 / 4 = 1 and 5 % 4 = 1. Channel 8 is one past the last of
    // the 4 × 2 pixels, and the two large values sit at the top of the 32-bit range, so all four
    // must leave the image empty.
    const std::vector<Case> cases = {
        {"channel 5 at row 1 column 1", 4, 2, {5}, {{{1, 1}, 1}}},
        {"channel 3 at the end of row 0", 4, 2, {3, 3}, {{{0, 3}, 2}}},
        {"channels beyond the image are ignored", 4, 2, {8, 100, 0xFFFFFFFFu, 0x80000000u}, {}},
        {"first and last pixel", 3, 3, {0, 8}, {{{0, 0}, 1}, {{2, 2}, 1}}},
        {"no rows: nothing counted", 4, 0, {0, 1}, {}},
        {"no columns: nothing counted", 0, 2, {0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<Image> rig(ImageConfig(c.width, c.height));
        // Events fed while idle are not counted, so freerun comes first.
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        std::vector<PayloadPtr> payloads;
        for (quint32 ch : c.channels)
            payloads.push_back(orvane_test::MakeEnergy(Ev(ch, 1)));
        ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
        const QString expected = ImageText(c.height, c.width, c.expected);
        // Both sources show the same counts because the immediate image has not been read yet.
        EXPECT_EQ(rig.Ask(GetData("cumulative")), expected);
        EXPECT_EQ(rig.Ask(GetData("immediate")), expected);
    }
}

TEST(Image, LayoutOfEmptyImages)
{
    // A layout without rows yields an empty data list whatever the width, while one without
    // columns still yields one empty list per row.
    EXPECT_EQ(Rig<Image>(ImageConfig(0, 0)).Ask(GetData("immediate")), "{\"data\":[]}");
    EXPECT_EQ(Rig<Image>(ImageConfig(3, 0)).Ask(GetData("cumulative")), "{\"data\":[]}");
    EXPECT_EQ(Rig<Image>(ImageConfig(0, 2)).Ask(GetData("cumulative")), "{\"data\":[[],[]]}");
    EXPECT_EQ(Rig<Image>(ImageConfig(2, 1)).Ask(GetData("cumulative")), "{\"data\":[[0,0]]}");
}

TEST(Image, ImmediateEmptiesOnReadCumulativeUntilReset)
{
    Rig<Image> rig(ImageConfig(4, 2));
    EXPECT_EQ(rig.block->BlockType(), "image");
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
    // Fed while still idle, so the cumulative image stays all zero.
    ASSERT_TRUE(rig.Feed({Ev(1, 1)}));
    EXPECT_EQ(rig.Ask(GetData("cumulative")), ImageText(2, 4));

    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_TRUE(rig.Feed({Ev(1, 1), Ev(6, 1)}));
    // Channel 1 is row 0, column 1, and channel 6 is 6 / 4 = 1, 6 % 4 = 2.
    const QString both = ImageText(2, 4, {{{0, 1}, 1}, {{1, 2}, 1}});
    EXPECT_EQ(rig.Ask(GetData("immediate")), both);
    // The previous read emptied the immediate image.
    EXPECT_EQ(rig.Ask(GetData("immediate")), ImageText(2, 4));
    EXPECT_EQ(rig.Ask(GetData("cumulative")), both);

    // reset clears the cumulative image only.
    ASSERT_TRUE(rig.Feed({Ev(7, 1)}));
    EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    EXPECT_EQ(rig.Ask(GetData("cumulative")), ImageText(2, 4));
    // Channel 7 (row 1, column 3) arrived after the last immediate read and survives the reset.
    EXPECT_EQ(rig.Ask(GetData("immediate")), ImageText(2, 4, {{{1, 3}, 1}}));

    // Unknown sources and commands get no reply at all.
    for (const QString& message : {GetData("heatmap"), Cmd("get_data"), Cmd("nonsense")}) {
        SCOPED_TRACE(message.toStdString());
        EXPECT_EQ(rig.Ask(message), "");
    }
}

TEST(Image, EntriesOfAnyTypeSetTheSize)
{
    // Non-string entries still count as a column or a row.
    Rig<Image> rig(Config({ArrayParam("x_positions", {1, "b", QJsonValue()}),
                           ArrayParam("y_positions", {"r"}), ArrayParam("y_positions", {true}),
                           Param("x_positions", QJsonArray{"ignored: not typed array"})}));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_TRUE(rig.Feed({Ev(4, 1)}));
    // The three x entries give width 3, the two single-entry y_positions lists together give 2
    // rows, and the plain Param is not taken as a position list; channel 4 then lands at row 1,
    // column 1.
    EXPECT_EQ(rig.Ask(GetData("cumulative")), ImageText(2, 3, {{{1, 1}, 1}}));
}

TEST(Image, CountsWaveformTracksByChannelAndSkipsOtherPayloads)
{
    Rig<Image> rig(ImageConfig(2, 2));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<PayloadPtr> payloads;
    auto track = std::make_unique<OrvanePayload_Wave>();
    track->channel = 3;
    payloads.push_back(std::move(track));
    payloads.push_back(std::make_unique<OrvanePayload_RateCounters>(2));
    payloads.push_back(orvane_test::MakeEnergy(Ev(2, 1)));
    ASSERT_TRUE(rig.Feed(orvane_test::MakeEntry(std::move(payloads), "energy")));
    // The wave track counts by its channel 3 (row 1, column 1 at width 2), energy channel 2 counts
    // at row 1, column 0, and the rate counters add nothing.
    EXPECT_EQ(rig.Ask(GetData("cumulative")), ImageText(2, 2, {{{1, 1}, 1}, {{1, 0}, 1}}));
}

} // namespace
