// Driver state of one M4410 board: its connection, the acquisition thread that
// moves event words from the board into download buffer 0, the locks that keep
// the thread, the commands and the readers apart, and the rate bookkeeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Kelvra_LIB.h"
#include "plugin_core.h"
#include "qdc_rates.h"

namespace qdc {

constexpr int kDownloadBuffers = 4;
constexpr uint32_t kDownloadBufferCapacity = 1000000;
constexpr uint32_t kWordBufferRoom = 16000;
constexpr uint32_t kWordsPerPass = 4000;
constexpr int32_t kDownloadTimeoutMs = 1000;

class QdcBoard final : public varkos2::PluginBoardObject {
public:
    QdcBoard();
    ~QdcBoard() override;

    QdcBoard(const QdcBoard &) = delete;
    QdcBoard &operator=(const QdcBoard &) = delete;

    // Every board-library call receives this area as the connection handle.
    KELVRA_CONNECTION *Handle() { return &connection; }

    // Call after setting running or connected: the idle thread sleeps until one of
    // them changes instead of polling them.
    void WakeAcquisition();

    KELVRA_CONNECTION connection{};

    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    // Words the download buffers refused since Open; never reset (readers take differences).
    std::atomic<uint64_t> lost_words{0};
    // Acquisition thread only: when a full download buffer was last reported.
    std::chrono::steady_clock::time_point last_full_report{};

    KELVRA_DOWNLOAD_BUFFER *download_buffers[kDownloadBuffers] = {};
    std::mutex buffer_locks[kDownloadBuffers];
    std::mutex board_lock;

    // "Pre" of the last oscilloscope configuration.
    std::atomic<uint32_t> pre_trigger{0};
    RateBook rates;
    int32_t verbosity = 1;

private:
    void AcquisitionLoop();
    // Sleeps, but returns early when the board object is being destroyed.
    void PauseUnlessStopping(std::chrono::milliseconds duration);

    uint32_t download_status_ = 0;

    std::atomic<bool> stop_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::thread thread_;
};

std::unique_ptr<varkos2::PluginBoardObject> CreateBoardObject();

}  // namespace qdc
