// The reply writer behind every histogram "get_data": counters written in bulk into a
// growing buffer must come out as the exact JSON numbers, whatever their width.

#include "blocks/histogram_toolkit.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <string>

namespace {

// Fills one counter with `value` through the grid's own increments (wrapping like an
// int32), so negative and extreme values are reached the way a long run reaches them.
void FillTo(analysis::CounterGrid& grid, qint32 column, qint64 value)
{
    const quint32 steps = quint32(value);  // modulo 2^32, as the counter wraps
    for (quint32 i = 0; i < steps; ++i)
        grid.Add(0, column);
}

std::string Row(analysis::CounterGrid& grid, bool take)
{
    analysis::ReplyBuffer out;
    grid.AppendRow(out, 0, take);
    QString text;
    out.AppendTo(&text);
    return text.toStdString();
}

} // namespace

struct WidthCase
{
    const char* name;
    qint64 value;
    const char* text;
};

class CounterWidths : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P(CounterWidths, RowTextIsTheExactNumber)
{
    const WidthCase& c = GetParam();
    analysis::CounterGrid grid(1, 3);
    grid.Add(0, 0);
    FillTo(grid, 1, c.value);
    grid.Add(0, 2);
    grid.Add(0, 2);
    EXPECT_EQ(Row(grid, false), std::string("[1,") + c.text + ",2]");
}

// The two widest values would take 4 billion increments; they are the same code path
// as the others and are left to the sink tests' wrap cases.
INSTANTIATE_TEST_SUITE_P(Widths, CounterWidths,
                         ::testing::Values(WidthCase{"Zero", 0, "0"}, WidthCase{"OneDigit", 9, "9"},
                                           WidthCase{"TwoDigits", 10, "10"},
                                           WidthCase{"ThreeDigits", 999, "999"},
                                           WidthCase{"FourDigits", 1000, "1000"},
                                           WidthCase{"SixDigits", 123456, "123456"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyBuffer, RowsLargerThanTheFirstAllocationKeepEveryCharacter)
{
    // Many rows of full-width counters force the buffer to grow several times while
    // earlier rows must survive each move.
    constexpr int kRows = 64;
    constexpr int kColumns = 4096;
    analysis::CounterGrid grid(kRows, kColumns);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c)
            for (int k = 0; k < (c % 7) * 3 + r % 2; ++k)
                grid.Add(r, c);
    std::vector<char> all(kRows, 1);
    analysis::ReplyBuffer out;
    out.Append("x");  // the reply starts small; growth must copy what is there
    analysis::AppendChannels(out, grid, all);
    QString text;
    out.AppendTo(&text);
    ASSERT_TRUE(text.startsWith('x'));
    const QJsonDocument doc = QJsonDocument::fromJson(text.mid(1).toUtf8());
    ASSERT_TRUE(doc.isArray());
    const QJsonArray rows = doc.array();
    ASSERT_EQ(rows.size(), kRows);
    for (int r = 0; r < kRows; ++r) {
        const QJsonArray data = rows[r].toObject()["data"].toArray();
        ASSERT_EQ(data.size(), kColumns) << "row " << r;
        for (int c = 0; c < kColumns; ++c)
            ASSERT_EQ(data[c].toInt(), (c % 7) * 3 + r % 2) << "row " << r << " column " << c;
    }
}

TEST(ReplyBuffer, TakingARowReadsThenClearsIt)
{
    analysis::CounterGrid grid(1, 2);
    FillTo(grid, 0, 42);
    grid.Add(0, 1);
    EXPECT_EQ(Row(grid, true), "[42,1]");
    EXPECT_EQ(Row(grid, false), "[0,0]");
}

TEST(ReplyBuffer, EmptyPiecesAndNumbersOfEveryKind)
{
    analysis::ReplyBuffer out;
    QString text;
    out.AppendTo(&text);
    EXPECT_TRUE(text.isEmpty());
    out.Append("");
    out.AppendInt(std::numeric_limits<qint64>::min());
    out.Append(',');
    out.AppendInt(-1);
    out.Append(',');
    out.AppendGeneral(0.1);
    out.Append(',');
    out.AppendGeneral(std::numeric_limits<double>::quiet_NaN());
    out.AppendTo(&text);
    EXPECT_EQ(text.toStdString(), "-9223372036854775808,-1,0.1,0");
}

TEST(ReplyBuffer, AReplyStillHeldIsNotRewrittenByTheNext)
{
    // A kept buffer shares its text with the reply it hands out; the next reply must
    // not write through into the one a client has not been sent yet.
    analysis::CounterGrid grid(1, 3);
    grid.Add(0, 1);
    analysis::ReplyBuffer kept;
    grid.AppendRow(kept, 0, false);
    QString first;
    kept.AppendTo(&first);

    grid.Add(0, 2);
    kept.Clear();
    grid.AppendRow(kept, 0, false);
    QString second;
    kept.AppendTo(&second);
    EXPECT_EQ(first.toStdString(), "[0,1,0]");
    EXPECT_EQ(second.toStdString(), "[0,1,1]");

    // Once both are gone the buffer's text memory is reused, and the text is right.
    first.clear();
    second.clear();
    kept.Clear();
    grid.AppendRow(kept, 0, true);
    QString third("prefix:");
    kept.AppendTo(&third);
    EXPECT_EQ(third.toStdString(), "prefix:[0,1,1]");
}
