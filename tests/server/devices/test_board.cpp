/*
 * Tests Board against a recording plugin loaded through PluginLoader, by comparing the plugin's
 * call log with the calls each test expects. The fixture builds a fresh Board bound to the
 * recorder library and clears the log in SetUp. Calls() then keeps a cursor into that log, so each
 * check sees only the lines added since the previous look. The static ParseParameter and
 * ChannelPath tests need no plugin. A parameterised suite checks the order in which Configure,
 * StopEndpoints and StartEndpoints send endpoint commands.
 */
#include "devices/board.h"
#include "devices/plugin_loader.h"
#include "log_capture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

namespace {

QJsonObject Json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    // EXPECT rather than ASSERT, so a malformed literal fails the test while the caller still gets
    // doc.object() and carries on.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString()) << "\n" << text;
    return doc.object();
}

// The recording plugins, loaded once for the whole test program.
PluginLoader& RecorderLoader()
{
    // Initialised once on first use and never deleted, so the same loader serves every test until
    // the process ends; plugins are looked for in the folder holding the RECORDER_PLUGIN file.
    static PluginLoader* loader = [] {
        auto* l = new PluginLoader(QFileInfo(QStringLiteral(RECORDER_PLUGIN)).absolutePath());
        l->LoadPlugins();
        return l;
    }();
    return *loader;
}

class BoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        const PluginSelection s = RecorderLoader().SelectPlugin(QStringLiteral("Varkos2_Recorder"));
        // Exactly one loaded plugin must match the name, or s.library would not identify a single
        // library.
        ASSERT_EQ(s.matches, 1);
        m_library = s.library;
        // The recorder keeps one call log in the library itself; RecorderCalls returns all of it
        // as text, and RecorderReset empties it.
        m_calls = reinterpret_cast<const char* (*)()>(m_library->resolve("RecorderCalls"));
        const auto reset = reinterpret_cast<void (*)()>(m_library->resolve("RecorderReset"));
        ASSERT_NE(m_calls, nullptr);
        ASSERT_NE(reset, nullptr);
        // The library stays loaded across tests, so its log would carry earlier tests' calls;
        // clearing it here keeps it in step with m_seen, which starts at 0.
        reset();
        m_board = std::make_unique<Board>(7, QStringLiteral("M4410"), QStringLiteral("qdc"),
                                          QStringLiteral("Varkos2_Recorder"), QStringLiteral("board0"));
        // Without a bound library even Open is unresolved, as the unbound board in
        // MissingExportsGiveMinus15WithoutCalling shows.
        m_board->SetLibrary(m_library, s.base_name);
    }

    void OpenBoard()
    {
        ASSERT_EQ(m_board->Open(QStringLiteral("usb:1:2")), 0);
        // The recorder writes handles in decimal, so expected lines and the Commands() prefix are
        // built from this text.
        m_handle = QString::number(m_board->Handle());
        Calls();  // forget the Open line
    }

    // Calls recorded since the last look, one per line.
    QStringList Calls()
    {
        const QString all = QString::fromLatin1(m_calls());
        // SkipEmptyParts drops the empty piece after a trailing newline, so it never counts as a
        // call.
        QStringList lines = all.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList fresh = lines.mid(m_seen);
        m_seen = lines.size();
        return fresh;
    }

    // The paths of the commands sent since the last look, in order.
    QStringList Commands()
    {
        QStringList paths;
        // Each line must read "Cmd <handle> <path>"; with handle 5, "Cmd 5 e1\stop" yields
        // "e1\stop". A line with another start is reported, and its tail is still added.
        const QString prefix = QStringLiteral("Cmd ") + m_handle + QLatin1Char(' ');
        for (const QString& line : Calls()) {
            EXPECT_TRUE(line.startsWith(prefix)) << qPrintable(line);
            paths << line.mid(prefix.size());
        }
        return paths;
    }

    QLibrary* m_library = nullptr;
    // Resolved in SetUp; reads the recorder's whole log.
    const char* (*m_calls)() = nullptr;
    // Number of log lines already handed out by Calls().
    int m_seen = 0;
    std::unique_ptr<Board> m_board;
    // Empty until OpenBoard runs.
    QString m_handle;
};

TEST_F(BoardTest, OpenStoresTheHandleAndRefusesASecondOpen)
{
    EXPECT_FALSE(m_board->IsOpen());
    ASSERT_EQ(m_board->Open(QStringLiteral("usb:1:2")), 0);
    EXPECT_TRUE(m_board->IsOpen());
    EXPECT_NE(m_board->Handle(), 0u);
    const QStringList calls = Calls();
    ASSERT_EQ(calls.size(), 1);
    // The recorder logs an open as "Open <address> -> <handle>".
    EXPECT_EQ(calls[0], QStringLiteral("Open usb:1:2 -> ") + QString::number(m_board->Handle()));

    const uint32_t handle = m_board->Handle();
    // A second Open on an open board is refused before reaching the plugin, and the stored handle
    // is kept.
    EXPECT_EQ(m_board->Open(QStringLiteral("usb:1:2")), VARKOS2_ERR_BOARD_OPEN);
    EXPECT_TRUE(Calls().isEmpty());
    EXPECT_EQ(m_board->Handle(), handle);
}

TEST_F(BoardTest, RefusedOpenKeepsTheBoardClosedWithTheWrittenHandle)
{
    // The recorder refuses this address, yet Board still keeps the handle the plugin wrote.
    EXPECT_EQ(m_board->Open(QStringLiteral("fail:1:2")), VARKOS2_ERR_CONNECTION);
    EXPECT_FALSE(m_board->IsOpen());
    EXPECT_NE(m_board->Handle(), 0u);
    // Not open, so a retry reaches the plugin again.
    EXPECT_EQ(m_board->Open(QStringLiteral("usb:1:2")), 0);
    // The refused Open and the successful retry.
    EXPECT_EQ(Calls().size(), 2);
}

// Closed at most once, and only when open: the plugin must never see a handle twice.
TEST_F(BoardTest, CloseReachesThePluginOnceAndOnlyForAnOpenBoard)
{
    // Closing a board that was never opened returns 0 and sends nothing.
    EXPECT_EQ(m_board->Close(), 0);
    EXPECT_TRUE(Calls().isEmpty());
    OpenBoard();
    EXPECT_EQ(m_board->Close(), 0);
    EXPECT_FALSE(m_board->IsOpen());
    EXPECT_EQ(Calls(), QStringList{QStringLiteral("Close ") + m_handle});
    EXPECT_EQ(m_board->Close(), 0);
    EXPECT_TRUE(Calls().isEmpty());
}

TEST_F(BoardTest, MissingExportsGiveMinus15WithoutCalling)
{
    // Here Open resolves but every other call does not; each returns VARKOS2_ERR_NOT_RESOLVED and
    // leaves its out-arguments as they were.
    const PluginSelection s = RecorderLoader().SelectPlugin(QStringLiteral("Varkos2_OpenOnly"));
    ASSERT_EQ(s.matches, 1);
    Board partial(1, QString(), QString(), QStringLiteral("Varkos2_OpenOnly"), QStringLiteral("p"));
    partial.SetLibrary(s.library, s.base_name);
    ASSERT_EQ(partial.Open(QStringLiteral("a:b:c")), 0);

    LogCapture log;
    EXPECT_EQ(partial.SetValue(QStringLiteral("a\\b"), QStringLiteral("5")), VARKOS2_ERR_NOT_RESOLVED);
    // SetValue writes its log line before it finds the call unresolved.
    EXPECT_EQ(log.Take(), QStringList{QStringLiteral("Set \"a\\\\b\"   \"5\"")});  // logged all the same
    QString out = QStringLiteral("unchanged");
    EXPECT_EQ(partial.GetValue(QStringLiteral("x"), out), VARKOS2_ERR_NOT_RESOLVED);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(partial.SendCommand(QStringLiteral("x")), VARKOS2_ERR_NOT_RESOLVED);
    PluginDataBlock block{};
    EXPECT_EQ(partial.ReadData(QStringLiteral("x"), &block), VARKOS2_ERR_NOT_RESOLVED);
    EXPECT_EQ(partial.FreePointer(QStringLiteral("x"), &block), VARKOS2_ERR_NOT_RESOLVED);
    // Nothing was written into the block, so records stays null.
    EXPECT_EQ(block.records, nullptr);
    EXPECT_EQ(partial.Close(), VARKOS2_ERR_NOT_RESOLVED);

    // With no plugin name and no library, Open itself is unresolved and the board stays closed.
    Board unbound(2, QString(), QString(), QString(), QStringLiteral("u"));
    EXPECT_EQ(unbound.Open(QStringLiteral("a:b:c")), VARKOS2_ERR_NOT_RESOLVED);
    EXPECT_FALSE(unbound.IsOpen());
}

TEST_F(BoardTest, GetValueReadsAtMost64BytesOfAZeroedBuffer)
{
    OpenBoard();
    ASSERT_EQ(m_board->SetValue(QStringLiteral("cfg\\gain"), QStringLiteral("42")), 0);
    QString out;
    EXPECT_EQ(m_board->GetValue(QStringLiteral("cfg\\gain"), out), 0);
    EXPECT_EQ(out, QStringLiteral("42"));

    out = QStringLiteral("old");
    // A failing GetValue still replaces the caller's text, here with empty text, because the value
    // is read from a zeroed buffer.
    EXPECT_EQ(m_board->GetValue(QStringLiteral("status"), out), VARKOS2_ERR_UNKNOWN_NODE);
    EXPECT_EQ(out, QString()) << "a call that writes nothing yields empty text";

    // The text read back is capped at 64 characters.
    EXPECT_EQ(m_board->GetValue(QStringLiteral("long"), out), 0);
    EXPECT_EQ(out, QString(64, QLatin1Char('x')));

    const QStringList calls = Calls();
    // Set, then Gets of gain, status and long; only the first two are compared.
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls[0], QStringLiteral("Set %1 cfg\\gain = 42").arg(m_handle));
    EXPECT_EQ(calls[1], QStringLiteral("Get %1 cfg\\gain").arg(m_handle));
}

TEST_F(BoardTest, ReadDataAndFreePointerPassTheCallersBlockThrough)
{
    OpenBoard();
    PluginDataBlock block{};
    // The plugin fills the caller's own block, and FreePointer receives the same block back and
    // clears records.
    ASSERT_EQ(m_board->ReadData(QStringLiteral("endpoints\\energy_pair"), &block), 0);
    ASSERT_NE(block.records, nullptr);
    EXPECT_EQ(block.count, 2);
    EXPECT_EQ(block.records[1].timestamp, 101u);
    EXPECT_EQ(m_board->FreePointer(QStringLiteral("endpoints\\energy_pair"), &block), 0);
    EXPECT_EQ(block.records, nullptr);
    EXPECT_EQ(Calls(), (QStringList{QStringLiteral("Read %1 endpoints\\energy_pair 1000").arg(m_handle),
                                    QStringLiteral("Free %1 endpoints\\energy_pair").arg(m_handle)}));
}

TEST(BoardParameterParsing, Table)
{
    struct Row
    {
        // Shown by SCOPED_TRACE when a row fails.
        const char* name;
        const char* json;
        // False only for access "read_only", which also empties value and clears direct_apply even
        // when both are given.
        bool writable;
        // Unknown whenever value_type is not one of the lower-case names; "U32" gives Unknown.
        ParamValueType kind;
        // Scalar value, kept only when it is JSON text, so a JSON number 100 gives empty text. For
        // bool_array it is a decimal bitmask with element i as bit i: ["1","0","1","1"] gives
        // 1+4+8 = 13, and 64 ones give 18446744073709551615. JSON booleans, any other digit or an
        // empty array give 0.
        const char* value;
        // Used for the other array types. list_array prints numbers with six significant digits
        // (1234567 gives "1.23457e+06") and booleans as 1 and 0, and it drops null, objects and
        // arrays.
        QStringList values;
        // True only for the JSON boolean true; the text "true" reads false.
        bool direct_apply;
    };
    const Row rows[] = {
        {"read_only is never applied",
         R"({"name":"t","path":"p","access":"read_only","value_type":"u32","value":"5","direct_apply":true})",
         false, ParamValueType::U32, "", {}, false},
        {"missing access is writable", R"({"value_type":"list","value":"a"})", true, ParamValueType::List, "a", {}, false},
        {"other access is writable", R"({"access":"read_write","value_type":"boolean","value":"1","direct_apply":true})",
         true, ParamValueType::Boolean, "1", {}, true},
        {"bool_array first element is the lowest bit",
         R"({"value_type":"bool_array","values":["1","0","1","1"]})", true, ParamValueType::BoolArray, "13", {}, false},
        {"bool_array of JSON booleans", R"({"value_type":"bool_array","values":[true,false,true]})", true,
         ParamValueType::BoolArray, "0", {}, false},
        {"bool_array with a digit other than 0 and 1", R"({"value_type":"bool_array","values":["1","2"]})", true,
         ParamValueType::BoolArray, "0", {}, false},
        {"bool_array empty", R"({"value_type":"bool_array","values":[]})", true, ParamValueType::BoolArray, "0", {}, false},
        {"bool_array 64 bits",
         R"({"value_type":"bool_array","values":["1","1","1","1","1","1","1","1","1","1","1","1","1","1","1","1",
                                                 "1","1","1","1","1","1","1","1","1","1","1","1","1","1","1","1",
                                                 "1","1","1","1","1","1","1","1","1","1","1","1","1","1","1","1",
                                                 "1","1","1","1","1","1","1","1","1","1","1","1","1","1","1","1"]})",
         true, ParamValueType::BoolArray, "18446744073709551615", {}, false},
        {"u32_array numbers", R"({"value_type":"u32_array","values":[1,2,3],"direct_apply":true})", true,
         ParamValueType::U32Array, "", {"1", "2", "3"}, true},
        {"list_array number formats and skipped elements",
         R"({"value_type":"list_array","values":[1234567,0.5,true,false,"txt",null,{},[]]})", true,
         ParamValueType::ListArray, "", {"1.23457e+06", "0.5", "1", "0", "txt"}, false},
        {"string_array", R"({"value_type":"string_array","values":["a","b"],"value":"ignored"})", true,
         ParamValueType::StringArray, "", {"a", "b"}, false},
        {"scalar JSON number reads as empty text", R"({"value_type":"u32","value":100,"direct_apply":true})", true,
         ParamValueType::U32, "", {}, true},
        {"scalar JSON text", R"({"value_type":"u32","value":"100"})", true, ParamValueType::U32, "100", {}, false},
        {"unknown value_type", R"({"value_type":"U32","value":"1"})", true, ParamValueType::Unknown, "1", {}, false},
        {"direct_apply as text is false", R"({"value_type":"u32","value":"1","direct_apply":"true"})", true,
         ParamValueType::U32, "1", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BoardParameter p = Board::ParseParameter(Json(row.json));
        EXPECT_EQ(p.writable, row.writable);
        EXPECT_EQ(p.kind, row.kind);
        EXPECT_EQ(p.value, QString::fromLatin1(row.value));
        EXPECT_EQ(p.values, row.values);
        EXPECT_EQ(p.direct_apply, row.direct_apply);
    }
}

TEST(BoardParameterParsing, ChannelPathReplacesEveryBackslash)
{
    // "Channel<n>\" is inserted after every backslash, so a path with none comes back unchanged.
    EXPECT_EQ(Board::ChannelPath(QStringLiteral("parameters\\gain"), 3), QStringLiteral("parameters\\Channel3\\gain"));
    EXPECT_EQ(Board::ChannelPath(QStringLiteral("a\\b\\c"), 0), QStringLiteral("a\\Channel0\\b\\Channel0\\c"));
    EXPECT_EQ(Board::ChannelPath(QStringLiteral("flat"), 1), QStringLiteral("flat"));
}

// ApplyConfiguration walks every element of every config in order. It sets only writable
// direct_apply parameters. A u32_array is set once per element, on ChannelPath(path, i).
TEST_F(BoardTest, ApplyConfigurationSetsDirectParametersInOrder)
{
    OpenBoard();
    const QJsonObject entry = Json(R"({"configs":[
        {"elements":[
            {"name":"ro","path":"p\\ro","access":"read_only","value_type":"u32","value":"9","direct_apply":true},
            {"name":"gain","path":"parameters\\gain","value_type":"u32_array","values":[1,2,3],"direct_apply":true},
            {"name":"thr","path":"p\\thr","value_type":"u32","value":100,"direct_apply":true}]},
        {"elements":[
            {"name":"mask","path":"p\\mask","value_type":"bool_array","values":["1","0","1","1"],"direct_apply":true},
            {"name":"lazy","path":"p\\lazy","value_type":"u32","value":"4"}]}]})");
    LogCapture log;
    m_board->ApplyConfiguration(entry);
    const QString h = m_handle;
    // The read_only "ro" and the lazy "lazy" elements send nothing, and thr's JSON number goes out
    // as empty text.
    EXPECT_EQ(Calls(), (QStringList{QStringLiteral("Set %1 parameters\\Channel0\\gain = 1").arg(h),
                                    QStringLiteral("Set %1 parameters\\Channel1\\gain = 2").arg(h),
                                    QStringLiteral("Set %1 parameters\\Channel2\\gain = 3").arg(h),
                                    QStringLiteral("Set %1 p\\thr = ").arg(h),
                                    QStringLiteral("Set %1 p\\mask = 13").arg(h)}));
    const QStringList lines = log.Take();
    // Each Set logs one Set line and one Apply line, so five sets give ten lines: gain 0–5, thr
    // 6–7, mask 8–9.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[0], QStringLiteral("Set \"parameters\\\\Channel0\\\\gain\"   \"1\""));
    EXPECT_EQ(lines[1], QStringLiteral("Apply  \"gain\" [ 0 ] :  \"1\"  RES:  0"));
    EXPECT_EQ(lines[7], QStringLiteral("Apply  \"thr\" :  \"\"  RES:  0"));
    EXPECT_EQ(lines[9], QStringLiteral("Apply  \"mask\" :  \"13\"  RES:  0"));
    // All five elements are kept as parameters, including the read_only one and the one not
    // applied directly.
    ASSERT_EQ(m_board->Parameters().size(), 5);
    EXPECT_EQ(m_board->Parameters()[4].name, QStringLiteral("lazy"));

    // The list is rebuilt, not extended.
    m_board->ApplyConfiguration(QJsonObject());
    EXPECT_TRUE(m_board->Parameters().isEmpty());
    EXPECT_TRUE(Calls().isEmpty());
}

TEST_F(BoardTest, CommandsAttachToEndpointsByName)
{
    // Commands attach to the endpoint whose name equals endpoint_type. Start, stop and reset
    // commands join that endpoint's lists; config_all is marked attached but joins none. Compared
    // exactly, "Reset" becomes Other, still attached but in no list. display_ui and loop are true
    // only for the text "true", and enable defaults to false.
    const QJsonObject entry = Json(R"({
        "endpoints":[
            {"name":"ep","text":"Energy","path":"endpoints\\ep","enable":true,"type":"energy_sci_u32"},
            {"name":"wave","path":"endpoints\\wave","type":"waveform"}],
        "commands":[
            {"name":"a","path":"c\\a","command_type":"start","endpoint_type":"ep","display_ui":"true","loop":"true"},
            {"name":"b","path":"c\\b","command_type":"config_all","endpoint_type":"ep","display_ui":true},
            {"name":"c","path":"c\\c","command_type":"stop","endpoint_type":"nowhere"},
            {"name":"d","command_type":"Reset","endpoint_type":"wave"},
            {"name":"e","path":"c\\e","command_type":"reset","endpoint_type":"wave"}]})");
    // Endpoints come first so commands can find them by name.
    m_board->LoadEndpoints(entry);
    m_board->LoadCommands(entry);

    const QList<BoardEndpoint>& eps = m_board->Endpoints();
    ASSERT_EQ(eps.size(), 2);
    EXPECT_EQ(eps[0].kind, 0);
    EXPECT_EQ(eps[1].kind, 1);
    EXPECT_TRUE(eps[0].enable);
    EXPECT_FALSE(eps[1].enable);
    EXPECT_EQ(eps[0].text, QStringLiteral("Energy"));
    ASSERT_EQ(eps[0].start_commands.size(), 1);
    EXPECT_EQ(eps[0].start_commands[0].name, QStringLiteral("a"));
    EXPECT_TRUE(eps[0].config_commands.isEmpty()) << "config_all joins no list";
    EXPECT_TRUE(eps[0].stop_commands.isEmpty());
    ASSERT_EQ(eps[1].reset_commands.size(), 1);
    EXPECT_EQ(eps[1].reset_commands[0].name, QStringLiteral("e"));
    EXPECT_EQ(m_board->FindEndpoint(QStringLiteral("wave")), 1);
    EXPECT_EQ(m_board->FindEndpoint(QStringLiteral("none")), -1);

    const QList<BoardCommand>& cmds = m_board->Commands();
    ASSERT_EQ(cmds.size(), 5);
    struct Row
    {
        CommandType type;
        bool attached;
        bool display_ui;
        bool loop;
    };
    const Row expected[] = {
        {CommandType::Start, true, true, true},
        {CommandType::ConfigAll, true, false, false},  // display_ui as a JSON boolean reads false
        {CommandType::Stop, false, false, false},
        {CommandType::Other, true, false, false},      // command_type compared exactly
        {CommandType::Reset, true, false, false},
    };
    for (int i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cmds[i].command_type, expected[i].type);
        EXPECT_EQ(cmds[i].attached, expected[i].attached);
        EXPECT_EQ(cmds[i].display_ui, expected[i].display_ui);
        EXPECT_EQ(cmds[i].loop, expected[i].loop);
    }
    // A command without "path" gets empty text.
    EXPECT_EQ(cmds[3].path, QString());

    // The command list grows; the endpoint list is rebuilt.
    m_board->LoadCommands(entry);
    // A second load appends: 5 + 5 = 10.
    EXPECT_EQ(m_board->Commands().size(), 10);
    m_board->LoadEndpoints(entry);
    // Rebuilding endpoints drops the commands attached to them.
    EXPECT_TRUE(m_board->Endpoints()[0].start_commands.isEmpty());
}

struct SequenceRow
{
    const char* name;
    const char* commands;   // JSON array of commands
    QStringList configure;
    QStringList stop;
    QStringList start;
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const SequenceRow& row, std::ostream* os)
{
    *os << row.name;
}


// Per endpoint: stop, config, start; e2 is disabled.
const char* const kEndpointCommands = R"(
    {"path":"e1\\start","command_type":"start","endpoint_type":"e1"},
    {"path":"e1\\stop","command_type":"stop","endpoint_type":"e1"},
    {"path":"e1\\cfg","command_type":"config","endpoint_type":"e1"},
    {"path":"e1\\reset","command_type":"reset","endpoint_type":"e1"},
    {"path":"e2\\start","command_type":"start","endpoint_type":"e2"},
    {"path":"e2\\stop","command_type":"stop","endpoint_type":"e2"},
    {"path":"e2\\cfg","command_type":"config","endpoint_type":"e2"},
    {"path":"e2\\reset","command_type":"reset","endpoint_type":"e2"},
    {"path":"e1\\start2","command_type":"start","endpoint_type":"e1"})";

// Configure visits endpoints in order, sending each endpoint's stop, config and start commands in
// document order. The disabled e2 gets stop and config but no start, and reset commands are not
// sent here.
const QStringList kCycle{"e1\\stop", "e1\\cfg", "e1\\start", "e1\\start2", "e2\\stop", "e2\\cfg"};
// StopEndpoints sends every endpoint's stop commands, disabled ones included.
const QStringList kStops{"e1\\stop", "e2\\stop"};
// StartEndpoints sends e1's reset and then its starts in document order; the disabled e2 gets
// nothing.
const QStringList kStarts{"e1\\reset", "e1\\start", "e1\\start2"};

class CommandSequence : public BoardTest, public ::testing::WithParamInterface<SequenceRow>
{
};

TEST_P(CommandSequence, SendsInTheDocumentedOrder)
{
    OpenBoard();
    QByteArray commands(GetParam().commands);
    // Puts the shared endpoint commands into the row's command array.
    commands.replace("%ENDPOINTS%", kEndpointCommands);
    const QByteArray json = QByteArray(R"({"endpoints":[
            {"name":"e1","path":"endpoints\\e1","enable":true},
            {"name":"e2","path":"endpoints\\e2","enable":false}],
        "commands":)") + commands + "}";
    const QJsonObject entry = Json(json.constData());
    m_board->LoadEndpoints(entry);
    m_board->LoadCommands(entry);
    // Loading alone sends nothing to the plugin.
    EXPECT_TRUE(Calls().isEmpty());

    // Each Commands() call sees only the lines of the phase just run.
    m_board->Configure();
    EXPECT_EQ(Commands(), GetParam().configure);
    m_board->StopEndpoints();
    EXPECT_EQ(Commands(), GetParam().stop);
    m_board->StartEndpoints();
    EXPECT_EQ(Commands(), GetParam().start);
}

// Row one: only the first config_all goes out, ahead of the cycle; all2 and the loose config are
// not sent. Row two: without config_all, unattached config commands go first in document order,
// and "other" is never sent. Instance names come from row.name, which gtest requires to hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Board, CommandSequence,
    ::testing::Values(
        SequenceRow{"first_config_all_only",
                    R"([{"path":"all1","command_type":"config_all"},
                        {"path":"loose","command_type":"config","endpoint_type":"none"},
                        {"path":"all2","command_type":"config_all"},)"
                    "%ENDPOINTS%]",
                    QStringList{"all1"} + kCycle, kStops, kStarts},
        SequenceRow{"unattached_configs_without_config_all",
                    R"([{"path":"loose1","command_type":"config","endpoint_type":"none"},
                        {"path":"other","command_type":"other"},
                        {"path":"loose2","command_type":"config"},)"
                    "%ENDPOINTS%]",
                    QStringList{"loose1", "loose2"} + kCycle, kStops, kStarts},
        SequenceRow{"no_commands", "[]", {}, {}, {}}),
    [](const ::testing::TestParamInfo<SequenceRow>& info) { return std::string(info.param.name); });

}  // namespace
