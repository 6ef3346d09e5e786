// Varkos2_HV through its exported functions, loaded with dlopen, on the
// simulated M2270H supply. Every test loads a fresh copy of the plugin (the node
// tree lives as long as the library) and drives the simulation's clock by hand.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VarkosHVWrapper.h"
#include "VarkosHVWrapper_test.h"
#include "varkos2/varkos2_plugin.h"

namespace {

// The subset of entry points these tests call. Each pointer type must match the plugin's export,
// since the cast checks nothing.
struct Exports {
    int32_t (*Open)(const char *, uint32_t *);
    int32_t (*Close)(uint32_t);
    int32_t (*GetDeviceTree)(uint32_t, char *);
    int32_t (*GetNodeProperties)(uint32_t, char *, uint32_t *);
    int32_t (*GetNodePropertiesByQuery)(uint32_t, const char *, char *, uint32_t *);
    int32_t (*SetValueByQuery)(uint32_t, const char *, const char *);
    int32_t (*GetValueByQuery)(uint32_t, const char *, char *);
    int32_t (*SendCommandByQuery)(uint32_t, const char *);
    int32_t (*ReadDataByQuery)(uint32_t, const char *, uint32_t, PluginDataBlock *);
    int32_t (*FreePointerByQuery)(uint32_t, const char *, PluginDataBlock *);
};

// Settings read by the simulation. SetUp and TearDown unset them so no test inherits another's
// channel count or removed parameters.
const char *const kEnvironment[] = {"VARKOSHV_SIM_CHANNELS", "VARKOSHV_SIM_READONLY", "VARKOSHV_SIM_ABSENT"};

// Channel parameters in the order the plugin emits them after each channel's name node.
const char *const kChannelParams[] = {"enable",          "v_set", "i_set",      "ramp_up", "ramp_down",
                                      "i_monitor_range", "trip",  "power_down", "v_mon",   "i_mon",
                                      "status"};
// Board parameters in emission order under board_config.
const char *const kBoardParams[] = {"interlock_mode", "interlock_status", "board_status", "bd_hvmax", "bd_himax"};
// Commands in emission order under the commands folder.
const char *const kCommands[] = {"send_board_configuration", "send_channels_configuration", "send_all_configuration",
                                 "change_channel_name",      "global_on",                   "global_off"};

// E.g. ChannelPath(1, "trip") gives "channels_config\\Channel1\\trip".
std::string ChannelPath(int channel, const std::string &name) {
    return "channels_config\\Channel" + std::to_string(channel) + "\\" + name;
}

// ---- Tree ----

struct TreeNode {
    // Path below the board, with backslash separators and an empty path for the board itself.
    std::string path;
    uint32_t id;
    uint32_t type;
};

// The board's nodes in emission order with the ids they must carry: consecutive
// from the board id, skipping the nodes listed in `missing` (names).
std::vector<TreeNode> ExpectedTree(int channels, uint32_t board, const std::set<std::string> &missing = {}) {
    std::vector<TreeNode> nodes;
    uint32_t id = board;
    nodes.push_back({"", id++, VARKOS2_NODE_BOARD});
    nodes.push_back({"board_config", id++, VARKOS2_NODE_FOLDER});
    // A name in missing drops the parameter and the id it would have taken, so every later node's
    // id moves down by one.
    for (const char *name : kBoardParams)
        if (!missing.count(name)) nodes.push_back({std::string("board_config\\") + name, id++, VARKOS2_NODE_PARAMETER});
    nodes.push_back({"channels_config", id++, VARKOS2_NODE_FOLDER});
    for (int c = 0; c < channels; ++c) {
        const std::string channel = "channels_config\\Channel" + std::to_string(c);
        nodes.push_back({channel, id++, VARKOS2_NODE_CHANNEL});
        // The name node is not in kChannelParams, so missing can never remove it.
        nodes.push_back({channel + "\\name", id++, VARKOS2_NODE_PARAMETER});
        for (const char *name : kChannelParams)
            if (!missing.count(name)) nodes.push_back({channel + "\\" + name, id++, VARKOS2_NODE_PARAMETER});
    }
    nodes.push_back({"endpoints", id++, VARKOS2_NODE_FOLDER});
    nodes.push_back({"endpoints\\hv_status", id++, VARKOS2_NODE_ENDPOINT});
    nodes.push_back({"commands", id++, VARKOS2_NODE_FOLDER});
    for (const char *name : kCommands) nodes.push_back({std::string("commands\\") + name, id++, VARKOS2_NODE_COMMAND});
    return nodes;
}

// The tree text as (path below the board, id) in emission order; parent ids
// must name an already listed node.
std::vector<std::pair<std::string, uint32_t>> ParseTree(const std::string &json) {
    // Splits each node object on the literal key texts as the plugin prints them.
    static const std::string open = "{\"name\": \"", id_key = "\", \"id\": ", parent_key = ", \"parent_id\": ";
    std::vector<std::pair<std::string, uint32_t>> nodes;
    std::map<long, std::string> path_of;
    // Each search restarts one character after the previous match, visiting nested objects in
    // document order.
    for (size_t at = json.find(open); at != std::string::npos; at = json.find(open, at + 1)) {
        const size_t name_start = at + open.size();
        const size_t name_end = json.find(id_key, name_start);
        const size_t parent_at = json.find(parent_key, name_end);
        if (name_end == std::string::npos || parent_at == std::string::npos) {
            ADD_FAILURE() << "malformed tree text at " << at;
            return nodes;
        }
        const std::string name = json.substr(name_start, name_end - name_start);
        const long id = std::strtol(json.c_str() + name_end + id_key.size(), nullptr, 10);
        const long parent = std::strtol(json.c_str() + parent_at + parent_key.size(), nullptr, 10);
        std::string path;
        // The first node is the subtree's own top, whose parent lies outside the text. It gets the
        // empty path without a lookup.
        if (!nodes.empty()) {
            const auto p = path_of.find(parent);
            if (p == path_of.end()) {
                ADD_FAILURE() << "node " << id << " has an unknown parent " << parent;
                return nodes;
            }
            // E.g. board_config (parent 1, path "") gives "board_config", and its child
            // interlock_mode gives "board_config\\interlock_mode".
            path = p->second.empty() ? name : p->second + "\\" + name;
        }
        path_of[id] = path;
        nodes.emplace_back(path, static_cast<uint32_t>(id));
    }
    return nodes;
}

class HvPluginTest : public ::testing::Test {
protected:
    // The simulation is reset and its clock set to 0 before the plugin loads, so ramp timings in
    // each test count from zero.
    void SetUp() override {
        for (const char *name : kEnvironment) unsetenv(name);
        VarkosHVSimTest_ResetAll();
        VarkosHVSimTest_SetClock(0.0);
        library_ = dlopen(HV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        Resolve("Varkos2_Open", x_.Open);
        Resolve("Varkos2_Close", x_.Close);
        Resolve("Varkos2_GetDeviceTree", x_.GetDeviceTree);
        Resolve("Varkos2_GetNodeProperties", x_.GetNodeProperties);
        Resolve("Varkos2_GetNodePropertiesByQuery", x_.GetNodePropertiesByQuery);
        Resolve("Varkos2_SetValueByQuery", x_.SetValueByQuery);
        Resolve("Varkos2_GetValueByQuery", x_.GetValueByQuery);
        Resolve("Varkos2_SendCommandByQuery", x_.SendCommandByQuery);
        Resolve("Varkos2_ReadDataByQuery", x_.ReadDataByQuery);
        Resolve("Varkos2_FreePointerByQuery", x_.FreePointerByQuery);
        // A plugin left loaded by an earlier test would still hold its boards.
        ASSERT_EQ(Tree(0), "{\"name\": \"\", \"id\": 0, \"parent_id\": -1, \"children\":[]}")
            << "the plugin was not unloaded between tests";
    }

    void TearDown() override {
        // The plugin must hand every wrapper list back.
        EXPECT_EQ(VarkosHVSimTest_OutstandingLists(), 0);
        // Unloading discards the plugin's node tree, and the simulation is reset only after that.
        if (library_) dlclose(library_);
        VarkosHVSimTest_ResetAll();
        for (const char *name : kEnvironment) unsetenv(name);
    }

    template <typename Fn>
    void Resolve(const char *name, Fn &fn) {
        fn = reinterpret_cast<Fn>(dlsym(library_, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    // The channel count must be in the environment before Open, because Open is what creates the
    // simulated system. system_ then records that system for the direct Sim* queries.
    uint32_t OpenBoard(int channels) {
        setenv("VARKOSHV_SIM_CHANNELS", std::to_string(channels).c_str(), 1);
        uint32_t handle = 0;
        EXPECT_EQ(x_.Open("M2270H:sim:0", &handle), 0);
        system_ = VarkosHVSimTest_LastSystem();
        return handle;
    }

    std::string Tree(uint32_t handle) {
        // The zero fill guarantees a terminator even if the plugin writes nothing.
        std::vector<char> text(VARKOS2_TREE_TEXT_ROOM, '\0');
        EXPECT_EQ(x_.GetDeviceTree(handle, text.data()), 0);
        return text.data();
    }

    // The "untouched" preset lets callers tell a written value from a call that wrote nothing.
    std::string Get(uint32_t handle, const std::string &path, int32_t expected_status = 0) {
        char value[VARKOS2_VALUE_TEXT_ROOM] = "untouched";
        EXPECT_EQ(x_.GetValueByQuery(handle, path.c_str(), value), expected_status) << path;
        return value;
    }

    // atof of the printed value, so real parameters printed with six decimals compare as numbers.
    double GetReal(uint32_t handle, const std::string &path) { return std::atof(Get(handle, path).c_str()); }

    void Set(uint32_t handle, const std::string &path, const std::string &value) {
        EXPECT_EQ(x_.SetValueByQuery(handle, path.c_str(), value.c_str()), 0) << path;
    }

    int32_t Send(uint32_t handle, const std::string &command) {
        return x_.SendCommandByQuery(handle, ("commands\\" + command).c_str());
    }

    // A workable channel setting, as a configuration file would give it; values
    // never set are sent as 0, and a zero current limit trips at once.
    void Configure(uint32_t handle, int channel, const std::string &volts, const std::string &ramp_up) {
        Set(handle, ChannelPath(channel, "v_set"), volts);
        Set(handle, ChannelPath(channel, "ramp_up"), ramp_up);
        Set(handle, ChannelPath(channel, "ramp_down"), "25");
        Set(handle, ChannelPath(channel, "i_set"), "50");
        Set(handle, ChannelPath(channel, "trip"), "10");
        Set(handle, ChannelPath(channel, "power_down"), "1");
    }

    // Sends a command and returns what it printed.
    std::string SendCapturing(uint32_t handle, const std::string &command, int32_t expected_status = 0) {
        // Every CaptureStdout must be matched by GetCapturedStdout before the next capture starts.
        testing::internal::CaptureStdout();
        const int32_t status = Send(handle, command);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, expected_status) << command;
        return out;
    }

    // A channel parameter straight from the simulated supply.
    uint32_t SimWord(const char *name, uint16_t channel) {
        uint32_t word = 0;
        // Reads a one-entry channel list from slot 0 of the simulated system.
        EXPECT_EQ(VarkosHV_GetChParam(system_, 0, name, 1, &channel, &word), VARKOSHV_OK) << name;
        return word;
    }

    float SimReal(const char *name, uint16_t channel) {
        const uint32_t word = SimWord(name, channel);
        float value;
        // Real parameters travel as the raw 32-bit pattern of a float. memcpy reinterprets the
        // word without aliasing problems.
        std::memcpy(&value, &word, sizeof value);
        return value;
    }

    // The board's subtree matches `expected` node for node: path, id and type.
    void ExpectTree(uint32_t board, const std::vector<TreeNode> &expected) {
        const auto actual = ParseTree(Tree(board));
        // A size mismatch stops here, before the per-node comparison runs past either list.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].path);
            EXPECT_EQ(actual[i].first, expected[i].path);
            EXPECT_EQ(actual[i].second, expected[i].id);
            char name[VARKOS2_NAME_TEXT_ROOM] = "";
            uint32_t type = 99;
            // The type is not in the tree text, so it is checked through a query on each expected
            // path.
            ASSERT_EQ(x_.GetNodePropertiesByQuery(board, expected[i].path.c_str(), name, &type), 0);
            EXPECT_EQ(type, expected[i].type);
        }
    }

    void *library_ = nullptr;
    Exports x_{};
    // -1 until OpenBoard records the simulated system.
    int32_t system_ = -1;
};

size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Restarting at at + 1 counts overlapping matches too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// Parameter: number of simulated channels.
class HvTreeTest : public HvPluginTest, public ::testing::WithParamInterface<int> {};

TEST_P(HvTreeTest, NodesIdsAndTypesFollowTheWrapperLists) {
    const int channels = GetParam();
    const uint32_t board = OpenBoard(channels);
    EXPECT_EQ(board, 1u);
    char name[VARKOS2_NAME_TEXT_ROOM] = "";
    uint32_t type = 0;
    ASSERT_EQ(x_.GetNodeProperties(board, name, &type), 0);
    // Board names are the model text plus the board number, starting at 0.
    EXPECT_STREQ(name, "M2270H_0");
    ExpectTree(board, ExpectedTree(channels, board));

    // Endpoints start right after the last channel node: 8 fixed nodes before
    // the channels and 13 per channel.
    const uint32_t e = 9 + 13 * static_cast<uint32_t>(channels);
    EXPECT_NE(Tree(board).find("{\"name\": \"global_off\", \"id\": " + std::to_string(e + 8) + ", \"parent_id\": " +
                               std::to_string(e + 2) + ", \"children\":[]}"),
              std::string::npos);
}

// 0 channels checks the empty channel folder, and 4 checks that ids advance by 13 per channel.
INSTANTIATE_TEST_SUITE_P(Channels, HvTreeTest, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "Channels";
                         });

TEST_F(HvPluginTest, ValueKindsFollowTheWrapperTypes) {
    const uint32_t board = OpenBoard(1);
    // Numeric parameters print as reals, the others as integers.
    EXPECT_EQ(Get(board, ChannelPath(0, "v_set")), "0.000000");
    EXPECT_EQ(Get(board, "board_config\\bd_hvmax"), "2500.000000");
    EXPECT_EQ(Get(board, ChannelPath(0, "power_down")), "1");
    EXPECT_EQ(Get(board, ChannelPath(0, "enable")), "0");
    // `enable` has no getter: it shows what was stored, not the supply's Pw.
    Set(board, ChannelPath(0, "enable"), "1");
    EXPECT_EQ(Get(board, ChannelPath(0, "enable")), "1");
    // Pw in the simulation stays 0 because storing enable sends nothing by itself.
    EXPECT_EQ(SimWord("Pw", 0), 0u);
}

TEST_F(HvPluginTest, SecondBoardTakesTheNextIdsAndItsOwnSystem) {
    const uint32_t first = OpenBoard(1);
    const uint32_t second = OpenBoard(0);
    EXPECT_EQ(first, 1u);
    // The first board with one channel uses ids 1 to 30 (e + 8 = 30 above), so the second starts
    // at 31.
    EXPECT_EQ(second, 31u);
    char name[VARKOS2_NAME_TEXT_ROOM] = "";
    uint32_t type = 0;
    ASSERT_EQ(x_.GetNodeProperties(second, name, &type), 0);
    EXPECT_STREQ(name, "M2270H_1");
    ExpectTree(second, ExpectedTree(0, second));
    // Each board opens its own simulated system.
    EXPECT_EQ(VarkosHVSimTest_OpenSystems(), 2);
}

TEST_F(HvPluginTest, NameGetValueReturnsTextKindAndWritesNothing) {
    const uint32_t board = OpenBoard(1);
    Set(board, ChannelPath(0, "name"), "DetA");
    // The name node is text kind, so GetValue returns 3 and leaves the buffer as it was.
    EXPECT_EQ(Get(board, ChannelPath(0, "name"), 3), "untouched");
}

// ---- Parameters the wrapper does not offer for writing ----

struct MissingCase {
    // Case label, environment variable, parameter names given to the simulation, tree names that
    // must vanish, and paths that must not resolve.
    const char *name;
    const char *variable;
    // Names as the simulation knows them, comma-separated; "Pw, ISet" shows a blank after the
    // comma is accepted.
    const char *wrapper_names;
    std::set<std::string> missing_nodes;
    std::vector<std::string> probe_paths;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class HvMissingParamTest : public HvPluginTest, public ::testing::WithParamInterface<MissingCase> {};

// A parameter the supply reports as read-only or absent gets no node on any channel. Its probes
// fail with -12 and write nothing.
TEST_P(HvMissingParamTest, NoNodeIsBuiltAndLaterIdsClose) {
    setenv(GetParam().variable, GetParam().wrapper_names, 1);
    const uint32_t board = OpenBoard(2);
    ExpectTree(board, ExpectedTree(2, board, GetParam().missing_nodes));
    for (const std::string &path : GetParam().probe_paths) {
        char name[VARKOS2_NAME_TEXT_ROOM] = "untouched";
        uint32_t type = 77;
        EXPECT_EQ(x_.GetNodePropertiesByQuery(board, path.c_str(), name, &type), -12) << path;
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(type, 77u);
        EXPECT_EQ(Get(board, path, -12), "untouched");
    }
    // The configuration commands only send what has a node.
    EXPECT_EQ(Send(board, "send_board_configuration"), 0);
    // The capture only keeps the printed lines out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Send(board, "send_channels_configuration"), 0);
    testing::internal::GetCapturedStdout();
}

// Each simulation name maps to one tree name: VSet to v_set, Trip to trip, Pw to enable, ISet to
// i_set, BdIlkm to interlock_mode, BdStatus to board_status and VMon to v_mon.
INSTANTIATE_TEST_SUITE_P(
    Wrapper, HvMissingParamTest,
    ::testing::Values(
        MissingCase{"ReadOnlyVSet", "VARKOSHV_SIM_READONLY", "VSet", {"v_set"}, {"channels_config\\Channel0\\v_set"}},
        MissingCase{"AbsentTrip", "VARKOSHV_SIM_ABSENT", "Trip", {"trip"}, {"channels_config\\Channel1\\trip"}},
        MissingCase{"ReadOnlyPwAndISet", "VARKOSHV_SIM_READONLY", "Pw, ISet", {"enable", "i_set"},
                    {"channels_config\\Channel0\\enable", "channels_config\\Channel1\\i_set"}},
        MissingCase{"ReadOnlyInterlockMode", "VARKOSHV_SIM_READONLY", "BdIlkm", {"interlock_mode"},
                    {"board_config\\interlock_mode"}},
        MissingCase{"AbsentBoardStatusAndVMon", "VARKOSHV_SIM_ABSENT", "BdStatus,VMon", {"board_status", "v_mon"},
                    {"board_config\\board_status", "channels_config\\Channel0\\v_mon"}}),
    [](const ::testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

// ---- Status words ----

struct StatusCase {
    const char *name;
    uint32_t channel_word;
    uint32_t board_word;
    const char *channel_text;  // `status` getter: highest set bit + 1
    const char *board_text;    // `board_status` getter: highest set bit
    uint32_t record_channel;   // status record: highest set bit
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class HvStatusWordTest : public HvPluginTest, public ::testing::WithParamInterface<StatusCase> {};

// Forces raw status words into channel 1 and the board, then checks both getters and the status
// record.
TEST_P(HvStatusWordTest, GettersAndRecordReduceToTheHighestBit) {
    const StatusCase &c = GetParam();
    const uint32_t board = OpenBoard(2);
    ASSERT_EQ(VarkosHVSimTest_ForceChannelStatus(system_, 1, c.channel_word), VARKOSHV_OK);
    ASSERT_EQ(VarkosHVSimTest_ForceBoardStatus(system_, c.board_word), VARKOSHV_OK);
    EXPECT_EQ(Get(board, ChannelPath(1, "status")), c.channel_text);
    EXPECT_EQ(Get(board, "board_config\\board_status"), c.board_text);

    PluginDataBlock block{};
    ASSERT_EQ(x_.ReadDataByQuery(board, "endpoints\\hv_status", 1000, &block), 0);
    ASSERT_EQ(block.count, 1);
    const auto *set = static_cast<const HvStatusSet *>(block.records[0].payload);
    EXPECT_EQ(set->status[1], c.record_channel);
    // The record's board status holds the same number the board_status getter prints.
    EXPECT_EQ(set->board_status, std::atoi(c.board_text) + 0u);
    EXPECT_EQ(x_.FreePointerByQuery(board, "endpoints\\hv_status", &block), 0);
}

// For 0x201 (bits 0 and 9) the channel getter prints 10 and the record holds 9. The board word 0x8
// gives 3. A zero word gives 0 in the board getter and the record, the same as bit 0 alone. Only
// the channel getter's +1 tells the two apart.
INSTANTIATE_TEST_SUITE_P(Words, HvStatusWordTest,
                         ::testing::Values(StatusCase{"NoBit", 0x0, 0x0, "0", "0", 0},
                                           StatusCase{"Bits0And2", 0x5, 0x5, "3", "2", 2},
                                           StatusCase{"OnlyBit0", 0x1, 0x1, "1", "0", 0},
                                           StatusCase{"Tripped", 0x201, 0x8, "10", "3", 9},
                                           StatusCase{"Bit31", 0x80000000u, 0x80000000u, "32", "31", 31}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

// ---- Channel configuration and the global enable ----

TEST_F(HvPluginTest, ClearedGlobalEnableSendsPwZeroToEveryChannel) {
    const uint32_t board = OpenBoard(4);
    const uint16_t all[] = {0, 1, 2, 3};
    const int32_t on = 1;
    ASSERT_EQ(VarkosHV_SetChParam(system_, 0, "Pw", 4, all, &on), VARKOSHV_OK);
    for (int c = 0; c < 4; ++c) {
        Set(board, ChannelPath(c, "enable"), "1");
        Set(board, ChannelPath(c, "v_set"), std::to_string(100 + c));
    }
    const std::string out = SendCapturing(board, "send_channels_configuration");
    EXPECT_EQ(Count(out, "ENABLE IS1 GATE IS 0 RESULT IS 0\n"), 4u) << out;
    for (uint16_t c = 0; c < 4; ++c) {
        EXPECT_EQ(SimWord("Pw", c), 0u) << c;
        EXPECT_FLOAT_EQ(SimReal("VSet", c), 100.0f + c);
    }
    // The stored enable is not changed by the gate.
    EXPECT_EQ(Get(board, ChannelPath(2, "enable")), "1");
}

// With ramp_up 10 V/s toward 100 V, channel 0 reads 50 V after 5 s and 100 V after 11 s. Its
// current reads a hundredth of its voltage, 0.5 here. Only channel 0 is enabled, so channel 1
// stays at 0.
TEST_F(HvPluginTest, GlobalOnThenChannelConfigurationRampsToVSet) {
    const uint32_t board = OpenBoard(2);
    Configure(board, 0, "100", "10");
    Configure(board, 1, "100", "10");
    Set(board, ChannelPath(0, "enable"), "1");
    // global_on prints these two lines and sends nothing to the channels.
    EXPECT_EQ(SendCapturing(board, "global_on"), "Global enable\nSend cfg...\n");
    const std::string out = SendCapturing(board, "send_channels_configuration");
    EXPECT_NE(out.find("ENABLE IS1 GATE IS 1 RESULT IS 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ENABLE IS0 GATE IS 1 RESULT IS 0\n"), std::string::npos) << out;
    EXPECT_EQ(SimWord("Pw", 0), 1u);
    EXPECT_EQ(SimWord("Pw", 1), 0u);

    EXPECT_NEAR(GetReal(board, ChannelPath(0, "v_mon")), 0.0, 1e-3);
    VarkosHVSimTest_AdvanceClock(5.0);
    EXPECT_NEAR(GetReal(board, ChannelPath(0, "v_mon")), 50.0, 0.01);
    EXPECT_EQ(Get(board, ChannelPath(0, "status")), "2");  // on + ramping up
    EXPECT_NEAR(GetReal(board, ChannelPath(0, "i_mon")), 0.5, 0.01);
    VarkosHVSimTest_AdvanceClock(6.0);
    EXPECT_NEAR(GetReal(board, ChannelPath(0, "v_mon")), 100.0, 1e-3);
    EXPECT_EQ(Get(board, ChannelPath(0, "status")), "1");  // on, steady
    EXPECT_NEAR(GetReal(board, ChannelPath(1, "v_mon")), 0.0, 1e-3);

    // After global_off, Pw changes only when the channel configuration is sent again. It then
    // ramps down at 25 V/s: 100 minus 2 s × 25 gives 50.
    EXPECT_EQ(SendCapturing(board, "global_off"), "Global disable\nSend cfg...\n");
    EXPECT_EQ(SimWord("Pw", 0), 1u) << "global_off alone must not switch channels";
    const std::string off = SendCapturing(board, "send_channels_configuration");
    EXPECT_NE(off.find("ENABLE IS1 GATE IS 0 RESULT IS 0\n"), std::string::npos) << off;
    VarkosHVSimTest_AdvanceClock(2.0);
    EXPECT_NEAR(GetReal(board, ChannelPath(0, "v_mon")), 50.0, 0.01);
    EXPECT_EQ(Get(board, ChannelPath(0, "status")), "3");  // ramping down
}

// send_board_configuration writes board parameters only, so VSet stays 0 until
// send_all_configuration also sends the channel settings.
TEST_F(HvPluginTest, BoardConfigurationWritesTheInterlockMode) {
    const uint32_t board = OpenBoard(1);
    EXPECT_EQ(Get(board, "board_config\\interlock_mode"), "0");
    Set(board, "board_config\\interlock_mode", "1");
    Set(board, ChannelPath(0, "v_set"), "321.5");
    // Board settings only: the channel keeps its old target.
    EXPECT_EQ(Send(board, "send_board_configuration"), 0);
    EXPECT_EQ(Get(board, "board_config\\interlock_mode"), "1");
    EXPECT_FLOAT_EQ(SimReal("VSet", 0), 0.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Send(board, "send_all_configuration"), 0);
    // Discards what the channel half of send_all_configuration printed.
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(SimReal("VSet", 0), 321.5f);
}

// Channels are written in order and stop at the first refused write with -10. Channel 1's v_set is
// written before its bad monitor range, and channel 2 is never reached.
TEST_F(HvPluginTest, ChannelConfigurationStopsAtTheFirstRefusedWrite) {
    const uint32_t board = OpenBoard(3);
    Set(board, ChannelPath(0, "v_set"), "10");
    Set(board, ChannelPath(1, "v_set"), "20");
    Set(board, ChannelPath(1, "i_monitor_range"), "5");  // the supply knows ranges 0 and 1 only
    Set(board, ChannelPath(2, "v_set"), "30");
    SendCapturing(board, "send_channels_configuration", -10);
    EXPECT_FLOAT_EQ(SimReal("VSet", 0), 10.0f);
    EXPECT_FLOAT_EQ(SimReal("VSet", 1), 20.0f);
    EXPECT_FLOAT_EQ(SimReal("VSet", 2), 0.0f);
}

// Only channel 0's stored name is sent, so channel 1 keeps the simulation's own "CH1". A name the
// supply refuses gives -10 and leaves the old name in place.
TEST_F(HvPluginTest, ChangeChannelNameRenamesChannelZeroOnly) {
    const uint32_t board = OpenBoard(3);
    Set(board, ChannelPath(0, "name"), "DetA");
    Set(board, ChannelPath(1, "name"), "DetB");
    EXPECT_EQ(Send(board, "change_channel_name"), 0);
    char name[32] = "";
    ASSERT_EQ(VarkosHVSimTest_GetChannelName(system_, 0, name, sizeof name), VARKOSHV_OK);
    EXPECT_STREQ(name, "DetA");
    ASSERT_EQ(VarkosHVSimTest_GetChannelName(system_, 1, name, sizeof name), VARKOSHV_OK);
    EXPECT_STREQ(name, "CH1");

    Set(board, ChannelPath(0, "name"), "a-name-far-too-long");
    EXPECT_EQ(Send(board, "change_channel_name"), -10);
    ASSERT_EQ(VarkosHVSimTest_GetChannelName(system_, 0, name, sizeof name), VARKOSHV_OK);
    EXPECT_STREQ(name, "DetA");
}

// With no channels, change_channel_name still returns 0.
TEST_F(HvPluginTest, ChangeChannelNameWithoutChannelsSucceeds) {
    const uint32_t board = OpenBoard(0);
    EXPECT_EQ(Send(board, "change_channel_name"), 0);
}

// ---- Status record ----

TEST_F(HvPluginTest, StatusRecordCarriesEveryChannelAndIsFreedWhole) {
    const uint32_t board = OpenBoard(3);
    for (int c = 0; c < 3; ++c) Configure(board, c, "200", "100");
    Set(board, ChannelPath(1, "enable"), "1");
    SendCapturing(board, "global_on");
    SendCapturing(board, "send_channels_configuration");
    VarkosHVSimTest_AdvanceClock(1.0);

    PluginDataBlock block{};
    ASSERT_EQ(x_.ReadDataByQuery(board, "endpoints\\hv_status", 1000, &block), 0);
    ASSERT_NE(block.records, nullptr);
    EXPECT_EQ(block.allocated, 1);
    EXPECT_EQ(block.count, 1);
    const PluginDataRecord &record = block.records[0];
    EXPECT_EQ(record.source, board);
    // Timestamp and reserved are left at 0, while source carries the board handle.
    EXPECT_EQ(record.timestamp, 0u);
    EXPECT_EQ(record.reserved, 0u);
    const auto *set = static_cast<const HvStatusSet *>(record.payload);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->channels, 3);
    EXPECT_FLOAT_EQ(set->hv_max, 2500.0f);
    EXPECT_FLOAT_EQ(set->i_max, 1000.0f);
    EXPECT_EQ(set->interlock, 0u);
    EXPECT_EQ(set->board_status, 0u);
    const uint32_t power[] = {0, 1, 0};
    const float v_mon[] = {0.0f, 100.0f, 0.0f};
    const uint32_t status[] = {0, 1, 0};  // channel 1: on + ramping up, highest bit 1
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(set->power[c], power[c]);
        EXPECT_NEAR(set->v_mon[c], v_mon[c], 0.01);
        // The simulation's current is the voltage divided by 100.
        EXPECT_NEAR(set->i_mon[c], v_mon[c] / 100.0f, 0.01);
        EXPECT_EQ(set->status[c], status[c]);
    }
    // One FreePointer call releases the record array and the set with all its per-channel arrays,
    // and nulls records.
    EXPECT_EQ(x_.FreePointerByQuery(board, "endpoints\\hv_status", &block), 0);
    EXPECT_EQ(block.records, nullptr);
}

struct ReadFailureCase {
    const char *name;
    // Name of the simulation entry point made to fail, and how many times in a row.
    const char *function;
    int32_t failures;
    int32_t expected;
};

void PrintTo(const ReadFailureCase &c, std::ostream *os) { *os << c.name; }

class HvStatusReadFailureTest : public HvPluginTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// A failed power read is retried once, so a single failure still yields a record. Any other
// failure returns -10 with the block left empty.
TEST_P(HvStatusReadFailureTest, PowerReadIsRetriedOnceOtherFailuresGiveNoRecord) {
    const uint32_t board = OpenBoard(2);
    VarkosHVSimTest_FailCalls(GetParam().function, GetParam().failures);
    PluginDataBlock block{};
    EXPECT_EQ(x_.ReadDataByQuery(board, "endpoints\\hv_status", 1000, &block), GetParam().expected);
    if (GetParam().expected == 0) {
        EXPECT_EQ(block.count, 1);
        EXPECT_EQ(x_.FreePointerByQuery(board, "endpoints\\hv_status", &block), 0);
    } else {
        EXPECT_EQ(block.records, nullptr);
        EXPECT_EQ(block.count, 0);
    }
    // Clears the injected failures.
    VarkosHVSimTest_FailCalls(GetParam().function, 0);
}

// The channel list starts with "Pw", so the first channel read is a power read.
INSTANTIATE_TEST_SUITE_P(
    Injected, HvStatusReadFailureTest,
    ::testing::Values(ReadFailureCase{"PowerReadFailsOnce", "VarkosHV_GetChParam", 1, 0},
                      ReadFailureCase{"PowerReadFailsTwice", "VarkosHV_GetChParam", 2, -10},
                      ReadFailureCase{"BoardReadFails", "VarkosHV_GetBdParam", 1, -10}),
    [](const ::testing::TestParamInfo<ReadFailureCase> &info) { return std::string(info.param.name); });

TEST_F(HvPluginTest, StatusRecordOfBoardWithoutChannels) {
    // A board without channels still yields one record, holding channels 0.
    const uint32_t board = OpenBoard(0);
    PluginDataBlock block{};
    ASSERT_EQ(x_.ReadDataByQuery(board, "endpoints\\hv_status", 1000, &block), 0);
    ASSERT_EQ(block.count, 1);
    EXPECT_EQ(static_cast<const HvStatusSet *>(block.records[0].payload)->channels, 0);
    EXPECT_EQ(x_.FreePointerByQuery(board, "endpoints\\hv_status", &block), 0);
}

// ---- Connection ----

struct OpenCase {
    // Case label, connection text, optional model text forced into slot 0, and Open's expected
    // status.
    const char *name;
    const char *connection;
    const char *slot_model;  // forced model text of slot 0, null for the real one
    int32_t expected;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class HvOpenRefusedTest : public HvPluginTest, public ::testing::WithParamInterface<OpenCase> {};

// A refused Open still returns handle 1 and keeps a childless board node named from the
// connection's model text. No simulated system stays open, and Close on it returns -5.
TEST_P(HvOpenRefusedTest, BoardNodeStaysAloneAndNoSystemIsLeftOpen) {
    VarkosHVSimTest_ForceSlotModel(GetParam().slot_model);
    uint32_t handle = 0;
    EXPECT_EQ(x_.Open(GetParam().connection, &handle), GetParam().expected);
    EXPECT_EQ(handle, 1u);
    // The model is the connection text before its first colon.
    const std::string model = std::string(GetParam().connection).substr(0, std::string(GetParam().connection).find(':'));
    EXPECT_EQ(Tree(handle), "{\"name\": \"" + model + "_0\", \"id\": 1, \"parent_id\": 0, \"children\":[]}");
    EXPECT_EQ(VarkosHVSimTest_OpenSystems(), 0);
    EXPECT_EQ(x_.Close(handle), -5);

    // The next board gets a new id and reuses the name number.
    VarkosHVSimTest_ForceSlotModel(nullptr);
    uint32_t next = 0;
    ASSERT_EQ(x_.Open("M2270H:sim:0", &next), 0);
    EXPECT_EQ(next, 2u);
    char name[VARKOS2_NAME_TEXT_ROOM] = "";
    uint32_t type = 0;
    ASSERT_EQ(x_.GetNodeProperties(next, name, &type), 0);
    EXPECT_STREQ(name, "M2270H_0");
}

// An address the simulation refuses gives -5. A model mismatch gives -1, whether from the supply's
// slot 0 or from the connection text.
INSTANTIATE_TEST_SUITE_P(Connections, HvOpenRefusedTest,
                         ::testing::Values(OpenCase{"RefusedAddress", "M2270H:192.168.50.3:0", nullptr, -5},
                                           OpenCase{"WrongModelInSlot0", "M2270H:sim:0", "M1470", -1},
                                           OpenCase{"OtherModelText", "M1470:sim:0", nullptr, -1}),
                         [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

// A failing crate map read refuses the Open with -1 and closes the system it opened.
TEST_F(HvPluginTest, CrateMapFailureGivesMinusOne) {
    VarkosHVSimTest_FailCalls("VarkosHV_GetCrateMap", 1);
    uint32_t handle = 0;
    EXPECT_EQ(x_.Open("M2270H:sim:0", &handle), -1);
    EXPECT_EQ(VarkosHVSimTest_OpenSystems(), 0);
}

// Close returns 0 once and -5 on a repeat, and the board's tree text stays exactly as it was.
TEST_F(HvPluginTest, CloseDisconnectsOnceAndKeepsTheTree) {
    const uint32_t board = OpenBoard(2);
    Configure(board, 0, "80", "20");
    Set(board, ChannelPath(0, "enable"), "1");
    SendCapturing(board, "global_on");
    SendCapturing(board, "send_channels_configuration");
    VarkosHVSimTest_AdvanceClock(1.0);
    const std::string v_mon = Get(board, ChannelPath(0, "v_mon"));
    // 20 V/s ramp for 1 s.
    EXPECT_EQ(v_mon, "20.000000");
    const std::string tree = Tree(board);
    EXPECT_EQ(x_.Close(board), 0);
    EXPECT_EQ(VarkosHVSimTest_OpenSystems(), 0);
    EXPECT_EQ(x_.Close(board), -5);
    EXPECT_EQ(Tree(board), tree);

    // A failed getter leaves the last value read in place.
    EXPECT_EQ(Get(board, ChannelPath(0, "v_mon"), -10), v_mon);
    // The failed getter leaves board_status at its last stored value, 0.
    EXPECT_EQ(Get(board, "board_config\\board_status", -10), "0");
    SendCapturing(board, "send_channels_configuration", -10);
    EXPECT_EQ(Send(board, "change_channel_name"), -10);
    // The board configuration still returns 0 after the close.
    EXPECT_EQ(Send(board, "send_board_configuration"), 0);
    PluginDataBlock block{};
    EXPECT_EQ(x_.ReadDataByQuery(board, "endpoints\\hv_status", 1000, &block), -10);
    // The failed read leaves the block with null records.
    EXPECT_EQ(block.records, nullptr);

    // A board opened after the close is named after the connected count again.
    const uint32_t again = OpenBoard(1);
    char name[VARKOS2_NAME_TEXT_ROOM] = "";
    uint32_t type = 0;
    ASSERT_EQ(x_.GetNodeProperties(again, name, &type), 0);
    EXPECT_STREQ(name, "M2270H_0");
}
