// Node tree shared by every board plugin. A plugin supplies its model text,
// board-object factory and subtree builders through PluginHooks; the core owns
// the tree, resolves ids and paths, stores values and implements the exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkos2/varkos2_plugin.h"

namespace varkos2 {

// A board's driver state. Owned by its board node; every node of the board
// points at it. Plugins derive from it and downcast in their callbacks.
class PluginBoardObject {
public:
    virtual ~PluginBoardObject() = default;
};

// Setter: value points at the node's signed 32-bit field (integer kinds), its
// real field (real kinds) or its std::string text (text kind).
using SetterFn = int32_t (*)(void *value, PluginBoardObject *board);
// Getter: out points at an int32_t (integer kinds) or a float (real kinds).
using GetterFn = int32_t (*)(void *out, PluginBoardObject *board, int32_t channel);
using ReaderFn = int32_t (*)(PluginDataBlock *block, PluginBoardObject *board, uint32_t board_index);
using CommandFn = int32_t (*)(uint32_t board_index, PluginBoardObject *board);

struct PluginNode {
    std::string name;
    std::string label;
    uint32_t id = 0;
    uint32_t parent_id = VARKOS2_NO_PARENT;
    uint32_t board_index = VARKOS2_NO_PARENT;
    int32_t channel_index = -1;
    PluginNodeType node_type = VARKOS2_NODE_FOLDER;
    PluginValueKind value_kind = VARKOS2_KIND_INTEGER;

    double real_value = 0.0;
    int64_t value_s64 = 0;
    int32_t value_s32 = 0;
    uint64_t value_u64 = 0;
    int32_t value_s32_copy = 0;
    std::string text_value;

    // Name of the parameter in the board's driver library, and whether the
    // configuration commands send it (used by plugins that build their tree
    // from what the driver library reports).
    std::string driver_name;
    bool send_flag = false;

    SetterFn setter = nullptr;
    GetterFn getter = nullptr;
    ReaderFn reader = nullptr;
    CommandFn command = nullptr;

    PluginBoardObject *board_object = nullptr;       // shared by the board's nodes
    std::unique_ptr<PluginBoardObject> owned_board;  // set on the board node only

    std::vector<std::unique_ptr<PluginNode>> children;
};

// Fields of a connection text "f1:f2:f3" (more fields are ignored).
struct ConnectionFields {
    std::string model;    // field 1
    std::string address;  // field 2
    std::string port;     // field 3
};

class PluginTree;

// What each plugin supplies (defined once per plugin as `kPluginHooks`).
struct PluginHooks {
    const char *model_text;  // root name
    // Creates the driver state of a new board node (called by AddChild under the root).
    std::unique_ptr<PluginBoardObject> (*create_board_object)();
    // Builds the board node with id `base_id` under the root (and whatever of its
    // subtree exists before connecting). `board_number` is the connected-board count.
    void (*build_board)(PluginTree &tree, uint32_t base_id, int32_t board_number,
                        const ConnectionFields &connection);
    // Connects the board; on success marks its object connected (and may build more
    // of the subtree) and returns 0; otherwise returns -5 or -1.
    int32_t (*connect)(PluginTree &tree, PluginNode &board_node, const ConnectionFields &connection);
    // Disconnects; 0 on success (then the object is marked not connected).
    int32_t (*disconnect)(PluginNode &board_node);
    // Frees one record payload of an endpoint of the events kind (6). Null: free(payload).
    void (*free_event_payload)(void *payload);
};

extern const PluginHooks kPluginHooks;

class PluginTree {
public:
    static PluginTree &Instance();

    PluginNode &Root() { return root_; }
    bool RootInitialised() const { return !root_.children.empty(); }
    void InitialiseRoot(const char *model_text);

    // Appends `child` (with its id already set) under `parent`; returns it.
    PluginNode &AddChild(PluginNode &parent, std::unique_ptr<PluginNode> child);
    uint32_t NextFreeId() const;
    PluginNode *FindById(uint32_t id) { return FindById(root_, id); }
    static PluginNode *FindById(PluginNode &start, uint32_t id);
    // Id of the node reached from `handle` by a backslash path; 0 when not found.
    uint32_t ResolvePath(uint32_t handle, const char *path);

    int32_t connected_boards = 0;

    // Test support: forget everything (the tree lives for the library otherwise).
    void Reset();

private:
    PluginNode root_;
    std::vector<uint32_t> used_ids_;
};

std::unique_ptr<PluginNode> MakeNode(const std::string &name, const std::string &label, uint32_t id,
                                     PluginNodeType type, PluginValueKind kind = VARKOS2_KIND_INTEGER);

// First child with exactly this name / label; null if none.
PluginNode *FindChildByName(PluginNode &parent, const std::string &name);
PluginNode *FindChildByLabel(PluginNode &parent, const std::string &label);

// SetValue semantics: 0 / setter result, or the kind code for kinds not parsed.
int32_t StoreValue(PluginNode &node, const char *text);
// GetValue semantics; writes at most VARKOS2_VALUE_TEXT_ROOM bytes to out.
int32_t ReadValue(PluginNode &node, char *out);
// Stores an integer in every value field.
void StoreInteger(PluginNode &node, int32_t value);
// Stores a real and its rounded integer forms.
void StoreReal(PluginNode &node, double value);

std::string EmitJson(const PluginNode &node);

}  // namespace varkos2
