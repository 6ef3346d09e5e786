// Varkos2_HV: connection to an M2270H supply and the board subtree built from
// the parameters its wrapper reports.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VarkosHVWrapper.h"
#include "hv_board.h"
#include "plugin_core.h"

namespace hv {
namespace {

using varkos2::MakeNode;
using varkos2::PluginNode;
using varkos2::PluginTree;

// A node made for a wrapper parameter when it is present with the given mode.
struct ParamNodeDesc {
    // Compared with the reported parameter name. The mode must also match before a node is made.
    const char *wrapper_name;
    const char *name;
    const char *label;
    uint32_t mode;
    // Copied into the node's send_flag, which decides whether the send commands write the node.
    bool send;
};

// Of the board parameters, only interlock_mode is sent, and only when the wrapper reports it as
// read-write.
const ParamNodeDesc kBoardNodes[] = {
    {"BdIlkm", "interlock_mode", "Interlock Mode", kModeReadWrite, true},
    {"BdIlk", "interlock_status", "Interlock Status", kModeReadOnly, false},
    {"BdStatus", "board_status", "Board Status", kModeReadOnly, false},
    {"BDHVmax", "bd_hvmax", "Board HV Max", kModeReadOnly, false},
    {"BDHImax", "bd_himax", "Board HI Max", kModeReadOnly, false},
};

// The wrapper's Pw appears as enable, the node whose value SendChannelsConfiguration gates by
// global_enable.
const ParamNodeDesc kChannelNodes[] = {
    {"Pw", "enable", "Enable", kModeReadWrite, true},
    {"VSet", "v_set", "V Target", kModeReadWrite, true},
    {"ISet", "i_set", "I Compliance", kModeReadWrite, true},
    {"RUp", "ramp_up", "Ramp Up", kModeReadWrite, true},
    {"RDwn", "ramp_down", "Ramp Down", kModeReadWrite, true},
    {"IMRange", "i_monitor_range", "I Range", kModeReadWrite, true},
    {"Trip", "trip", "Trip", kModeReadWrite, true},
    {"PDwn", "power_down", "Power Down", kModeReadWrite, true},
    {"VMon", "v_mon", "V Monitor", kModeReadOnly, false},
    {"IMon", "i_mon", "I Monitor", kModeReadOnly, false},
    {"Status", "status", "Channel Status", kModeReadOnly, false},
};

struct CommandDesc {
    const char *name;
    const char *label;
    varkos2::CommandFn command;
};

// The order of this table is the order, and so the ids, of the command nodes.
const CommandDesc kCommands[] = {
    {"send_board_configuration", "Send Board Configuration", &SendBoardConfiguration},
    {"send_channels_configuration", "Send Channels Configuration", &SendChannelsConfiguration},
    {"send_all_configuration", "Send All Configuration", &SendAllConfiguration},
    {"change_channel_name", "Change Channel Name", &ChangeChannelName},
    {"global_on", "Power On Hv Channels", &GlobalOn},
    {"global_off", "Power Off Hv Channels", &GlobalOff},
};

// A parameter reported with another mode, for example VSet as read-only, matches nothing and gets
// no node.
template <size_t N>
const ParamNodeDesc *FindDesc(const ParamNodeDesc (&descs)[N], const WrapperParam &param) {
    for (const ParamNodeDesc &desc : descs)
        if (param.name == desc.wrapper_name && param.mode == desc.mode) return &desc;
    return nullptr;
}

// Numeric type 0 maps to a real value. Every other type maps to a 32-bit integer.
PluginValueKind KindFor(uint32_t type) {
    return type == kTypeNumeric ? VARKOS2_KIND_WRAPPED_REAL : VARKOS2_KIND_WRAPPED_INTEGER;
}

std::unique_ptr<PluginNode> ParamNode(const ParamNodeDesc &desc, const WrapperParam &param, uint32_t id,
                                      int32_t channel, varkos2::GetterFn getter) {
    auto node = MakeNode(desc.name, desc.label, id, VARKOS2_NODE_PARAMETER, KindFor(param.type));
    // driver_name keeps the wrapper's name, which the send commands pass back to the wrapper.
    node->driver_name = param.name;
    node->send_flag = desc.send;
    node->getter = getter;
    node->channel_index = channel;
    return node;
}

// Reads a wrapper name list of fixed-size entries that ends with an empty one;
// `limit` bounds it when the wrapper also reports a count.
std::vector<std::string> NameEntries(const char *list, int32_t limit) {
    std::vector<std::string> names;
    if (!list) return names;
    // A negative limit reads until the empty entry. With count 3, reading stops after three
    // entries even without one.
    for (int32_t i = 0; limit < 0 || i < limit; ++i) {
        const char *entry = list + static_cast<size_t>(i) * VARKOSHV_PARAM_NAME_SIZE;
        if (entry[0] == '\0') break;
        // strnlen stops at the entry width, so a name that fills its whole slot without a NUL is
        // still cut correctly.
        names.emplace_back(entry, strnlen(entry, VARKOSHV_PARAM_NAME_SIZE));
    }
    return names;
}

// Type and mode of every listed parameter; a parameter whose properties cannot be
// read is left out, so no node is made for it.
template <typename PropFn>
std::vector<WrapperParam> Describe(const std::vector<std::string> &names, PropFn prop) {
    // Each parameter is kept only if both its Type and Mode properties can be read.
    std::vector<WrapperParam> params;
    for (const std::string &name : names) {
        WrapperParam param;
        param.name = name;
        if (prop(name.c_str(), "Type", &param.type) != VARKOSHV_OK) continue;
        if (prop(name.c_str(), "Mode", &param.mode) != VARKOSHV_OK) continue;
        params.push_back(param);
    }
    return params;
}

// If a list cannot be read, that list stays as it was, and BuildSubtree then makes no nodes from
// it. All channels are described by the parameters of channel 0.
void ReadParameterLists(HvBoard &board) {
    const int32_t h = board.system_handle;
    char *names = nullptr;
    if (VarkosHV_GetBdParamInfo(h, 0, &names) == VARKOSHV_OK) {
        board.board_params = Describe(NameEntries(names, -1), [h](const char *name, const char *prop, uint32_t *out) {
            return VarkosHV_GetBdParamProp(h, 0, name, prop, out);
        });
        VarkosHV_Free(names);
    }
    // A board without channels has no channel 0 to describe; the list stays empty.
    names = nullptr;
    int32_t count = 0;
    if (VarkosHV_GetChParamInfo(h, 0, 0, &names, &count) == VARKOSHV_OK) {
        board.channel_params = Describe(NameEntries(names, count), [h](const char *name, const char *prop, uint32_t *out) {
            return VarkosHV_GetChParamProp(h, 0, 0, name, prop, out);
        });
        VarkosHV_Free(names);
    }
}

// Owns the lists that VarkosHV_GetCrateMap returns. The destructor frees whichever of them were
// set, including when an exception leaves the scope.
struct CrateMap {
    uint16_t slots = 0;
    uint16_t *channels = nullptr;
    char *models = nullptr;
    char *descriptions = nullptr;
    uint16_t *serials = nullptr;
    unsigned char *firmware_minor = nullptr;
    unsigned char *firmware_major = nullptr;

    ~CrateMap() {
        for (void *list : {static_cast<void *>(channels), static_cast<void *>(models), static_cast<void *>(descriptions),
                           static_cast<void *>(serials), static_cast<void *>(firmware_minor),
                           static_cast<void *>(firmware_major)})
            if (list) VarkosHV_Free(list);
    }
};

// Everything below the board node, numbered upwards from the board's id.
void BuildSubtree(PluginTree &tree, PluginNode &board_node, const HvBoard &board) {
    // Ids are consecutive in build order. For example, board id 100 gives 101 for Board Settings
    // and 102 for its first parameter.
    uint32_t next = board_node.id + 1;

    PluginNode &board_config =
        tree.AddChild(board_node, MakeNode("board_config", "Board Settings", next++, VARKOS2_NODE_FOLDER));
    for (const WrapperParam &param : board.board_params) {
        const ParamNodeDesc *desc = FindDesc(kBoardNodes, param);
        if (desc) tree.AddChild(board_config, ParamNode(*desc, param, next++, -1, BoardGetterFor(param.name)));
    }

    PluginNode &channels_config =
        tree.AddChild(board_node, MakeNode("channels_config", "Channels Settings", next++, VARKOS2_NODE_FOLDER));
    for (int32_t c = 0; c < board.channels; ++c) {
        const std::string number = std::to_string(c);
        auto channel_node = MakeNode("Channel" + number, "Channel " + number, next++, VARKOS2_NODE_CHANNEL);
        channel_node->channel_index = c;
        PluginNode &channel = tree.AddChild(channels_config, std::move(channel_node));

        // The name is a text node, so WrapperWord skips it when channels are sent. Only
        // ChangeChannelName reads it.
        auto name = MakeNode("name", "Name", next++, VARKOS2_NODE_PARAMETER, VARKOS2_KIND_TEXT);
        name->driver_name = "name";
        name->send_flag = true;
        name->channel_index = c;
        tree.AddChild(channel, std::move(name));

        for (const WrapperParam &param : board.channel_params) {
            const ParamNodeDesc *desc = FindDesc(kChannelNodes, param);
            if (desc) tree.AddChild(channel, ParamNode(*desc, param, next++, c, ChannelGetterFor(param.name)));
        }
    }

    PluginNode &endpoints = tree.AddChild(board_node, MakeNode("endpoints", "Endpoints", next++, VARKOS2_NODE_FOLDER));
    // The status endpoint reads through ReadStatus. Its payload is released by the hook set to
    // FreeStatusPayload.
    auto status = MakeNode("hv_status", "HV Status", next++, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_EVENTS);
    status->reader = &ReadStatus;
    tree.AddChild(endpoints, std::move(status));

    PluginNode &commands = tree.AddChild(board_node, MakeNode("commands", "Commands", next++, VARKOS2_NODE_FOLDER));
    for (const CommandDesc &desc : kCommands) {
        auto command = MakeNode(desc.name, desc.label, next++, VARKOS2_NODE_COMMAND);
        command->command = desc.command;
        tree.AddChild(commands, std::move(command));
    }
}

// Each board gets an HvBoard, which is what AsBoard casts back to.
std::unique_ptr<varkos2::PluginBoardObject> CreateBoard() { return std::make_unique<HvBoard>(); }

void BuildBoard(PluginTree &tree, uint32_t base_id, int32_t board_number, const varkos2::ConnectionFields &connection) {
    // Out of memory leaves no board node, which Open reports as an unknown node.
    try {
        // The node name joins the model and the board number. For example, M2270H and 0 give
        // M2270H_0, with id base_id.
        tree.AddChild(tree.Root(), MakeNode(connection.model + "_" + std::to_string(board_number), "Board", base_id,
                                            VARKOS2_NODE_BOARD));
    } catch (...) {
    }
}

int32_t Connect(PluginTree &tree, PluginNode &board_node, const varkos2::ConnectionFields &connection) {
    HvBoard *board = AsBoard(board_node.board_object);
    if (!board) return VARKOS2_ERR_CONNECTION;
    // Only the M2270H has a known system type; any other model is initialised the
    // same way and then refused by the crate-map check below.
    int32_t handle = -1;
    // The connection address is passed as the link argument, with empty strings for the other two
    // text arguments.
    if (VarkosHV_InitSystem(kSystemType, kLinkType, connection.address.c_str(), "", "", &handle) != VARKOSHV_OK)
        return VARKOS2_ERR_CONNECTION;
    try {
        bool accepted = false;
        {
            CrateMap map;
            if (VarkosHV_GetCrateMap(handle, &map.slots, &map.channels, &map.models, &map.descriptions, &map.serials,
                                     &map.firmware_minor, &map.firmware_major) == VARKOSHV_OK &&
                map.slots > 0 && map.models && map.channels && connection.model == map.models) {
                accepted = true;
                board->system_handle = handle;
                board->channels = map.channels[0];
            }
        }
        // A refused board keeps no system open: it is not connected, so nothing
        // would ever close it.
        if (!accepted) {
            VarkosHV_DeinitSystem(handle);
            return VARKOS2_ERR_GENERIC;
        }
        board->connected = true;
        ReadParameterLists(*board);
        BuildSubtree(tree, board_node, *board);
        return VARKOS2_OK;
    } catch (...) {
        board->connected = false;
        board->system_handle = -1;
        VarkosHV_DeinitSystem(handle);
        return VARKOS2_ERR_GENERIC;
    }
}

int32_t Disconnect(PluginNode &board_node) {
    HvBoard *board = AsBoard(board_node.board_object);
    if (!board || !board->connected) return VARKOS2_ERR_CONNECTION;
    // If closing fails, the board stays connected with its handle, so Disconnect can be tried
    // again.
    if (VarkosHV_DeinitSystem(board->system_handle) != VARKOSHV_OK) return VARKOS2_ERR_CONNECTION;
    board->connected = false;
    board->system_handle = -1;
    return VARKOS2_OK;
}

}  // namespace
}  // namespace hv

namespace varkos2 {
// Positional entries: the family name, then the board factory, the board builder, connect,
// disconnect and the status payload release.
const PluginHooks kPluginHooks = {
    "HV", &hv::CreateBoard, &hv::BuildBoard, &hv::Connect, &hv::Disconnect, &hv::FreeStatusPayload,
};
}  // namespace varkos2
