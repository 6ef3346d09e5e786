// Live getters, configuration commands and the status reader of an M2270H board.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "VarkosHVWrapper.h"
#include "hv_board.h"
#include "plugin_core.h"

namespace hv {

using varkos2::PluginBoardObject;
using varkos2::PluginNode;
using varkos2::PluginTree;

// dynamic_cast yields null both for a null object and for a board object of another type. Callers
// report that as not connected or unknown node.
HvBoard *AsBoard(PluginBoardObject *object) { return dynamic_cast<HvBoard *>(object); }

// Shifts right until the word is empty and counts the shifts. For example, 0b1010 shifts to 5, 2,
// 1, 0, giving 3. Both 0 and 1 give 0.
uint32_t HighestBit(uint32_t word) {
    uint32_t bit = 0;
    while (word >>= 1) ++bit;
    return bit;
}

namespace {

// Wrapper names as template arguments, one getter instance per parameter.
constexpr char kBdIlkm[] = "BdIlkm";
constexpr char kBdIlk[] = "BdIlk";
constexpr char kBdStatus[] = "BdStatus";
constexpr char kBDHVmax[] = "BDHVmax";
constexpr char kBDHImax[] = "BDHImax";
constexpr char kVSet[] = "VSet";
constexpr char kISet[] = "ISet";
constexpr char kRUp[] = "RUp";
constexpr char kRDwn[] = "RDwn";
constexpr char kIMRange[] = "IMRange";
constexpr char kTrip[] = "Trip";
constexpr char kPDwn[] = "PDwn";
// These spellings must equal the parameter names the wrapper reports, because Lookup and
// FillStatus compare against those names.
constexpr char kVMon[] = "VMon";
constexpr char kIMon[] = "IMon";
constexpr char kStatus[] = "Status";

// Board calls pass a one-entry slot list that points at this slot 0.
const uint16_t kSlot0 = 0;

// Raw 32-bit word of a board parameter; the caller's output is written only on success.
int32_t ReadBoardWord(PluginBoardObject *object, const char *name, uint32_t *word) {
    // Both a missing or disconnected board and any wrapper failure map to
    // VARKOS2_ERR_NOT_CONNECTED.
    HvBoard *board = AsBoard(object);
    if (!board || !board->connected) return VARKOS2_ERR_NOT_CONNECTED;
    if (VarkosHV_GetBdParam(board->system_handle, 1, &kSlot0, name, word) != VARKOSHV_OK)
        return VARKOS2_ERR_NOT_CONNECTED;
    return VARKOS2_OK;
}

int32_t ReadChannelWord(PluginBoardObject *object, int32_t channel, const char *name, uint32_t *word) {
    HvBoard *board = AsBoard(object);
    // The channel must fit the uint16_t list entry. Board nodes use channel -1, so they are
    // refused here.
    if (!board || !board->connected || channel < 0 || channel > 0xFFFF) return VARKOS2_ERR_NOT_CONNECTED;
    const uint16_t list = static_cast<uint16_t>(channel);
    if (VarkosHV_GetChParam(board->system_handle, 0, name, 1, &list, word) != VARKOSHV_OK)
        return VARKOS2_ERR_NOT_CONNECTED;
    return VARKOS2_OK;
}

// The channel argument is ignored. The word is copied bit for bit, so a float parameter keeps its
// float bits. A null out only tests whether the read works.
template <const char *Name>
int32_t BoardGetter(void *out, PluginBoardObject *object, int32_t) {
    uint32_t word = 0;
    const int32_t status = ReadBoardWord(object, Name, &word);
    if (status == VARKOS2_OK && out) std::memcpy(out, &word, sizeof word);
    return status;
}

int32_t BoardStatusGetter(void *out, PluginBoardObject *object, int32_t) {
    uint32_t word = 0;
    const int32_t status = ReadBoardWord(object, kBdStatus, &word);
    // Stores the bit index instead of the raw word. For example, BdStatus 0x8 gives 3.
    if (status == VARKOS2_OK && out) *static_cast<int32_t *>(out) = static_cast<int32_t>(HighestBit(word));
    return status;
}

template <const char *Name>
int32_t ChannelGetter(void *out, PluginBoardObject *object, int32_t channel) {
    uint32_t word = 0;
    const int32_t status = ReadChannelWord(object, channel, Name, &word);
    // The value is written only on success and only when out is non-null, the same as BoardGetter.
    if (status == VARKOS2_OK && out) std::memcpy(out, &word, sizeof word);
    return status;
}

// Off-by-one on purpose: a channel with only its lowest bit set reads 1, so 0
// means "no bit set".
int32_t ChannelStatusGetter(void *out, PluginBoardObject *object, int32_t channel) {
    uint32_t word = 0;
    const int32_t status = ReadChannelWord(object, channel, kStatus, &word);
    if (status == VARKOS2_OK && out)
        *static_cast<int32_t *>(out) = word == 0 ? 0 : static_cast<int32_t>(HighestBit(word) + 1);
    return status;
}

// Pairs a wrapper name with the getter whose node reads that name.
struct GetterEntry {
    const char *name;
    varkos2::GetterFn getter;
};

// The board table has five names. BdStatus uses the bit-index getter instead of the raw-word
// template.
const GetterEntry kBoardGetters[] = {
    {kBdIlkm, &BoardGetter<kBdIlkm>},   {kBdIlk, &BoardGetter<kBdIlk>},     {kBdStatus, &BoardStatusGetter},
    {kBDHVmax, &BoardGetter<kBDHVmax>}, {kBDHImax, &BoardGetter<kBDHImax>},
};

// Pw has no entry, so the enable node built from it gets no getter.
const GetterEntry kChannelGetters[] = {
    {kVSet, &ChannelGetter<kVSet>},   {kISet, &ChannelGetter<kISet>},       {kRUp, &ChannelGetter<kRUp>},
    {kRDwn, &ChannelGetter<kRDwn>},   {kIMRange, &ChannelGetter<kIMRange>}, {kTrip, &ChannelGetter<kTrip>},
    {kPDwn, &ChannelGetter<kPDwn>},   {kVMon, &ChannelGetter<kVMon>},       {kIMon, &ChannelGetter<kIMon>},
    {kStatus, &ChannelStatusGetter},
};

// A linear scan that returns the first matching getter. An unknown name gives null, and ParamNode
// then stores a null getter.
template <size_t N>
varkos2::GetterFn Lookup(const GetterEntry (&table)[N], const std::string &name) {
    for (const GetterEntry &entry : table)
        if (name == entry.name) return entry.getter;
    return nullptr;
}

// The board node of a command and its folder with the given label; null if either is missing.
PluginNode *BoardFolder(uint32_t board_index, const char *label) {
    // The command's board_index is looked up as a node id. The folder is found by its label, such
    // as Board Settings, not by its name.
    PluginNode *board_node = PluginTree::Instance().FindById(board_index);
    if (!board_node) return nullptr;
    return varkos2::FindChildByLabel(*board_node, label);
}

// The node's value as the 32-bit word the wrapper exchanges; false for kinds not sent.
bool WrapperWord(const PluginNode &node, uint32_t *word) {
    // An integer is copied as-is. A real is narrowed to float before its bits are copied, so 100.0
    // is sent as the float bits of 100.0f. Text kinds, such as a channel Name, return false and
    // are not sent.
    if (node.value_kind == VARKOS2_KIND_WRAPPED_INTEGER) {
        std::memcpy(word, &node.value_s32, sizeof *word);
        return true;
    }
    if (node.value_kind == VARKOS2_KIND_WRAPPED_REAL) {
        const float value = static_cast<float>(node.real_value);
        std::memcpy(word, &value, sizeof *word);
        return true;
    }
    return false;
}

}  // namespace

varkos2::GetterFn BoardGetterFor(const std::string &wrapper_name) { return Lookup(kBoardGetters, wrapper_name); }
varkos2::GetterFn ChannelGetterFor(const std::string &wrapper_name) { return Lookup(kChannelGetters, wrapper_name); }

// Writes each sendable node from the Board Settings folder. The result is OK even when the board
// is disconnected or the wrapper refuses every write. Only a missing folder or board object fails.
int32_t SendBoardConfiguration(uint32_t board_index, PluginBoardObject *object) {
    PluginNode *folder = BoardFolder(board_index, "Board Settings");
    HvBoard *board = AsBoard(object);
    if (!folder || !board) return VARKOS2_ERR_UNKNOWN_NODE;
    for (const auto &child : folder->children) {
        uint32_t word = 0;
        if (!child->send_flag || !WrapperWord(*child, &word)) continue;
        // Board settings are best effort: a refused one does not stop the others.
        if (board->connected)
            (void)VarkosHV_SetBdParam(board->system_handle, 1, &kSlot0, child->driver_name.c_str(), &word);
    }
    return VARKOS2_OK;
}

int32_t SendChannelsConfiguration(uint32_t board_index, PluginBoardObject *object) {
    PluginNode *folder = BoardFolder(board_index, "Channels Settings");
    HvBoard *board = AsBoard(object);
    if (!folder || !board) return VARKOS2_ERR_UNKNOWN_NODE;
    // The folder position j is used as the channel number, which relies on BuildSubtree adding
    // Channel0, Channel1 and so on in order. The loop stops at the smaller of the channel count
    // and the number of folder children.
    for (int32_t j = 0; j < board->channels && static_cast<size_t>(j) < folder->children.size(); ++j) {
        const PluginNode &channel = *folder->children[static_cast<size_t>(j)];
        for (const auto &child : channel.children) {
            if (!child->send_flag) continue;
            uint32_t word = 0;
            // Integers are handled here, not through WrapperWord, so that enable can be replaced
            // before it is sent.
            if (child->value_kind == VARKOS2_KIND_WRAPPED_INTEGER) {
                int32_t value = child->value_s32;
                if (child->name == "enable") {
                    // Channels are only switched on while the global enable is set.
                    value = board->global_enable ? child->value_s32 : 0;
                    std::cout << "ENABLE IS" << child->value_s32 << " GATE IS " << (board->global_enable ? 1 : 0)
                              << " RESULT IS " << value << std::endl;
                }
                std::memcpy(&word, &value, sizeof word);
            } else if (!WrapperWord(*child, &word)) {
                continue;
            }
            // The check sits inside the loop, so a disconnected board with nothing sendable still
            // returns OK. The first refused write ends the command, and later parameters and
            // channels are not sent.
            if (!board->connected) return VARKOS2_ERR_NOT_CONNECTED;
            const uint16_t list = static_cast<uint16_t>(j);
            if (VarkosHV_SetChParam(board->system_handle, 0, child->driver_name.c_str(), 1, &list, &word) !=
                VARKOSHV_OK)
                return VARKOS2_ERR_NOT_CONNECTED;
        }
    }
    return VARKOS2_OK;
}

// Board settings go first. The channels are skipped only when the board folder or object is
// missing, since SendBoardConfiguration returns nothing else.
int32_t SendAllConfiguration(uint32_t board_index, PluginBoardObject *object) {
    const int32_t status = SendBoardConfiguration(board_index, object);
    if (status != VARKOS2_OK) return status;
    return SendChannelsConfiguration(board_index, object);
}

// Sends only the Name node of the first channel folder, and always to channel 0.
int32_t ChangeChannelName(uint32_t board_index, PluginBoardObject *object) {
    PluginNode *folder = BoardFolder(board_index, "Channels Settings");
    HvBoard *board = AsBoard(object);
    if (!folder || !board) return VARKOS2_ERR_UNKNOWN_NODE;
    // A board without channels returns OK before checking the folder's children.
    if (board->channels <= 0) return VARKOS2_OK;
    if (folder->children.empty()) return VARKOS2_ERR_UNKNOWN_NODE;
    PluginNode *name = varkos2::FindChildByLabel(*folder->children.front(), "Name");
    if (!name) return VARKOS2_ERR_UNKNOWN_NODE;
    if (!board->connected) return VARKOS2_ERR_NOT_CONNECTED;
    const uint16_t list = 0;
    if (VarkosHV_SetChName(board->system_handle, 0, 1, &list, name->text_value.c_str()) != VARKOSHV_OK)
        return VARKOS2_ERR_NOT_CONNECTED;
    return VARKOS2_OK;
}

// Only sets the gate on the board object. Nothing reaches the supply until
// SendChannelsConfiguration next sends enable. GlobalOff clears the gate the same way.
int32_t GlobalOn(uint32_t, PluginBoardObject *object) {
    std::cout << "Global enable" << std::endl << "Send cfg..." << std::endl;
    if (HvBoard *board = AsBoard(object)) board->global_enable = true;
    return VARKOS2_OK;
}

int32_t GlobalOff(uint32_t, PluginBoardObject *object) {
    std::cout << "Global disable" << std::endl << "Send cfg..." << std::endl;
    if (HvBoard *board = AsBoard(object)) board->global_enable = false;
    return VARKOS2_OK;
}

namespace {

// Holds the per-channel arrays ReadStatus fills. They are allocated with calloc so that, after
// being handed over in an HvStatusSet, FreeStatusPayload can free them with std::free.
struct StatusArrays {
    uint32_t *status = nullptr;
    uint32_t *power = nullptr;
    float *v_mon = nullptr;
    float *i_mon = nullptr;
};

// All four arrays zeroed, one entry per channel (at least one byte so that a
// board without channels still gets real pointers).
bool AllocateArrays(StatusArrays &arrays, size_t channels) {
    // A count of 0 is raised to 1, so calloc is always asked for one entry or more.
    const size_t n = channels ? channels : 1;
    arrays.status = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    arrays.power = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
    arrays.v_mon = static_cast<float *>(std::calloc(n, sizeof(float)));
    arrays.i_mon = static_cast<float *>(std::calloc(n, sizeof(float)));
    // If one allocation fails, the others stay allocated. The caller then runs FreeArrays, where
    // free(nullptr) does nothing.
    return arrays.status && arrays.power && arrays.v_mon && arrays.i_mon;
}

void FreeArrays(StatusArrays &arrays) {
    std::free(arrays.status);
    std::free(arrays.power);
    std::free(arrays.v_mon);
    std::free(arrays.i_mon);
    // Resetting the pointers to null means a second FreeArrays frees nothing twice.
    arrays = StatusArrays{};
}

// Reads one parameter for every channel in the list, in slot 0. out must have room for list.size()
// values.
int32_t ReadAllChannels(const HvBoard &board, const char *name, const std::vector<uint16_t> &list, void *out) {
    return VarkosHV_GetChParam(board.system_handle, 0, name, static_cast<uint16_t>(list.size()), list.data(), out);
}

int32_t FillStatus(const HvBoard &board, HvStatusSet &set, StatusArrays &arrays) {
    const size_t n = static_cast<size_t>(board.channels);
    std::vector<uint16_t> list(n);
    // The list holds channels 0 through n-1 in order, so entry i of each array belongs to channel
    // i.
    for (size_t i = 0; i < n; ++i) list[i] = static_cast<uint16_t>(i);

    for (const WrapperParam &param : board.board_params) {
        // Only read-only board parameters are read. BdStatus and BdIlk go through a local word,
        // while the two maxima are written straight into set.
        if (param.mode != kModeReadOnly) continue;
        uint32_t word = 0;
        void *out = nullptr;
        if (param.name == kBdStatus || param.name == kBdIlk) out = &word;
        else if (param.name == kBDHVmax) out = &set.hv_max;
        else if (param.name == kBDHImax) out = &set.i_max;
        else continue;
        if (VarkosHV_GetBdParam(board.system_handle, 1, &kSlot0, param.name.c_str(), out) != VARKOSHV_OK)
            return VARKOS2_ERR_NOT_CONNECTED;
        // The board status is stored as a bit index, as in BoardStatusGetter. For example, 0x8
        // gives 3.
        if (param.name == kBdStatus) set.board_status = HighestBit(word);
        if (param.name == kBdIlk) set.interlock = word;
    }

    // The array has at least one entry, so data() points at real storage even with no channels.
    std::vector<uint32_t> words(n ? n : 1);
    for (const WrapperParam &param : board.channel_params) {
        if (param.mode == kModeReadOnly) {
            if (param.name == kStatus) {
                if (ReadAllChannels(board, kStatus, list, words.data()) != VARKOSHV_OK) return VARKOS2_ERR_NOT_CONNECTED;
                // The stored value is the bare highest bit index, without ChannelStatusGetter's
                // +1. For example, 0x4 gives 2.
                for (size_t i = 0; i < n; ++i) arrays.status[i] = HighestBit(words[i]);
            } else if (param.name == kVMon || param.name == kIMon) {
                float *target = param.name == kVMon ? arrays.v_mon : arrays.i_mon;
                // VMon and IMon arrive as floats and go directly into their arrays.
                if (ReadAllChannels(board, param.name.c_str(), list, target) != VARKOSHV_OK)
                    return VARKOS2_ERR_NOT_CONNECTED;
            }
        }
        // The power words are read again for every listed parameter, with one retry.
        if (ReadAllChannels(board, "Pw", list, arrays.power) != VARKOSHV_OK &&
            ReadAllChannels(board, "Pw", list, arrays.power) != VARKOSHV_OK)
            return VARKOS2_ERR_NOT_CONNECTED;
    }
    return VARKOS2_OK;
}

}  // namespace

// Builds one record per call. On success, the block owns the records array and the payload, and
// FreeStatusPayload releases the payload and its four arrays.
int32_t ReadStatus(PluginDataBlock *block, PluginBoardObject *object, uint32_t board_index) {
    HvBoard *board = AsBoard(object);
    if (!board || !board->connected || !block) return VARKOS2_ERR_NOT_CONNECTED;
    StatusArrays arrays;
    // FillStatus builds std::vectors that can throw, so every allocation made so far is released
    // in the catch.
    try {
        if (!AllocateArrays(arrays, static_cast<size_t>(board->channels))) {
            FreeArrays(arrays);
            return VARKOS2_ERR_NO_MEMORY;
        }
        HvStatusSet set{};
        set.channels = board->channels;
        const int32_t status = FillStatus(*board, set, arrays);
        if (status != VARKOS2_OK) {
            FreeArrays(arrays);
            return status;
        }
        // The payload and the record are allocated only after the read succeeds, so a failed read
        // allocates nothing that must be handed back.
        auto *payload = static_cast<HvStatusSet *>(std::malloc(sizeof(HvStatusSet)));
        auto *records = static_cast<PluginDataRecord *>(std::malloc(sizeof(PluginDataRecord)));
        if (!payload || !records) {
            std::free(payload);
            std::free(records);
            FreeArrays(arrays);
            return VARKOS2_ERR_NO_MEMORY;
        }
        set.status = arrays.status;
        set.power = arrays.power;
        set.v_mon = arrays.v_mon;
        set.i_mon = arrays.i_mon;
        *payload = set;
        records[0] = PluginDataRecord{};
        records[0].source = board_index;
        records[0].payload = payload;
        block->records = records;
        // Exactly one record is allocated and used.
        block->allocated = 1;
        block->count = 1;
        return VARKOS2_OK;
    } catch (...) {
        FreeArrays(arrays);
        return VARKOS2_ERR_NO_MEMORY;
    }
}

// A null payload only reaches std::free(nullptr). Otherwise, the four arrays are freed before the
// set itself.
void FreeStatusPayload(void *payload) {
    auto *set = static_cast<HvStatusSet *>(payload);
    if (set) {
        std::free(set->status);
        std::free(set->power);
        std::free(set->v_mon);
        std::free(set->i_mon);
    }
    std::free(payload);
}

}  // namespace hv
