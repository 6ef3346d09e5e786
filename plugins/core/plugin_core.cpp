/*
 * Keeps the node tree of one plugin library and the value handling behind its exports. The root
 * carries the model text and id 0; nodes added straight under it are boards owning their driver
 * object, and deeper nodes share their board's object pointer and board index. AddChild records
 * each id, NextFreeId picks the lowest gap from that record, and lookups go by id or by a
 * backslash path of child names. StoreValue and ReadValue convert text to and from a parameter's
 * value fields around its setter and getter.
 */
#include "plugin_core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

namespace varkos2 {

PluginTree &PluginTree::Instance()
{
    // One tree per loaded plugin library (the core is linked into each plugin
    // with hidden visibility), destroyed when the library is unloaded.
    static PluginTree tree;
    return tree;
}

void PluginTree::InitialiseRoot(const char *model_text)
{
    root_.name = model_text ? model_text : "";
    root_.node_type = VARKOS2_NODE_ROOT;
    root_.id = 0;
    root_.parent_id = VARKOS2_NO_PARENT;
    root_.board_index = VARKOS2_NO_PARENT;
    root_.value_kind = VARKOS2_KIND_INTEGER;
    // Recording 0 makes NextFreeId return 1 for the first board.
    used_ids_.push_back(0);
}

void PluginTree::Reset()
{
    root_ = PluginNode();
    used_ids_.clear();
    connected_boards = 0;
}

PluginNode &PluginTree::AddChild(PluginNode &parent, std::unique_ptr<PluginNode> child)
{
    child->parent_id = parent.id;
    // A parent without a parent is the root, so the child is a board with a fresh object from the
    // hook (null without one) and its own id as board index; board 1's child 2 then inherits index
    // 1 and that same object pointer.
    if (parent.parent_id == VARKOS2_NO_PARENT) {
        child->owned_board = kPluginHooks.create_board_object ? kPluginHooks.create_board_object() : nullptr;
        child->board_object = child->owned_board.get();
        child->board_index = child->id;
    } else {
        child->board_object = parent.board_object;
        child->board_index = parent.board_index;
    }
    // The id is recorded as given, with no check against ids already in use.
    used_ids_.push_back(child->id);
    parent.children.push_back(std::move(child));
    return *parent.children.back();
}

// Sorted used ids {0,1,3} give 2 and {0,1,2} give 3; ids below the smallest are never offered, so
// {2,3} gives 4.
uint32_t PluginTree::NextFreeId() const
{
    if (used_ids_.empty()) {
        return 0;
    }
    std::vector<uint32_t> ids = used_ids_;
    std::sort(ids.begin(), ids.end());
    if (ids.size() == 1) {
        return ids[0] + 1;
    }
    for (size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] - ids[i - 1] >= 2) {
            return ids[i - 1] + 1;
        }
    }
    return ids.back() + 1;
}

PluginNode *PluginTree::FindById(PluginNode &start, uint32_t id)
{
    if (start.id == id) {
        return &start;
    }
    for (auto &child : start.children) {
        if (PluginNode *hit = FindById(*child, id)) {
            return hit;
        }
    }
    return nullptr;
}

// A null or empty path yields the handle's own id; repeated backslashes are skipped and each
// segment must equal a direct child's name exactly, so x\y finds child x, then its child y. Any
// miss yields 0.
uint32_t PluginTree::ResolvePath(uint32_t handle, const char *path)
{
    PluginNode *node = FindById(handle);
    if (!node) {
        return 0;
    }
    const char *p = path ? path : "";
    while (*p) {
        if (*p == '\\') {
            ++p;
            continue;
        }
        const char *end = p;
        while (*end && *end != '\\') {
            ++end;
        }
        const size_t len = static_cast<size_t>(end - p);
        PluginNode *next = nullptr;
        for (auto &child : node->children) {
            if (child->name.size() == len && std::memcmp(child->name.data(), p, len) == 0) {
                next = child.get();
                break;
            }
        }
        if (!next) {
            return 0;
        }
        node = next;
        p = end;
    }
    return node->id;
}

std::unique_ptr<PluginNode> MakeNode(const std::string &name, const std::string &label, uint32_t id,
                                     PluginNodeType type, PluginValueKind kind)
{
    auto node = std::make_unique<PluginNode>();
    node->name = name;
    node->label = label;
    node->id = id;
    node->node_type = type;
    node->value_kind = kind;
    return node;
}

PluginNode *FindChildByName(PluginNode &parent, const std::string &name)
{
    for (auto &child : parent.children) {
        if (child->name == name) {
            return child.get();
        }
    }
    return nullptr;
}

PluginNode *FindChildByLabel(PluginNode &parent, const std::string &label)
{
    for (auto &child : parent.children) {
        if (child->label == label) {
            return child.get();
        }
    }
    return nullptr;
}

namespace {

bool IsIntegerKind(PluginValueKind kind)
{
    return kind == VARKOS2_KIND_INTEGER || kind == VARKOS2_KIND_WRAPPED_INTEGER;
}

bool IsRealKind(PluginValueKind kind)
{
    return kind == VARKOS2_KIND_REAL || kind == VARKOS2_KIND_WRAPPED_REAL;
}

// Like atoi, but out-of-range input saturates instead of being undefined.
int32_t ParseInteger(const char *text)
{
    errno = 0;
    char *end = nullptr;
    // Base 10 with leading whitespace and a sign allowed; trailing text is ignored, so "12abc"
    // gives 12 and "abc" gives 0.
    const long long v = std::strtoll(text, &end, 10);
    if (end == text) {
        return 0;
    }
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(v);
}

double ParseReal(const char *text)
{
    std::istringstream in{std::string(text)};
    // The classic locale makes '.' the decimal point whatever the process locale is.
    in.imbue(std::locale::classic());
    double v = 0.0;
    in >> v;
    if (in.fail() || !std::isfinite(v)) {
        return 0.0;
    }
    return v;
}

// Truncation toward zero that saturates instead of overflowing.
template <typename T>
T TruncateSaturated(double v)
{
    // The range checks come first because converting an out-of-range double to an integer is
    // undefined; NaN becomes 0.
    if (std::isnan(v)) {
        return 0;
    }
    // 3e9 into int32_t gives 2147483647; for int64_t the limit as a double is 2^63, so anything at
    // or above it saturates.
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(v);
}

}  // namespace

void StoreInteger(PluginNode &node, int32_t value)
{
    // The unsigned field is sign-extended, so -1 becomes 18446744073709551615.
    node.real_value = static_cast<double>(value);
    node.value_s64 = value;
    node.value_s32 = value;
    node.value_u64 = static_cast<uint64_t>(static_cast<int64_t>(value));
    node.value_s32_copy = value;
}

void StoreReal(PluginNode &node, double value)
{
    node.real_value = value;
    // Adding 0.5 before truncating rounds halves up for non-negative values: 2.5 gives 3, 2.4
    // gives 2.
    const double r = value + 0.5;
    node.value_s64 = TruncateSaturated<int64_t>(r);
    node.value_s32 = TruncateSaturated<int32_t>(r);
    node.value_s32_copy = node.value_s32;
    // At or above 2^63 the value goes straight to unsigned; below it wraps
    // through the signed field (negative values land in the upper half).
    constexpr double two63 = 9223372036854775808.0;
    if (r >= two63) {
        node.value_u64 = r >= 2.0 * two63 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r);
    } else {
        node.value_u64 = static_cast<uint64_t>(node.value_s64);
    }
}

int32_t StoreValue(PluginNode &node, const char *text)
{
    const char *t = text ? text : "";
    if (IsIntegerKind(node.value_kind)) {
        // The value is stored before the setter runs, so it stays even if the setter fails; with
        // no setter the result is 0.
        StoreInteger(node, ParseInteger(t));
        return node.setter ? node.setter(&node.value_s32, node.board_object) : 0;
    }
    if (IsRealKind(node.value_kind)) {
        StoreReal(node, ParseReal(t));
        return node.setter ? node.setter(&node.real_value, node.board_object) : 0;
    }
    if (node.value_kind == VARKOS2_KIND_TEXT) {
        node.text_value = t;
        return node.setter ? node.setter(&node.text_value, node.board_object) : 0;
    }
    // Kinds that take no text store nothing and return their kind code.
    return static_cast<int32_t>(node.value_kind);
}

int32_t ReadValue(PluginNode &node, char *out)
{
    if (IsIntegerKind(node.value_kind)) {
        int32_t status = 0;
        if (node.getter) {
            int32_t value = node.value_s32;
            // The getter starts from the current value; whatever it leaves is stored in every
            // field regardless of the status it returns.
            status = node.getter(&value, node.board_object, node.channel_index);
            StoreInteger(node, value);
        }
        std::snprintf(out, VARKOS2_VALUE_TEXT_ROOM, "%d", node.value_s32);
        return status;
    }
    // Only values read through a driver are printed as reals; plain real
    // parameters report their kind and write nothing.
    if (node.value_kind == VARKOS2_KIND_WRAPPED_REAL) {
        int32_t status = 0;
        if (node.getter) {
            // The getter works on a float, so the double is narrowed before the call and widened
            // after it.
            float value = static_cast<float>(node.real_value);
            status = node.getter(&value, node.board_object, node.channel_index);
            StoreReal(node, static_cast<double>(value));
        }
        std::snprintf(out, VARKOS2_VALUE_TEXT_ROOM, "%f", node.real_value);
        return status;
    }
    return static_cast<int32_t>(node.value_kind);
}

namespace {

// Only name, id, parent_id and children are written; ids pass through int32_t, so any id above
// INT32_MAX prints as a negative number.
void AppendJson(const PluginNode &node, std::string &out)
{
    out += "{\"name\": \"";
    out += node.name;
    out += "\", \"id\": ";
    out += std::to_string(static_cast<int32_t>(node.id));
    out += ", \"parent_id\": ";
    out += std::to_string(static_cast<int32_t>(node.parent_id));
    out += ", \"children\":[";
    bool first = true;
    for (const auto &child : node.children) {
        if (!first) {
            out += ',';
        }
        first = false;
        AppendJson(*child, out);
    }
    out += "]}";
}

}  // namespace

std::string EmitJson(const PluginNode &node)
{
    std::string out;
    AppendJson(node, out);
    return out;
}

}  // namespace varkos2
