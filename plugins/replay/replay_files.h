// What a replay board plays: the event files behind a connection path, checked once
// when the board connects, and the rebuilding of energy pairs from recorded inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace replay {

struct ReplayFile {
    std::string path;
    uint64_t records = 0;  // whole records before the first damaged or missing byte
};

struct ReplaySet {
    std::vector<ReplayFile> files;  // in playing order
    uint64_t records = 0;           // sum over the files
};

// Builds the set for `path`: one event file, or a run folder whose event files
// ("<name>_<index>.bin|csv|json") are taken in name and index order. Other files of a
// folder (rates, waveforms, statistics, the summary) are skipped with a log line.
// False with `why` when the path cannot be read, a single file is no event file, or a
// folder holds none.
bool BuildReplaySet(const std::string &path, ReplaySet &set, std::string &why);

// "<name>_<index>.<ext>" split for ordering; false when the name has no such form.
bool SplitRecordingName(const std::string &file_name, std::string &stem, uint64_t &index);

// One rebuilt pair: inputs 2*pair (A) and 2*pair+1 (B) of one timestamp. A side that was
// not recorded stays zero.
struct ReplayPair {
    uint64_t time = 0;
    uint32_t pair = 0;
    uint32_t energy_a = 0;
    uint32_t energy_b = 0;
    uint8_t flag_a = 0;
    uint8_t flag_b = 0;
    uint8_t sides = 0;          // bit 0: A recorded, bit 1: B recorded
    bool pass_start = false;    // first pair of a pass over the set
};

// Joins consecutive records of one timestamp into pairs: each input is matched with the
// first earlier input of the same pair and timestamp whose other side is still open.
class PairBuilder {
public:
    using Emit = std::function<void(const ReplayPair &)>;
    explicit PairBuilder(Emit emit) : emit_(std::move(emit)) {}

    // flags: the packed byte of a binary record (flag_a + 2 * flag_b), 0 for text files.
    void Add(uint64_t timestamp, uint32_t channel, uint32_t energy_raw, uint8_t flags);
    // Hands out what is still open (lone inputs with their other side zero).
    void Flush();

private:
    Emit emit_;
    std::vector<ReplayPair> group_;
};

// Log line of the replay plugin on the server's standard output.
void Log(const std::string &line);

}  // namespace replay
