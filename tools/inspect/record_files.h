#pragma once

// Readers for the files the board server records:
//   event files   ("ORVS" binary, or CSV / JSON) written by the event dumper,
//   rate files    ("ORVR" binary, or CSV / JSON) written by the rate counters sink,
//   waveform files("ORVO" binary, or CSV / JSON) written by the oscilloscope,
//   statistics files (".stat") beside every event file,
// and the run folder's other files, which are recognised and parsed but hold no records:
//   run_summary.json, histograms/<block>.json (saved with the run), the configuration copy.
// A reader walks a file once, checks its framing, hands every complete record to an
// optional sink and stops at the first damaged or missing byte, whose offset it reports.
// All reads are bounds-checked: any byte sequence is a valid input.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class FileKind { Unknown, Event, Rate, Waveform, Stat, Summary, Histogram, Config };
enum class FileEncoding { Unknown, Binary, Csv, Json };

const char* KindName(FileKind kind);
const char* EncodingName(FileEncoding encoding);
bool ParseKindName(const std::string& text, FileKind& kind);

// Channel counts above this are taken as corruption, not data (boards have 33 at most).
constexpr std::uint32_t kMaxChannels = 4096;
// Samples per waveform trace above this are taken as corruption.
constexpr std::uint32_t kMaxSamples = 1u << 24;

struct EnergyRecord
{
    std::uint64_t timestamp = 0;
    std::uint32_t channel = 0;
    std::uint32_t energy_raw = 0;
    // Binary files only: low half of the keV double and the packed flag byte.
    std::uint32_t energy_low = 0;
    std::uint8_t flags = 0;
};

// One rate-meter snapshot. From a binary file all four lists have `nchannels` values
// (rates as 32-bit floats widened to double); the CSV form leaves out the last output
// rate and the last output count, so those two lists are one shorter there.
struct RateRecord
{
    std::int64_t elapsed_ms = 0;
    std::int32_t nchannels = 0;
    std::vector<double> rates_in;
    std::vector<double> rates_out;
    std::vector<std::uint64_t> counts_in;
    std::vector<std::uint64_t> counts_out;
};

// One stored waveform; channel k's samples are at [k * n_samples, (k + 1) * n_samples).
struct WaveformRecord
{
    std::uint32_t n_channels = 0;
    std::uint32_t n_samples = 0;
    std::uint32_t n_analog = 0;
    std::uint32_t n_digital = 0;
    std::uint64_t timestamp = 0;
    std::vector<double> analog;
    std::vector<std::uint32_t> digital;
};

struct StatRecord
{
    double running_time_s = 0.0;
    std::int64_t total_events = 0;
    double event_rate_hz = 0.0;
    std::int64_t used_space = 0;
};

class RecordSink
{
public:
    virtual ~RecordSink() = default;
    virtual void OnEnergy(const EnergyRecord&) {}
    virtual void OnRate(const RateRecord&) {}
    virtual void OnWaveform(const WaveformRecord&) {}
    virtual void OnStat(const StatRecord&) {}
};

struct ScanResult
{
    FileKind kind = FileKind::Unknown;
    FileEncoding encoding = FileEncoding::Unknown;
    std::uint64_t file_size = 0;

    bool has_created = false;
    std::int64_t created = 0; // seconds since 1970 from a binary header

    std::uint64_t records = 0;

    // Record times: board timestamps (events, waveforms), dump milliseconds (rates),
    // running seconds (statistics, rounded down).
    bool has_time = false;
    std::uint64_t first_time = 0;
    std::uint64_t last_time = 0;
    std::uint64_t min_time = 0;
    std::uint64_t max_time = 0;

    // Events per channel; waveforms holding each channel; snapshots holding each channel.
    std::map<std::uint32_t, std::uint64_t> channels;

    // Rates: input and output counters of the last snapshot.
    std::vector<std::uint64_t> last_counts_in;
    std::vector<std::uint64_t> last_counts_out;
    // Statistics: the last line.
    StatRecord last_stat;
    // Summary, histogram and configuration files: what they are, for people.
    std::string description;

    bool complete = true;
    std::uint64_t damaged_offset = 0;
    bool truncated = false; // the file ends inside a record (as opposed to bad bytes)
    std::string problem;
};

struct ScanOptions
{
    FileKind kind = FileKind::Unknown; // forced kind for text files; checked against binary magic
    std::string name;                  // file name; its extension decides about empty files
    RecordSink* sink = nullptr;
};

void ScanBuffer(const unsigned char* data, std::size_t size, const ScanOptions& options,
                ScanResult& result);
