// Energy-pair throughput of the QDC plugin from one simulated board, read the way
// a source block reads it: ReadDataByQuery + FreePointerByQuery every 10 ms.
//
//   bench_plugin_qdc [--seconds N] [--rate PAIRS_PER_S] [--interval-ms MS]
//
// The simulated board is set far above what the plugin can move, so the figure
// is the plugin's ceiling. Lost words (words the download buffer refused) and the
// board-side figures come from the seam between plugin and board library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelvra_seam.h"
#include "qdc_plugin_loader.h"

namespace {

// Run settings and their defaults: ten seconds, five million pairs per second, one poll every 10
// ms.
struct Options {
    double seconds = 10.0;
    double rate = 5000000.0;
    int interval_ms = 10;
};

// Each flag takes the next argument as its value. A flag given last with no value, or any unknown
// word, prints usage and fails. atof and atoi turn unparsable text into zero, which the final
// check rejects because every setting must be positive.
bool ParseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value) {
            o.seconds = std::atof(argv[++i]);
        } else if (arg == "--rate" && has_value) {
            o.rate = std::atof(argv[++i]);
        } else if (arg == "--interval-ms" && has_value) {
            o.interval_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--rate PAIRS_PER_S] [--interval-ms MS]\n", argv[0]);
            return false;
        }
    }
    return o.seconds > 0 && o.rate > 0 && o.interval_ms > 0;
}

}  // namespace

// Exit codes: 2 for bad options, 1 when the plugin, the seam or the board setup fails, 3 when any
// word was lost, and 0 otherwise.
int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    // The board library reads its rate when a board connects.
    setenv("KELVRA_SIM_RATE", std::to_string(options.rate).c_str(), 1);

    QdcPluginLoader plugin(QDC_PLUGIN_PATH);
    std::string error = plugin.Load();
    if (error.empty()) {
        // The seam is bound only after the plugin loaded; a non-empty error from either step ends
        // the run below.
        error = kelvra_seam::Bind(plugin.Handle());
    }
    if (!error.empty()) {
        std::fprintf(stderr, "cannot load %s: %s\n", QDC_PLUGIN_PATH, error.c_str());
        return 1;
    }

    uint32_t board = 0;
    // On success, board holds the handle that every later plugin call passes back.
    if (plugin.Open("M4410:sim:0", &board) != 0) {
        std::fprintf(stderr, "board refused\n");
        return 1;
    }
    plugin.SetValueByQuery(board, "general_config\\trigger_mask", "-1");
    for (int i = 0; i < 16; ++i) {
        plugin.SetValueByQuery(board, ("general_config\\int_gain_a_" + std::to_string(i)).c_str(), "1.0");
        plugin.SetValueByQuery(board, ("general_config\\int_gain_b_" + std::to_string(i)).c_str(), "1.0");
    }
    // The || chain stops at the first nonzero status, so acquisition starts only after the
    // configuration was sent and the FIFO flushed.
    if (plugin.SendCommandByQuery(board, "commands\\send_configuration") != 0 ||
        plugin.SendCommandByQuery(board, "commands\\fifo_flush") != 0 ||
        plugin.SendCommandByQuery(board, "commands\\run_acquisition") != 0) {
        std::fprintf(stderr, "board configuration failed\n");
        return 1;
    }

    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(options.interval_ms);
    const auto start = clock::now();
    // Converting to the clock's own duration type lets fractional runs such as 2.5 s end on time.
    const auto end = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(options.seconds));
    uint64_t pairs = 0;
    uint64_t polls = 0;
    uint64_t empty_polls = 0;
    double slowest_read_ms = 0.0;
    // next advances by a fixed step from start, not from each wake-up, so a slow read shortens the
    // following sleep instead of shifting the schedule; once reads fall behind, sleep_until
    // returns at once.
    auto next = start;
    while (clock::now() < end) {
        next += interval;
        std::this_thread::sleep_until(next);
        // The block is zeroed on every poll, so nothing from the previous read carries over.
        PluginDataBlock block{};
        const auto t0 = clock::now();
        const int32_t status = plugin.ReadDataByQuery(board, "endpoints\\energy_pair", 1000, &block);
        // Only status 0 adds to the delivered pairs; any other status counts as an empty poll.
        if (status == 0) {
            pairs += static_cast<uint64_t>(block.count);
        } else {
            ++empty_polls;
        }
        // The block is freed after every read, whatever its status, as a source block does.
        plugin.FreePointerByQuery(board, "endpoints\\energy_pair", &block);
        // Only the read and the free are timed, not the sleep before them.
        const double read_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        slowest_read_ms = read_ms > slowest_read_ms ? read_ms : slowest_read_ms;
        ++polls;
    }
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    plugin.SendCommandByQuery(board, "commands\\stop_acquisition");

    // regs stays zeroed when the seam saw no connection, so the board line then prints zeros.
    KelvraSimTestRegisters regs{};
    const auto connections = kelvra_seam::Connections();
    if (!connections.empty()) {
        kelvra_seam::ReadRegisters(connections[0], &regs);
    }
    const uint64_t passes = kelvra_seam::DownloadsWithWords();
    // Turns summed nanoseconds into milliseconds per pass: for example, 5e9 ns over 1000 passes
    // gives 5e9 × 1e-6 / 1000 = 5 ms. It is zero when there were no passes, which avoids a
    // division by zero.
    const double per_pass = passes ? 1e-6 / static_cast<double>(passes) : 0.0;
    // This difference also decides the exit status at the end.
    const uint64_t lost = kelvra_seam::WordsOffered() - kelvra_seam::WordsTaken();

    std::printf("simulated rate        %.0f pairs/s\n", options.rate);
    std::printf("run                   %.2f s, %llu polls every %d ms (%llu empty), slowest read %.2f ms\n", elapsed,
                static_cast<unsigned long long>(polls), options.interval_ms,
                static_cast<unsigned long long>(empty_polls), slowest_read_ms);
    std::printf("delivered             %llu pairs = %.0f pairs/s\n", static_cast<unsigned long long>(pairs),
                static_cast<double>(pairs) / elapsed);
    std::printf("lost words            %llu\n", static_cast<unsigned long long>(lost));
    std::printf("thread passes         %llu with words = %.0f/s, %.0f words per pass (at most 4000)\n",
                static_cast<unsigned long long>(passes), static_cast<double>(passes) / elapsed,
                passes ? static_cast<double>(kelvra_seam::WordsOffered()) / static_cast<double>(passes) : 0.0);
    // The last figure divides wall time by the passes, so it also counts the time between passes,
    // not only the download and the enqueue.
    std::printf("per pass              %.3f ms in the board download, %.3f ms in the enqueue, %.3f ms in all\n",
                static_cast<double>(kelvra_seam::DownloadNanoseconds()) * per_pass,
                static_cast<double>(kelvra_seam::EnqueueNanoseconds()) * per_pass,
                passes ? elapsed * 1e3 / static_cast<double>(passes) : 0.0);
    std::printf("board                 %llu events produced, %llu dropped on the board (backlog full), "
                "%llu words downloaded\n",
                static_cast<unsigned long long>(regs.events_produced),
                static_cast<unsigned long long>(regs.events_dropped),
                static_cast<unsigned long long>(regs.words_downloaded));

    // The plugin is unloaded before the seam is unbound.
    plugin.Unload();
    kelvra_seam::Unbind();
    return lost == 0 ? 0 : 3;
}
