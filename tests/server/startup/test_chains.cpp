// Chain construction in-process, with a factory of test-only block types.

#include "block_factory.h"
#include "config.h"
#include "devices/board.h"
#include "devices/plugin_loader.h"
#include "framework/orvane_block.h"
#include "log_capture.h"
#include "startup_fixture.h"

#include <QFileInfo>
#include <QLibrary>
#include <QRegularExpression>

#include <memory>
#include <mutex>
#include <utility>
#include <gtest/gtest.h>

#include <ostream>

namespace {

// What the blocks of a shutdown went through, in order, from any thread.
std::mutex g_eventsMutex;
// Guarded by g_eventsMutex. Only NoteEvent appends to it and only TakeEvents reads it, and that
// read also empties it, so each event reaches exactly one check.
QStringList g_events;

// Runs on each worker's own thread from TestWorker::run, and on the deleting thread from
// ~TestBlock, hence the lock. The list keeps arrival order, which is the order the shutdown test
// compares.
void NoteEvent(const QString& event)
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events << event;
}

// Swaps the list for an empty one under the lock and returns the old contents. A second call with
// nothing noted in between returns an empty list, which shows that a repeated Shutdown noted
// nothing.
QStringList TakeEvents()
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return std::exchange(g_events, {});
}

// Waits until stopped, then notes it.
class TestWorker : public OrvaneWorker
{
public:
    explicit TestWorker(const QString& name) : m_name(name) {}

protected:
    // Loops on WaitForData without touching any data until it returns false, then notes "stopped
    // <name>". The note lands on the list at the moment the worker leaves its loop, which is how
    // the shutdown test reads the order in which workers were stopped.
    void run() override
    {
        while (WaitForData()) {
        }
        NoteEvent(QStringLiteral("stopped ") + m_name);
    }

private:
    // Copied from the block's Name() at construction, so the worker's note does not depend on the
    // block when it is written.
    const QString m_name;
};

// Pins as the entry says: "test_inputs" (default 1) and "test_outputs" (default 1); a
// running worker when "test_worker" is true.
class TestBlock : public OrvaneBlock
{
public:
    // Builds a block purely from its JSON entry. Pins are added in order, so pin index i is the
    // i-th one added, and a worker is started only when the entry asks for one. Every block_type
    // mapped in TestFactory gets this same class.
    TestBlock(QObject* parent, const BlockContext& context, const QJsonObject& entry)
        : OrvaneBlock(parent), m_context(context)
    {
        // Read before any pin or worker exists. StartUpRun expects 1 here, which shows the board
        // list was already filled when the chains were built.
        boards_at_construction = context.boards->size();
        SetBlockType(entry.value(QLatin1String("block_type")).toString());
        SetFullPath(context.full_path);
        SetName(entry.value(QLatin1String("name")).toString());
        // QJsonValue::toInt(1) gives 1 when the key is missing or not a number. So
        // {"test_outputs":2} gives pins 0 and 1, an entry without the key gets one pin, and 0
        // gives no pins.
        for (int i = 0; i < entry.value(QLatin1String("test_inputs")).toInt(1); ++i)
            AddInputPin(QStringLiteral("test"));
        for (int i = 0; i < entry.value(QLatin1String("test_outputs")).toInt(1); ++i)
            AddOutputPin(QStringLiteral("test"));
        // toBool() is false for a missing key. The worker starts during construction, so it is
        // already waiting when the chain is wired and when Shutdown later stops it.
        if (entry.value(QLatin1String("test_worker")).toBool()) {
            // Takes the name set just above, so the stop note names the block by its entry name,
            // e.g. "stopped src".
            auto* worker = new TestWorker(Name());
            SetWorker(worker);
            worker->start();
        }
    }

    // Notes its deletion only when it owns a worker, so blocks without test_worker leave no
    // events. It records whether the first board is still open at that moment, which is how the
    // shutdown test shows that boards close after every block is gone.
    ~TestBlock() override
    {
        if (Worker() != nullptr) {
            // isEmpty is tested first because first() needs a non-empty list; with no boards the
            // note says "board closed".
            const bool open = !m_context.boards->isEmpty() && m_context.boards->first()->IsOpen();
            NoteEvent(QStringLiteral("deleted ") + Name() + (open ? QStringLiteral(", board open")
                                                                  : QStringLiteral(", board closed")));
        }
    }

    // A copy of the context StartUp handed in. Tests read its boards, blocks, full_path and
    // config_file from here to see what was passed.
    BlockContext m_context;
    int boards_at_construction = -1;
};

// Built on first use and shared by every test. Three type names map to the same creator, so they
// differ only for lookup. Any other block_type, such as "Sink" with a capital, "spectrum" or
// "no_such_block", is unknown and refused.
const BlockFactory& TestFactory()
{
    static const BlockFactory factory({
        {"source", &CreateBlock<TestBlock>},
        {"tee", &CreateBlock<TestBlock>},
        {"sink", &CreateBlock<TestBlock>},
    });
    return factory;
}

// A shared loader over a boards folder that these tests never load plugins from, for chain tests
// that need no board.
PluginLoader& NoPlugins()
{
    static PluginLoader loader(QStringLiteral("/nonexistent/boards/"));
    return loader;
}

// The static_cast holds because TestFactory creates only TestBlock. Input checks the result for
// null, but Output and direct uses do not, so those callers must name a block that was built.
TestBlock* Block(StartUp& startup, const char* name)
{
    return static_cast<TestBlock*>(FindBlockByName(*startup.Blocks(), QString::fromLatin1(name)));
}

// The upstream output a block's input pin is bound to.
PinOutput* Input(StartUp& startup, const char* name, int pin)
{
    TestBlock* block = Block(startup, name);
    // Gives null for an unknown block or a pin index at or past the last input pin, so a test can
    // expect "no wiring" without crashing.
    if (block == nullptr || pin >= block->InputPins().size())
        return nullptr;
    return block->InputPins().at(pin)->ConnectedOutput();
}

// Does no checks: the block and pin must exist.
PinOutput* Output(StartUp& startup, const char* name, int pin)
{
    return Block(startup, name)->OutputPins().at(pin);
}

// Only the "main" and "second" chains are built. enable must be JSON true: the text "true", the
// number 1, a missing key and false all skip the chain. The filter_chain index counts every entry
// of "processing", so "second" sits under processing/2 even though processing/1 built nothing.
// Wiring crosses chains: two_inputs binds to split and src of processing/0. two_inputs lists three
// sources but has input_count 2, so only the first two are wired. The third, naming no block "x"
// with pin 9, is neither wired nor refused.
TEST(ChainConstruction, FullPathsContextAndWiring)
{
    const QJsonObject root = ParseJson(R"({"processing":[
        {"filter_chain":[
            {"enable":true,"name":"main","chain":[
                {"block_type":"source","name":"src","input_count":2,
                 "sources":[{"source":"nowhere","pin":"0"}]},
                {"block_type":"tee","name":"split","input_count":1,"test_outputs":2,
                 "sources":[{"source":"src","pin":"0"}]},
                {"block_type":"sink","name":"by_number","input_count":1,
                 "sources":[{"source":"split","pin":1}]},
                {"block_type":"sink","name":"by_text","input_count":1,
                 "sources":[{"source":"split","pin":"1"}]}]},
            {"enable":"true","name":"text_true","chain":[{"block_type":"sink","name":"never1"}]},
            {"enable":1,"name":"number_one","chain":[{"block_type":"sink","name":"never2"}]},
            {"name":"missing","chain":[{"block_type":"sink","name":"never3"}]}]},
        {"filter_chain":[{"enable":false,"name":"off","chain":[{"block_type":"sink","name":"never4"}]}]},
        {"filter_chain":[
            {"enable":true,"name":"second","chain":[
                {"block_type":"sink","name":"two_inputs","input_count":2,"test_inputs":2,
                 "sources":[{"source":"split","pin":"1"},{"source":"src","pin":"0"},{"source":"x","pin":"9"}]}]}]}]})");

    StartUp startup(NoPlugins(), TestFactory());
    LogCapture log;
    ASSERT_TRUE(startup.ValidateProcessing(root));
    ASSERT_TRUE(startup.BuildChains(root));
    // An empty log shows that skipping disabled chains and unused sources is silent.
    EXPECT_TRUE(log.Take().isEmpty());

    QStringList paths;
    // Blocks() keeps configuration order, so the list below is also the build order.
    for (OrvaneBlock* b : *startup.Blocks())
        paths << b->FullPath();
    EXPECT_EQ(paths, (QStringList{"processing/0/filter_chain/main/chain/src",
                                  "processing/0/filter_chain/main/chain/split",
                                  "processing/0/filter_chain/main/chain/by_number",
                                  "processing/0/filter_chain/main/chain/by_text",
                                  "processing/2/filter_chain/second/chain/two_inputs"}));

    // A source gets no pin wiring, whatever its input_count.
    EXPECT_EQ(Input(startup, "src", 0), nullptr);
    // The pin written as the text "0" selects output 0 of src.
    EXPECT_EQ(Input(startup, "split", 0), Output(startup, "src", 0));
    EXPECT_EQ(Input(startup, "by_number", 0), Output(startup, "split", 0)) << "a JSON number reads as pin 0";
    // The text "1" selects split's second output, which exists only because its entry sets
    // test_outputs to 2.
    EXPECT_EQ(Input(startup, "by_text", 0), Output(startup, "split", 1));
    EXPECT_EQ(Input(startup, "two_inputs", 0), Output(startup, "split", 1));
    EXPECT_EQ(Input(startup, "two_inputs", 1), Output(startup, "src", 0));

    // The context's lists are compared by pointer: a block sees the very lists StartUp returns,
    // not copies of them.
    const BlockContext& context = Block(startup, "two_inputs")->m_context;
    EXPECT_EQ(context.boards, startup.Boards());
    EXPECT_EQ(context.blocks, startup.Blocks());
    EXPECT_EQ(context.full_path, QStringLiteral("processing/2/filter_chain/second/chain/two_inputs"));
}

// Validation accepts the same name in two chains. The sink in chain "b" names "dup" and is wired
// to Blocks()->at(0), which is the "dup" of chain "a", not the one beside it in its own chain.
TEST(ChainConstruction, DuplicateNamesWireToTheFirstBlock)
{
    const QJsonObject root = ParseJson(R"({"processing":[{"filter_chain":[
        {"enable":true,"name":"a","chain":[{"block_type":"source","name":"dup"}]},
        {"enable":true,"name":"b","chain":[{"block_type":"source","name":"dup"},
            {"block_type":"sink","name":"s","input_count":1,"sources":[{"source":"dup","pin":"0"}]}]}]}]})");
    StartUp startup(NoPlugins(), TestFactory());
    ASSERT_TRUE(startup.ValidateProcessing(root));
    ASSERT_TRUE(startup.BuildChains(root));
    EXPECT_EQ(Input(startup, "s", 0), startup.Blocks()->at(0)->OutputPins().at(0));
}

// One refusal case. Its entry text is spliced into a fixed chain, and the single expected log line
// must contain both the block's full path and message_part.
struct RejectRow
{
    // Also becomes the test-name suffix through the naming lambda below, so it must stay a valid
    // identifier.
    const char* name;
    const char* block;          // the offending entry, last in the chain
    bool static_check;          // refused by ValidateProcessing (else by BuildChains)
    // A substring, not a whole line, so a row checks only the part that varies.
    const char* message_part;
};

// googletest calls this to print a parameter in its output. Printing only the name keeps failure
// messages short instead of dumping the struct's bytes.
void PrintTo(const RejectRow& row, std::ostream* os)
{
    *os << row.name;
}


class ChainRejection : public ::testing::TestWithParam<RejectRow>
{
};

// The bad entry goes into chain "main" after src and a two-output split, and before a sink named
// "later". A disabled chain "off" comes first and holds "never", so a row can point at a block
// that exists only in a disabled chain. Every row must name its entry "bad" for the expected path
// to match.
TEST_P(ChainRejection, OneLineNamingTheBlock)
{
    const QByteArray text = QByteArray(R"({"processing":[{"filter_chain":[
        {"enable":false,"name":"off","chain":[{"block_type":"source","name":"never"}]},
        {"enable":true,"name":"main","chain":[
        {"block_type":"source","name":"src"},
        {"block_type":"tee","name":"split","input_count":1,"test_outputs":2,"sources":[{"source":"src","pin":"0"}]},
        )") + GetParam().block + R"(,
        {"block_type":"sink","name":"later","input_count":0}]}]}]})";
    const QJsonObject root = ParseJson(text);
    // Quoted the way the log prints it, so only this exact path matches.
    const QString bad = QStringLiteral("\"processing/0/filter_chain/main/chain/bad\"");

    StartUp startup(NoPlugins(), TestFactory());
    LogCapture log;
    // A static row expects validation to fail. The other rows expect it to pass, and BuildChains
    // to refuse them later.
    EXPECT_EQ(startup.ValidateProcessing(root), !GetParam().static_check);
    QStringList lines = log.Take();
    if (!GetParam().static_check) {
        EXPECT_TRUE(lines.isEmpty());
        // BuildChains stops at the failing entry. Of never, src, split, bad and later, only src
        // and split are built: never because its chain is disabled, later because it comes after
        // bad.
        EXPECT_FALSE(startup.BuildChains(root));
        lines = log.Take();
        // Blocks before it are kept; the failing one is not in the list.
        EXPECT_EQ(startup.Blocks()->size(), 2);
    }
    // Exactly one line per refusal, whichever stage refused it.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(bad)) << qPrintable(lines[0]);
    EXPECT_TRUE(lines[0].contains(QString::fromLatin1(GetParam().message_part))) << qPrintable(lines[0]);
}

// Five rows fail validation from the configuration alone: an unknown type (the lookup is
// case-sensitive), more inputs than sources, a source defined after the block, the block itself,
// and a block in a disabled chain. The last three rows need the built blocks' pin counts. split
// has output pins 0 and 1, so "2" and "-1" fall outside. A sink with test_inputs 1 cannot take a
// second link, even though input_count 2 passes validation.
INSTANTIATE_TEST_SUITE_P(
    StartUp, ChainRejection,
    ::testing::Values(
        RejectRow{"unknown_block_type", R"({"block_type":"Sink","name":"bad"})", true,
                  "unknown block_type \"Sink\""},
        RejectRow{"input_count_above_sources",
                  R"({"block_type":"sink","name":"bad","input_count":2,"sources":[{"source":"src","pin":"0"}]})",
                  true, "input_count 2 is larger than the number of sources 1"},
        RejectRow{"source_defined_later",
                  R"({"block_type":"sink","name":"bad","input_count":1,"sources":[{"source":"later","pin":"0"}]})",
                  true, "source \"later\" names no block defined before it"},
        RejectRow{"source_is_itself",
                  R"({"block_type":"sink","name":"bad","input_count":1,"sources":[{"source":"bad","pin":"0"}]})",
                  true, "source \"bad\""},
        RejectRow{"source_in_a_disabled_chain",
                  R"({"block_type":"sink","name":"bad","input_count":1,"sources":[{"source":"never","pin":"0"}]})",
                  true, "source \"never\""},
        RejectRow{"pin_past_the_last_output",
                  R"({"block_type":"sink","name":"bad","input_count":1,"sources":[{"source":"split","pin":"2"}]})",
                  false, "pin 2 is outside the 2 output pins of block \"split\""},
        RejectRow{"negative_pin",
                  R"({"block_type":"sink","name":"bad","input_count":1,"sources":[{"source":"split","pin":"-1"}]})",
                  false, "pin -1 is outside"},
        RejectRow{"more_links_than_input_pins",
                  R"({"block_type":"sink","name":"bad","input_count":2,"test_inputs":1,
                      "sources":[{"source":"split","pin":"0"},{"source":"split","pin":"1"}]})",
                  false, "input pin 1 does not exist, the block has 1 input pins"}),
    [](const ::testing::TestParamInfo<RejectRow>& info) { return std::string(info.param.name); });

// The whole sequence in-process against the recording plugin.
class StartUpRun : public ::testing::Test
{
protected:
    // Loads the plugins from the folder of the built recorder library and requires exactly one to
    // answer to "Varkos2_Recorder". Its RecorderCalls returns the text of the recorded board calls
    // and RecorderReset clears it. Resetting here means Calls() shows only this test's calls.
    void SetUp() override
    {
        m_loader = std::make_unique<PluginLoader>(QFileInfo(QStringLiteral(RECORDER_PLUGIN)).absolutePath());
        m_loader->LoadPlugins();
        const PluginSelection s = m_loader->SelectPlugin(QStringLiteral("Varkos2_Recorder"));
        ASSERT_EQ(s.matches, 1);
        // QLibrary::resolve gives null for a missing symbol, and the assertions below catch that
        // before either pointer is called.
        m_calls = reinterpret_cast<const char* (*)()>(s.library->resolve("RecorderCalls"));
        const auto reset = reinterpret_cast<void (*)()>(s.library->resolve("RecorderReset"));
        ASSERT_NE(m_calls, nullptr);
        ASSERT_NE(reset, nullptr);
        reset();
    }

    // Recorded calls with the handle numbers taken out.
    QStringList Calls() const
    {
        // Each recorded call is one line. The regex drops the number after the first word only
        // when a space follows it: "Cmd 5 c\cfg" becomes "Cmd c\cfg", while "Open usb:0:1 -> 5"
        // and "Close 5" stay whole, so tests compare those against Handle().
        QStringList lines = QString::fromLatin1(m_calls()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString& line : lines)
            line.replace(QRegularExpression(QStringLiteral("^(\\w+) \\d+ ")), QStringLiteral("\\1 "));
        return lines;
    }

    // Describes one enabled board with a direct_apply element and one endpoint. It has four
    // commands: a config command with no endpoint_type, and stop, reset and start on the endpoint.
    // The processing array is spliced in as given.
    QByteArray Config(const char* processing) const
    {
        return QByteArray(R"({"storage":{"file_path":"%STORAGE%"},"Hardware":[
            {"enable":true,"id":"b1","board_name":"board0","board_family":"fam","board_plugin":"varkos2_recorder",
             "board_connection_string":"usb:0:1",
             "configs":[{"elements":[{"name":"g","path":"p\\g","value_type":"u32","value":"3","direct_apply":true}]}],
             "endpoints":[{"name":"ep","path":"endpoints\\ep","enable":true}],
             "commands":[{"path":"c\\cfg","command_type":"config"},
                         {"path":"c\\stop","command_type":"stop","endpoint_type":"ep"},
                         {"path":"c\\reset","command_type":"reset","endpoint_type":"ep"},
                         {"path":"c\\start","command_type":"start","endpoint_type":"ep"}]}],
            "processing":)") + processing + "}";
    }

    ConfigFolder m_folder;
    std::unique_ptr<PluginLoader> m_loader;
    // Set in SetUp from the plugin's RecorderCalls; null before that.
    const char* (*m_calls)() = nullptr;
};

TEST_F(StartUpRun, BoardsAreOpenBeforeChainsAndConfiguredAfterThem)
{
    const QString path = m_folder.Write(QStringLiteral("c.json"), Config(R"([{"filter_chain":[
        {"enable":true,"name":"main","chain":[{"block_type":"source","name":"src"},
            {"block_type":"sink","name":"s","input_count":1,"sources":[{"source":"src","pin":"0"}]}]}]}])"));
    StartUp startup(*m_loader, TestFactory());
    LogCapture log;
    ASSERT_EQ(startup.Run(path), StartUp::kStarted) << qPrintable(log.Take().join('\n'));
    ASSERT_EQ(startup.Boards()->size(), 1);
    EXPECT_EQ(startup.Boards()->at(0)->Id(), 0) << "a text id reads as 0";
    // 1 means the board list was already filled when the first block was constructed.
    EXPECT_EQ(Block(startup, "src")->boards_at_construction, 1);
    // The context carries the path of the configuration file that Run was given.
    EXPECT_EQ(Block(startup, "src")->m_context.config_file, path);
    // Open is recorded with the handle it returned, and Calls() leaves that number in place, so it
    // is matched against the board's own Handle().
    EXPECT_EQ(Calls(), (QStringList{"Open usb:0:1 -> " + QString::number(startup.Boards()->at(0)->Handle()),
                                    "Set p\\g = 3",
                                    // Configure: unattached config, then stop and start of ep
                                    "Cmd c\\cfg", "Cmd c\\stop", "Cmd c\\start",
                                    // StopEndpoints, StartEndpoints
                                    "Cmd c\\stop", "Cmd c\\reset", "Cmd c\\start"}));
}

TEST_F(StartUpRun, BadPinIsRefusedBeforeAnyBoardIsConfigured)
{
    const QString path = m_folder.Write(QStringLiteral("c.json"), Config(R"([{"filter_chain":[
        {"enable":true,"name":"main","chain":[{"block_type":"source","name":"src"},
            {"block_type":"sink","name":"s","input_count":1,"sources":[{"source":"src","pin":"1"}]}]}]}])"));
    StartUp startup(*m_loader, TestFactory());
    LogCapture log;
    // Status 1 comes after the boards were opened, because the pin can be checked only once the
    // blocks exist.
    EXPECT_EQ(startup.Run(path), 1);
    const QStringList lines = log.Take();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("Invalid processing block \"processing/0/filter_chain/main/chain/s\" : "
                                           "pin 1 is outside the 1 output pins of block \"src\""));
    // Open and Set may appear in the record; only command calls must be absent.
    for (const QString& call : Calls())
        EXPECT_FALSE(call.startsWith(QStringLiteral("Cmd"))) << qPrintable(call);
}

TEST_F(StartUpRun, StaticallyBadChainIsRefusedBeforeAnyBoardIsOpened)
{
    const QString path = m_folder.Write(QStringLiteral("c.json"), Config(R"([{"filter_chain":[
        {"enable":true,"name":"main","chain":[{"block_type":"spectrum","name":"s"}]}]}])"));
    StartUp startup(*m_loader, TestFactory());
    LogCapture log;
    EXPECT_EQ(startup.Run(path), 1);
    EXPECT_EQ(log.Take().last(), QStringLiteral("Invalid processing block \"processing/0/filter_chain/main/chain/s\" : "
                                                "unknown block_type \"spectrum\""));
    // Nothing is recorded at all: validation fails before the board is opened.
    EXPECT_TRUE(Calls().isEmpty());
    EXPECT_TRUE(startup.Boards()->isEmpty());
}

// Nothing is left for a thread to trip over: every worker is joined upstream first (so
// none waits to push into a stopped block), the blocks go downstream first, and only
// then is the board closed, once.
TEST_F(StartUpRun, ShutdownJoinsUpstreamFirstDeletesDownstreamFirstThenClosesTheBoards)
{
    // Every block runs a worker, and mid and end each read from the block before them.
    const QString path = m_folder.Write(QStringLiteral("c.json"), Config(R"([{"filter_chain":[
        {"enable":true,"name":"main","chain":[{"block_type":"source","name":"src","test_worker":true},
            {"block_type":"tee","name":"mid","test_worker":true,"input_count":1,"sources":[{"source":"src","pin":"0"}]},
            {"block_type":"sink","name":"end","test_worker":true,"input_count":1,
             "sources":[{"source":"mid","pin":"0"}]}]}]}])"));
    StartUp startup(*m_loader, TestFactory());
    LogCapture log;
    ASSERT_EQ(startup.Run(path), StartUp::kStarted) << qPrintable(log.Take().join('\n'));
    const QString handle = QString::number(startup.Boards()->at(0)->Handle());
    // Discards anything noted during start-up, so the comparison below covers Shutdown alone.
    TakeEvents();
    startup.Shutdown();
    // Workers stop from source to sink. Then blocks are deleted from sink to source, and each one
    // still sees the board open.
    EXPECT_EQ(TakeEvents(), (QStringList{"stopped src", "stopped mid", "stopped end", "deleted end, board open",
                                         "deleted mid, board open", "deleted src, board open"}));
    EXPECT_TRUE(startup.Blocks()->isEmpty());
    EXPECT_TRUE(startup.Boards()->isEmpty());
    const QStringList calls = Calls();
    ASSERT_FALSE(calls.isEmpty());
    // Close is the last recorded call, made after every block is gone.
    EXPECT_EQ(calls.last(), QStringLiteral("Close ") + handle);
    EXPECT_EQ(calls.filter(QStringLiteral("Close")).size(), 1);
    // A second Shutdown finds empty lists: it adds no Close and notes no event.
    startup.Shutdown();
    EXPECT_EQ(Calls().filter(QStringLiteral("Close")).size(), 1);
    EXPECT_TRUE(TakeEvents().isEmpty());
}

}  // namespace
