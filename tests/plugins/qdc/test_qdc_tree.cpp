// The board subtree as the exports show it: ids, names, node types, parents,
// paths and parameter kinds; two boards; refused and closed connections.
#include <cstring>
#include <string>
#include <vector>

#include "qdc_fixture.h"

namespace {

// Marks the board node's parent as the model root; the parent check maps it to id 0 instead of
// adding it to the board handle.
constexpr int64_t kRootParent = -1;

// One expected node of a board's subtree. The id is kept as an offset from the board handle, so
// the same table fits a board opened at any handle.
struct ExpectedNode {
    uint32_t offset;        // id - board id
    std::string name;
    uint32_t type;
    int64_t parent_offset;  // kRootParent: the root
    std::string path;       // from the board node
    int real_kind;          // parameters: 1 real, 0 integer; -1 not a parameter
};

// Builds all 119 rows in id order, which is creation order and not tree order. Board 0,
// general_config 1, eleven leading parameters 2..12, sixteen channel triples 13..60, twelve
// trailing parameters 61..72, then the endpoints and commands folders and their children 73..83,
// channels 84..115, and three late nodes 116..118.
std::vector<ExpectedNode> ExpectedSubtree(const std::string &board_name)
{
    std::vector<ExpectedNode> nodes;
    nodes.push_back({0, board_name, VARKOS2_NODE_BOARD, kRootParent, "", -1});
    nodes.push_back({1, "general_config", VARKOS2_NODE_FOLDER, 0, "general_config", -1});
    // Parameters default to general_config (offset 1). An empty folder makes the path the bare
    // name, which puts the parameter directly under the board. Paths are joined with a backslash.
    const auto param = [&](uint32_t offset, const std::string &name, int real, uint32_t parent = 1,
                           const std::string &folder = "general_config") {
        nodes.push_back({offset, name, VARKOS2_NODE_PARAMETER, parent, folder.empty() ? name : folder + "\\" + name,
                         real});
    };
    const char *leading[] = {"polarity",  "analog_probe", "baseline_mode",   "baseline_holdoff",
                             "trigger_mode", "trigger_mask", "pre_gate",     "gate_width",
                             "trigger_holdoff", "trigger_ow", "digital_offset"};
    // Lines up index by index with leading: only pre_gate, gate_width, trigger_holdoff and
    // trigger_ow are real.
    const int leading_real[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0};
    for (uint32_t i = 0; i < 11; ++i) {
        param(2 + i, leading[i], leading_real[i]);
    }
    // Three parameters per channel. For i = 15 they land at 58, 59 and 60, which is why the
    // trailing run starts at 61.
    for (uint32_t i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        param(13 + 3 * i, "int_gain_a_" + n, 1);
        param(14 + 3 * i, "int_gain_b_" + n, 1);
        param(15 + 3 * i, "trigger_threshold_" + n, 0);
    }
    const char *trailing[] = {"noise_filter",     "decimator",        "pre",              "software_trigger",
                              "analog_trigger",   "digital0_trigger", "digital1_trigger", "digital2_trigger",
                              "digital3_trigger", "trigger_channel",  "trigger_edge",     "trigger_level"};
    for (uint32_t i = 0; i < 12; ++i) {
        param(61 + i, trailing[i], 0);
    }
    nodes.push_back({73, "endpoints", VARKOS2_NODE_FOLDER, 0, "endpoints", -1});
    nodes.push_back({74, "energy_pair", VARKOS2_NODE_ENDPOINT, 73, "endpoints\\energy_pair", -1});
    nodes.push_back({75, "waveform", VARKOS2_NODE_ENDPOINT, 73, "endpoints\\waveform", -1});
    nodes.push_back({76, "commands", VARKOS2_NODE_FOLDER, 0, "commands", -1});
    nodes.push_back({77, "send_configuration", VARKOS2_NODE_COMMAND, 76, "commands\\send_configuration", -1});
    // available_words is a parameter inside the commands folder, placed between send_configuration
    // and fifo_flush in id order.
    param(78, "available_words", 0, 76, "commands");
    nodes.push_back({79, "fifo_flush", VARKOS2_NODE_COMMAND, 76, "commands\\fifo_flush", -1});
    nodes.push_back({80, "run_acquisition", VARKOS2_NODE_COMMAND, 76, "commands\\run_acquisition", -1});
    nodes.push_back({81, "stop_acquisition", VARKOS2_NODE_COMMAND, 76, "commands\\stop_acquisition", -1});
    nodes.push_back({82, "send_waveform_configuration", VARKOS2_NODE_COMMAND, 76,
                     "commands\\send_waveform_configuration", -1});
    nodes.push_back({83, "run_waveform", VARKOS2_NODE_COMMAND, 76, "commands\\run_waveform", -1});
    // Channel names contain a space, hang directly off the board, and their path is the name
    // itself.
    for (uint32_t c = 0; c < 32; ++c) {
        const std::string name = "Channel " + std::to_string(c);
        nodes.push_back({84 + c, name, VARKOS2_NODE_CHANNEL, 0, name, -1});
    }
    // t0_ext_enable is created after the channels yet belongs to general_config, so that folder's
    // children do not have consecutive ids.
    param(116, "t0_ext_enable", 0);
    // Parent offset 0 and an empty folder put t0_counter directly under the board with the path
    // "t0_counter".
    param(117, "t0_counter", 0, 0, "");
    // rate_counters goes back into the endpoints folder (73) as its last child, after a gap of 44
    // ids.
    nodes.push_back({118, "rate_counters", VARKOS2_NODE_ENDPOINT, 73, "endpoints\\rate_counters", -1});
    return nodes;
}

// The exact text GetDeviceTree writes for a node up to the opening of its children array, spacing
// included. For example, ("endpoints", 74, 1) gives {"name": "endpoints", "id": 74, "parent_id":
// 1, "children":[
std::string JsonHead(const std::string &name, uint32_t id, int64_t parent)
{
    return "{\"name\": \"" + name + "\", \"id\": " + std::to_string(id) + ", \"parent_id\": " +
           std::to_string(parent) + ", \"children\":[";
}

}  // namespace

using QdcTreeTest = QdcPluginTest;

TEST_F(QdcTreeTest, EveryNodeOfTheSubtreeHasItsIdNameTypeParentAndPath)
{
    // The root takes id 0, so the first board in a fresh fixture gets handle 1.
    const uint32_t b = OpenSim();
    ASSERT_EQ(b, 1u);
    const auto expected = ExpectedSubtree("M4410_0");
    // Checks the table itself before it is used to check the plugin.
    ASSERT_EQ(expected.size(), 119u);
    // Filled with NULs and read back through c_str(), so only the text up to the first NUL is
    // compared.
    std::string json(VARKOS2_TREE_TEXT_ROOM, '\0');
    for (const ExpectedNode &e : expected) {
        SCOPED_TRACE(e.name + " at b+" + std::to_string(e.offset));
        const uint32_t id = b + e.offset;
        char name[VARKOS2_NAME_TEXT_ROOM] = {};
        // 99 and, below, 12345 are sentinels: a call that returns 0 without writing its output
        // fails the comparison.
        uint32_t type = 99;
        ASSERT_EQ(plugin.GetNodeProperties(id, name, &type), 0);
        EXPECT_STREQ(name, e.name.c_str());
        EXPECT_EQ(type, e.type);

        uint32_t parent = 12345;
        ASSERT_EQ(plugin.GetParentHandle(id, &parent), 0);
        // With b = 1, trigger_ow (parent offset 1) expects parent 2, and the board itself expects
        // 0.
        const uint32_t parent_id = e.parent_offset == kRootParent ? 0u : b + static_cast<uint32_t>(e.parent_offset);
        EXPECT_EQ(parent, parent_id);

        // The JSON head carries name, id and parent together.
        ASSERT_EQ(plugin.GetDeviceTree(id, json.data()), 0);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(std::string(json.c_str()).rfind(JsonHead(e.name, id, parent_id), 0), 0u) << json.c_str();

        char by_query[VARKOS2_NAME_TEXT_ROOM] = {};
        uint32_t type_by_query = 99;
        // The path is resolved from the board handle, so the board itself is found with the empty
        // path.
        ASSERT_EQ(plugin.GetNodePropertiesByQuery(b, e.path.c_str(), by_query, &type_by_query), 0) << e.path;
        EXPECT_STREQ(by_query, e.name.c_str());
        EXPECT_EQ(type_by_query, e.type);
    }
    // b + 119 is one past the last node of the only board. On error the name buffer must stay as
    // it was.
    char name[VARKOS2_NAME_TEXT_ROOM] = "<untouched>";
    uint32_t type = 99;
    EXPECT_EQ(plugin.GetNodeProperties(b + 119, name, &type), VARKOS2_ERR_UNKNOWN_NODE);
    EXPECT_STREQ(name, "<untouched>");
}

TEST_F(QdcTreeTest, RealParametersReportTheirKindAndIntegerParametersTheirValue)
{
    const uint32_t b = OpenSim();
    for (const ExpectedNode &e : ExpectedSubtree("M4410_0")) {
        if (e.real_kind < 0) {
            continue;
        }
        SCOPED_TRACE(e.path);
        char value[VARKOS2_VALUE_TEXT_ROOM] = "<untouched>";
        if (e.real_kind == 1) {
            // A real parameter accepts the write, but GetValue returns the kind code instead of 0
            // and writes no text.
            ASSERT_EQ(Set(b, e.path, "12.7"), 0);
            EXPECT_EQ(plugin.GetValue(b + e.offset, value), static_cast<int32_t>(VARKOS2_KIND_REAL));
            EXPECT_STREQ(value, "<untouched>");
        } else if (e.name == "available_words" || e.name == "t0_counter") {
            // Read through the board; a fresh board has nothing buffered.
            EXPECT_EQ(plugin.GetValue(b + e.offset, value), 0);
            EXPECT_STREQ(value, "0");
        } else {
            // Offset-based values keep each parameter distinct; digital_offset (offset 12) stores
            // "1012".
            const std::string stored = std::to_string(1000 + e.offset);
            ASSERT_EQ(Set(b, e.path, stored), 0);
            EXPECT_EQ(plugin.GetValue(b + e.offset, value), 0);
            EXPECT_EQ(std::string(value), stored);
        }
    }
}

TEST_F(QdcTreeTest, RootIsTheModelAndEndpointsFolderPrintsAsJson)
{
    const uint32_t b = OpenSim();
    char name[VARKOS2_NAME_TEXT_ROOM] = {};
    uint32_t type = 0;
    // The root is named after the model with no board suffix, unlike the board "M4410_0".
    ASSERT_EQ(plugin.GetNodeProperties(0, name, &type), 0);
    EXPECT_STREQ(name, "M4410");
    EXPECT_EQ(type, VARKOS2_NODE_ROOT);
    uint32_t parent = 0;
    ASSERT_EQ(plugin.GetParentHandle(0, &parent), 0);
    EXPECT_EQ(parent, VARKOS2_NO_PARENT);

    std::string json(VARKOS2_TREE_TEXT_ROOM, '\0');
    // b + 73 is the endpoints folder, id 74 with b = 1. Its children print in insertion order, so
    // rate_counters (119) comes after waveform (76) despite the id gap.
    ASSERT_EQ(plugin.GetDeviceTree(b + 73, json.data()), 0);
    EXPECT_STREQ(json.c_str(),
                 "{\"name\": \"endpoints\", \"id\": 74, \"parent_id\": 1, \"children\":["
                 "{\"name\": \"energy_pair\", \"id\": 75, \"parent_id\": 74, \"children\":[]},"
                 "{\"name\": \"waveform\", \"id\": 76, \"parent_id\": 74, \"children\":[]},"
                 "{\"name\": \"rate_counters\", \"id\": 119, \"parent_id\": 74, \"children\":[]}]}");

    // The board's children in insertion order: folders, channels, then t0_counter.
    ASSERT_EQ(plugin.GetDeviceTree(b, json.data()), 0);
    const std::string tree = json.c_str();
    // Each search includes the closing quote, so "Channel 3" cannot match inside "Channel 31".
    const size_t endpoints = tree.find("\"name\": \"endpoints\"");
    const size_t commands = tree.find("\"name\": \"commands\"");
    const size_t channel0 = tree.find("\"name\": \"Channel 0\"");
    const size_t channel31 = tree.find("\"name\": \"Channel 31\"");
    const size_t t0_counter = tree.find("\"name\": \"t0_counter\"");
    const size_t t0_ext = tree.find("\"name\": \"t0_ext_enable\"");
    ASSERT_NE(t0_counter, std::string::npos);
    // t0_ext_enable prints inside general_config, the board's first child, even though its id is
    // later than every channel.
    EXPECT_LT(t0_ext, endpoints);  // still inside general_config
    EXPECT_LT(endpoints, commands);
    EXPECT_LT(commands, channel0);
    EXPECT_LT(channel0, channel31);
    EXPECT_LT(channel31, t0_counter);
    // Nothing follows the board's closing children array and object.
    EXPECT_EQ(tree.substr(tree.size() - 2), "]}");
}

TEST_F(QdcTreeTest, TwoBoardsGetConsecutiveIdRunsAndNumberedNames)
{
    const uint32_t first = OpenSim();
    const uint32_t second = OpenSim();
    EXPECT_EQ(first, 1u);
    // The second board starts right after the first board's 119 ids: 1 + 119 = 120.
    EXPECT_EQ(second, 120u);
    EXPECT_EQ(Name(first), "M4410_0");
    EXPECT_EQ(Name(second), "M4410_1");
    // 120 + 118 = 238, the second board's rate_counters.
    EXPECT_EQ(Name(second + 118), "rate_counters");
    uint32_t parent = 0;
    ASSERT_EQ(plugin.GetParentHandle(second, &parent), 0);
    // Every board hangs directly off the root, id 0.
    EXPECT_EQ(parent, 0u);

    // Each board's commands reach its own connection.
    ASSERT_EQ(Set(second, "general_config\\digital_offset", "77"), 0);
    ASSERT_EQ(Command(second, "send_configuration"), 0);
    EXPECT_EQ(Registers(1).offset, 77u);
    EXPECT_NE(Registers(0).offset, 77u);
    ASSERT_EQ(Command(first, "run_acquisition"), 0);
    EXPECT_EQ(Registers(0).run, 1u);
    EXPECT_EQ(Registers(1).run, 0u);
}

TEST_F(QdcTreeTest, RefusedConnectionKeepsItsSubtreeAndCommandsReportNotConnected)
{
    uint32_t refused = 0;
    // A connection other than the simulator is refused, yet a handle is still written and a
    // subtree named M4410_0 is built for it.
    EXPECT_EQ(plugin.Open("M4410:10.0.0.7:8888", &refused), VARKOS2_ERR_CONNECTION);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(Name(refused), "M4410_0");

    for (const char *command : {"send_configuration", "send_waveform_configuration", "fifo_flush",
                                "run_acquisition", "stop_acquisition", "run_waveform"}) {
        SCOPED_TRACE(command);
        // Commands on a refused board report NOT_CONNECTED, not the connection error Open
        // returned.
        EXPECT_EQ(Command(refused, command), VARKOS2_ERR_NOT_CONNECTED);
    }
    for (const char *getter : {"commands\\available_words", "t0_counter"}) {
        SCOPED_TRACE(getter);
        char value[VARKOS2_VALUE_TEXT_ROOM] = {};
        // Both parameters read through the board, so they fail the same way the commands do.
        EXPECT_EQ(plugin.GetValueByQuery(refused, getter, value), VARKOS2_ERR_NOT_CONNECTED);
    }
    BlockGuard energy(plugin, refused, kEnergyPair);
    // The data read reports no data with an empty block rather than a connection error.
    EXPECT_EQ(plugin.ReadDataByQuery(refused, kEnergyPair, 1000, &energy.block), VARKOS2_ERR_NO_DATA);
    EXPECT_EQ(energy.block.count, 0);
    // A board that never connected cannot be closed, and does not lower the count.
    EXPECT_EQ(plugin.Close(refused), VARKOS2_ERR_CONNECTION);

    // The failed board's number is reused by the next board.
    const uint32_t next = OpenSim();
    // The refused board's 119 ids stay taken, so the next board starts at 120. Its name number 0
    // is given out again, though.
    EXPECT_EQ(next, 120u);
    EXPECT_EQ(Name(next), "M4410_0");
    EXPECT_EQ(Name(OpenSim()), "M4410_1");
}

// "M4410:sim" has only two fields.
TEST_F(QdcTreeTest, ConnectionTextNeedsThreeFields)
{
    uint32_t handle = 4242;
    EXPECT_EQ(plugin.Open("M4410:sim", &handle), VARKOS2_ERR_CONNECTION);
    // Unlike a refused connection, malformed text writes no handle and takes no ids, so the next
    // board still gets 1.
    EXPECT_EQ(handle, 4242u);
    EXPECT_EQ(OpenSim(), 1u);
}

TEST_F(QdcTreeTest, OpenStopsTheRunRegisterAndCloseDisconnects)
{
    const uint32_t b = OpenSim();
    KelvraSimTestRegisters r = Registers();
    EXPECT_EQ(r.connected, 1u);
    EXPECT_EQ(r.run, 0u);
    // Opening writes the run register at least once and leaves it at 0.
    EXPECT_GE(r.run_set_calls, 1u);

    EXPECT_EQ(plugin.Close(b), 0);
    EXPECT_EQ(Registers().connected, 0u);
    EXPECT_EQ(Command(b, "run_acquisition"), VARKOS2_ERR_NOT_CONNECTED);
    // A second Close on a closed board returns the same error as closing a board that never
    // connected.
    EXPECT_EQ(plugin.Close(b), VARKOS2_ERR_CONNECTION);
}
