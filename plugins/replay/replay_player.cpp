/*
 * A play thread, started anew by each Start, maps the files of the set in order, scans their event
 * records through a PairSink into a PairBuilder, and hands each rebuilt pair to Offer. When speed
 * is above zero, Offer holds each pair until its timestamp is due; otherwise it gathers pairs into
 * batches of kBatch. FlushBatch moves a batch into the queue, waiting while the queue holds
 * kQueueRoom or more, and the reader drains the queue through Take. stopping_ is changed under
 * queue_lock_, and both condition variables are notified, so the thread wakes from any wait. Start
 * and Stop serialise on control_ and join the thread before touching the queue.
 */
#include "replay_player.h"

#include <algorithm>

#include "mapped_file.h"
#include "record_files.h"

namespace replay {

namespace {

// Pairs queued ahead of the reader; the play thread waits when they are reached, so a
// file of any size is read at the pace the chain takes it.
constexpr size_t kQueueRoom = size_t(1) << 18;
// Pairs handed to the queue at once when playing as fast as the reader takes.
constexpr size_t kBatch = 4096;
// Board time stamps count 8 ns ticks.
constexpr double kTickSeconds = 8e-9;

// Thrown from the emit callback when Offer reports stopping, so that ScanBuffer and the builder
// unwind at once; Play catches it silently.
struct StopPlaying {};

class PairSink final : public RecordSink {
public:
    explicit PairSink(PairBuilder &builder) : builder_(builder) {}
    // Runs on the play thread, so the builder's emit callback, and with it Offer, runs there too.
    void OnEnergy(const EnergyRecord &r) override { builder_.Add(r.timestamp, r.channel, r.energy_raw, r.flags); }

private:
    PairBuilder &builder_;
};

// Counts the recorded sides of a pair: sides 3 gives 2, and sides 1 or 2 gives 1.
unsigned Inputs(const ReplayPair &p)
{
    return (p.sides & 1u) + ((p.sides >> 1) & 1u);
}

}  // namespace

ReplayPlayer::~ReplayPlayer()
{
    // The thread is joined before any member it uses is destroyed.
    Stop();
}

void ReplayPlayer::EndPlaying()
{
    {
        std::lock_guard<std::mutex> lock(queue_lock_);
        // Set under the lock that the waits use, so a waiter cannot check its predicate and then
        // miss the wake-up.
        stopping_ = true;
        room_cv_.notify_all();
        pause_cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ReplayPlayer::Start()
{
    std::lock_guard<std::mutex> control(control_);
    // The old thread is joined before the queue is cleared, so it cannot push stale pairs into the
    // new play.
    EndPlaying();
    {
        std::lock_guard<std::mutex> lock(queue_lock_);
        queue_.clear();
        served_ = 0;
        served_at_pass_ = 0;
        stopping_ = false;
    }
    // Safe without a lock: batch_ belongs to the play thread, and that thread has just been
    // joined.
    batch_.clear();
    thread_ = std::thread(&ReplayPlayer::Play, this);
}

void ReplayPlayer::Stop()
{
    std::lock_guard<std::mutex> control(control_);
    EndPlaying();
    std::lock_guard<std::mutex> lock(queue_lock_);
    queue_.clear();
}

size_t ReplayPlayer::Queued()
{
    std::lock_guard<std::mutex> lock(queue_lock_);
    return queue_.size();
}

size_t ReplayPlayer::Take(ReplayPair *out, size_t room)
{
    std::lock_guard<std::mutex> lock(queue_lock_);
    const size_t n = std::min(room, queue_.size());
    uint64_t served = served_.load();
    for (size_t i = 0; i < n; ++i) {
        const ReplayPair &p = queue_.front();
        // served_at_pass_ records the count before this pair's inputs are added. With 1000 served
        // at the start of a pass, a pair of two inputs makes the count 1002, and Progress measures
        // from 1000.
        if (p.pass_start) {
            served_at_pass_ = served;
        }
        served += Inputs(p);
        out[i] = p;
        queue_.pop_front();
    }
    served_ = served;
    if (n > 0) {
        // Wakes a FlushBatch that is waiting for room.
        room_cv_.notify_all();
    }
    return n;
}

double ReplayPlayer::Progress() const
{
    if (set_.records == 0) {
        return 0.0;
    }
    const uint64_t served = served_.load();
    const uint64_t base = served_at_pass_.load();
    // The result is clamped to 0..1. With 500 records and 250 inputs served since the pass began,
    // it gives 0.5.
    const double share = double(served > base ? served - base : 0) / double(set_.records);
    return std::min(1.0, share);
}

bool ReplayPlayer::FlushBatch()
{
    if (batch_.empty()) {
        return !stopping_;
    }
    std::unique_lock<std::mutex> lock(queue_lock_);
    // The whole batch is inserted once the queue drops below kQueueRoom, so the queue can exceed
    // that limit by up to one batch.
    room_cv_.wait(lock, [this] { return stopping_ || queue_.size() < kQueueRoom; });
    if (stopping_) {
        return false;
    }
    queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    batch_.clear();
    return true;
}

bool ReplayPlayer::Offer(const ReplayPair &pair)
{
    const double speed = this->speed.load();
    if (speed > 0.0) {
        // The pace restarts from this pair at the first one, after a change of speed and
        // where time stamps run backwards (a board clock reset between files).
        const auto now = std::chrono::steady_clock::now();
        if (!paced_ || speed != pace_speed_ || pair.time < pace_base_time_) {
            paced_ = true;
            pace_speed_ = speed;
            pace_base_time_ = pair.time;
            pace_base_wall_ = now;
        }
        // Ticks are converted to seconds and divided by the speed: 125,000,000 ticks after the
        // base, at speed 2, fall due 0.5 s after the base wall time.
        const double seconds = double(pair.time - pace_base_time_) * kTickSeconds / speed;
        const auto due = pace_base_wall_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
        if (due > now) {
            // Pairs already batched are queued before the wait, so the reader can take them during
            // the pause.
            if (!FlushBatch()) {
                return false;
            }
            std::unique_lock<std::mutex> lock(queue_lock_);
            // A true result means stopping was requested; a timeout means the pair is due.
            if (pause_cv_.wait_until(lock, due, [this] { return stopping_.load(); })) {
                return false;
            }
        }
        batch_.push_back(pair);
        return FlushBatch();
    }
    // Clearing paced_ makes the next paced pair set a new base. Unpaced pairs reach the queue only
    // once kBatch of them have gathered.
    paced_ = false;
    batch_.push_back(pair);
    return batch_.size() < kBatch || FlushBatch();
}

void ReplayPlayer::Play()
{
    // Captured by reference: the callback marks only the first pair emitted after each pass
    // begins.
    bool pass_start = true;
    PairBuilder builder([this, &pass_start](const ReplayPair &p) {
        ReplayPair copy = p;
        copy.pass_start = pass_start;
        pass_start = false;
        if (!Offer(copy)) {
            throw StopPlaying();
        }
    });
    try {
        do {
            pass_start = true;
            // The pace restarts at the first pair of each pass, since timestamps run back to the
            // start.
            paced_ = false;
            for (const ReplayFile &file : set_.files) {
                MappedFile mapped;
                std::string why;
                if (!mapped.Open(file.path, why)) {
                    Log(why + "; going on with the next file");
                    continue;
                }
                PairSink sink(builder);
                ScanOptions options;
                options.kind = FileKind::Event;
                options.name = file.path;
                options.sink = &sink;
                ScanResult scan;
                ScanBuffer(mapped.data(), mapped.size(), options, scan);
                if (!scan.complete) {
                    Log(file.path + ": " + scan.problem + " at byte offset " + std::to_string(scan.damaged_offset) +
                        "; played its " + std::to_string(scan.records) +
                        " whole records, going on with the next file");
                }
            }
            // Pairs may straddle two files of a run; they are joined across the boundary.
            builder.Flush();
            // Returns false only when stopping, so the thread ends without starting another pass.
            if (!FlushBatch()) {
                return;
            }
            // A set that gave nothing this pass gives nothing the next: no busy loop.
            if (pass_start) {
                break;
            }
        } while (loop.load() && !stopping_);
    } catch (const StopPlaying &) {
    } catch (const std::exception &e) {
        // Any other exception ends the thread, while pairs already queued stay there for the
        // reader.
        Log(std::string("playing stopped: ") + e.what());
    }
}

}  // namespace replay
