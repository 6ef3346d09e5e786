// A board plugin that records every call it receives, for the server's board tests.
//
// Calls are kept in memory (read through RecorderCalls/RecorderReset, resolved by name) and,
// when the environment names a file in VARKOS2_RECORDER_LOG, appended to that file one line
// per call, so that a test can check what a server process sent.
//
// Behaviour: Open refuses a connection text starting with "fail" (-5), other texts give the
// next handle (1, 2, ...). GetValue of "long" fills all 64 bytes without a terminator; of
// "status" returns -12 without writing; otherwise writes the last value set on that path.
// ReadData hands out two malloc'ed records; FreePointer frees them. Close of a board
// opened with a text starting with "hang" never returns (a board whose link is gone).
//
// Built twice: the full plugin and, with RECORDER_OPEN_ONLY, one that exports only
// Varkos2_Open (for the missing-export paths).
//
// Test gates: RecorderHold(1) makes Set, Get and Cmd calls wait at entry until
// RecorderHold(0) (RecorderWaiting counts them); RecorderWatchThisThread counts the Set,
// Get and Cmd calls made from the calling thread from then on (RecorderWatchedCalls).

#include "varkos2/varkos2_plugin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_calls;
std::map<std::string, std::string> g_values;
uint32_t g_next_handle = 1;
std::map<uint32_t, std::string> g_connections;

void Record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls += line;
    g_calls += '\n';
    if (const char* path = std::getenv("VARKOS2_RECORDER_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
}

std::mutex g_gate_mutex;
std::condition_variable g_released;
bool g_held = false;
int32_t g_waiting = 0;
std::thread::id g_watched;
std::atomic<int32_t> g_watched_calls{0};

// Entry of a value or command call: counted when on the watched thread; waits while held.
[[maybe_unused]] void Enter()
{
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    if (g_watched != std::thread::id() && g_watched == std::this_thread::get_id())
        g_watched_calls.fetch_add(1);
    ++g_waiting;
    g_released.wait(lock, [] { return !g_held; });
    --g_waiting;
}

}  // namespace

RECORDER_EXPORT void RecorderHold(int32_t held)
{
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_held = held != 0;
    }
    g_released.notify_all();
}

RECORDER_EXPORT int32_t RecorderWaiting()
{
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    return g_waiting;
}

RECORDER_EXPORT void RecorderWatchThisThread()
{
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_watched = std::this_thread::get_id();
    g_watched_calls.store(0);
}

RECORDER_EXPORT int32_t RecorderWatchedCalls()
{
    return g_watched_calls.load();
}

// Everything recorded so far, one call a line; valid until the next call into the plugin.
RECORDER_EXPORT const char* RecorderCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    static std::string copy;
    copy = g_calls;
    return copy.c_str();
}

RECORDER_EXPORT void RecorderReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_values.clear();
}

RECORDER_EXPORT int32_t Varkos2_Open(const char* connection, uint32_t* handle)
{
    const std::string text = connection != nullptr ? connection : "";
    uint32_t h = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        h = g_next_handle++;
        g_connections[h] = text;
    }
    *handle = h;
    Record("Open " + text + " -> " + std::to_string(h));
    return text.rfind("fail", 0) == 0 ? VARKOS2_ERR_CONNECTION : VARKOS2_OK;
}

#ifndef RECORDER_OPEN_ONLY

RECORDER_EXPORT int32_t Varkos2_Close(uint32_t handle)
{
    Record("Close " + std::to_string(handle));
    bool hang = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hang = g_connections[handle].rfind("hang", 0) == 0;
    }
    while (hang)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return VARKOS2_OK;
}

RECORDER_EXPORT int32_t Varkos2_SetValueByQuery(uint32_t handle, const char* query, const char* value)
{
    Enter();
    Record("Set " + std::to_string(handle) + " " + query + " = " + value);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_values[query] = value;
    return VARKOS2_OK;
}

RECORDER_EXPORT int32_t Varkos2_GetValueByQuery(uint32_t handle, const char* query, char* value)
{
    Enter();
    Record("Get " + std::to_string(handle) + " " + query);
    const std::string q = query;
    if (q == "long") {
        std::memset(value, 'x', VARKOS2_VALUE_TEXT_ROOM);
        return VARKOS2_OK;
    }
    if (q == "status")
        return VARKOS2_ERR_UNKNOWN_NODE;
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string stored = g_values[q].substr(0, VARKOS2_VALUE_TEXT_ROOM - 1);
    std::memcpy(value, stored.c_str(), stored.size() + 1);
    return VARKOS2_OK;
}

RECORDER_EXPORT int32_t Varkos2_SendCommandByQuery(uint32_t handle, const char* query)
{
    Enter();
    Record("Cmd " + std::to_string(handle) + " " + query);
    return VARKOS2_OK;
}

RECORDER_EXPORT int32_t Varkos2_ReadDataByQuery(uint32_t handle, const char* query, uint32_t timeout,
                                                PluginDataBlock* block)
{
    Record("Read " + std::to_string(handle) + " " + query + " " + std::to_string(timeout));
    auto* records = static_cast<PluginDataRecord*>(std::calloc(2, sizeof(PluginDataRecord)));
    if (records == nullptr)
        return VARKOS2_ERR_NO_MEMORY;
    for (int i = 0; i < 2; ++i) {
        records[i].source = handle;
        records[i].timestamp = 100u + static_cast<uint64_t>(i);
        // Zeroed and as large as any record a source decodes (energy, pair, rates), so a
        // source that reads this board decodes zeros, never past the end.
        records[i].payload = std::calloc(1, 256);
    }
    block->records = records;
    block->allocated = 2;
    block->count = 2;
    return VARKOS2_OK;
}

RECORDER_EXPORT int32_t Varkos2_FreePointerByQuery(uint32_t handle, const char* query, PluginDataBlock* block)
{
    Record("Free " + std::to_string(handle) + " " + query);
    if (block->records != nullptr) {
        for (int i = 0; i < block->allocated; ++i)
            std::free(block->records[i].payload);
        std::free(block->records);
    }
    block->records = nullptr;
    block->allocated = 0;
    block->count = 0;
    return VARKOS2_OK;
}

#endif  // RECORDER_OPEN_ONLY
