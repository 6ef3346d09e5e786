// Observation seam between the plugin and the simulated board library.
//
// This program defines a few of the library's functions itself; because it
// exports them (ENABLE_EXPORTS) the plugin binds to them, and they record what
// the plugin passes before forwarding to the library. The library is not linked
// into the program: it comes and goes with the plugin, so every load starts
// with a fresh simulated board. Bind() finds the library's functions through
// the plugin's handle after each dlopen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kelvra_LIB_test.h"

namespace kelvra_seam {

// Empty on success, otherwise the functions that could not be found.
std::string Bind(void *plugin_handle);
// Forgets the library's functions and everything recorded.
void Unbind();

// Every connection area handed to R_ConnectDevice, refused ones included, in call order.
std::vector<KELVRA_CONNECTION *> Connections();
// Every download buffer the plugin allocated, in allocation order (4 per board).
std::vector<KELVRA_DOWNLOAD_BUFFER *> Buffers();

// Downloads that returned words, and enqueue calls (the plugin enqueues once per such download).
uint64_t DownloadsWithWords();
uint64_t Enqueues();
// Words offered to and taken by the download buffers.
uint64_t WordsOffered();
uint64_t WordsTaken();
uint64_t WordsLost();
// Time spent inside the board library's download and enqueue calls.
uint64_t DownloadNanoseconds();
uint64_t EnqueueNanoseconds();
// Downloads that began less than 0.5 ms after one that returned every word it asked for.
uint64_t QuickDownloadsAfterFull();

// The library's test-only inspection functions.
int32_t ReadRegisters(const KELVRA_CONNECTION *handle, KelvraSimTestRegisters *out);
uint32_t BufferedWords(const KELVRA_DOWNLOAD_BUFFER *buffer);
int32_t SetRate(KELVRA_CONNECTION *handle, double pairs_per_second);

}  // namespace kelvra_seam
