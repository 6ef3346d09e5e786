// Opens the simulated M2270H through the Varkos2_HV plugin, switches channel 0 on
// and prints its monitored voltage until it reaches the target.
//
//   hv_ramp_demo [target volts [ramp-up volts per second]]
//
// Exits 0 once VMon is within 0.5 V of the target, 1 otherwise.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "varkos2/varkos2_plugin.h"

namespace {

// Holds the loaded library handle and the five plugin entry points. Each pointer is filled by
// Resolve from the export of the same role, and main calls them only after all five resolved.
struct Plugin {
    void *library = nullptr;
    Varkos2_OpenFn open = nullptr;
    Varkos2_SetValueByQueryFn set = nullptr;
    Varkos2_GetValueByQueryFn get = nullptr;
    Varkos2_SendCommandByQueryFn send = nullptr;
    int32_t (*close)(uint32_t) = nullptr;
};

// Builds the plugin path from the directory of the running executable. For example,
// /opt/x/hv_ramp_demo gives /opt/x/boards/Varkos2_HV.so.
std::string PluginPath() {
    char buffer[4096];
    // readlink does not NUL-terminate, so only the first n bytes are used. One byte is kept spare
    // in the buffer.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("./hv_ramp_demo");
    // If the path has no slash, rfind returns npos and npos + 1 wraps to 0. The prefix is then
    // empty and the result is the relative path boards/Varkos2_HV.so.
    return exe.substr(0, exe.rfind('/') + 1) + "boards/Varkos2_HV.so";
}

// Fn is deduced from the Plugin field passed in, so the dlsym result is cast to that field's own
// pointer type. A missing symbol leaves the field null and is reported on stderr.
template <typename Fn>
bool Resolve(void *library, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (!fn) std::fprintf(stderr, "missing export %s\n", name);
    return fn != nullptr;
}

// Turns a plugin status into a bool where 0 means success. Any other value is printed with the
// step's name.
bool Check(int32_t status, const char *what) {
    if (status != 0) std::fprintf(stderr, "%s failed: %d\n", what, status);
    return status == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // atof returns 0 for text that is not a number, so a bad argument becomes a 0 V target or a 0
    // V/s ramp rather than an error.
    const double target = argc > 1 ? std::atof(argv[1]) : 100.0;
    const double ramp = argc > 2 ? std::atof(argv[2]) : 50.0;

    const std::string path = PluginPath();
    Plugin p;
    // RTLD_NOW resolves all of the plugin's symbols at load time, so a missing dependency fails
    // here rather than at the first call.
    p.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p.library) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    // The checks short-circuit, so the first missing export stops the program before any later
    // symbol is looked up.
    if (!Resolve(p.library, "Varkos2_Open", p.open) || !Resolve(p.library, "Varkos2_SetValueByQuery", p.set) ||
        !Resolve(p.library, "Varkos2_GetValueByQuery", p.get) ||
        !Resolve(p.library, "Varkos2_SendCommandByQuery", p.send) || !Resolve(p.library, "Varkos2_Close", p.close))
        return 1;

    uint32_t board = 0;
    if (!Check(p.open("M2270H:sim:0", &board), "open")) return 1;
    // Queries are backslash-separated node names, following the channels_config folder and
    // Channel<n> nodes that the plugin builds under the board.
    const std::string channel = "channels_config\\Channel0\\";
    const std::string target_text = std::to_string(target);
    const std::string ramp_text = std::to_string(ramp);
    // Order matters. global_on sets the board's gate before send_channels_configuration runs, so
    // enable goes out as 1. If the configuration were sent first, enable would be written as 0.
    if (!Check(p.set(board, (channel + "v_set").c_str(), target_text.c_str()), "v_set") ||
        !Check(p.set(board, (channel + "ramp_up").c_str(), ramp_text.c_str()), "ramp_up") ||
        !Check(p.set(board, (channel + "ramp_down").c_str(), ramp_text.c_str()), "ramp_down") ||
        !Check(p.set(board, (channel + "i_set").c_str(), "100"), "i_set") ||
        !Check(p.set(board, (channel + "trip").c_str(), "5"), "trip") ||
        !Check(p.set(board, (channel + "power_down").c_str(), "1"), "power_down") ||
        !Check(p.set(board, (channel + "enable").c_str(), "1"), "enable") ||
        !Check(p.send(board, "commands\\global_on"), "global_on") ||
        !Check(p.send(board, "commands\\send_channels_configuration"), "send_channels_configuration"))
        return 1;

    const auto start = std::chrono::steady_clock::now();
    // The time allowed is the ramp duration plus 5 s. For example, 100 V at 50 V/s gives 2 s + 5 s
    // = 7 s.
    const auto deadline = start + std::chrono::duration<double>(target / ramp + 5.0);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        char vmon[VARKOS2_VALUE_TEXT_ROOM] = "";
        char imon[VARKOS2_VALUE_TEXT_ROOM] = "";
        char status[VARKOS2_VALUE_TEXT_ROOM] = "";
        if (!Check(p.get(board, (channel + "v_mon").c_str(), vmon), "v_mon") ||
            !Check(p.get(board, (channel + "i_mon").c_str(), imon), "i_mon") ||
            !Check(p.get(board, (channel + "status").c_str(), status), "status"))
            return 1;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("t=%6.2f s  VMon=%10s V  IMon=%9s uA  status=%s\n", elapsed, vmon, imon, status);
        std::fflush(stdout);
        // VMon is parsed from the returned text. With a 100 V target, 99.6 V gives 0.4 < 0.5 and
        // counts as reached.
        reached = std::fabs(std::atof(vmon) - target) < 0.5;
        // The program sleeps only while the target is not yet reached, so a reached target ends
        // the loop without waiting.
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    p.close(board);
    std::printf(reached ? "Channel0 reached %.1f V\n" : "Channel0 did not reach %.1f V in time\n", target);
    return reached ? 0 : 1;
}
