// High-voltage block against the simulated supply, through the real HV plugin.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QList>

#include <cstdlib>
#include <memory>

#include "blocks/hv.h"
#include "devices/board.h"
#include "framework/block_context.h"

extern "C" {
void VarkosHVSimTest_SetClock(double seconds);
void VarkosHVSimTest_AdvanceClock(double seconds);
void VarkosHVSimTest_UseWallClock(void);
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

}  // namespace
