// The M4410 board tree and the hooks through which the plugin core drives it.
#include <cstdlib>
#include <mutex>
#include <string>

#include "Kelvra_LIB.h"
#include "plugin_core.h"
#include "qdc_board.h"
#include "qdc_commands.h"

using varkos2::ConnectionFields;
using varkos2::MakeNode;
using varkos2::PluginNode;
using varkos2::PluginTree;

namespace qdc {

namespace {

// Ids of a board subtree, as offsets from the board node's id.
constexpr uint32_t kSettingsOffset = 1;
// These offsets follow from the build order. Settings sits at b+1 with its 71 parameters (11
// leading, 16 pairs of 3, 12 trailing) at b+2..b+72. Endpoints sits at b+73 with its two endpoints
// at b+74 and b+75. Commands sits at b+76 with seven entries at b+77..b+83, and the 32 channels
// take b+84..b+115. Adding a parameter shifts every later id.
constexpr uint32_t kEndpointsOffset = 73;
constexpr uint32_t kCommandsOffset = 76;
constexpr uint32_t kFirstChannelOffset = 84;
constexpr uint32_t kT0ExtOffset = 116;
constexpr uint32_t kT0CounterOffset = 117;
constexpr uint32_t kRateCountersOffset = 118;

// One settings parameter: its tree name, its displayed label and its value kind.
struct ParamDef {
    const char *name;
    const char *label;
    PluginValueKind kind;
};

// general_config from b+2 to b+12.
const ParamDef kLeadingParams[] = {
    {"polarity", "Polarity", VARKOS2_KIND_INTEGER},
    {"analog_probe", "Analog Probe", VARKOS2_KIND_INTEGER},
    {"baseline_mode", "Baseline Mode", VARKOS2_KIND_INTEGER},
    {"baseline_holdoff", "Baseline Holdoff", VARKOS2_KIND_INTEGER},
    {"trigger_mode", "Trigger Mode", VARKOS2_KIND_INTEGER},
    {"trigger_mask", "Trigger Mask", VARKOS2_KIND_INTEGER},
    {"pre_gate", "Pre Gate", VARKOS2_KIND_REAL},
    {"gate_width", "Gate Width", VARKOS2_KIND_REAL},
    {"trigger_holdoff", "Trigger Hold Off", VARKOS2_KIND_REAL},
    {"trigger_ow", "Trigger Ow", VARKOS2_KIND_REAL},
    {"digital_offset", "Digital Offset", VARKOS2_KIND_INTEGER},
};

// general_config from b+61 to b+72.
const ParamDef kTrailingParams[] = {
    {"noise_filter", "Noise Filter", VARKOS2_KIND_INTEGER},
    {"decimator", "Decimator", VARKOS2_KIND_INTEGER},
    {"pre", "Pre", VARKOS2_KIND_INTEGER},
    {"software_trigger", "Software Trigger", VARKOS2_KIND_INTEGER},
    {"analog_trigger", "Analog Trigger", VARKOS2_KIND_INTEGER},
    {"digital0_trigger", "Digital0 Trigger", VARKOS2_KIND_INTEGER},
    {"digital1_trigger", "Digital1 Trigger", VARKOS2_KIND_INTEGER},
    {"digital2_trigger", "Digital2 Trigger", VARKOS2_KIND_INTEGER},
    {"digital3_trigger", "Digital3 Trigger", VARKOS2_KIND_INTEGER},
    {"trigger_channel", "Trigger Channel", VARKOS2_KIND_INTEGER},
    {"trigger_edge", "Trigger Edge", VARKOS2_KIND_INTEGER},
    {"trigger_level", "Trigger Level", VARKOS2_KIND_INTEGER},
};

// One entry of the commands folder; in the table, exactly one of command and getter is set.
struct CommandDef {
    const char *name;
    const char *label;
    varkos2::CommandFn command;
    varkos2::GetterFn getter;  // set for the one parameter among the commands
};

// commands from b+77 to b+83.
const CommandDef kCommands[] = {
    {"send_configuration", "Send Configuration", SendConfiguration, nullptr},
    {"available_words", "Available Words", nullptr, GetAvailableWords},
    {"fifo_flush", "Fifo Flush", FifoFlush, nullptr},
    {"run_acquisition", "Run Acquisition", RunAcquisition, nullptr},
    {"stop_acquisition", "Stop Acquisition", StopAcquisition, nullptr},
    {"send_waveform_configuration", "Send Oscilloscope Configuration", SendWaveformConfiguration, nullptr},
    {"run_waveform", "Run Waveform", RunWaveform, nullptr},
};

// Returns the new node so the caller can attach a getter.
PluginNode &AddParam(PluginTree &tree, PluginNode &parent, const std::string &name, const std::string &label,
                     uint32_t id, PluginValueKind kind)
{
    return tree.AddChild(parent, MakeNode(name, label, id, VARKOS2_NODE_PARAMETER, kind));
}

PluginNode &AddEndpoint(PluginTree &tree, PluginNode &parent, const char *name, const char *label, uint32_t id,
                        PluginValueKind kind, varkos2::ReaderFn reader)
{
    PluginNode &node = tree.AddChild(parent, MakeNode(name, label, id, VARKOS2_NODE_ENDPOINT, kind));
    node.reader = reader;
    return node;
}

// b is the board node's id. With b = 1000, polarity is 1002, digital_offset 1012, int_gain_a_0
// 1013, trigger_threshold_15 1060 and noise_filter 1061.
void BuildBoardTree(PluginTree &tree, uint32_t b, int32_t board_number)
{
    // The board node takes id b itself and is named after board_number, e.g. M4410_2.
    PluginNode &board = tree.AddChild(
        tree.Root(), MakeNode("M4410_" + std::to_string(board_number), "Board", b, VARKOS2_NODE_BOARD));

    PluginNode &settings =
        tree.AddChild(board, MakeNode("general_config", "Settings", b + kSettingsOffset, VARKOS2_NODE_FOLDER));
    // One counter runs through all three loops, so the order of the tables and loops decides each
    // id.
    uint32_t id = b + 2;
    for (const ParamDef &p : kLeadingParams) {
        AddParam(tree, settings, p.name, p.label, id++, p.kind);
    }
    for (int i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        AddParam(tree, settings, "int_gain_a_" + n, "Integration Gain A" + n, id++, VARKOS2_KIND_REAL);
        AddParam(tree, settings, "int_gain_b_" + n, "Integration Gain B" + n, id++, VARKOS2_KIND_REAL);
        AddParam(tree, settings, "trigger_threshold_" + n, "Trigger Threshold  " + n, id++, VARKOS2_KIND_INTEGER);
    }
    for (const ParamDef &p : kTrailingParams) {
        AddParam(tree, settings, p.name, p.label, id++, p.kind);
    }

    PluginNode &endpoints =
        tree.AddChild(board, MakeNode("endpoints", "Endpoints", b + kEndpointsOffset, VARKOS2_NODE_FOLDER));
    AddEndpoint(tree, endpoints, "energy_pair", "Energy Pair", b + kEndpointsOffset + 1, VARKOS2_KIND_EVENTS,
                ReadEnergyPairs);
    AddEndpoint(tree, endpoints, "waveform", "Waveform", b + kEndpointsOffset + 2, VARKOS2_KIND_WAVEFORM,
                ReadWaveforms);

    PluginNode &commands =
        tree.AddChild(board, MakeNode("commands", "Commands", b + kCommandsOffset, VARKOS2_NODE_FOLDER));
    // available_words becomes an integer parameter with a getter, and the others become command
    // nodes; ids follow table order, from send_configuration at b+77 to run_waveform at b+83.
    id = b + kCommandsOffset + 1;
    for (const CommandDef &c : kCommands) {
        if (c.getter) {
            AddParam(tree, commands, c.name, c.label, id++, VARKOS2_KIND_INTEGER).getter = c.getter;
        } else {
            tree.AddChild(commands, MakeNode(c.name, c.label, id++, VARKOS2_NODE_COMMAND)).command = c.command;
        }
    }

    // Channel c gets b+84+c, so Channel 31 is b+115.
    for (uint32_t c = 0; c < 32; ++c) {
        const std::string name = "Channel " + std::to_string(c);
        tree.AddChild(board, MakeNode(name, name, b + kFirstChannelOffset + c, VARKOS2_NODE_CHANNEL));
    }
    // Appended to Settings last, so its id b+116 lies outside the b+2..b+72 run of the other
    // settings.
    AddParam(tree, settings, "t0_ext_enable", "External T0", b + kT0ExtOffset, VARKOS2_KIND_INTEGER);
    // Hangs directly off the board node; reading it calls GetT0Counter.
    AddParam(tree, board, "t0_counter", "Available Words", b + kT0CounterOffset, VARKOS2_KIND_INTEGER).getter =
        GetT0Counter;
    // Added to the endpoints folder at b+118, not next to the other endpoints.
    AddEndpoint(tree, endpoints, "rate_counters", "Counter & Rate", b + kRateCountersOffset,
                VARKOS2_KIND_RATE_COUNTERS, ReadRateCounters);
}

// The connection fields are not used while building.
void BuildBoard(PluginTree &tree, uint32_t base_id, int32_t board_number, const ConnectionFields &)
{
    // Open is a C call: a failed allocation leaves the subtree incomplete
    // instead of throwing through it.
    try {
        BuildBoardTree(tree, base_id, board_number);
    } catch (...) {
    }
}

int32_t Connect(PluginTree &, PluginNode &board_node, const ConnectionFields &connection)
{
    // A null board object, as CreateBoardObject returns on failure, makes Connect fail.
    auto *board = static_cast<QdcBoard *>(board_node.board_object);
    if (!board) {
        return VARKOS2_ERR_CONNECTION;
    }
    // atoi gives 0 for a port that is not a number.
    const int32_t port = static_cast<int32_t>(std::atoi(connection.port.c_str()));
    if (R_ConnectDevice(connection.address.c_str(), port, board->Handle()) != 0) {
        return VARKOS2_ERR_CONNECTION;
    }
    // The run register is cleared so a newly connected board starts stopped, and this write's
    // status is not checked. connected is set only after it, then the thread is woken.
    REG_RUN_SET(0, board->Handle());
    board->connected = true;
    board->WakeAcquisition();
    return VARKOS2_OK;
}

int32_t Disconnect(PluginNode &board_node)
{
    auto *board = static_cast<QdcBoard *>(board_node.board_object);
    if (!board) {
        return VARKOS2_ERR_CONNECTION;
    }
    // Under the board lock so that no download runs on a closing connection.
    std::lock_guard<std::mutex> lock(board->board_lock);
    // A board that is not connected cannot be closed; reporting success would
    // lower the connected-board count for a board it never counted.
    if (!board->connected) {
        return VARKOS2_ERR_CONNECTION;
    }
    // A failed close leaves connected true and returns the library's status.
    const int32_t status = R_CloseConnection(board->Handle());
    if (status == 0) {
        board->connected = false;
    }
    return status;
}

}  // namespace

}  // namespace qdc

// The hook table the plugin core reads: the name M4410, the factory, the tree builder, Connect and
// Disconnect, and a null last entry.
const varkos2::PluginHooks varkos2::kPluginHooks = {
    "M4410", qdc::CreateBoardObject, qdc::BuildBoard, qdc::Connect, qdc::Disconnect, nullptr,
};
