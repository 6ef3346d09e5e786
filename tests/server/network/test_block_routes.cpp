// The block types' rows decide which route reaches a block: a new type becomes routable
// by its row alone, and the routes of the server's own types are what their rows say.

#include "block_factory.h"
#include "network/main_websocket.h"

#include "framework/orvane_block.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

class NamedBlock : public OrvaneBlock
{
public:
    NamedBlock(const QString& type, const QString& name)
    {
        SetBlockType(type);
        SetName(name);
        SetFullPath(QStringLiteral("chain/") + name);
    }
    void InterpretMessage(QString, QString* data_out) override { data_out->append(QStringLiteral("handled")); }
};

struct RouteRow
{
    const char* name;
    const char* block_type;
    bool by_name; // reachable at /<Name>
    bool by_json; // reachable through /query_by_json
};

void ExpectRoutes(MainWebSocket& server, const std::vector<RouteRow>& rows)
{
    for (const RouteRow& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QString::fromLatin1(row.name);
        const QString query = QStringLiteral("{\"path\": \"chain/%1\", \"args\": [{\"cmd\": \"get_data\"}]}").arg(name);
        EXPECT_EQ(server.Route(name, QStringLiteral("{\"cmd\": \"get_data\"}")).isEmpty(), !row.by_name);
        EXPECT_EQ(server.Route(QStringLiteral("query_by_json"), query).isEmpty(), !row.by_json);
    }
}

class BlockRoutesTest : public ::testing::Test
{
protected:
    void Add(const RouteRow& row)
    {
        owned.emplace_back(new NamedBlock(QLatin1String(row.block_type), QLatin1String(row.name)));
        blocks.append(owned.back().get());
    }

    QList<OrvaneBlock*> blocks;
    std::vector<std::unique_ptr<NamedBlock>> owned;
};

TEST_F(BlockRoutesTest, ARowMakesATypeRoutable)
{
    const BlockFactory types({
        {"gauge", nullptr, kNamedRoute},
        {"counter", nullptr, kJsonRoute | kRunControl},
        {"both", nullptr, kNamedRoute | kJsonRoute},
        {"silent", nullptr, kRecorder},
        // The server's own types mean nothing to a table without their rows.
        {"spectrum", nullptr, 0},
    });
    const std::vector<RouteRow> rows = {
        {"g", "gauge", true, false},     {"c", "counter", false, true}, {"b", "both", true, true},
        {"s", "silent", false, false},   {"sp", "spectrum", false, false},
        {"h", "hv", false, false}, // no row at all
    };
    for (const RouteRow& row : rows)
        Add(row);
    MainWebSocket server(0, false, &blocks);
    server.SetBlockTypes(&types);
    ExpectRoutes(server, rows);
}

TEST_F(BlockRoutesTest, TheServersTypesRouteAsTheirRowsSay)
{
    const std::vector<RouteRow> rows = {
        {"src", "source", false, false},
        {"ts", "time_sorting", false, false},
        {"tee", "tee", false, false},
        {"spect", "spectrum", false, true},
        {"tof", "tof_histogram", false, true},
        {"pos", "position", false, true},
        {"img", "image", false, true},
        {"osc", "oscilloscope", true, false},
        {"hv", "hv", true, true},
        {"rates", "rate_counters_sink", false, true},
        {"dump", "dumper", true, false},
        {"commands", "commands", true, false},
        {"other", "no_such_type", false, false},
    };
    for (const RouteRow& row : rows)
        Add(row);
    MainWebSocket server(0, false, &blocks);
    ExpectRoutes(server, rows);
    // The commands block has a row, but no chain entry may create one.
    EXPECT_FALSE(BlockFactory::Default().Knows(QStringLiteral("commands")));
    EXPECT_TRUE(BlockFactory::Default().Knows(QStringLiteral("spectrum")));
}

class ThrowingBlock : public OrvaneBlock
{
public:
    ThrowingBlock()
    {
        SetBlockType(QStringLiteral("dumper"));
        SetName(QStringLiteral("bad"));
    }
    void InterpretMessage(QString, QString*) override { throw std::runtime_error("boom"); }
};

QStringList* g_lines = nullptr;
void Capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_lines != nullptr)
        g_lines->append(message);
}

// A client can repeat a message whose handler fails as often as it likes; the log gets
// the first failure at once and then at most a line a second.
TEST(HandlerFailures, AreLoggedOnceASecondAtMost)
{
    ThrowingBlock block;
    QList<OrvaneBlock*> blocks{&block};
    MainWebSocket server(0, false, &blocks);
    QStringList lines;
    g_lines = &lines;
    const QtMessageHandler before = qInstallMessageHandler(&Capture);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(server.Route(QStringLiteral("bad"), QStringLiteral("{}")), QString());
    qInstallMessageHandler(before);
    g_lines = nullptr;
    EXPECT_EQ(lines, QStringList{QStringLiteral("Message handler of \"bad\" failed: boom")});
}

// What the page reads as /blocks.json: one object per row, in table order.
TEST(BlockRowsJson, EveryRowWithItsCapabilitiesAndPanel)
{
    const BlockFactory types({
        {"gauge", nullptr, kNamedRoute | kRecorder, "scope"},
        {"counter", nullptr, kJsonRoute | kRunControl, "histogram"},
        {"plain", nullptr},
    });
    const QJsonArray rows = QJsonDocument::fromJson(types.RowsJson()).array();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject gauge = rows.at(0).toObject();
    EXPECT_EQ(gauge.value(QStringLiteral("block_type")).toString(), QStringLiteral("gauge"));
    EXPECT_TRUE(gauge.value(QStringLiteral("named_route")).toBool());
    EXPECT_FALSE(gauge.value(QStringLiteral("json_route")).toBool());
    EXPECT_TRUE(gauge.value(QStringLiteral("recorder")).toBool());
    EXPECT_FALSE(gauge.value(QStringLiteral("run_control")).toBool());
    EXPECT_EQ(gauge.value(QStringLiteral("panel")).toString(), QStringLiteral("scope"));
    const QJsonObject counter = rows.at(1).toObject();
    EXPECT_TRUE(counter.value(QStringLiteral("json_route")).toBool());
    EXPECT_TRUE(counter.value(QStringLiteral("run_control")).toBool());
    EXPECT_TRUE(rows.at(2).toObject().value(QStringLiteral("panel")).isNull());
}

} // namespace
