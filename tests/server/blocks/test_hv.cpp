// High-voltage block against the simulated supply, through the real HV plugin.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QList>
#include <QStringList>

#include <cstdlib>
#include <QTest>

#include <functional>
#include <memory>

#include "blocks/hv.h"
#include "control/alarms.h"
#include "devices/board.h"
#include "devices/device_worker.h"
#include "framework/block_context.h"
#include "protocol/command_access.h"

extern "C" {
void VarkosHVSimTest_SetClock(double seconds);
void VarkosHVSimTest_AdvanceClock(double seconds);
void VarkosHVSimTest_UseWallClock(void);
void VarkosHVSimTest_FailCalls(const char* function, int32_t count);
void VarkosHVSimTest_HoldCalls(const char* function);
int32_t VarkosHVSimTest_HeldCalls(void);
void VarkosHVSimTest_WatchThisThread(void);
int32_t VarkosHVSimTest_WatchedThreadCalls(void);
}

namespace {

const char* kBoardEntry = R"({
  "board_name": "HV0",
  "configs": [{"elements": [
    {"name": "bd_hvmax", "path": "board_config\\bd_hvmax", "value_type": "u32", "access": "read_only"},
    {"name": "v_set", "path": "channels_config\\v_set", "value_type": "u32_array",
     "values": ["500", "600", "700", "800"], "direct_apply": true},
    {"name": "ramp_up", "path": "channels_config\\ramp_up", "value_type": "u32_array",
     "values": ["50", "50", "50", "50"], "direct_apply": true},
    {"name": "ramp_down", "path": "channels_config\\ramp_down", "value_type": "u32_array",
     "values": ["50", "50", "50", "50"], "direct_apply": true},
    {"name": "i_set", "path": "channels_config\\i_set", "value_type": "u32_array",
     "values": ["100", "100", "100", "100"], "direct_apply": true},
    {"name": "trip", "path": "channels_config\\trip", "value_type": "u32_array",
     "values": ["10", "10", "10", "10"], "direct_apply": true},
    {"name": "power_down", "path": "channels_config\\power_down", "value_type": "u32_array",
     "values": ["1", "1", "1", "1"], "direct_apply": true},
    {"name": "enable", "path": "channels_config\\enable", "value_type": "u32_array",
     "values": ["1", "1", "1", "1"], "direct_apply": true},
    {"name": "v_mon", "path": "channels_config\\v_mon", "value_type": "u32_array", "access": "read_only"},
    {"name": "names", "path": "channels_config\\name", "value_type": "string_array", "values": ["a"]}
  ]}],
  "commands": [
    {"name": "send_all_configuration", "path": "commands\\send_all_configuration", "command_type": "config"}
  ]
})";

QJsonObject Json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QJsonObject BlockEntry(const QString& source, const QJsonValue& channels)
{
    QJsonObject entry{{"name", "hv_block"}, {"data_type", "hv"}, {"block_type", "hv"},
                      {"sources", QJsonArray{QJsonObject{{"source", source}}}}};
    if (!channels.isUndefined())
        entry.insert("parameters", QJsonArray{QJsonObject{{"param_name", "n_channels"}, {"param_value", channels}}});
    return entry;
}

QString Ask(HV& block, const QString& message)
{
    QString out;
    block.InterpretMessage(message, &out);
    return out;
}

// One HV plugin load and one simulated supply for the whole program: the plugin's tree
// lives as long as the library.
class HvBlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Every suite derived from this fixture calls this again; the supply opened
        // by the first stays (opening another would leak the first board).
        if (board != nullptr)
            return;
        library = new QLibrary(QStringLiteral(ORVANE_TEST_BOARDS_DIR "/Varkos2_HV.so"));
        ASSERT_TRUE(library->load()) << library->errorString().toStdString();
        board = new Board(0, "M2270H", "HV", "board_plugin", "HV0");
        board->SetLibrary(library, "varkos2_hv");
        ASSERT_EQ(board->Open("M2270H:sim:0"), 0);
        board->ApplyConfiguration(Json(kBoardEntry));
        board->LoadEndpoints(Json(kBoardEntry));
        board->LoadCommands(Json(kBoardEntry));
        boards.append(board);
        // Set values reach the supply with the first configuration (gate still closed).
        board->Configure();
    }
    static void TearDownTestSuite() { VarkosHVSimTest_UseWallClock(); }

    std::unique_ptr<HV> Make(const QString& source, const QJsonValue& channels = QJsonValue(4))
    {
        BlockContext context;
        context.boards = &boards;
        context.full_path = QStringLiteral("processing/0/filter_chain/hv/hv_block");
        return std::make_unique<HV>(nullptr, context, BlockEntry(source, channels));
    }

    static QLibrary* library;
    static Board* board;
    static QList<Board*> boards;
};
QLibrary* HvBlockTest::library = nullptr;
Board* HvBlockTest::board = nullptr;
QList<Board*> HvBlockTest::boards;

TEST_F(HvBlockTest, UnboundBlockReportsBoardNotConnected)
{
    auto block = Make(QStringLiteral("nobody"));
    EXPECT_EQ(block->BoundBoard(), nullptr);
    EXPECT_EQ(block->FullPath(), "Hardware/nobody");
    EXPECT_EQ(Ask(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})"),
              "{\"response\":\"error\", \"reason\":\"Board not connected\"}");
    EXPECT_EQ(Ask(*block, R"({"args":[{"cmd":"hv_global_on"}]})"), "");
    EXPECT_EQ(Ask(*block, R"({"args":[{"cmd":"hv_channel_on","channel":0}]})"),
              R"([{"response": false, "reason": "Board not connected"}])");
}

TEST_F(HvBlockTest, AllReportHasEveryScalarAndArrayInOrder)
{
    auto block = Make(QStringLiteral("HV0"));
    ASSERT_EQ(block->BoundBoard(), board);
    EXPECT_EQ(block->FullPath(), "Hardware/HV0");
    const QString reply = Ask(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})");
    ASSERT_TRUE(reply.startsWith("{\"response\":\"ok\",\"bd_hvmax\":")) << reply.toStdString();
    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(reply.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << reply.toStdString();
    EXPECT_GT(o.value("bd_hvmax").toDouble(), 0.0);
    const QJsonArray v_set = o.value("v_set").toArray();
    ASSERT_EQ(v_set.size(), 4);
    EXPECT_DOUBLE_EQ(v_set.at(1).toDouble(), 600.0);
    EXPECT_EQ(o.value("v_mon").toArray().size(), 4);
    EXPECT_FALSE(o.contains("names"));  // text arrays are not reported
    EXPECT_TRUE(reply.indexOf("\"v_set\"") < reply.indexOf("\"ramp_up\""));
}

TEST_F(HvBlockTest, ReadOnlyReportListsOnlyReadOnlyParameters)
{
    auto block = Make(QStringLiteral("HV0"));
    const QString reply = Ask(*block, R"({"args":[{"cmd":"get_all_ch_values"},{"param":"read_only"}]})");
    ASSERT_TRUE(reply.startsWith("{\"data\":[{\"bd_hvmax\":")) << reply.toStdString();
    const QJsonArray data = QJsonDocument::fromJson(reply.toUtf8()).object().value("data").toArray();
    ASSERT_EQ(data.size(), 2) << reply.toStdString();
    EXPECT_EQ(data.at(1).toObject().value("v_mon").toArray().size(), 4);
}

struct ChannelCase {
    const char* name;
    QJsonValue channels;
    int expected;
};

class HvChannelCount : public HvBlockTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(HvChannelCount, ArraysHaveOneValuePerConfiguredChannel)
{
    auto block = Make(QStringLiteral("HV0"), GetParam().channels);
    const QString reply = Ask(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})");
    const QJsonObject o = QJsonDocument::fromJson(reply.toUtf8()).object();
    ASSERT_FALSE(o.isEmpty()) << reply.toStdString();
    EXPECT_EQ(o.value("v_set").toArray().size(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Channels, HvChannelCount,
                         ::testing::Values(ChannelCase{"Four", QJsonValue(4), 4}, ChannelCase{"Zero", QJsonValue(0), 0},
                                           ChannelCase{"Missing", QJsonValue(QJsonValue::Undefined), 0},
                                           ChannelCase{"WrongType", QJsonValue("4"), 0},
                                           ChannelCase{"MoreThanTheBoard", QJsonValue(6), 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Channels beyond the board's read as null, so the reply stays JSON.
TEST_F(HvBlockTest, UnreadableValuesReadAsNull)
{
    auto block = Make(QStringLiteral("HV0"), QJsonValue(6));
    const QString reply = Ask(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})");
    const QJsonArray v_set = QJsonDocument::fromJson(reply.toUtf8()).object().value("v_set").toArray();
    ASSERT_EQ(v_set.size(), 6);
    EXPECT_TRUE(v_set.at(5).isNull());
}

struct SilentCase {
    const char* name;
    const char* message;
};

class HvSilent : public HvBlockTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(HvSilent, AppendsNothing)
{
    auto block = Make(QStringLiteral("HV0"));
    EXPECT_EQ(Ask(*block, GetParam().message), "");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HvSilent,
    ::testing::Values(SilentCase{"NoParam", R"({"args":[{"cmd":"get_all_ch_values"}]})"},
                      SilentCase{"OtherParam", R"({"args":[{"cmd":"get_all_ch_values","param":"some"}]})"},
                      SilentCase{"UnknownCommand", R"({"args":[{"cmd":"explode"}]})"},
                      SilentCase{"NotJson", "{{{"}, SilentCase{"ArgsNotArray", R"({"args":{"cmd":"hv_global_on"}})"},
                      SilentCase{"WrongTypes", R"({"args":[{"cmd":7,"param":["all"]}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// hv_global_on opens the enable gate and re-sends the configuration: the channels
// switch on and ramp towards their set voltages on the simulator's clock.
TEST_F(HvBlockTest, GlobalOnSwitchesChannelsOnAndTheyRamp)
{
    VarkosHVSimTest_SetClock(1000.0);
    auto block = Make(QStringLiteral("HV0"));
    const QString ask_all = R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})";
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(100.0);
    QJsonArray v_mon = QJsonDocument::fromJson(Ask(*block, ask_all).toUtf8()).object().value("v_mon").toArray();
    ASSERT_EQ(v_mon.size(), 4);
    EXPECT_LT(v_mon.at(0).toDouble(), 1.0);

    EXPECT_EQ(Ask(*block, R"({"args":[{"cmd":"hv_global_on"}]})"), "");
    VarkosHVSimTest_AdvanceClock(4.0);  // 50 V/s for 4 s
    v_mon = QJsonDocument::fromJson(Ask(*block, ask_all).toUtf8()).object().value("v_mon").toArray();
    EXPECT_NEAR(v_mon.at(0).toDouble(), 200.0, 20.0);
    VarkosHVSimTest_AdvanceClock(100.0);
    v_mon = QJsonDocument::fromJson(Ask(*block, ask_all).toUtf8()).object().value("v_mon").toArray();
    EXPECT_NEAR(v_mon.at(0).toDouble(), 500.0, 5.0);
    EXPECT_NEAR(v_mon.at(3).toDouble(), 800.0, 8.0);

    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(1000.0);
    v_mon = QJsonDocument::fromJson(Ask(*block, ask_all).toUtf8()).object().value("v_mon").toArray();
    EXPECT_LT(v_mon.at(0).toDouble(), 1.0);
}

const QString kAccepted = QStringLiteral(R"([{"response": true}])");

QString ChannelMessage(const char* cmd, int channel, const char* param = nullptr, double value = 0.0)
{
    QJsonObject o{{"cmd", cmd}, {"channel", channel}};
    if (param != nullptr) {
        o.insert("param", param);
        o.insert("value", value);
    }
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"args", QJsonArray{o}}}).toJson(QJsonDocument::Compact));
}

QJsonObject Values(HV& block)
{
    return QJsonDocument::fromJson(Ask(block, R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})").toUtf8())
        .object();
}

// Per-channel commands change the shared supply: each test leaves it as configured,
// globally off.
class HvChannelTest : public HvBlockTest {
protected:
    void TearDown() override
    {
        auto block = Make(QStringLiteral("HV0"));
        board->ApplyConfiguration(Json(kBoardEntry));
        Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    }

    static int Status(int channel)
    {
        QString text;
        board->GetValue(QStringLiteral("channels_config\\Channel%1\\status").arg(channel), text);
        return text.toInt();
    }

    // The settings a refused command must leave as they were.
    static QJsonObject Settings(HV& block)
    {
        QJsonObject o = Values(block);
        o.remove("v_mon");
        return o;
    }
};

struct RefusedCase {
    const char* name;
    const char* message;
    const char* reply;
};

class HvChannelRefused : public HvChannelTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HvChannelRefused, AnswersWhyAndChangesNothing)
{
    auto block = Make(QStringLiteral("HV0"));
    const QJsonObject before = Settings(*block);
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(Ask(*block, GetParam().message), GetParam().reply);
    EXPECT_EQ(Settings(*block), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HvChannelRefused,
    ::testing::Values(
        RefusedCase{"ChannelMissing", R"({"args":[{"cmd":"hv_channel_on"}]})",
                    R"j([{"response": false, "reason": "\"channel\" must be a channel number (0, 1, ...)"}])j"},
        RefusedCase{"ChannelAsText", R"({"args":[{"cmd":"hv_channel_on","channel":"1"}]})",
                    R"j([{"response": false, "reason": "\"channel\" must be a channel number (0, 1, ...)"}])j"},
        RefusedCase{"ChannelNegative", R"({"args":[{"cmd":"hv_channel_off","channel":-1}]})",
                    R"j([{"response": false, "reason": "\"channel\" must be a channel number (0, 1, ...)"}])j"},
        RefusedCase{"ChannelFraction", R"({"args":[{"cmd":"hv_channel_on","channel":1.5}]})",
                    R"j([{"response": false, "reason": "\"channel\" must be a channel number (0, 1, ...)"}])j"},
        RefusedCase{"ChannelNotOnTheBoard", R"({"args":[{"cmd":"hv_channel_on","channel":4}]})",
                    R"j([{"response": false, "reason": "channel 4 is not on board HV0"}])j"},
        RefusedCase{"OffChannelNotOnTheBoard", R"({"args":[{"cmd":"hv_channel_off","channel":70}]})",
                    R"j([{"response": false, "reason": "channel 70 is not on board HV0"}])j"},
        RefusedCase{"SetMonitorValue",
                    R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"v_mon","value":5}]})",
                    R"j([{"response": false, "reason": "\"v_mon\" is not a channel set-point (v_set, i_set, ramp_up, ramp_down, trip, )j"
                    R"j(i_monitor_range, power_down)"}])j"},
        RefusedCase{"SetTheSwitch",
                    R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"enable","value":1}]})",
                    R"j([{"response": false, "reason": "\"enable\" is not a channel set-point (v_set, i_set, ramp_up, ramp_down, trip, )j"
                    R"j(i_monitor_range, power_down)"}])j"},
        RefusedCase{"SetValueAsText",
                    R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"v_set","value":"650"}]})",
                    R"j([{"response": false, "reason": "\"value\" must be a number"}])j"},
        RefusedCase{"SetWithoutValue", R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"v_set"}]})",
                    R"j([{"response": false, "reason": "\"value\" must be a number"}])j"},
        RefusedCase{"SetNegativeVoltage",
                    R"({"args":[{"cmd":"hv_channel_set","channel":0,"param":"v_set","value":-5}]})",
                    R"j([{"response": false, "reason": "v_set must be 0 or more"}])j"},
        RefusedCase{"SetVoltageAboveTheBoard",
                    R"({"args":[{"cmd":"hv_channel_set","channel":2,"param":"v_set","value":3000}]})",
                    R"j([{"response": false, "reason": "v_set 3000 is above the board's maximum 2500"}])j"},
        RefusedCase{"SetCurrentAboveTheBoard",
                    R"({"args":[{"cmd":"hv_channel_set","channel":2,"param":"i_set","value":1000.5}]})",
                    R"j([{"response": false, "reason": "i_set 1000.5 is above the board's maximum 1000"}])j"},
        RefusedCase{"SetRampZero",
                    R"({"args":[{"cmd":"hv_channel_set","channel":1,"param":"ramp_up","value":0}]})",
                    R"j([{"response": false, "reason": "ramp_up must be above 0"}])j"},
        RefusedCase{"SetPowerDownTwo",
                    R"({"args":[{"cmd":"hv_channel_set","channel":1,"param":"power_down","value":2}]})",
                    R"j([{"response": false, "reason": "power_down must be 0 or 1"}])j"},
        RefusedCase{"ResetChannelNotTripped", R"({"args":[{"cmd":"hv_channel_reset_trip","channel":0}]})",
                    R"j([{"response": false, "reason": "channel 0 is not tripped"}])j"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole life of channels on a board that starts globally off: set-point, one
// channel on alone, a second, one off, a trip that a later command must not undo, and
// the trip cleared by switching the channel on again. Voltages on the simulator's clock.
TEST_F(HvChannelTest, ChannelsSwitchAloneAndATripStaysOffUntilReset)
{
    VarkosHVSimTest_SetClock(5000.0);
    auto block = Make(QStringLiteral("HV0"));
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(100.0);
    auto v_mon = [&](int c) { return Values(*block).value("v_mon").toArray().at(c).toDouble(); };

    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 1, "v_set", 650.0)), kAccepted);
    EXPECT_DOUBLE_EQ(Values(*block).value("v_set").toArray().at(1).toDouble(), 650.0);  // read back from the board
    EXPECT_LT(v_mon(1), 1.0) << "a set-point switches nothing on";

    // Globally off: only the channel asked for comes on, although all are enabled.
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 1)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_NEAR(v_mon(1), 650.0, 6.5);
    for (int c : {0, 2, 3})
        EXPECT_LT(v_mon(c), 1.0) << "channel " << c;
    EXPECT_EQ(Values(*block).value("enable").toArray(), (QJsonArray{0, 1, 0, 0}));
    EXPECT_EQ(Status(1), 1);

    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 2)), kAccepted);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_off", 1)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_LT(v_mon(1), 1.0);
    EXPECT_NEAR(v_mon(2), 700.0, 7.0);

    // 700 V on 100 Mohm draws 7 uA: a 1 uA limit trips the channel after its 10 s.
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 2, "i_set", 1.0)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_EQ(Status(2), 10);
    EXPECT_LT(v_mon(2), 1.0);

    // Neither raising its limit nor switching another channel powers the tripped one.
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 2, "i_set", 100.0)), kAccepted);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 0)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_EQ(Status(2), 10);
    EXPECT_LT(v_mon(2), 1.0);
    EXPECT_NEAR(v_mon(0), 500.0, 5.0);

    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_reset_trip", 2)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_EQ(Status(2), 1);
    EXPECT_NEAR(v_mon(2), 700.0, 7.0);
    EXPECT_EQ(Ask(*block, ChannelMessage("hv_channel_reset_trip", 2)),
              R"([{"response": false, "reason": "channel 2 is not tripped"}])");
}

// "All channels ON" after one channel was switched on alone (which cleared the others'
// enables while the gate was closed): every channel comes on, not only the one.
TEST_F(HvChannelTest, AllChannelsOnSwitchesEveryChannelWhateverWasSwitchedAlone)
{
    VarkosHVSimTest_SetClock(11000.0);
    auto block = Make(QStringLiteral("HV0"));
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(100.0);
    auto v_mon = [&](int c) { return Values(*block).value("v_mon").toArray().at(c).toDouble(); };
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 1)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    ASSERT_LT(v_mon(0), 1.0);

    ASSERT_EQ(Ask(*block, R"({"args":[{"cmd":"hv_all_channels_on"}]})"), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    const double set[] = {500.0, 600.0, 700.0, 800.0};
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(v_mon(c), set[c], set[c] / 100.0) << "channel " << c;
        EXPECT_EQ(Status(c), 1) << "channel " << c;
    }
    EXPECT_EQ(Values(*block).value("enable").toArray(), (QJsonArray{1, 1, 1, 1}));
}

TEST_F(HvBlockTest, AllChannelsOnOfAnUnboundBlockIsRefused)
{
    auto block = Make(QStringLiteral("nobody"));
    EXPECT_EQ(Ask(*block, R"({"args":[{"cmd":"hv_all_channels_on"}]})"),
              R"([{"response": false, "reason": "Board not connected"}])");
}

// The alarm watch reads the supply as get_all_ch_values does: a trip on the simulated
// supply raises the HV trip alarm of that channel, and its reset clears it.
TEST_F(HvChannelTest, ATripRaisesAnAlarmAndItsResetClearsIt)
{
    VarkosHVSimTest_SetClock(13000.0);
    auto block = Make(QStringLiteral("HV0"));
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(100.0);
    const QList<OrvaneBlock*> blocks{block.get()};
    alarms::Watch watch;
    auto evaluate = [&] {
        alarms::Readings r;
        alarms::ReadBlocks(blocks, &r);
        watch.Evaluate(r);
    };
    const QString id = QStringLiteral("hv_trip:HV0:2");
    // Alarms read the block's snapshot, which the board's worker refreshes once a second.
    auto evaluateUntil = [&](const std::function<bool()>& holds) {
        return QTest::qWaitFor(
            [&] {
                evaluate();
                return holds();
            },
            5000);
    };

    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 2)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    evaluate();
    EXPECT_TRUE(watch.List().isEmpty());

    // 700 V on 100 Mohm draws 7 uA: a 1 uA limit trips the channel.
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 2, "i_set", 1.0)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    ASSERT_TRUE(evaluateUntil([&] { return watch.Active(id); }));
    // A reading taken between the set and the trip may also show the over-current.
    for (const QJsonValue& alarm : watch.ToJson()) {
        EXPECT_EQ(alarm.toObject().value("level").toString(), "error");
        EXPECT_TRUE(alarm.toObject().value("text").toString().contains("HV0 channel 2"))
            << QJsonDocument(watch.ToJson()).toJson().toStdString();
    }

    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 2, "i_set", 100.0)), kAccepted);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_reset_trip", 2)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);
    EXPECT_TRUE(evaluateUntil([&] { return !watch.Active(id); }));
}

// A set-point the supply refuses is answered false with the board's status, not true.
TEST_F(HvChannelTest, ChannelSettingsTheSupplyRefusesAreReported)
{
    auto block = Make(QStringLiteral("HV0"));
    VarkosHVSimTest_FailCalls("VarkosHV_SetChParam", 1);
    EXPECT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 0, "v_set", 650.0)),
              R"j([{"response": false, "reason": "board HV0 did not take the channel settings (status -10)"}])j");
    VarkosHVSimTest_FailCalls("VarkosHV_SetChParam", 0);
}

// What monitoring reads per channel: only the board's channels, the configured names,
// live voltage, switch and trip.
TEST_F(HvChannelTest, ChannelReadingsFollowTheSupply)
{
    VarkosHVSimTest_SetClock(9000.0);
    EXPECT_TRUE(Make(QStringLiteral("nobody"))->ReadChannels().isEmpty());
    auto block = Make(QStringLiteral("HV0"), 6); // the supply has 4
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    VarkosHVSimTest_AdvanceClock(100.0);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 1)), kAccepted);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_on", 2)), kAccepted);
    ASSERT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 2, "i_set", 1.0)), kAccepted);
    VarkosHVSimTest_AdvanceClock(100.0);

    const QVector<HV::ChannelReading> r = block->ReadChannels();
    ASSERT_EQ(r.size(), 4);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(r[c].channel, c);
    EXPECT_EQ(r[0].name, "a"); // the one name the configuration gives
    EXPECT_EQ(r[1].name, "");
    EXPECT_NEAR(r[1].volts, 600.0, 6.0);
    EXPECT_NEAR(r[1].microamps, 6.0, 0.5); // 600 V on 100 Mohm
    EXPECT_EQ(r[1].on, 1.0);
    EXPECT_EQ(r[1].tripped, 0.0);
    EXPECT_EQ(r[2].tripped, 1.0);
    EXPECT_LT(r[2].volts, 1.0);
    EXPECT_EQ(r[0].on, 0.0);
    EXPECT_LT(r[0].volts, 1.0);
}

// Runs the event loop until `condition` holds or 5 s have passed.
bool WaitFor(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Through the entry point whose reply may come later: the replies given so far.
std::shared_ptr<QStringList> AskLater(HV& block, const QString& message)
{
    auto replies = std::make_shared<QStringList>();
    block.InterpretMessageLater(message, [replies](const QString& reply) { replies->append(reply); });
    return replies;
}

// The one reply, awaited.
QString AwaitLater(HV& block, const QString& message)
{
    const auto replies = AskLater(block, message);
    EXPECT_TRUE(WaitFor([&] { return !replies->isEmpty(); })) << message.toStdString();
    EXPECT_LE(replies->size(), 1);
    return replies->value(0);
}

const QString kAskAll = QStringLiteral(R"({"args":[{"cmd":"get_all_ch_values","param":"all"}]})");

// A read answered at once, from the snapshot.
QJsonObject ValuesNow(HV& block)
{
    const auto replies = AskLater(block, kAskAll);
    EXPECT_EQ(replies->size(), 1) << "a read waits for nothing";
    return QJsonDocument::fromJson(replies->value(0).toUtf8()).object();
}

// The block's first snapshot, awaited: reads answer at once from then on.
void Primed(HV& block)
{
    EXPECT_TRUE(AwaitLater(block, kAskAll).startsWith("{\"response\":\"ok\"")) << "no first snapshot";
}

// Supply calls held in the test: released whatever the test's outcome.
struct HeldSupply
{
    explicit HeldSupply(const char* function) { VarkosHVSimTest_HoldCalls(function); }
    ~HeldSupply() { VarkosHVSimTest_HoldCalls(nullptr); }
    void Release() { VarkosHVSimTest_HoldCalls(nullptr); }
};

// A set stuck in the supply does not hold up reads: they answer from the snapshot while
// the set waits, and the set answers once the supply has taken it.
TEST_F(HvChannelTest, AReadIsAnsweredWhileASetWaitsForTheSupply)
{
    auto block = Make(QStringLiteral("HV0"));
    Primed(*block);
    HeldSupply held("VarkosHV_SetChParam");
    const auto set = AskLater(*block, ChannelMessage("hv_channel_set", 1, "v_set", 650.0));
    ASSERT_TRUE(WaitFor([] { return VarkosHVSimTest_HeldCalls() == 1; }));

    const auto all = AskLater(*block, kAskAll);
    ASSERT_EQ(all->size(), 1);
    EXPECT_TRUE(all->at(0).startsWith("{\"response\":\"ok\",\"bd_hvmax\":")) << all->at(0).toStdString();
    const auto read_only = AskLater(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"read_only"}]})");
    ASSERT_EQ(read_only->size(), 1);
    EXPECT_TRUE(read_only->at(0).startsWith("{\"data\":[{\"bd_hvmax\":")) << read_only->at(0).toStdString();
    EXPECT_TRUE(set->isEmpty()) << "answered before the supply took it";

    held.Release();
    ASSERT_TRUE(WaitFor([&] { return !set->isEmpty(); }));
    EXPECT_EQ(set->at(0), kAccepted);
}

struct ChangeCase {
    const char* name;
    const char* cmd;
    int channel;
    const char* param; // the set-point, or nullptr for a switch
    double value;
    const char* key;   // where get_all_ch_values shows it
    int shown_channel;
    double expected;
};

class HvChangeThenRead : public HvChannelTest, public ::testing::WithParamInterface<ChangeCase> {};

// A read right after a command's reply shows the change: the snapshot is read again
// before the reply goes out, not only on the next second.
TEST_P(HvChangeThenRead, TheNextReadSeesTheChange)
{
    const ChangeCase& c = GetParam();
    auto block = Make(QStringLiteral("HV0"));
    Primed(*block);
    const auto shown = [&] { return ValuesNow(*block).value(c.key).toArray().at(c.shown_channel).toDouble(); };
    ASSERT_NE(shown(), c.expected) << "the case must change something";
    ASSERT_EQ(AwaitLater(*block, ChannelMessage(c.cmd, c.channel, c.param, c.value)), kAccepted);
    EXPECT_EQ(shown(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HvChangeThenRead,
    ::testing::Values(ChangeCase{"VoltageSetPoint", "hv_channel_set", 1, "v_set", 650.0, "v_set", 1, 650.0},
                      ChangeCase{"CurrentSetPoint", "hv_channel_set", 2, "i_set", 50.0, "i_set", 2, 50.0},
                      ChangeCase{"RampSetPoint", "hv_channel_set", 3, "ramp_up", 20.0, "ramp_up", 3, 20.0},
                      ChangeCase{"ChannelOff", "hv_channel_off", 0, nullptr, 0.0, "enable", 0, 0.0},
                      ChangeCase{"ChannelOnAloneClearsTheOthers", "hv_channel_on", 2, nullptr, 0.0, "enable", 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing the block does calls the supply from the thread that hands it messages: the
// constructor's first read, reads, commands, both entry points and the monitoring reads.
TEST_F(HvChannelTest, NoSupplyCallRunsOnTheCallersThread)
{
    VarkosHVSimTest_WatchThisThread();
    auto block = Make(QStringLiteral("HV0"));
    Primed(*block);
    EXPECT_FALSE(ValuesNow(*block).isEmpty());
    AskLater(*block, R"({"args":[{"cmd":"get_all_ch_values","param":"read_only"}]})");
    EXPECT_EQ(AwaitLater(*block, ChannelMessage("hv_channel_set", 1, "v_set", 640.0)), kAccepted);
    EXPECT_EQ(AwaitLater(*block, ChannelMessage("hv_channel_on", 1)), kAccepted);
    EXPECT_EQ(AwaitLater(*block, ChannelMessage("hv_channel_off", 1)), kAccepted);
    EXPECT_EQ(AwaitLater(*block, R"({"args":[{"cmd":"hv_all_channels_on"}]})"), kAccepted);
    EXPECT_EQ(AwaitLater(*block, R"({"args":[{"cmd":"hv_global_off"}]})"), "");
    EXPECT_EQ(Ask(*block, ChannelMessage("hv_channel_set", 1, "v_set", 630.0)), kAccepted);
    EXPECT_FALSE(Values(*block).isEmpty());
    Ask(*block, R"({"args":[{"cmd":"hv_global_off"}]})");
    EXPECT_EQ(block->ReadChannels().size(), 4);
    EXPECT_EQ(block->SnapshotChannels().size(), 4);
    EXPECT_EQ(VarkosHVSimTest_WatchedThreadCalls(), 0);

    // The watch sees a call made here.
    QString text;
    board->GetValue(QStringLiteral("channels_config\\Channel0\\v_set"), text);
    EXPECT_GT(VarkosHVSimTest_WatchedThreadCalls(), 0);
}

// Start-up order: the board's configuration is applied, the blocks are built, then the
// configuration is sent. A block that read the supply while being built would take back
// the set-points applied but not yet sent.
TEST_F(HvChannelTest, SetPointsAppliedBeforeTheBlockIsBuiltReachTheSupply)
{
    QJsonObject entry = Json(kBoardEntry);
    QJsonArray configs = entry.value("configs").toArray();
    QJsonObject config = configs.at(0).toObject();
    QJsonArray elements = config.value("elements").toArray();
    for (int i = 0; i < elements.size(); ++i) {
        QJsonObject element = elements.at(i).toObject();
        if (element.value("name").toString() == QLatin1String("v_set"))
            element.insert("values", QJsonArray{"555", "600", "700", "800"});
        elements.replace(i, element);
    }
    config.insert("elements", elements);
    configs.replace(0, config);
    entry.insert("configs", configs);

    board->ApplyConfiguration(entry);
    auto block = Make(QStringLiteral("HV0"));
    board->Configure();
    EXPECT_EQ(QJsonDocument::fromJson(AwaitLater(*block, kAskAll).toUtf8()).object().value("v_set").toArray().at(0).toDouble(),
              555.0);
}

// A block that goes while its commands wait for the supply is never called back: the
// commands still reach the supply (the board stays), their replies are dropped.
TEST_F(HvChannelTest, ABlockDestroyedWithCommandsQueuedIsNeverCalledBack)
{
    auto block = Make(QStringLiteral("HV0"));
    HeldSupply held("VarkosHV_SetChParam");
    int replies = 0;
    for (int i = 0; i < 3; ++i)
        block->InterpretMessageLater(ChannelMessage("hv_channel_set", 1, "v_set", 610.0 + i),
                                     [&replies](const QString&) { ++replies; });
    ASSERT_TRUE(WaitFor([] { return VarkosHVSimTest_HeldCalls() == 1; }));
    block.reset();
    held.Release();
    ASSERT_TRUE(WaitFor([] { return board->Worker().Pending() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(replies, 0);
}

TEST(HvCommandAccess, ChannelCommandsNeedTheControlToken)
{
    for (const char* cmd : {"hv_channel_on", "hv_channel_off", "hv_channel_set", "hv_channel_reset_trip"})
        EXPECT_TRUE(protocol::ChangesState(ChannelMessage(cmd, 0))) << cmd;
    EXPECT_TRUE(protocol::ChangesState(QStringLiteral(R"({"args":[{"cmd":"hv_all_channels_on"}]})")));
}

}  // namespace
