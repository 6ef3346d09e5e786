// A board's settings through the commands block: read with units and ranges, one set
// through its parameter path and sent with the configuration of its part (filter or
// oscilloscope), refusals that change nothing. Against the call-recording plugin.

#include "control/board_params.h"
#include "control/orvane_commands.h"
#include "control/settings_store.h"

#include "blocks/source.h"
#include "devices/board.h"
#include "devices/device_worker.h"
#include "framework/block_context.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// The board's entries as SetUp applies them. All six elements come back from get_board_params.
// t0_counter is read-only and has no value, and mystery has no range the tests can see. Each
// config command is tied to one endpoint (energy_pair or waveform), and that decides which command
// follows a set.
const char* kEntry = R"({
  "configs": [{"elements": [
    {"name": "gate_width", "path": "general_config\\gate_width", "value_type": "u32", "value": "200"},
    {"name": "int_gain_a_3", "path": "general_config\\int_gain_a_3", "value_type": "u32", "value": "1.0"},
    {"name": "trigger_threshold_15", "path": "general_config\\trigger_threshold_15", "value_type": "u32", "value": "500"},
    {"name": "trigger_channel", "path": "general_config\\trigger_channel", "value_type": "list", "value": "0"},
    {"name": "t0_counter", "path": "t0_counter", "access": "read_only", "value_type": "u32"},
    {"name": "mystery", "path": "general_config\\mystery", "value_type": "u32", "value": "3"}]}],
  "endpoints": [
    {"name": "energy_pair", "path": "endpoints\\energy_pair", "enable": true},
    {"name": "waveform", "path": "endpoints\\waveform", "enable": true}],
  "commands": [
    {"name": "send_configuration", "path": "commands\\send_configuration", "command_type": "config", "endpoint_type": "energy_pair"},
    {"name": "send_waveform_configuration", "path": "commands\\send_waveform_configuration", "command_type": "config", "endpoint_type": "waveform"}]
})";

// The path is relative to the test binary's folder. When no plugin is found there, SetUp skips
// every test of the fixture.
QString RecorderPath()
{
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../tests/server/devices/boards/Varkos2_Recorder.so");
}

// One board driven through the recording plugin, a source block that reads it, and the commands
// block that answers client messages. Both blocks sit in the list the commands block searches.
struct BoardParams : ::testing::Test
{
    // Holds the commands block's file path inside a folder that goes away after the test.
    QTemporaryDir scratch;
    // The board calls into this library. The test reads back through the same library what the
    // board called.
    QLibrary recorder;
    using CallsFn = const char* (*)();
    using ResetFn = void (*)();
    // Returns the plugin calls recorded since the last reset, as text with one call per line.
    CallsFn calls = nullptr;
    ResetFn reset = nullptr;
    // Named QDC0, the name that the source pin and every client message use.
    Board qdc{0, QStringLiteral("M4410"), QStringLiteral("qdc"), QStringLiteral("x"), QStringLiteral("QDC0")};
    QList<Board*> boards{&qdc};
    QList<OrvaneBlock*> blocks;
    std::unique_ptr<Source> source;
    std::unique_ptr<orvane_commands> commands;
    // These stay null when SetUp skips, which is why TearDown checks hold before calling it.
    void (*hold)(int32_t) = nullptr;
    int32_t (*waiting)() = nullptr;
    void (*watch)() = nullptr;
    int32_t (*watched_calls)() = nullptr;

    void SetUp() override
    {
        recorder.setFileName(RecorderPath());
        if (!recorder.load())
            GTEST_SKIP() << "recording plugin not built: " << RecorderPath().toStdString();
        calls = reinterpret_cast<CallsFn>(recorder.resolve("RecorderCalls"));
        reset = reinterpret_cast<ResetFn>(recorder.resolve("RecorderReset"));
        // An ASSERT failing in SetUp ends the setup, and gtest then does not run the test body.
        ASSERT_TRUE(calls != nullptr && reset != nullptr);
        hold = reinterpret_cast<void (*)(int32_t)>(recorder.resolve("RecorderHold"));
        waiting = reinterpret_cast<int32_t (*)()>(recorder.resolve("RecorderWaiting"));
        watch = reinterpret_cast<void (*)()>(recorder.resolve("RecorderWatchThisThread"));
        watched_calls = reinterpret_cast<int32_t (*)()>(recorder.resolve("RecorderWatchedCalls"));
        ASSERT_TRUE(hold != nullptr && waiting != nullptr && watch != nullptr && watched_calls != nullptr);
        // The library is set first because the configuration, endpoints and commands that follow
        // are loaded through it.
        qdc.SetLibrary(&recorder, QStringLiteral("varkos2_recorder"));
        const QJsonObject entry = QJsonDocument::fromJson(kEntry).object();
        qdc.ApplyConfiguration(entry);
        qdc.LoadEndpoints(entry);
        qdc.LoadCommands(entry);

        BlockContext ctx;
        ctx.boards = &boards;
        ctx.blocks = &blocks;
        ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/src");
        // The source reads QDC0's energy_pair endpoint. Without a source reading the board, the
        // commands block refuses it, as ABoardNoSourceReadsIsRefused shows.
        source = std::make_unique<Source>(
            nullptr, ctx,
            QJsonObject{{"name", "src"},
                        {"data_type", "energy_pair"},
                        {"sources", QJsonArray{QJsonObject{{"source", "QDC0"}, {"pin", "endpoints\\energy_pair"}}}}});
        blocks.append(source.get());
        // The commands block receives the same blocks list, so it finds the board through the
        // source appended just before.
        commands = std::make_unique<orvane_commands>(&blocks, scratch.filePath(QStringLiteral("none.json")));
        blocks.append(commands.get());
        // Clears the calls made while the board was configured, so Changes shows only what the
        // test itself caused.
        reset();
    }

    void TearDown() override
    {
        // Releases any call the plugin still holds, so it can finish before the blocks it answers
        // to are destroyed.
        if (hold != nullptr)
            hold(0);
        // The blocks are destroyed in reverse order of creation while the list still points at
        // both.
        commands.reset();
        source.reset();
    }

    QString Ask(const QJsonObject& message)
    {
        QString reply;
        // The reply comes back through the out-parameter as the exact text a client would receive.
        commands->InterpretMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)), &reply);
        return reply;
    }

    // The plugin calls that change something: "Set <path> = <value>" and "Cmd <path>".
    QStringList Changes() const
    {
        QStringList out;
        for (const QString& line : QString::fromLatin1(calls()).split(QLatin1Char('\n'))) {
            // Keeps the first word and everything from the third word on, dropping the second. For
            // example, "Set X general_config\gate_width = 250.5" becomes "Set
            // general_config\gate_width = 250.5". Any other recorded call is left out.
            if (line.startsWith(QLatin1String("Set ")) || line.startsWith(QLatin1String("Cmd ")))
                out << line.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') + line.section(QLatin1Char(' '), 2);
        }
        return out;
    }
};

TEST_F(BoardParams, ListsTheScalarParametersWithUnitsAndRanges)
{
    const QJsonObject reply = QJsonDocument::fromJson(Ask({{"cmd", "get_board_params"}, {"board", "QDC0"}}).toUtf8()).object();
    EXPECT_EQ(reply.value("board").toString(), "QDC0");
    const QJsonArray params = reply.value("params").toArray();
    // Read-only and unranged parameters are listed too, so the count is all six elements.
    ASSERT_EQ(params.size(), 6);
    QJsonObject byName;
    // Indexes the list by name, because the tests do not rely on its order.
    for (const QJsonValue& p : params)
        byName.insert(p.toObject().value("name").toString(), p);
    const QJsonObject gate = byName.value("gate_width").toObject();
    EXPECT_EQ(gate.value("value").toString(), "200");
    EXPECT_EQ(gate.value("unit").toString(), "ns");
    EXPECT_EQ(gate.value("group").toString(), "gate");
    EXPECT_TRUE(gate.value("writable").toBool());
    const QJsonObject trigger = byName.value("trigger_channel").toObject();
    // trigger_channel gets the range 0 to 31 and is flagged integer, although its entry declares
    // the value_type list.
    EXPECT_EQ(trigger.value("min").toDouble(), 0.0);
    EXPECT_EQ(trigger.value("max").toDouble(), 31.0);
    EXPECT_TRUE(trigger.value("integer").toBool());
    // The range of int_gain_a_3 tops out at 1, while the stored value is the text "1.0".
    EXPECT_EQ(byName.value("int_gain_a_3").toObject().value("max").toDouble(), 1.0);
    EXPECT_FALSE(byName.value("t0_counter").toObject().value("writable").toBool());
    // A parameter without a known range is still listed, but with no unit.
    EXPECT_FALSE(byName.value("mystery").toObject().contains("unit")) << "no range known";
}

// One set case: the test name, the parameter, the value as JSON, the exact reply text, and the
// changing plugin calls expected in order (empty when the set is refused).
struct SetRow
{
    const char* name;
    const char* param;
    QJsonValue value;
    const char* reply;
    QStringList changes;
};

// Makes gtest print only the case name when it reports a parameter.
void PrintTo(const SetRow& row, std::ostream* os)
{
    *os << row.name;
}

struct BoardParamSet : BoardParams, ::testing::WithParamInterface<SetRow>
{
};

TEST_P(BoardParamSet, WritesThroughTheParameterPathAndSendsItsConfiguration)
{
    const SetRow& row = GetParam();
    EXPECT_EQ(Ask({{"cmd", "set_board_param"}, {"board", "QDC0"}, {"param", QLatin1String(row.param)}, {"value", row.value}}),
              QLatin1String(row.reply));
    // A refused set must leave no Set and no Cmd call, and an accepted one exactly the Set
    // followed by its part's configuration command.
    EXPECT_EQ(Changes(), row.changes);
}

const char* const kTrue = R"([{"response": true}])";

// The cases show the following. trigger_channel is followed by the waveform command and the others
// by send_configuration. A fraction passes for gate_width (250.5) but not for trigger_channel
// (2.5). Numeric text such as "800" is accepted. 32 is one past the channel range. Unknown,
// unranged and read-only parameters are refused before any call.
const SetRow kSetRows[] = {
        SetRow{"ScopeTriggerChannel", "trigger_channel", 7, kTrue,
               {"Set general_config\\trigger_channel = 7", "Cmd commands\\send_waveform_configuration"}},
        SetRow{"GateWidth", "gate_width", 250.5, kTrue,
               {"Set general_config\\gate_width = 250.5", "Cmd commands\\send_configuration"}},
        SetRow{"ThresholdAsText", "trigger_threshold_15", "800", kTrue,
               {"Set general_config\\trigger_threshold_15 = 800", "Cmd commands\\send_configuration"}},
        SetRow{"GainAboveOne", "int_gain_a_3", 1.5,
               R"([{"response": false, "reason": "int_gain_a_3 must be from 0 to 1"}])", {}},
        SetRow{"TriggerChannelBeyondTheInputs", "trigger_channel", 32,
               R"([{"response": false, "reason": "trigger_channel must be from 0 to 31"}])", {}},
        SetRow{"TriggerChannelNotWhole", "trigger_channel", 2.5,
               R"([{"response": false, "reason": "trigger_channel must be a whole number"}])", {}},
        SetRow{"NotANumber", "gate_width", "wide", R"([{"response": false, "reason": "\"value\" must be a number"}])", {}},
        SetRow{"ReadOnly", "t0_counter", 1, R"([{"response": false, "reason": "t0_counter is read only"}])", {}},
        SetRow{"NoKnownRange", "mystery", 1,
               R"([{"response": false, "reason": "mystery has no known range and is not set from here"}])", {}},
        SetRow{"NoSuchParameter", "gain", 1,
               R"([{"response": false, "reason": "board QDC0 has no parameter \"gain\""}])", {}}};

INSTANTIATE_TEST_SUITE_P(Cases, BoardParamSet, ::testing::ValuesIn(kSetRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the event loop until `condition` holds or 5 s have passed.
bool WaitFor(const std::function<bool()>& condition)
{
    // Each pass handles events for at most 10 ms, so a condition that never holds costs about 5 s
    // before it returns false.
    QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The reply of a call that answers later, awaited; empty when none came.
QString Await(const std::shared_ptr<QStringList>& replies)
{
    // Fails the test when no reply arrives within the wait, and also when more than one arrives.
    EXPECT_TRUE(WaitFor([&] { return !replies->isEmpty(); }));
    EXPECT_LE(replies->size(), 1);
    // value(0) gives an empty string when the list is empty, so the comparison that follows fails
    // instead of crashing.
    return replies->value(0);
}

std::shared_ptr<QStringList> SetLater(Board& board, const char* param, const QJsonValue& value)
{
    // Shared, so the callback can still append after this function has returned. A null requester
    // means nothing can cancel the callback.
    auto replies = std::make_shared<QStringList>();
    board_params::SetLater(board, QLatin1String(param), value, nullptr,
                           [replies](const QString& reply) { replies->append(reply); });
    return replies;
}

struct BoardParamSetLater : BoardParams, ::testing::WithParamInterface<SetRow>
{
};

// The form that answers later: the same replies and board calls, none of them made on
// the calling thread.
TEST_P(BoardParamSetLater, AnswersAsTheWaitingFormWithoutCallingTheBoardHere)
{
    const SetRow& row = GetParam();
    // Marks the test's own thread. watched_calls then counts plugin calls made on it, and 0 means
    // every board call ran elsewhere.
    watch();
    EXPECT_EQ(Await(SetLater(qdc, row.param, row.value)), QLatin1String(row.reply));
    EXPECT_EQ(Changes(), row.changes);
    EXPECT_EQ(watched_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardParamSetLater, ::testing::ValuesIn(kSetRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A set the board is slow to take leaves the caller's event loop running; once its
// reply is in, a read shows the new value; no board call was made on the caller's thread.
TEST_F(BoardParams, ASlowSetLeavesTheEventLoopFreeAndAReadAfterItsReplySeesIt)
{
    watch();
    // Makes the plugin keep the next call waiting. waiting() == 1 confirms the set has reached the
    // board and is stuck there.
    hold(1);
    const auto set = SetLater(qdc, "gate_width", 250);
    ASSERT_TRUE(WaitFor([&] { return waiting() == 1; }));
    bool timer_fired = false;
    // A zero-delay timer fires only if the event loop keeps running while the set is held.
    QTimer::singleShot(0, [&timer_fired] { timer_fired = true; });
    ASSERT_TRUE(WaitFor([&] { return timer_fired; }));
    EXPECT_TRUE(set->isEmpty()) << "answered before the board took it";
    // Releasing the hold lets the set finish, and the reply follows.
    hold(0);
    EXPECT_EQ(Await(set), QLatin1String(kTrue));

    auto read = std::make_shared<QStringList>();
    // Reads through the same deferred path. Its reply carries the value 250 as the text "250".
    board_params::ReplyLater(qdc, nullptr, [read](const QString& reply) { read->append(reply); });
    const QJsonArray params = QJsonDocument::fromJson(Await(read).toUtf8()).object().value("params").toArray();
    QString gate;
    for (const QJsonValue& p : params) {
        if (p.toObject().value("name").toString() == QLatin1String("gate_width"))
            gate = p.toObject().value("value").toString();
    }
    EXPECT_EQ(gate, "250");
    EXPECT_EQ(watched_calls(), 0);
}

// The change is kept with the client who asked for it, although the reply comes after
// that client's message has been handled.
TEST_F(BoardParams, ASettingSetLaterIsKeptWithTheClientThatAskedForIt)
{
    QTemporaryDir storage;
    // Opens a store in a temporary folder, and the commands that follow save accepted settings
    // there.
    settings_store::Open(storage.path());
    std::shared_ptr<QStringList> set;
    {
        // The scope ends before the reply arrives, yet the saved entry still names the scope's
        // client.
        const settings_store::ClientScope scope(QStringLiteral("10.0.0.7"));
        set = SetLater(qdc, "trigger_channel", 5);
    }
    EXPECT_EQ(Await(set), QLatin1String(kTrue));
    QFile state(storage.filePath(QLatin1String(settings_store::kFileName)));
    // The file is read and the store closed before any ASSERT, so a failed check cannot leave the
    // store open for later tests.
    const bool opened = state.open(QIODevice::ReadOnly);
    const QJsonArray saved = QJsonDocument::fromJson(state.readAll()).object().value(QLatin1String("settings")).toArray();
    settings_store::Open(QString()); // the next tests keep no store
    ASSERT_TRUE(opened);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.at(0).toObject().value(QLatin1String("value")).toString(), QLatin1String("5"));
    EXPECT_EQ(saved.at(0).toObject().value(QLatin1String("client")).toString(), QLatin1String("10.0.0.7"));
}

// A requester that goes before the board answers is not called back.
TEST_F(BoardParams, ARequesterDestroyedBeforeTheAnswerIsNotCalledBack)
{
    // Holds the set in the plugin so the requester can be destroyed while both answers are still
    // outstanding.
    hold(1);
    auto requester = std::make_unique<QObject>();
    int replies = 0;
    // The set and the read share the requester and one counter. Either callback running would make
    // the count non-zero.
    board_params::SetLater(qdc, QStringLiteral("gate_width"), 300, requester.get(),
                           [&replies](const QString&) { ++replies; });
    board_params::ReplyLater(qdc, requester.get(), [&replies](const QString&) { ++replies; });
    ASSERT_TRUE(WaitFor([&] { return waiting() == 1; }));
    requester.reset();
    hold(0);
    // Waits for the board's worker to drain. processEvents then delivers anything already queued
    // for the requester.
    ASSERT_TRUE(WaitFor([&] { return qdc.Worker().Pending() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(replies, 0);
    // Losing the requester drops only the callbacks. The set still reached the board and was
    // followed by its configuration command.
    EXPECT_EQ(Changes(), (QStringList{"Set general_config\\gate_width = 300", "Cmd commands\\send_configuration"}));
}


TEST_F(BoardParams, ASettingTheBoardTookIsKeptForTheNextStartAndARefusedOneIsNot)
{
    QTemporaryDir storage;
    settings_store::Open(storage.path());
    // Accepted, so it is saved. The refused set below leaves the store as it was.
    EXPECT_EQ(Ask({{"cmd", "set_board_param"}, {"board", "QDC0"}, {"param", "trigger_channel"}, {"value", 7}}),
              QLatin1String(kTrue));
    EXPECT_EQ(Ask({{"cmd", "set_board_param"}, {"board", "QDC0"}, {"param", "gate_width"}, {"value", "wide"}}),
              R"([{"response": false, "reason": "\"value\" must be a number"}])");
    QFile state(storage.filePath(QLatin1String(settings_store::kFileName)));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QJsonArray saved = QJsonDocument::fromJson(state.readAll()).object().value(QLatin1String("settings")).toArray();
    settings_store::Open(QString()); // the next tests keep no store
    // Exactly one entry is saved, holding the board name, the full parameter path and the value as
    // text.
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.at(0).toObject().value(QLatin1String("board")).toString(), QLatin1String("QDC0"));
    EXPECT_EQ(saved.at(0).toObject().value(QLatin1String("path")).toString(), QLatin1String("general_config\\trigger_channel"));
    EXPECT_EQ(saved.at(0).toObject().value(QLatin1String("value")).toString(), QLatin1String("7"));
}

TEST_F(BoardParams, ABoardNoSourceReadsIsRefused)
{
    // HV0 is no board in the blocks list, and both commands get the same refusal.
    EXPECT_EQ(Ask({{"cmd", "get_board_params"}, {"board", "HV0"}}),
              R"([{"response": false, "reason": "no board HV0 read by a source"}])");
    EXPECT_EQ(Ask({{"cmd", "set_board_param"}, {"board", "HV0"}, {"param", "gate_width"}, {"value", 1}}),
              R"([{"response": false, "reason": "no board HV0 read by a source"}])");
    EXPECT_TRUE(Changes().isEmpty());
}

struct RuleRow
{
    const char* name;
    bool known;
};

TEST(BoardParamRules, NumberedNamesCoverTheSixteenPairsOnly)
{
    // Numbered names are known only for a decimal suffix from 0 to 15 with no leading zero. An
    // empty or non-digit suffix is unknown. trigger_channel is known only without a suffix.
    const RuleRow rows[] = {{"int_gain_a_0", true},  {"int_gain_b_15", true}, {"trigger_threshold_7", true},
                            {"int_gain_a_16", false}, {"int_gain_a_", false},  {"int_gain_a_01", false},
                            {"trigger_threshold_x", false}, {"trigger_channel", true}, {"trigger_channel_1", false}};
    for (const RuleRow& row : rows)
        EXPECT_EQ(board_params::Find(QLatin1String(row.name)) != nullptr, row.known) << row.name;
}

} // namespace
