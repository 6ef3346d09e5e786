// Driver state of one M2270H board and the callbacks its nodes carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_core.h"

namespace hv {

// One parameter as the wrapper reports it.
struct WrapperParam {
    uint32_t type = 0;
    uint32_t mode = 0;
    std::string name;
};

// Access modes and types the plugin acts on.
constexpr uint32_t kModeReadOnly = 0;
constexpr uint32_t kModeReadWrite = 2;
constexpr uint32_t kTypeNumeric = 0;

constexpr int32_t kSystemType = 13;
constexpr int32_t kLinkType = 0;
constexpr const char *kModel = "M2270H";

class HvBoard : public varkos2::PluginBoardObject {
public:
    int32_t system_handle = -1;
    bool connected = false;
    int32_t channels = 0;
    bool global_enable = false;
    std::vector<WrapperParam> board_params;
    std::vector<WrapperParam> channel_params;
};

HvBoard *AsBoard(varkos2::PluginBoardObject *object);

// Number of the highest set bit; 0 when no bit is set.
uint32_t HighestBit(uint32_t word);

// Getters by wrapper name; null when the parameter has none.
varkos2::GetterFn BoardGetterFor(const std::string &wrapper_name);
varkos2::GetterFn ChannelGetterFor(const std::string &wrapper_name);

int32_t SendBoardConfiguration(uint32_t board_index, varkos2::PluginBoardObject *object);
int32_t SendChannelsConfiguration(uint32_t board_index, varkos2::PluginBoardObject *object);
int32_t SendAllConfiguration(uint32_t board_index, varkos2::PluginBoardObject *object);
int32_t ChangeChannelName(uint32_t board_index, varkos2::PluginBoardObject *object);
int32_t GlobalOn(uint32_t board_index, varkos2::PluginBoardObject *object);
int32_t GlobalOff(uint32_t board_index, varkos2::PluginBoardObject *object);

int32_t ReadStatus(PluginDataBlock *block, varkos2::PluginBoardObject *object, uint32_t board_index);
void FreeStatusPayload(void *payload);

}  // namespace hv
