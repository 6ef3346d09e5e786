/*
 * Interposes the board library's connect, buffer-allocation, download and enqueue functions by
 * defining them with C linkage. Each one records what it receives, then forwards to the library's
 * own function through an atomic pointer. Bind fills those pointers from the plugin's handle, and
 * Unbind empties them. A wrapper called while its pointer is empty aborts the process, so Bind
 * must follow each dlopen before the plugin makes any call. Recorded handles live in mutex-guarded
 * vectors, while counters and timings are lock-free atomics that the accessors read directly.
 */
#include "kelvra_seam.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using ConnectFn = int32_t (*)(const char *, int32_t, KELVRA_CONNECTION *);
using AllocateFn = int32_t (*)(KELVRA_DOWNLOAD_BUFFER **, uint32_t);
using DownloadFn = int32_t (*)(uint32_t *, uint32_t, int32_t, KELVRA_CONNECTION *, uint32_t *, uint32_t *);
using EnqueueFn = int32_t (*)(KELVRA_DOWNLOAD_BUFFER *, const uint32_t *, uint32_t, uint32_t *);
using ReadRegistersFn = int32_t (*)(const KELVRA_CONNECTION *, KelvraSimTestRegisters *);
using BufferedWordsFn = uint32_t (*)(const KELVRA_DOWNLOAD_BUFFER *);
using SetRateFn = int32_t (*)(KELVRA_CONNECTION *, double);

// Atomic because plugin threads may call the wrappers while the test thread binds or unbinds. Null
// means unbound.
std::atomic<ConnectFn> g_connect{nullptr};
std::atomic<AllocateFn> g_allocate{nullptr};
std::atomic<DownloadFn> g_download{nullptr};
std::atomic<EnqueueFn> g_enqueue{nullptr};
std::atomic<ReadRegistersFn> g_read_registers{nullptr};
std::atomic<BufferedWordsFn> g_buffered_words{nullptr};
std::atomic<SetRateFn> g_set_rate{nullptr};

// Guards only the two vectors below; every counter is an atomic updated without it.
std::mutex g_mutex;
std::vector<KELVRA_CONNECTION *> g_connections;
std::vector<KELVRA_DOWNLOAD_BUFFER *> g_buffers;
std::atomic<uint64_t> g_downloads_with_words{0};
std::atomic<uint64_t> g_enqueues{0};
std::atomic<uint64_t> g_words_offered{0};
std::atomic<uint64_t> g_words_taken{0};
std::atomic<uint64_t> g_words_lost{0};
std::atomic<uint64_t> g_download_ns{0};
std::atomic<uint64_t> g_enqueue_ns{0};
// End of the last download that filled all the words asked for (0: none yet), and the
// downloads that began less than half a millisecond after such a one.
std::atomic<int64_t> g_last_full_end_ns{0};
std::atomic<uint64_t> g_quick_after_full{0};

// Signed steady-clock nanoseconds. The value 0 doubles as the "no full download yet" marker in
// g_last_full_end_ns.
int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t Since(std::chrono::steady_clock::time_point t0)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Each missing name is appended with a leading space, so Bind can report "not found: A B".
template <typename Fn>
void Find(void *handle, std::atomic<Fn> &slot, const char *name, std::string &missing)
{
    // Searched from the plugin: the plugin itself, then the board library it needs
    // (this program's own definitions are not in that search).
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!slot.load()) {
        missing += ' ';
        missing += name;
    }
}

// Aborting with the symbol's name replaces a crash through a null function pointer.
template <typename Fn>
Fn Bound(const std::atomic<Fn> &slot, const char *name)
{
    Fn fn = slot.load();
    if (!fn) {
        std::fprintf(stderr, "kelvra_seam: %s called while no board library is bound\n", name);
        std::abort();
    }
    return fn;
}

}  // namespace

namespace kelvra_seam {

std::string Bind(void *plugin_handle)
{
    // Clears the previous library's pointers and recordings first, so counters start at zero for
    // the new load.
    Unbind();
    std::string missing;
    Find(plugin_handle, g_connect, "R_ConnectDevice", missing);
    Find(plugin_handle, g_allocate, "Utility_ALLOCATE_DOWNLOAD_BUFFER", missing);
    Find(plugin_handle, g_download, "CPACK_CP_0_DOWNLOAD", missing);
    Find(plugin_handle, g_enqueue, "Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER", missing);
    Find(plugin_handle, g_read_registers, "KelvraSimTest_ReadRegisters", missing);
    Find(plugin_handle, g_buffered_words, "KelvraSimTest_BufferedWords", missing);
    Find(plugin_handle, g_set_rate, "KelvraSimTest_SetRate", missing);
    // With two missing functions, for example, the result is "not found: R_ConnectDevice
    // KelvraSimTest_SetRate".
    return missing.empty() ? std::string() : "not found:" + missing;
}

void Unbind()
{
    g_connect = nullptr;
    g_allocate = nullptr;
    g_download = nullptr;
    g_enqueue = nullptr;
    g_read_registers = nullptr;
    g_buffered_words = nullptr;
    g_set_rate = nullptr;
    // Counters are reset under the lock only alongside the vectors; readers of the atomics may
    // still see a partial reset.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_connections.clear();
    g_buffers.clear();
    g_downloads_with_words = 0;
    g_enqueues = 0;
    g_words_offered = 0;
    g_words_taken = 0;
    g_words_lost = 0;
    g_download_ns = 0;
    g_enqueue_ns = 0;
    g_last_full_end_ns = 0;
    g_quick_after_full = 0;
}

std::vector<KELVRA_CONNECTION *> Connections()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy so the caller can iterate without holding g_mutex.
    return g_connections;
}

std::vector<KELVRA_DOWNLOAD_BUFFER *> Buffers()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_buffers;
}

uint64_t DownloadsWithWords() { return g_downloads_with_words; }
uint64_t Enqueues() { return g_enqueues; }
uint64_t WordsOffered() { return g_words_offered; }
uint64_t WordsTaken() { return g_words_taken; }
uint64_t WordsLost() { return g_words_lost; }
uint64_t DownloadNanoseconds() { return g_download_ns; }
uint64_t EnqueueNanoseconds() { return g_enqueue_ns; }
uint64_t QuickDownloadsAfterFull() { return g_quick_after_full; }

int32_t ReadRegisters(const KELVRA_CONNECTION *handle, KelvraSimTestRegisters *out)
{
    return Bound(g_read_registers, "KelvraSimTest_ReadRegisters")(handle, out);
}

uint32_t BufferedWords(const KELVRA_DOWNLOAD_BUFFER *buffer)
{
    return Bound(g_buffered_words, "KelvraSimTest_BufferedWords")(buffer);
}

int32_t SetRate(KELVRA_CONNECTION *handle, double pairs_per_second)
{
    return Bound(g_set_rate, "KelvraSimTest_SetRate")(handle, pairs_per_second);
}

}  // namespace kelvra_seam

extern "C" {

int32_t R_ConnectDevice(const char *address, int32_t port, KELVRA_CONNECTION *handle)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Recorded before forwarding, so a handle is listed even when the library refuses it or
        // the call aborts as unbound.
        g_connections.push_back(handle);
    }
    return Bound(g_connect, "R_ConnectDevice")(address, port, handle);
}

int32_t Utility_ALLOCATE_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER **buffer, uint32_t capacity)
{
    const int32_t status = Bound(g_allocate, "Utility_ALLOCATE_DOWNLOAD_BUFFER")(buffer, capacity);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Recorded after the call so that the pointer the library wrote is captured; a null
    // out-argument records a null entry.
    g_buffers.push_back(buffer ? *buffer : nullptr);
    return status;
}

int32_t CPACK_CP_0_DOWNLOAD(uint32_t *words, uint32_t wanted, int32_t timeout_ms, KELVRA_CONNECTION *handle,
                            uint32_t *status, uint32_t *read)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t last_full = g_last_full_end_ns.load();
    // 500000 ns is 0.5 ms, measured from the end of the last full download to the start of this
    // one.
    if (last_full != 0 && SteadyNs() - last_full < 500000) {
        ++g_quick_after_full;
    }
    const int32_t result = Bound(g_download, "CPACK_CP_0_DOWNLOAD")(words, wanted, timeout_ms, handle, status, read);
    // Measured from t0, which also includes the quick-after-full check above.
    g_download_ns += Since(t0);
    if (read && *read > 0) {
        ++g_downloads_with_words;
    }
    // Cleared when a download is not full, so only the download right after a full one can count.
    // With wanted 1024 and read 1024, a call starting 200 µs later is counted. A wanted of 0 is
    // never full.
    g_last_full_end_ns = (read && wanted > 0 && *read == wanted) ? SteadyNs() : 0;
    return result;
}

int32_t Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(KELVRA_DOWNLOAD_BUFFER *buffer, const uint32_t *words,
                                                uint32_t count, uint32_t *taken)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t result =
        Bound(g_enqueue, "Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER")(buffer, words, count, taken);
    g_enqueue_ns += Since(t0);
    // A null taken pointer counts as nothing taken, so the whole count is lost.
    const uint32_t took = taken ? *taken : 0;
    g_words_offered += count;
    g_words_taken += took;
    // Counted on its own: offered and taken are two updates, so comparing them can
    // catch one half-done.
    if (took < count) {
        // With count 100 and took 60, 40 words are added. If took exceeds count, nothing is added.
        g_words_lost += count - took;
    }
    // Incremented after the word totals are updated.
    ++g_enqueues;
    return result;
}

}  // extern "C"
