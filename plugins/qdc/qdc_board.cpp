#include "qdc_board.h"

#include <chrono>
#include <new>
#include <string>
#include <system_error>

namespace qdc {

QdcBoard::QdcBoard() : rates(NowWallTime())
{
    R_Init();
    for (auto &buffer : download_buffers) {
        if (Utility_ALLOCATE_DOWNLOAD_BUFFER(&buffer, kDownloadBufferCapacity) != 0) {
            buffer = nullptr;
        }
    }
    try {
        thread_ = std::thread(&QdcBoard::AcquisitionLoop, this);
    } catch (const std::system_error &e) {
        PrintLine(std::string("Acquisition thread not started: ") + e.what());
    }
}

QdcBoard::~QdcBoard()
{
    // The thread runs until the library is unloaded; it is stopped and joined
    // here so that unloading never leaves it running in unmapped code.
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (connected) {
        std::lock_guard<std::mutex> lock(board_lock);
        if (R_CloseConnection(Handle()) == 0) {
            connected = false;
        }
    }
}

void QdcBoard::PauseUnlessStopping(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void QdcBoard::WakeAcquisition()
{
    // Taking the mutex orders this against the thread's predicate check, so a
    // change made just before the thread starts waiting is not missed.
    { std::lock_guard<std::mutex> lock(stop_mutex_); }
    stop_cv_.notify_all();
}

void QdcBoard::AcquisitionLoop()
{
    std::unique_ptr<uint32_t[]> words[kDownloadBuffers];
    for (auto &w : words) {
        w.reset(new (std::nothrow) uint32_t[kWordBufferRoom]);
        if (!w) {
            PrintLine("Acquisition thread stopped: no memory for its word buffers");
            return;
        }
    }
    uint32_t word_counts[kDownloadBuffers] = {0, 0, 0, 0};
    const auto idle = std::chrono::milliseconds(1);

    while (!stop_) {
        if (!running || !connected) {
            // An idle board costs nothing: wait for run/connect (or unload).
            std::unique_lock<std::mutex> lock(stop_mutex_);
            stop_cv_.wait_for(lock, std::chrono::seconds(1),
                              [this] { return stop_.load() || (running.load() && connected.load()); });
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(board_lock, std::try_to_lock);
            if (!lock.owns_lock()) {
                std::this_thread::sleep_for(idle);
                continue;
            }
            // Checked again under the lock: a Close may have run since the check above.
            if (!connected) {
                continue;
            }
            word_counts[0] = 0;
            CPACK_CP_0_DOWNLOAD(words[0].get(), kWordsPerPass, kDownloadTimeoutMs, Handle(), &download_status_,
                                &word_counts[0]);
            if (word_counts[0] > kWordBufferRoom) {
                word_counts[0] = kWordBufferRoom;
            }
        }
        for (int k = 0; k < kDownloadBuffers; ++k) {
            if (word_counts[k] == 0) {
                continue;
            }
            bool full = false;
            {
                std::lock_guard<std::mutex> lock(buffer_locks[k]);
                uint32_t taken = 0;
                if (download_buffers[k]) {
                    full = Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(download_buffers[k], words[k].get(),
                                                                   word_counts[k], &taken) != 0;
                } else {
                    full = true;
                }
                if (taken < word_counts[k]) {
                    lost_words += word_counts[k] - taken;
                }
            }
            if (full) {
                // A reader that cannot keep up fills the buffer again and again: at most
                // one report a second, with the words lost so far.
                const auto now = std::chrono::steady_clock::now();
                if (now - last_full_report >= std::chrono::seconds(1)) {
                    last_full_report = now;
                    PrintLine("Circular Buffer " + std::to_string(k) + " Full");
                    PrintLine("Lost words: " + std::to_string(lost_words.load()));
                }
                PauseUnlessStopping(std::chrono::milliseconds(100));
            }
        }
        // A full pass means the board holds more: fetch it at once. A sleep after every
        // pass would cap the thread at 4000 words a millisecond, below what the board
        // produces at high rates, and the rest would pile up in its memory until lost.
        if (word_counts[0] < kWordsPerPass) {
            std::this_thread::sleep_for(idle);
        }
    }
}

std::unique_ptr<varkos2::PluginBoardObject> CreateBoardObject()
{
    // Called from Open; no exception may leave the plugin.
    try {
        return std::make_unique<QdcBoard>();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace qdc
