// The replay board tree and the hooks through which the plugin core drives it. The
// tree offers the QDC board's energy endpoint and acquisition commands, so that a QDC
// entry of a configuration becomes a replay entry by its plugin and connection string.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "plugin_core.h"
#include "replay_files.h"
#include "replay_player.h"

using varkos2::ConnectionFields;
using varkos2::MakeNode;
using varkos2::PluginBoardObject;
using varkos2::PluginNode;
using varkos2::PluginTree;

namespace replay {

namespace {

// Pairs handed out by one read: enough to keep the chain busy between the source's reads.
constexpr size_t kMaxPairsPerRead = 32768;

ReplayPlayer *Player(PluginBoardObject *object)
{
    return static_cast<ReplayPlayer *>(object);
}

bool IsConnected(PluginBoardObject *object)
{
    return object != nullptr && Player(object)->Connected();
}

// ---- reader ----------------------------------------------------------------------------

int32_t ReadEnergyPairs(PluginDataBlock *block, PluginBoardObject *object, uint32_t)
{
    block->records = nullptr;
    block->allocated = 0;
    block->count = 0;
    if (!IsConnected(object)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    ReplayPlayer *player = Player(object);
    const size_t want = std::min(player->Queued(), kMaxPairsPerRead);
    if (want == 0) {
        return VARKOS2_ERR_NO_DATA;
    }
    // Everything is allocated before pairs leave the queue, so that a failed allocation
    // loses no event.
    auto *records = static_cast<PluginDataRecord *>(std::calloc(want, sizeof(PluginDataRecord)));
    auto *pairs = static_cast<ReplayPair *>(std::malloc(want * sizeof(ReplayPair)));
    size_t payloads = 0;
    for (; records && pairs && payloads < want; ++payloads) {
        records[payloads].payload = std::calloc(1, sizeof(EnergyPairEvent));
        if (!records[payloads].payload) {
            break;
        }
    }
    const size_t taken = payloads == 0 ? 0 : player->Take(pairs, payloads);
    for (size_t i = 0; i < taken; ++i) {
        const ReplayPair &p = pairs[i];
        auto *ev = static_cast<EnergyPairEvent *>(records[i].payload);
        ev->time = p.time;
        ev->channel = p.pair;
        ev->energy_a = p.energy_a;
        ev->energy_b = p.energy_b;
        ev->flag_a = p.flag_a;
        ev->flag_b = p.flag_b;
        records[i].timestamp = p.time;
    }
    std::free(pairs);
    if (records) {
        for (size_t i = taken; i < payloads; ++i) {
            std::free(records[i].payload);
            records[i].payload = nullptr;
        }
    }
    if (taken == 0) {
        std::free(records);
        return payloads < want ? VARKOS2_ERR_NO_MEMORY : VARKOS2_ERR_NO_DATA;
    }
    block->records = records;
    block->allocated = static_cast<int32_t>(want);
    block->count = static_cast<int32_t>(taken);
    return VARKOS2_OK;
}

// ---- commands ----------------------------------------------------------------------------

int32_t RunAcquisition(uint32_t, PluginBoardObject *object)
{
    if (!IsConnected(object)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    try {
        Player(object)->Start();
    } catch (const std::exception &e) {
        Log(std::string("cannot start playing: ") + e.what());
        return VARKOS2_ERR_GENERIC;
    }
    return VARKOS2_OK;
}

int32_t StopAcquisition(uint32_t, PluginBoardObject *object)
{
    if (!IsConnected(object)) {
        return VARKOS2_ERR_NOT_CONNECTED;
    }
    Player(object)->Stop();
    return VARKOS2_OK;
}

// Configuration and FIFO flush mean nothing to recorded data; accepted so that QDC
// command lists work unchanged.
int32_t Accept(uint32_t, PluginBoardObject *object)
{
    return IsConnected(object) ? VARKOS2_OK : VARKOS2_ERR_NOT_CONNECTED;
}

// ---- parameters --------------------------------------------------------------------------

int32_t SetSpeed(void *value, PluginBoardObject *object)
{
    const double speed = *static_cast<double *>(value);
    // Negative speeds have no meaning; they play as fast as the chain takes.
    Player(object)->speed.store(speed > 0.0 ? speed : 0.0);
    return VARKOS2_OK;
}

int32_t GetSpeed(void *out, PluginBoardObject *object, int32_t)
{
    *static_cast<float *>(out) = static_cast<float>(Player(object)->speed.load());
    return VARKOS2_OK;
}

// The server hands over the entry's value text; "true", "1", "yes" and "on" switch looping on.
int32_t SetLoop(void *value, PluginBoardObject *object)
{
    std::string text = *static_cast<std::string *>(value);
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool on = text == "true" || text == "1" || text == "yes" || text == "on";
    Player(object)->loop.store(on);
    return VARKOS2_OK;
}

// Read-only values refuse a write with the generic error.
int32_t RefuseWrite(void *, PluginBoardObject *)
{
    return VARKOS2_ERR_GENERIC;
}

int32_t GetProgress(void *out, PluginBoardObject *object, int32_t)
{
    *static_cast<float *>(out) = static_cast<float>(Player(object)->Progress());
    return VARKOS2_OK;
}

// Integer parameters are 32-bit in the node tree: the count stops at 2^31 - 1.
int32_t GetEvents(void *out, PluginBoardObject *object, int32_t)
{
    const uint64_t served = Player(object)->Served();
    const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    *static_cast<int32_t *>(out) = static_cast<int32_t>(served < most ? served : most);
    return VARKOS2_OK;
}

// ---- tree ---------------------------------------------------------------------------------

PluginNode &AddParam(PluginTree &tree, PluginNode &parent, const char *name, const char *label, uint32_t id,
                     PluginValueKind kind, varkos2::SetterFn setter, varkos2::GetterFn getter)
{
    PluginNode &node = tree.AddChild(parent, MakeNode(name, label, id, VARKOS2_NODE_PARAMETER, kind));
    node.setter = setter;
    node.getter = getter;
    return node;
}

struct CommandDef {
    const char *name;
    const char *label;
    varkos2::CommandFn command;
};

const CommandDef kCommands[] = {
    {"send_configuration", "Send Configuration", Accept},
    {"fifo_flush", "Fifo Flush", Accept},
    {"run_acquisition", "Run Acquisition", RunAcquisition},
    {"stop_acquisition", "Stop Acquisition", StopAcquisition},
};

void BuildBoardTree(PluginTree &tree, uint32_t b, int32_t board_number)
{
    PluginNode &board =
        tree.AddChild(tree.Root(), MakeNode("REPLAY_" + std::to_string(board_number), "Board", b, VARKOS2_NODE_BOARD));

    PluginNode &endpoints = tree.AddChild(board, MakeNode("endpoints", "Endpoints", b + 1, VARKOS2_NODE_FOLDER));
    tree.AddChild(endpoints, MakeNode("energy_pair", "Energy Pair", b + 2, VARKOS2_NODE_ENDPOINT, VARKOS2_KIND_EVENTS))
        .reader = ReadEnergyPairs;

    PluginNode &commands = tree.AddChild(board, MakeNode("commands", "Commands", b + 3, VARKOS2_NODE_FOLDER));
    uint32_t id = b + 4;
    for (const CommandDef &c : kCommands) {
        tree.AddChild(commands, MakeNode(c.name, c.label, id++, VARKOS2_NODE_COMMAND)).command = c.command;
    }

    PluginNode &settings = tree.AddChild(board, MakeNode("replay", "Replay", id++, VARKOS2_NODE_FOLDER));
    AddParam(tree, settings, "speed", "Speed", id++, VARKOS2_KIND_WRAPPED_REAL, SetSpeed, GetSpeed);
    AddParam(tree, settings, "loop", "Loop", id++, VARKOS2_KIND_TEXT, SetLoop, nullptr).text_value = "false";
    AddParam(tree, settings, "progress", "Progress", id++, VARKOS2_KIND_WRAPPED_REAL, RefuseWrite, GetProgress);
    AddParam(tree, settings, "events", "Events", id++, VARKOS2_KIND_INTEGER, RefuseWrite, GetEvents);
}

void BuildBoard(PluginTree &tree, uint32_t base_id, int32_t board_number, const ConnectionFields &)
{
    // Open is a C call: a failed allocation leaves the subtree incomplete instead of
    // throwing through it.
    try {
        BuildBoardTree(tree, base_id, board_number);
    } catch (...) {
    }
}

bool IsReplayModel(const std::string &model)
{
    std::string upper = model;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper == "REPLAY";
}

// "REPLAY:<path>:<index>"; the path is one event file or a run folder. The path cannot
// hold a ':' (the connection text is split at them).
int32_t Connect(PluginTree &, PluginNode &board_node, const ConnectionFields &connection)
{
    ReplayPlayer *player = Player(board_node.board_object);
    if (!player) {
        return VARKOS2_ERR_CONNECTION;
    }
    if (!IsReplayModel(connection.model)) {
        Log("connection \"" + connection.model + ":" + connection.address + ":" + connection.port +
            "\" refused: it must read REPLAY:<path>:<index>");
        return VARKOS2_ERR_CONNECTION;
    }
    try {
        ReplaySet set;
        std::string why;
        if (!BuildReplaySet(connection.address, set, why)) {
            Log(why);
            return VARKOS2_ERR_CONNECTION;
        }
        Log("playing " + std::to_string(set.files.size()) + " event file(s) of " + connection.address + ", " +
            std::to_string(set.records) + " records");
        player->SetFiles(std::move(set));
    } catch (const std::exception &e) {
        Log("cannot open " + connection.address + ": " + e.what());
        return VARKOS2_ERR_CONNECTION;
    }
    player->SetConnected(true);
    return VARKOS2_OK;
}

int32_t Disconnect(PluginNode &board_node)
{
    ReplayPlayer *player = Player(board_node.board_object);
    if (!player || !player->Connected()) {
        return VARKOS2_ERR_CONNECTION;
    }
    player->Stop();
    player->SetConnected(false);
    return VARKOS2_OK;
}

std::unique_ptr<PluginBoardObject> CreatePlayer()
{
    return std::make_unique<ReplayPlayer>();
}

}  // namespace

}  // namespace replay

const varkos2::PluginHooks varkos2::kPluginHooks = {
    "REPLAY", replay::CreatePlayer, replay::BuildBoard, replay::Connect, replay::Disconnect, nullptr,
};
