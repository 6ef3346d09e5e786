// Command callbacks, getters and register conversions of the QDC board tree.
#pragma once

#include <cstdint>

#include "plugin_core.h"

namespace qdc {

// Nanoseconds to 8 ns clock ticks: rounded half away from zero, at least 1.
uint32_t NanosecondsToTicks(double nanoseconds);
// Gain 0.0..1.0 (clamped) to the 16-bit register scale, truncated.
uint32_t GainToRegister(double gain);

int32_t SendConfiguration(uint32_t board_index, varkos2::PluginBoardObject *board);
int32_t SendWaveformConfiguration(uint32_t board_index, varkos2::PluginBoardObject *board);
int32_t FifoFlush(uint32_t board_index, varkos2::PluginBoardObject *board);
int32_t RunAcquisition(uint32_t board_index, varkos2::PluginBoardObject *board);
int32_t StopAcquisition(uint32_t board_index, varkos2::PluginBoardObject *board);
int32_t RunWaveform(uint32_t board_index, varkos2::PluginBoardObject *board);

int32_t GetAvailableWords(void *out, varkos2::PluginBoardObject *board, int32_t channel);
int32_t GetT0Counter(void *out, varkos2::PluginBoardObject *board, int32_t channel);

int32_t ReadEnergyPairs(PluginDataBlock *block, varkos2::PluginBoardObject *board, uint32_t board_index);
int32_t ReadWaveforms(PluginDataBlock *block, varkos2::PluginBoardObject *board, uint32_t board_index);
int32_t ReadRateCounters(PluginDataBlock *block, varkos2::PluginBoardObject *board, uint32_t board_index);

}  // namespace qdc
