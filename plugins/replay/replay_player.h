// Driver state of one replay board: the files it plays, the thread that reads them and
// rebuilds pairs at the requested pace, and the queue the energy_pair reader takes from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin_core.h"
#include "replay_files.h"

namespace replay {

class ReplayPlayer final : public varkos2::PluginBoardObject {
public:
    ReplayPlayer() = default;
    ~ReplayPlayer() override;

    ReplayPlayer(const ReplayPlayer &) = delete;
    ReplayPlayer &operator=(const ReplayPlayer &) = delete;

    // Set once by Connect, before any command.
    void SetFiles(ReplaySet set) { set_ = std::move(set); }
    bool Connected() const { return connected_.load(); }
    void SetConnected(bool connected) { connected_.store(connected); }

    // Plays from the first record (a running play is abandoned first).
    void Start();
    // Stops playing and drops what was read but not yet taken.
    void Stop();

    // Pairs waiting for the reader.
    size_t Queued();
    // Takes up to `room` pairs into `out`; the inputs they hold count as served.
    size_t Take(ReplayPair *out, size_t room);

    // 0: as fast as the reader takes; 1: the recorded pace; k: k times faster.
    std::atomic<double> speed{0.0};
    std::atomic<bool> loop{false};

    uint64_t Served() const { return served_.load(); }
    // Share of the current pass's inputs served, 0..1.
    double Progress() const;

private:
    void Play();
    // Holding control_: asks the playing thread to stop and joins it.
    void EndPlaying();
    // Queues one pair, waiting for its time and for room; false when stopping.
    bool Offer(const ReplayPair &pair);
    bool FlushBatch();

    ReplaySet set_;
    std::atomic<bool> connected_{false};

    std::mutex control_;  // Start/Stop against each other
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex queue_lock_;
    std::condition_variable room_cv_;   // the reader took pairs, or stopping
    std::condition_variable pause_cv_;  // stopping (wakes a paced wait)
    std::deque<ReplayPair> queue_;

    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> served_at_pass_{0};

    // Play thread only.
    std::vector<ReplayPair> batch_;
    bool paced_ = false;
    double pace_speed_ = 0.0;
    uint64_t pace_base_time_ = 0;
    std::chrono::steady_clock::time_point pace_base_wall_;
};

}  // namespace replay
