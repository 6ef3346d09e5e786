// GET /metrics text: label escaping, one # HELP / # TYPE per family ahead of its samples,
// a sample per block with pins, the total loss and the run and storage gauges.

#include "control/metrics.h"
#include "control/orvane_commands.h"
#include "framework/pin_input.h"
#include "framework/pin_output.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtNumeric>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string NameOf(std::string name)
{
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class Node : public OrvaneBlock
{
public:
    Node(const QString& path, const QString& type, bool input, bool output)
    {
        SetFullPath(path);
        SetBlockType(type);
        if (input)
            AddInputPin(QStringLiteral("energy"));
        if (output)
            AddOutputPin(QStringLiteral("energy"));
    }
    void Lose(quint64 events) { AddLost(events); }
};

QStringList Lines(const QByteArray& text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// --- label values ---

struct EscapeRow
{
    const char* name;
    QString value;
    QByteArray escaped;
};

class LabelEscape : public ::testing::TestWithParam<EscapeRow>
{
};

TEST_P(LabelEscape, AsTheTextFormatWants)
{
    EXPECT_EQ(metrics::EscapeLabelValue(GetParam().value), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, LabelEscape,
    ::testing::Values(EscapeRow{"plain", QStringLiteral("processing/0/chain/src"), "processing/0/chain/src"},
                      EscapeRow{"backslash", QStringLiteral("a\\b"), "a\\\\b"},
                      EscapeRow{"double_quote", QStringLiteral("say \"hi\""), "say \\\"hi\\\""},
                      EscapeRow{"newline", QStringLiteral("two\nlines"), "two\\nlines"},
                      EscapeRow{"all_three", QStringLiteral("\\\"\n"), "\\\\\\\"\\n"},
                      EscapeRow{"tab_and_unicode_kept", QStringLiteral("\tµA"), "\t\xc2\xb5" "A"}),
    [](const ::testing::TestParamInfo<EscapeRow>& info) { return NameOf(info.param.name); });

// --- the text of families ---

TEST(MetricsText, EachFamilyHasHelpAndTypeBeforeItsSamples)
{
    metrics::Family counter;
    counter.name = "x_total";
    counter.type = "counter";
    counter.help = "back\\slash and\nnewline";
    metrics::Sample s;
    s.labels = {{"path", QStringLiteral("p\"1")}, {"type", QStringLiteral("t")}};
    s.integral = true;
    s.count = (quint64(1) << 53) + 1; // a double would round it
    counter.samples.append(s);
    metrics::Family empty;
    empty.name = "y";
    empty.type = "gauge";
    empty.help = "nothing yet";
    metrics::Family gauge;
    gauge.name = "z";
    gauge.type = "gauge";
    gauge.help = "values";
    for (double v : {0.1, -2.5, qQNaN(), qInf()}) {
        metrics::Sample g;
        g.value = v;
        gauge.samples.append(g);
    }

    EXPECT_EQ(metrics::Text({counter, empty, gauge}),
              QByteArray("# HELP x_total back\\\\slash and\\nnewline\n"
                         "# TYPE x_total counter\n"
                         "x_total{path=\"p\\\"1\",type=\"t\"} 9007199254740993\n"
                         "# HELP y nothing yet\n"
                         "# TYPE y gauge\n"
                         "# HELP z values\n"
                         "# TYPE z gauge\n"
                         "z 0.1\n"
                         "z -2.5\n"
                         "z NaN\n"
                         "z +Inf\n"));
}

// --- what the blocks give ---

struct BlockRow
{
    const char* name;
    std::function<void(std::vector<std::unique_ptr<Node>>&)> build;
    QStringList present; // whole lines
    QStringList absent;  // line prefixes
};

class BlockTable : public ::testing::TestWithParam<BlockRow>
{
};

TEST_P(BlockTable, Samples)
{
    std::vector<std::unique_ptr<Node>> nodes;
    GetParam().build(nodes);
    QList<OrvaneBlock*> blocks;
    for (const auto& n : nodes)
        blocks.append(n.get());
    const QByteArray text = metrics::Render(blocks, 3);
    const QStringList lines = Lines(text);
    for (const QString& line : GetParam().present)
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nin\n" << text.toStdString();
    for (const QString& prefix : GetParam().absent) {
        for (const QString& line : lines)
            EXPECT_FALSE(line.startsWith(prefix)) << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, BlockTable,
    ::testing::Values(
        BlockRow{"nothing",
                 [](auto&) {},
                 {"orvane_events_lost_total 0", "orvane_clients 3", "# TYPE orvane_block_received_total counter"},
                 {"orvane_block_received_total{", "orvane_run_running ", "orvane_storage_free_bytes "}},
        BlockRow{"block_with_pins",
                 [](auto& n) {
                     n.push_back(std::make_unique<Node>(QStringLiteral("processing/0/filter_chain/a/chain/src"),
                                                        QStringLiteral("source"), false, true));
                 },
                 {"orvane_block_received_total{path=\"processing/0/filter_chain/a/chain/src\",type=\"source\"} 0",
                  "orvane_block_delivered_total{path=\"processing/0/filter_chain/a/chain/src\",type=\"source\"} 0",
                  "orvane_block_lost_total{path=\"processing/0/filter_chain/a/chain/src\",type=\"source\"} 0"},
                 {}},
        BlockRow{"block_without_pins_has_no_sample",
                 [](auto& n) {
                     n.push_back(std::make_unique<Node>(QStringLiteral("Hardware/x"), QStringLiteral("hv"), false,
                                                        false));
                 },
                 {"orvane_events_lost_total 0"},
                 {"orvane_block_received_total{", "orvane_block_lost_total{"}},
        BlockRow{"losses_add_up",
                 [](auto& n) {
                     n.push_back(std::make_unique<Node>(QStringLiteral("a"), QStringLiteral("tee"), true, true));
                     n.push_back(std::make_unique<Node>(QStringLiteral("b"), QStringLiteral("spectrum"), true, false));
                     n[0]->Lose(5);
                     n[1]->Lose(37);
                 },
                 {"orvane_block_lost_total{path=\"a\",type=\"tee\"} 5",
                  "orvane_block_lost_total{path=\"b\",type=\"spectrum\"} 37", "orvane_events_lost_total 42"},
                 {}},
        BlockRow{"path_from_the_configuration_escaped",
                 [](auto& n) {
                     n.push_back(std::make_unique<Node>(QStringLiteral("chain/\"odd\\name\n"),
                                                        QStringLiteral("dumper"), true, false));
                 },
                 {"orvane_block_received_total{path=\"chain/\\\"odd\\\\name\\n\",type=\"dumper\"} 0"},
                 {}}),
    [](const ::testing::TestParamInfo<BlockRow>& info) { return NameOf(info.param.name); });

TEST(MetricsFamilies, EveryFamilyOnceInOrderWithHelpTypeThenSamples)
{
    Node src(QStringLiteral("src"), QStringLiteral("source"), false, true);
    Node sink(QStringLiteral("sink"), QStringLiteral("spectrum"), true, false);
    const QStringList lines = Lines(metrics::Render({&src, &sink}, 0));
    const QStringList expected{"orvane_block_received_total", "orvane_block_delivered_total",
                               "orvane_block_lost_total",     "orvane_events_lost_total",
                               "orvane_board_lost_words_total", "orvane_run_running",
                               "orvane_run_events_stored",    "orvane_run_live_seconds",
                               "orvane_hv_voltage_volts",     "orvane_hv_current_microamps",
                               "orvane_hv_channel_on",        "orvane_hv_tripped",
                               "orvane_input_rate_hertz",     "orvane_storage_free_bytes",
                               "orvane_storage_size_bytes",   "orvane_clients"};
    QStringList seen;
    QString current;
    bool typed = false;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("# HELP "))) {
            current = line.section(QLatin1Char(' '), 2, 2);
            EXPECT_FALSE(seen.contains(current)) << current.toStdString();
            seen.append(current);
            typed = false;
        } else if (line.startsWith(QLatin1String("# TYPE "))) {
            EXPECT_EQ(line.section(QLatin1Char(' '), 2, 2), current);
            const QString type = line.section(QLatin1Char(' '), 3);
            EXPECT_EQ(type, current.endsWith(QLatin1String("_total")) ? QStringLiteral("counter")
                                                                        : QStringLiteral("gauge"))
                << line.toStdString();
            typed = true;
        } else {
            EXPECT_TRUE(typed) << line.toStdString();
            const QString name = line.section(QRegularExpression(QStringLiteral("[{ ]")), 0, 0);
            EXPECT_EQ(name, current) << line.toStdString();
        }
    }
    EXPECT_EQ(seen, expected);
}

// The run and the storage come from the commands block and its configuration.
TEST(MetricsFamilies, RunAndStorageFromTheCommandsBlock)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("config.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("storage"),
                                          QJsonObject{{QStringLiteral("file_path"), dir.path()}}}})
                   .toJson());
    file.close();
    QList<OrvaneBlock*> blocks;
    orvane_commands commands(&blocks, config);
    blocks.append(&commands);

    const QStringList lines = Lines(metrics::Render(blocks, 1));
    EXPECT_TRUE(lines.contains(QStringLiteral("orvane_run_running 0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("orvane_run_events_stored 0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("orvane_run_live_seconds 0")));
    // The commands block has no pins: no block sample.
    EXPECT_TRUE(lines.filter(QStringLiteral("orvane_block_received_total{")).isEmpty());
    const QStringList free = lines.filter(QRegularExpression(QStringLiteral("^orvane_storage_free_bytes ")));
    ASSERT_EQ(free.size(), 1);
    EXPECT_GT(free.first().section(QLatin1Char(' '), 1).toDouble(), 0.0);
    const QStringList size = lines.filter(QRegularExpression(QStringLiteral("^orvane_storage_size_bytes ")));
    ASSERT_EQ(size.size(), 1);
    EXPECT_GE(size.first().section(QLatin1Char(' '), 1).toDouble(),
              free.first().section(QLatin1Char(' '), 1).toDouble());
}

} // namespace
