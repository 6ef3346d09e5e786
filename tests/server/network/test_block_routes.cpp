// The block types' rows decide which route reaches a block: a new type becomes routable
// by its row alone, and the routes of the server's own types are what their rows say.

#include "block_factory.h"
#include "network/main_websocket.h"

#include "framework/orvane_block.h"
#include "control/orvane_commands.h"
#include "protocol/command_access.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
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
    // Every message that reaches this block gets a non-empty reply, so an empty reply from a route
    // can only mean the route did not deliver the message.
    void InterpretMessage(QString, QString* data_out) override { data_out->append(QStringLiteral("handled")); }
};

struct RouteRow
{
    // The block's name, and the path segment after /.
    const char* name;
    // Looked up in the block type table that the server uses for routing.
    const char* block_type;
    bool by_name; // reachable at /<Name>
    bool by_json; // reachable through /query_by_json
};

// Each row is sent get_data twice: once by name and once through query_by_json with the path
// "chain/<name>". Because NamedBlock always answers, an empty reply means the route refused the
// message. For example, the row {"g", "gauge", true, false} requires Route("g", ...) to be
// non-empty and the query_by_json for "chain/g" to be empty.
void ExpectRoutes(MainWebSocket& server, const std::vector<RouteRow>& rows)
{
    for (const RouteRow& row : rows) {
        // Failures inside the loop are reported under the row's name, so one failing row does not
        // hide which block it was.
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
    // The owned vector keeps each block alive for the whole test. The blocks list only holds raw
    // pointers, and it is that list the server is given. The fixture's members outlive the server,
    // which is a local in each test body.
    void Add(const RouteRow& row)
    {
        // The full path becomes "chain/" plus the name, which is the path ExpectRoutes puts in its
        // query_by_json messages.
        owned.emplace_back(new NamedBlock(QLatin1String(row.block_type), QLatin1String(row.name)));
        blocks.append(owned.back().get());
    }

    QList<OrvaneBlock*> blocks;
    std::vector<std::unique_ptr<NamedBlock>> owned;
};

TEST_F(BlockRoutesTest, ARowMakesATypeRoutable)
{
    // Each flag alone decides one route. "silent" carries only kRecorder, so it gets neither
    // route. The zero-flag "spectrum" row shows that a type the server routes by default is
    // unreachable once a table gives it no route flags.
    const BlockFactory types({
        {"gauge", nullptr, kNamedRoute},
        {"counter", nullptr, kJsonRoute | kRunControl},
        {"both", nullptr, kNamedRoute | kJsonRoute},
        {"silent", nullptr, kRecorder},
        // The server's own types mean nothing to a table without their rows.
        {"spectrum", nullptr, 0},
    });
    // "hv" is routable both ways under the default table (see the next test). Here it has no row,
    // so it reaches neither route: the table given to SetBlockTypes is the whole routing table,
    // not an addition to the defaults.
    const std::vector<RouteRow> rows = {
        {"g", "gauge", true, false},     {"c", "counter", false, true}, {"b", "both", true, true},
        {"s", "silent", false, false},   {"sp", "spectrum", false, false},
        {"h", "hv", false, false}, // no row at all
    };
    for (const RouteRow& row : rows)
        Add(row);
    MainWebSocket server(0, false, &blocks);
    // Set after construction but before any Route call; from then on every route decision reads
    // this table.
    server.SetBlockTypes(&types);
    ExpectRoutes(server, rows);
}

TEST_F(BlockRoutesTest, TheServersTypesRouteAsTheirRowsSay)
{
    // The expected routes of the server's own types, with no table set, so the default rows
    // decide. An unknown type reaches neither route.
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

// Its type is "dumper", which the default rows put on the named route, so Route("bad", ...) does
// reach InterpretMessage and the throw.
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

// A QtMessageHandler is a plain function pointer and cannot capture, so the capture target goes
// through this global. It stays null whenever no test is collecting lines.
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
    // Fifty failures in a tight loop finish well within a second. So the rate limit must leave
    // exactly the first failure in the log, and every failing call must still return the empty
    // reply.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(server.Route(QStringLiteral("bad"), QStringLiteral("{}")), QString());
    // The previous handler is restored before g_lines is cleared, so no message arrives while the
    // global points at a local that is about to go.
    qInstallMessageHandler(before);
    g_lines = nullptr;
    EXPECT_EQ(lines, QStringList{QStringLiteral("Message handler of \"bad\" failed: boom")});
}

// What the page reads as /blocks.json: one object per row, in table order.
TEST(BlockRowsJson, EveryRowWithItsCapabilitiesAndPanel)
{
    // The third row gives only a type and a creator, with no flags and no panel.
    const BlockFactory types({
        {"gauge", nullptr, kNamedRoute | kRecorder, "scope"},
        {"counter", nullptr, kJsonRoute | kRunControl, "histogram"},
        {"plain", nullptr},
    });
    // Rows come out in table order, so index 0 is "gauge" and index 2 is "plain".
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
    // A row without a panel shows "panel" as JSON null, not as an empty string.
    EXPECT_TRUE(rows.at(2).toObject().value(QStringLiteral("panel")).isNull());
}



// Every block type's table: each declared command answers in its declared shape, the same
// name in another shape and an undeclared command get the empty reply.
struct TableRow
{
    const char* name;
    const char* block_type; // "commands": the commands block
    const char* source;     // the "source" a get_data names
    // Every other declared command must answer with non-empty text.
    std::vector<const char*> silent; // declared commands that answer with no text
};

// gtest prints a parameter through this overload, so a failure shows the row's name rather than
// its raw bytes.
void PrintTo(const TableRow& row, std::ostream* os)
{
    *os << row.name;
}

// Builds one message in the given shape. Flat puts the command's keys at the top level, next to an
// "endpoint" key. Args wraps them in an "args" array. For example, Args with "get_data" and
// "heatmap" yields {"args":[{"cmd":"get_data","source":"heatmap"}]}.
QString InShape(protocol::Shape shape, const QString& cmd, const QString& source)
{
    QJsonObject arg{{QStringLiteral("cmd"), cmd}, {QStringLiteral("source"), source}};
    QJsonObject message;
    if (shape == protocol::Shape::Flat) {
        message = arg;
        message.insert(QStringLiteral("endpoint"), QStringLiteral("nowhere"));
    } else {
        message.insert(QStringLiteral("args"), QJsonArray{arg});
    }
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

class DeclaredCommands : public ::testing::TestWithParam<TableRow>
{
protected:
    void SetUp() override
    {
        const TableRow& row = GetParam();
        // The commands block is constructed directly because the default factory does not create
        // it. The configuration path given to it does not exist.
        if (qstrcmp(row.block_type, "commands") == 0) {
            block.reset(new orvane_commands(&blocks, QStringLiteral("/nonexistent/config.json")));
        } else {
            // Every other type comes from the default factory with a minimal entry (name "b",
            // data_type "t") at full path "chain/b".
            BlockContext context;
            context.full_path = QStringLiteral("chain/b");
            const QJsonObject entry{{QStringLiteral("name"), QStringLiteral("b")},
                                    {QStringLiteral("data_type"), QStringLiteral("t")}};
            block.reset(BlockFactory::Default().Create(QLatin1String(row.block_type), context, entry));
        }
        // A fatal failure in SetUp skips the test body, so the body can use block without a null
        // check.
        ASSERT_NE(block, nullptr);
        blocks.append(block.get());
    }

    QList<OrvaneBlock*> blocks;
    std::unique_ptr<OrvaneBlock> block;
};

TEST_P(DeclaredCommands, AnswerInTheirShapeOnly)
{
    const TableRow& row = GetParam();
    const QString source = QLatin1String(row.source);
    const std::vector<protocol::DeclaredCommand>& declared = block->Commands().Declared();
    ASSERT_FALSE(declared.empty());
    for (const protocol::DeclaredCommand& command : declared) {
        SCOPED_TRACE(command.name.toStdString());
        // A declared command counts as silent only when the row lists its name, for example
        // hv_global_on and hv_global_off for hv.
        const bool silent = std::any_of(row.silent.begin(), row.silent.end(),
                                        [&command](const char* s) { return command.name == QLatin1String(s); });
        QString reply;
        block->InterpretMessage(InShape(command.shape, command.name, source), &reply);
        // The reply is streamed after the expectation, so a wrong reply shows up in the failure
        // message.
        EXPECT_EQ(reply.isEmpty(), silent) << qPrintable(reply);
        // The other shape family carries the command where this block does not look.
        const protocol::Shape other = command.shape == protocol::Shape::Flat ? protocol::Shape::Args : protocol::Shape::Flat;
        QString elsewhere;
        block->InterpretMessage(InShape(other, command.name, source), &elsewhere);
        EXPECT_EQ(elsewhere, QString()) << "answered in the wrong shape";
    }
    // An undeclared command gets the empty reply in both shapes, from both entry points. answered
    // is checked right after InterpretMessageLater returns, so for this case the callback must
    // already have run.
    for (const protocol::Shape shape : {protocol::Shape::Flat, protocol::Shape::Args}) {
        QString reply;
        block->InterpretMessage(InShape(shape, QStringLiteral("no_such_command"), source), &reply);
        EXPECT_EQ(reply, QString());
        bool answered = false;
        block->InterpretMessageLater(InShape(shape, QStringLiteral("no_such_command"), source),
                                     [&](const QString& text) {
                                         answered = true;
                                         EXPECT_EQ(text, QString());
                                     });
        EXPECT_TRUE(answered);
    }
}

// What /blocks.json shows of the block is its table.
TEST_P(DeclaredCommands, AreListedInTheBlocksJson)
{
    // With the block list passed in, each row also carries its declared commands and its
    // instances. Only the row of this block's type is examined.
    const QJsonArray rows = QJsonDocument::fromJson(BlockFactory::Default().RowsJson(&blocks)).array();
    bool found = false;
    for (const QJsonValue& r : rows) {
        const QJsonObject row = r.toObject();
        if (row.value(QStringLiteral("block_type")).toString() != block->BlockType())
            continue;
        found = true;
        EXPECT_EQ(row.value(QStringLiteral("commands")).toArray(), block->Commands().Describe());
        const QJsonArray instances = row.value(QStringLiteral("blocks")).toArray();
        // The list holds exactly one instance, and its path must be the block's own full path.
        ASSERT_EQ(instances.size(), 1);
        EXPECT_EQ(instances.at(0).toObject().value(QStringLiteral("path")).toString(), block->FullPath());
    }
    EXPECT_TRUE(found);
}

// Each instance is named after its row. The source column gives the "source" a get_data names, for
// example "heatmap" for position and "cumulative" for image.
INSTANTIATE_TEST_SUITE_P(
    EveryBlockType, DeclaredCommands,
    ::testing::Values(TableRow{"spectrum", "spectrum", "", {}}, TableRow{"pair_spectrum", "pair_spectrum", "", {}},
                      TableRow{"tof_histogram", "tof_histogram", "", {}}, TableRow{"position", "position", "heatmap", {}},
                      TableRow{"image", "image", "cumulative", {}}, TableRow{"oscilloscope", "oscilloscope", "", {}},
                      TableRow{"hv", "hv", "", {"hv_global_on", "hv_global_off"}},
                      TableRow{"rate_counters_sink", "rate_counters_sink", "data", {}},
                      TableRow{"dumper", "dumper", "", {}}, TableRow{"commands", "commands", "", {}}),
    [](const ::testing::TestParamInfo<TableRow>& info) { return std::string(info.param.name); });

// A read that empties what it returns needs the token like any command.
class ReadThatChanges : public ::testing::TestWithParam<TableRow>
{
};

TEST_P(ReadThatChanges, NeedsTheToken)
{
    const TableRow& row = GetParam();
    BlockContext context;
    context.full_path = QStringLiteral("chain/b");
    // The entry carries only a name; get_data here names the source given by the row.
    std::unique_ptr<OrvaneBlock> block(BlockFactory::Default().Create(
        QLatin1String(row.block_type), context, QJsonObject{{QStringLiteral("name"), QStringLiteral("b")}}));
    ASSERT_NE(block, nullptr);
    QList<OrvaneBlock*> blocks{block.get()};
    MainWebSocket server(0, false, &blocks);
    const QString query = QStringLiteral("{\"path\": \"chain/b\", \"args\": [{\"cmd\": \"get_data\", \"source\": \"%1\"}]}")
                              .arg(QLatin1String(row.source));
    // The third argument of Route says whether the sender holds the control token. Without it the
    // read must get exactly the not-authorized text, and with it any other reply.
    const QString refused = QLatin1String(protocol::kNotAuthorized);
    EXPECT_EQ(server.Route(QStringLiteral("query_by_json"), query, false), refused);
    EXPECT_NE(server.Route(QStringLiteral("query_by_json"), query, true), refused);
    // Its plain reads stay open.
    const QString status = QStringLiteral("{\"path\": \"chain/b\", \"args\": [{\"cmd\": \"data_get_status\"}]}");
    EXPECT_NE(server.Route(QStringLiteral("query_by_json"), status, false), refused);
}

// The gated reads are position's "scatter" source and image's "immediate" source.
INSTANTIATE_TEST_SUITE_P(ImageAndPosition, ReadThatChanges,
                         ::testing::Values(TableRow{"position_scatter", "position", "scatter", {}},
                                           TableRow{"image_immediate", "image", "immediate", {}}),
                         [](const ::testing::TestParamInfo<TableRow>& info) { return std::string(info.param.name); });

} // namespace
