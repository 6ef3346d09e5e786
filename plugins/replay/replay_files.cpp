#include "replay_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "mapped_file.h"
#include "record_files.h"

namespace fs = std::filesystem;

namespace replay {

namespace {

// A group of one timestamp larger than this (a file whose timestamps all agree) is
// handed out as it stands, so that matching stays cheap; pairs are never that large.
constexpr size_t kMaxGroup = 1024;

constexpr size_t kEventHeader = 14;  // "ORVS" + ten digits

uint32_t U32At(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A dumper fed with rate-counter snapshots writes them after an event header: timestamp,
// channel count N, four zero bytes, then 24 bytes per channel. The first records are
// checked for that framing; event records match it only by accident.
bool LooksLikeRateSnapshots(const MappedFile &file)
{
    const size_t size = file.size();
    if (size < kEventHeader + 16) {
        return false;
    }
    const uint32_t channels = U32At(file.data() + kEventHeader + 8);
    if (channels < 1 || channels > kMaxChannels) {
        return false;
    }
    const size_t record = 16 + 24 * size_t(channels);
    if ((size - kEventHeader) % record != 0) {
        return false;
    }
    for (size_t pos = kEventHeader, k = 0; pos < size && k < 8; pos += record, ++k) {
        if (U32At(file.data() + pos + 8) != channels || U32At(file.data() + pos + 12) != 0) {
            return false;
        }
    }
    return true;
}

// Checks one file; true with `records` for an event file, false with the reason otherwise.
bool CheckFile(const std::string &path, uint64_t &records, std::string &why)
{
    MappedFile file;
    if (!file.Open(path, why)) {
        return false;
    }
    ScanOptions options;
    options.name = path;
    ScanResult scan;
    ScanBuffer(file.data(), file.size(), options, scan);
    if (scan.kind == FileKind::Rate || scan.kind == FileKind::Waveform) {
        why = path + " holds " + KindName(scan.kind) + " records, not energy events";
        return false;
    }
    if (scan.kind == FileKind::Stat) {
        why = path + " is a statistics file, not an event file";
        return false;
    }
    if (scan.kind != FileKind::Event) {
        why = path + " is not a recorded event file" + (scan.problem.empty() ? "" : " (" + scan.problem + ")");
        return false;
    }
    if (scan.encoding == FileEncoding::Binary && LooksLikeRateSnapshots(file)) {
        why = path + " holds rate-counter snapshots, not energy events";
        return false;
    }
    records = scan.records;
    return true;
}

}  // namespace

void Log(const std::string &line)
{
    const std::string text = "replay: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool SplitRecordingName(const std::string &file_name, std::string &stem, uint64_t &index)
{
    const size_t dot = file_name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    const std::string ext = file_name.substr(dot);
    if (ext != ".bin" && ext != ".csv" && ext != ".json") {
        return false;
    }
    const size_t underscore = file_name.rfind('_', dot);
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == dot || dot - underscore > 19) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = underscore + 1; i < dot; ++i) {
        const char c = file_name[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + uint64_t(c - '0');
    }
    stem = file_name.substr(0, underscore);
    index = value;
    return true;
}

bool BuildReplaySet(const std::string &path, ReplaySet &set, std::string &why)
{
    set = ReplaySet();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        why = "cannot open " + path + ": " + (ec ? ec.message() : "no such file or folder");
        return false;
    }
    if (!fs::is_directory(status)) {
        ReplayFile file{path, 0};
        if (!CheckFile(path, file.records, why)) {
            return false;
        }
        set.files.push_back(file);
        set.records = file.records;
        return true;
    }

    struct Candidate {
        std::string stem;
        uint64_t index;
        std::string path;
    };
    std::vector<Candidate> candidates;
    fs::directory_iterator it(path, ec);
    if (ec) {
        why = "cannot read the folder " + path + ": " + ec.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            why = "cannot read the folder " + path + ": " + ec.message();
            return false;
        }
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) {
            continue;
        }
        Candidate c;
        if (SplitRecordingName(it->path().filename().string(), c.stem, c.index)) {
            c.path = it->path().string();
            candidates.push_back(std::move(c));
        }
    }
    // Name, then index, then the extension (one dumper writes one format per run).
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        return std::tie(a.stem, a.index, a.path) < std::tie(b.stem, b.index, b.path);
    });
    for (const Candidate &c : candidates) {
        ReplayFile file{c.path, 0};
        std::string skipped;
        if (!CheckFile(c.path, file.records, skipped)) {
            Log("skipping " + skipped);
            continue;
        }
        set.files.push_back(file);
        set.records += file.records;
    }
    if (set.files.empty()) {
        why = "no event files in the folder " + path;
        return false;
    }
    return true;
}

void PairBuilder::Add(uint64_t timestamp, uint32_t channel, uint32_t energy_raw, uint8_t flags)
{
    if (!group_.empty() && (group_.front().time != timestamp || group_.size() >= kMaxGroup)) {
        Flush();
    }
    const uint32_t pair = channel >> 1;
    const uint8_t side = uint8_t(1u << (channel & 1u));
    for (ReplayPair &open : group_) {
        if (open.pair == pair && open.sides != 3 && (open.sides & side) == 0) {
            open.sides = 3;
            (side == 1 ? open.energy_a : open.energy_b) = energy_raw;
            return;
        }
    }
    ReplayPair p;
    p.time = timestamp;
    p.pair = pair;
    p.sides = side;
    (side == 1 ? p.energy_a : p.energy_b) = energy_raw;
    // Both inputs of a pair carry the pair's flags; the binary form packs them as
    // flag_a + 2 * flag_b, which unpacks exactly for the 0/1 flags boards set.
    p.flag_a = uint8_t(flags & 1u);
    p.flag_b = uint8_t(flags >> 1);
    group_.push_back(p);
}

void PairBuilder::Flush()
{
    for (const ReplayPair &p : group_) {
        emit_(p);
    }
    group_.clear();
}

}  // namespace replay
