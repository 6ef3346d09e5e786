// The sixteen exports: find the node, check its type, hand over to the
// node's value store or callback.
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_core.h"

using varkos2::ConnectionFields;
using varkos2::kPluginHooks;
using varkos2::PluginNode;
using varkos2::PluginTree;

// C linkage keeps the names unmangled, and default visibility exports them from a library whose
// core is otherwise hidden.
#define VARKOS2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

PluginNode *NodeById(uint32_t handle)
{
    return PluginTree::Instance().FindById(handle);
}

// Both a failed walk and a walk that resolves to the root give 0, so either becomes null and the
// caller's unknown-node error.
PluginNode *NodeByQuery(uint32_t handle, const char *query)
{
    const uint32_t id = PluginTree::Instance().ResolvePath(handle, query);
    return id == 0 ? nullptr : NodeById(id);
}

// Splits "f1:f2:f3[:...]"; false when fewer than three fields are present.
bool SplitConnection(const char *text, ConnectionFields &fields)
{
    if (!text) {
        return false;
    }
    const std::string s(text);
    const size_t c1 = s.find(':');
    if (c1 == std::string::npos) {
        return false;
    }
    const size_t c2 = s.find(':', c1 + 1);
    if (c2 == std::string::npos) {
        return false;
    }
    const size_t c3 = s.find(':', c2 + 1);
    fields.model = s.substr(0, c1);
    fields.address = s.substr(c1 + 1, c2 - c1 - 1);
    // The port runs to the third colon or the end: "a:b:c:d" gives a, b and c, and "::" gives
    // three empty fields.
    fields.port = s.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    return true;
}

void CopyText(const std::string &text, char *out, size_t room)
{
    // At most room - 1 bytes are copied and the result is always terminated: "hello" into room 4
    // gives "hel".
    const size_t n = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int32_t SetValue(PluginNode *node, const char *value)
{
    // Only parameter nodes take values; a command or endpoint handle gets the unknown-node error.
    if (!node || node->node_type != VARKOS2_NODE_PARAMETER) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    return varkos2::StoreValue(*node, value);
}

int32_t GetValue(PluginNode *node, char *value)
{
    // An unknown node, a node that is not a parameter, or a null buffer all give the unknown-node
    // error.
    if (!node || node->node_type != VARKOS2_NODE_PARAMETER || !value) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    return varkos2::ReadValue(*node, value);
}

int32_t SendCommand(PluginNode *node)
{
    if (!node || node->node_type != VARKOS2_NODE_COMMAND) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    // A command node without a callback reports success without doing anything.
    return node->command ? node->command(node->board_index, node->board_object) : VARKOS2_OK;
}

int32_t ReadData(PluginNode *node, PluginDataBlock *block)
{
    if (!node || node->node_type != VARKOS2_NODE_ENDPOINT || !block) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    if (!node->reader) {
        return VARKOS2_OK;
    }
    const int32_t status = node->reader(block, node->board_object, node->board_index);
    // On success each record's source is stamped with the board index, covering at most the
    // allocated records even if count is larger, and none when count is negative.
    if (status == VARKOS2_OK && block->records) {
        const int32_t n = block->count < block->allocated ? block->count : block->allocated;
        for (int32_t i = 0; i < n; ++i) {
            block->records[i].source = node->board_index;
        }
    }
    return status;
}

void FreeWaveform(void *payload)
{
    // Frees each track's analog and digital arrays, then the track array, then the frame, relying
    // on tracks giving the number of entries in track.
    auto *frame = static_cast<WaveformFrame *>(payload);
    if (!frame) {
        return;
    }
    if (frame->track) {
        for (int32_t t = 0; t < frame->tracks; ++t) {
            std::free(frame->track[t].analog);
            std::free(frame->track[t].digital);
        }
        std::free(frame->track);
    }
    std::free(frame);
}

void FreeRateCounters(void *payload)
{
    auto *set = static_cast<RateCounterSet *>(payload);
    if (!set) {
        return;
    }
    std::free(set->rates);
    std::free(set->event_rates);
    std::free(set->counts);
    std::free(set->event_counts);
    std::free(set);
}

int32_t FreePointer(PluginNode *node, PluginDataBlock *block)
{
    if (!node || node->node_type != VARKOS2_NODE_ENDPOINT || !block) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    if (!block->records) {
        return VARKOS2_OK;
    }
    // Only the valid records carry payloads; a count or allocation below 1
    // leaves nothing but the array to release.
    const int32_t n = (block->allocated < 1 || block->count < 1)
                          ? 0
                          : (block->count < block->allocated ? block->count : block->allocated);
    // With count 5 and allocated 3, payloads 0 to 2 are released.
    for (int32_t i = 0; i < n; ++i) {
        void *payload = block->records[i].payload;
        // The endpoint's own kind decides how every record's payload is released; any other kind
        // frees only the record array below.
        switch (node->value_kind) {
        case VARKOS2_KIND_WAVEFORM:
            FreeWaveform(payload);
            break;
        case VARKOS2_KIND_EVENTS:
            if (kPluginHooks.free_event_payload) {
                kPluginHooks.free_event_payload(payload);
            } else {
                std::free(payload);
            }
            break;
        case VARKOS2_KIND_RATE_COUNTERS:
            FreeRateCounters(payload);
            break;
        case VARKOS2_KIND_PLAIN:
            std::free(payload);
            break;
        default:
            break;
        }
    }
    std::free(block->records);
    // Cleared so that a second hand-back of the same block frees nothing twice.
    block->records = nullptr;
    block->allocated = 0;
    block->count = 0;
    return VARKOS2_OK;
}

}  // namespace

VARKOS2_EXPORT int32_t Varkos2_Open(const char *connection, uint32_t *handle)
{
    if (!handle) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    // A text without its three fields is refused before anything is built.
    ConnectionFields fields;
    if (!SplitConnection(connection, fields)) {
        return VARKOS2_ERR_CONNECTION;
    }
    PluginTree &tree = PluginTree::Instance();
    // With no boards yet the tree starts over, so id 0 is the root's and the first board gets 1.
    if (tree.Root().children.empty()) {
        tree.Reset();
        tree.InitialiseRoot(kPluginHooks.model_text);
        tree.connected_boards = 0;
    }
    const uint32_t id = tree.NextFreeId();
    *handle = id;
    kPluginHooks.build_board(tree, id, tree.connected_boards, fields);
    // This lookup fails unless build_board added a node with this id.
    PluginNode *board = tree.FindById(id);
    if (!board || id == 0) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    const int32_t status = kPluginHooks.connect(tree, *board, fields);
    // A board whose connect fails stays in the tree and keeps its id; only a success is counted.
    if (status == VARKOS2_OK) {
        ++tree.connected_boards;
    }
    return status;
}

VARKOS2_EXPORT int32_t Varkos2_Close(uint32_t handle)
{
    PluginTree &tree = PluginTree::Instance();
    PluginNode *node = NodeById(handle);
    // Any node of a board works as the handle, since its board_index leads to the board node; the
    // root carries no board index and is refused.
    if (!node || node->board_index == VARKOS2_NO_PARENT) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    PluginNode *board = tree.FindById(node->board_index);
    if (!board) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    // On a failed disconnect the count is left as it was; on success the board's nodes stay in the
    // tree.
    if (kPluginHooks.disconnect(*board) != 0) {
        return VARKOS2_ERR_CONNECTION;
    }
    --tree.connected_boards;
    return VARKOS2_OK;
}

VARKOS2_EXPORT int32_t Varkos2_GetDeviceTree(uint32_t handle, char *tree_text)
{
    PluginNode *node = NodeById(handle);
    if (!node || !tree_text) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    // The subtree from the handle is printed and cut to the tree text room, so a large subtree can
    // end mid-object.
    CopyText(varkos2::EmitJson(*node), tree_text, VARKOS2_TREE_TEXT_ROOM);
    return VARKOS2_OK;
}

VARKOS2_EXPORT int32_t Varkos2_GetParentHandle(uint32_t handle, uint32_t *parent)
{
    PluginNode *node = NodeById(handle);
    if (!node || !parent) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    *parent = node->parent_id;
    return VARKOS2_OK;
}

namespace {
int32_t NodeProperties(PluginNode *node, char *name, uint32_t *node_type)
{
    if (!node || !name || !node_type) {
        return VARKOS2_ERR_UNKNOWN_NODE;
    }
    // Names longer than the room are truncated.
    CopyText(node->name, name, VARKOS2_NAME_TEXT_ROOM);
    *node_type = node->node_type;
    return VARKOS2_OK;
}
}  // namespace

VARKOS2_EXPORT int32_t Varkos2_GetNodeProperties(uint32_t handle, char *name, uint32_t *node_type)
{
    return NodeProperties(NodeById(handle), name, node_type);
}

VARKOS2_EXPORT int32_t Varkos2_GetNodePropertiesByQuery(uint32_t handle, const char *query, char *name,
                                                        uint32_t *node_type)
{
    // Query variants resolve the path from the handle first; a missing segment gives the
    // unknown-node error.
    return NodeProperties(NodeByQuery(handle, query), name, node_type);
}

VARKOS2_EXPORT int32_t Varkos2_SetValue(uint32_t handle, const char *value)
{
    return SetValue(NodeById(handle), value);
}

VARKOS2_EXPORT int32_t Varkos2_SetValueByQuery(uint32_t handle, const char *query, const char *value)
{
    return SetValue(NodeByQuery(handle, query), value);
}

VARKOS2_EXPORT int32_t Varkos2_GetValue(uint32_t handle, char *value)
{
    return GetValue(NodeById(handle), value);
}

VARKOS2_EXPORT int32_t Varkos2_GetValueByQuery(uint32_t handle, const char *query, char *value)
{
    return GetValue(NodeByQuery(handle, query), value);
}

VARKOS2_EXPORT int32_t Varkos2_SendCommand(uint32_t handle)
{
    return SendCommand(NodeById(handle));
}

VARKOS2_EXPORT int32_t Varkos2_SendCommandByQuery(uint32_t handle, const char *query)
{
    return SendCommand(NodeByQuery(handle, query));
}

VARKOS2_EXPORT int32_t Varkos2_ReadData(uint32_t handle, uint32_t /*timeout*/, PluginDataBlock *block)
{
    // The timeout is not used; the result is whatever the reader hook returns.
    return ReadData(NodeById(handle), block);
}

VARKOS2_EXPORT int32_t Varkos2_ReadDataByQuery(uint32_t handle, const char *query, uint32_t /*timeout*/,
                                               PluginDataBlock *block)
{
    return ReadData(NodeByQuery(handle, query), block);
}

VARKOS2_EXPORT int32_t Varkos2_FreePointer(uint32_t handle, PluginDataBlock *block)
{
    // The node found decides the payload layout being freed, so the block is handled as that
    // endpoint's kind.
    return FreePointer(NodeById(handle), block);
}

VARKOS2_EXPORT int32_t Varkos2_FreePointerByQuery(uint32_t handle, const char *query, PluginDataBlock *block)
{
    return FreePointer(NodeByQuery(handle, query), block);
}
