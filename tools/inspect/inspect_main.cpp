// orvane-inspect: checks, summarises and converts the files the board server records.
//
//   orvane-inspect FILE...                     summary of each file
//   orvane-inspect --json-summary FILE...      one JSON object per file, one per line
//   orvane-inspect --to csv|json [-o OUT] FILE convert a binary file to the server's text form
//   orvane-inspect --to hdf5 -o OUT.h5 FILE|FOLDER   events (and a run's histograms) to HDF5
//   orvane-inspect --spectrum CH [--bins N] [--max E] FILE   raw-energy spectrum of a channel
//   orvane-inspect [--check-run] FOLDER...     a run folder against its run_summary.json
//
// Exit status: 0 every file complete (every run folder as its summary says); 1 a file is
// truncated or damaged (the message names the byte offset), or a run folder differs from
// its summary (one message per difference); 2 bad command line, unreadable file, folder
// without a readable summary, or failed output.

#include "converters.h"
#include "hdf5_export.h"
#include "mapped_file.h"
#include "record_files.h"
#include "run_check.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The values are the process exit codes, so their order matters: callers combine statuses by
// letting STATUS_ERROR win over STATUS_DAMAGED, and STATUS_DAMAGED win over STATUS_OK.
enum Status { STATUS_OK = 0, STATUS_DAMAGED = 1, STATUS_ERROR = 2 };

// Printed to standard output by -h or --help, which then ends with status 0. It sits apart from
// the header comment, so a new option has to be added in both places.
const char* const kUsage =
    "Usage: orvane-inspect [options] FILE...\n"
    "       orvane-inspect [--json-summary] [--check-run] FOLDER...\n"
    "       orvane-inspect --to hdf5 --output FILE.h5 FILE|FOLDER\n"
    "Checks event (\"ORVS\"), rate (\"ORVR\") and waveform (\"ORVO\") files of the Orvane\n"
    "board server, their CSV and JSON forms and \".stat\" files, and prints a summary.\n"
    "The other files of a run folder (run_summary.json, histograms/<block>.json, the\n"
    "configuration copy) are recognised and checked to parse.\n"
    "A folder is checked as a run folder against the run_summary.json the server wrote\n"
    "into it when the run stopped: sizes, SHA-256 checksums, files missing or not listed,\n"
    "and the event records of its event files against \"events_stored\".\n"
    "\n"
    "Options:\n"
    "  --json-summary        print each summary as one JSON object on one line\n"
    "  --check-run           every operand is a run folder (a folder is checked as one\n"
    "                        anyway; with this option a file operand is an error)\n"
    "  --kind KIND           kind of a text file: event, rate, waveform or stat\n"
    "                        (recognised from its content when omitted)\n"
    "  --to csv|json         convert a binary file to the text form the server writes\n"
    "  --to hdf5             write the events of an event file or of a run folder's event\n"
    "                        files (in name and index order) as the dataset /events of an\n"
    "                        HDF5 file, with the run's saved histograms (/histograms/BLOCK)\n"
    "                        and its run_summary.json keys as attributes; needs --output\n"
    "  -o, --output PATH     write the conversion to PATH instead of standard output\n"
    "  --spectrum CH         print the raw-energy spectrum of channel CH of an event file\n"
    "  --bins N              spectrum bins (default 1024)\n"
    "  --max E               spectrum range [0, E) in raw units (default: the next power\n"
    "                        of two above the channel's largest value)\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 complete, 1 truncated or damaged (offset named on standard error)\n"
    "or a run folder that differs from its summary (one line per difference on standard\n"
    "error), 2 bad command line, unreadable file, folder without a readable summary or\n"
    "failed output.\n";

// Filled by ParseArguments from the command line. The later options of the same name override
// earlier ones; the operands are collected in the order given.
struct Options
{
    bool json_summary = false;
    bool check_run = false;
    // Unknown lets the scanner recognise the kind from the file's content; --kind replaces it.
    FileKind kind = FileKind::Unknown;
    bool convert = false;
    // Set together with convert by --to hdf5; in that case `to` is ignored and main sends the run
    // to ConvertHdf5.
    bool hdf5 = false;
    TextFormat to = TextFormat::Csv;
    std::string output;
    bool spectrum = false;
    // Set by --spectrum; the bins and max fields only take effect when spectrum is true.
    std::uint32_t channel = 0;
    std::uint32_t bins = 1024;
    // With 0, Spectrum makes a first pass to find the largest raw energy and picks a power of two
    // above it.
    std::uint64_t max = 0; // 0: chosen from the data
    std::vector<std::string> files;
};

// All diagnostics go to standard error with the program prefix, so standard output carries only
// summaries, conversions and spectra.
void Error(const std::string& text)
{
    std::fprintf(stderr, "orvane-inspect: %s\n", text.c_str());
}

// Accepts only a non-empty string of digits that fills the whole text and fits in T. For example,
// "12x", "" and "4294967296" for a uint32_t all fail, because from_chars stops early, reads
// nothing, or reports out of range. A leading sign or space is never accepted.
template <typename T>
bool ParseUnsigned(const char* text, T& out)
{
    const char* end = text + std::strlen(text);
    const auto res = std::from_chars(text, end, out);
    return res.ec == std::errc() && res.ptr == end && end != text;
}

// false: stop with `status`.
bool ParseArguments(int argc, char** argv, Options& o, int& status)
{
    // Starts as an error, so every early false return below exits with 2. Only the help path
    // resets it to 0.
    status = STATUS_ERROR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the value is
        // never read again as a file. An option at the end of the line fails with a message.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                Error("option " + arg + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            status = STATUS_OK;
            return false;
        } else if (arg == "--json-summary") {
            o.json_summary = true;
        } else if (arg == "--check-run") {
            o.check_run = true;
        } else if (arg == "--kind") {
            if (!value(v))
                return false;
            if (!ParseKindName(v, o.kind)) {
                Error(std::string("unknown kind: ") + v);
                return false;
            }
        } else if (arg == "--to") {
            if (!value(v))
                return false;
            o.convert = true;
            if (std::strcmp(v, "csv") == 0) {
                o.to = TextFormat::Csv;
            } else if (std::strcmp(v, "json") == 0) {
                o.to = TextFormat::Json;
            } else if (std::strcmp(v, "hdf5") == 0) {
                o.hdf5 = true;
            } else {
                Error(std::string("--to takes csv, json or hdf5, not ") + v);
                return false;
            }
        } else if (arg == "-o" || arg == "--output") {
            if (!value(v))
                return false;
            o.output = v;
        } else if (arg == "--spectrum") {
            if (!value(v))
                return false;
            o.spectrum = true;
            if (!ParseUnsigned(v, o.channel)) {
                Error(std::string("invalid channel: ") + v);
                return false;
            }
        } else if (arg == "--bins") {
            if (!value(v))
                return false;
            // The bins range is 1 to 2^24. That keeps ceil(i * max / bins) in Spectrum within 64
            // bits, even at the largest max of 2^32.
            if (!ParseUnsigned(v, o.bins) || o.bins == 0 || o.bins > (1u << 24)) {
                Error(std::string("--bins takes 1 to 16777216, not ") + v);
                return false;
            }
        } else if (arg == "--max") {
            if (!value(v))
                return false;
            if (!ParseUnsigned(v, o.max) || o.max == 0 || o.max > (std::uint64_t(1) << 32)) {
                Error(std::string("--max takes 1 to 4294967296, not ") + v);
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            Error("unknown option " + arg + " (see --help)");
            return false;
        } else {
            o.files.push_back(arg);
        }
    }
    // The consistency checks run only after every argument has been read, so options may come
    // before or after the operands.
    if (o.files.empty()) {
        Error("no file given (see --help)");
        return false;
    }
    if (o.check_run && (o.convert || o.spectrum)) {
        Error("--check-run excludes --to and --spectrum");
        return false;
    }
    if (o.convert && o.spectrum) {
        Error("--to and --spectrum exclude each other");
        return false;
    }
    // Convert, ConvertHdf5 and Spectrum each read only o.files.front(), so more operands are
    // refused here instead of being silently ignored.
    if ((o.convert || o.spectrum) && o.files.size() != 1) {
        Error("--to and --spectrum take exactly one file");
        return false;
    }
    if (o.hdf5 && o.output.empty()) {
        Error("--to hdf5 needs --output FILE.h5");
        return false;
    }
    // A bare --output is rejected; this includes --output together with --spectrum, whose table
    // always goes to standard output.
    if (!o.output.empty() && !o.convert) {
        Error("--output goes with --to");
        return false;
    }
    return true;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out.append(buf);
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
    return out;
}

// Uses the POSIX gmtime_r, so the result does not depend on the local time zone. A value that
// gmtime_r cannot convert yields "?".
std::string Utc(std::int64_t seconds)
{
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr)
        return "?";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// Gives the unit for the time span that PrintSummary prints. Event and waveform files, and
// anything else, fall to the default.
const char* TimeUnit(FileKind kind)
{
    switch (kind) {
    case FileKind::Rate: return "ms of dump time";
    case FileKind::Stat: return "s of running time";
    default: return "board time units";
    }
}

// Writes a JSON array of decimals; for example, {3, 0, 7} becomes [3,0,7] and an empty vector
// becomes [].
void ListU64(std::string& out, const std::vector<std::uint64_t>& values)
{
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        AppendDecimal(out, values[i]);
    }
    out.push_back(']');
}

// The run folder's files beside the recordings.
bool HoldsNoRecords(FileKind kind)
{
    return kind == FileKind::Summary || kind == FileKind::Histogram || kind == FileKind::Config;
}

// Every key is written for every file, with null where a value is absent. Scripts can therefore
// read a fixed shape, and only rate and stat files add their own extra keys. The output is one
// line per file.
void PrintJsonSummary(const std::string& path, const ScanResult& r)
{
    std::string out = "{\"file\":" + JsonString(path);
    out += ",\"kind\":\"" + std::string(KindName(r.kind)) + "\"";
    out += ",\"format\":\"" + std::string(EncodingName(r.encoding)) + "\"";
    out += ",\"size\":";
    AppendDecimal(out, r.file_size);
    out += ",\"created\":";
    if (r.has_created)
        AppendDecimal(out, r.created);
    else
        out += "null";
    out += ",\"records\":";
    AppendDecimal(out, r.records);
    const char* times[] = {"first_time", "last_time", "min_time", "max_time"};
    const std::uint64_t values[] = {r.first_time, r.last_time, r.min_time, r.max_time};
    for (int i = 0; i < 4; ++i) {
        out += ",\"" + std::string(times[i]) + "\":";
        // All four times are null together when the file has no timed record; they are never
        // partly present.
        if (r.has_time)
            AppendDecimal(out, values[i]);
        else
            out += "null";
    }
    out += ",\"channels\":{";
    bool first = true;
    for (const auto& [channel, count] : r.channels) {
        if (!first)
            out.push_back(',');
        first = false;
        // JSON object keys must be strings, so the channel number is quoted, for example "3":120.
        out += "\"" + std::to_string(channel) + "\":";
        AppendDecimal(out, count);
    }
    out += "}";
    if (r.kind == FileKind::Rate) {
        out += ",\"last_counts_in\":";
        ListU64(out, r.last_counts_in);
        out += ",\"last_counts_out\":";
        ListU64(out, r.last_counts_out);
    }
    if (r.kind == FileKind::Stat) {
        out += ",\"total_events\":";
        AppendDecimal(out, r.last_stat.total_events);
        out += ",\"used_space\":";
        AppendDecimal(out, r.last_stat.used_space);
        out += ",\"running_time\":";
        AppendGeneral6(out, r.last_stat.running_time_s);
    }
    if (!r.description.empty())
        out += ",\"description\":" + JsonString(r.description);
    out += std::string(",\"complete\":") + (r.complete ? "true" : "false");
    out += std::string(",\"truncated\":") + (r.truncated ? "true" : "false");
    out += ",\"damaged_offset\":";
    // A complete file has no damage offset, so null is written; "problem" still follows, possibly
    // as an empty string.
    if (r.complete)
        out += "null";
    else
        AppendDecimal(out, r.damaged_offset);
    out += ",\"problem\":" + JsonString(r.problem) + "}\n";
    std::fputs(out.c_str(), stdout);
}

void PrintSummary(const std::string& path, const ScanResult& r)
{
    std::printf("%s: %s file (%s), %llu bytes\n", path.c_str(), KindName(r.kind),
                EncodingName(r.encoding), static_cast<unsigned long long>(r.file_size));
    if (r.has_created)
        std::printf("  created: %s (%lld)\n", Utc(r.created).c_str(), static_cast<long long>(r.created));
    if (!r.description.empty())
        std::printf("  %s\n", r.description.c_str());
    // Summary, histogram and configuration files are only checked to parse, so a record count
    // would mean nothing for them and is left out.
    if (!HoldsNoRecords(r.kind))
        std::printf("  records: %llu\n", static_cast<unsigned long long>(r.records));
    if (r.has_time) {
        // The span uses the smallest and largest times, not the first and last, so records written
        // out of order still give a non-negative span.
        std::printf("  time span: %llu .. %llu (%llu %s)\n",
                    static_cast<unsigned long long>(r.min_time),
                    static_cast<unsigned long long>(r.max_time),
                    static_cast<unsigned long long>(r.max_time - r.min_time), TimeUnit(r.kind));
    }
    if (!r.channels.empty()) {
        // Only event and waveform files get their own words; every other kind that has channels,
        // such as rate files, is shown as snapshots.
        const char* what = r.kind == FileKind::Event      ? "events"
                           : r.kind == FileKind::Waveform ? "waveforms"
                                                          : "snapshots";
        std::printf("  %s per channel:\n", what);
        for (const auto& [channel, count] : r.channels) {
            std::printf("    channel %u: %llu", channel, static_cast<unsigned long long>(count));
            // The last counts are indexed by channel number. The bounds checks skip a channel that
            // has no entry instead of reading past the vectors.
            if (r.kind == FileKind::Rate && channel < r.last_counts_in.size()) {
                std::printf("  (last counts in %llu",
                            static_cast<unsigned long long>(r.last_counts_in[channel]));
                if (channel < r.last_counts_out.size())
                    std::printf(", out %llu", static_cast<unsigned long long>(r.last_counts_out[channel]));
                std::printf(")");
            }
            std::printf("\n");
        }
    }
    if (r.kind == FileKind::Stat && r.records > 0) {
        std::string rt;
        AppendGeneral6(rt, r.last_stat.running_time_s);
        std::printf("  last line: %s s, %lld events, %lld bytes\n", rt.c_str(),
                    static_cast<long long>(r.last_stat.total_events),
                    static_cast<long long>(r.last_stat.used_space));
    }
    if (r.complete)
        std::printf("  complete\n");
    else
        std::printf("  %s at byte offset %llu: %s\n", r.truncated ? "TRUNCATED" : "DAMAGED",
                    static_cast<unsigned long long>(r.damaged_offset), r.problem.c_str());
}

// Standard error gets the same offset and problem that the summary printed. This keeps damage
// visible when standard output is redirected.
void ReportDamage(const std::string& path, const ScanResult& r)
{
    Error(path + ": " + (r.truncated ? "truncated" : "damaged") + " at byte offset " +
          std::to_string(r.damaged_offset) + ": " + r.problem);
}

// "matches" depends only on the mismatches; recorder errors are listed but never make it false. A
// mismatch with an empty name concerns the run as a whole and is written with a null name.
void PrintRunJson(const std::string& folder, const RunCheck& c)
{
    std::string out = "{\"folder\":" + JsonString(folder);
    out += ",\"run_id\":" + JsonString(c.run_id);
    out += ",\"started\":" + JsonString(c.started);
    out += ",\"stopped\":" + JsonString(c.stopped);
    out += ",\"files_listed\":";
    AppendDecimal(out, c.files_listed);
    out += ",\"files_found\":";
    AppendDecimal(out, c.files_found);
    out += ",\"events_stored\":";
    AppendDecimal(out, c.events_stored);
    out += ",\"events_counted\":";
    AppendDecimal(out, c.events_counted);
    out += ",\"events_lost\":";
    AppendDecimal(out, c.events_lost);
    out += ",\"event_files\":[";
    for (std::size_t i = 0; i < c.event_files.size(); ++i)
        out += (i > 0 ? "," : "") + JsonString(c.event_files[i]);
    out += "],\"errors\":[";
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
        out += (i > 0 ? ",{\"path\":" : "{\"path\":") + JsonString(c.errors[i].path) +
               ",\"error\":" + JsonString(c.errors[i].error) + "}";
    }
    out += "],\"mismatches\":[";
    for (std::size_t i = 0; i < c.mismatches.size(); ++i) {
        const RunMismatch& m = c.mismatches[i];
        out += (i > 0 ? ",{\"name\":" : "{\"name\":") + (m.name.empty() ? "null" : JsonString(m.name)) +
               ",\"problem\":\"" + ProblemName(m.problem) + "\",\"detail\":" + JsonString(m.detail) + "}";
    }
    out += std::string("],\"matches\":") + (c.mismatches.empty() ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
}

void PrintRun(const std::string& folder, const RunCheck& c)
{
    // The pointer refers to a string owned by c, which outlives the printf call, so it stays valid
    // while in use.
    auto shown = [](const std::string& text) { return text.empty() ? "?" : text.c_str(); };
    std::printf("%s: run %s, %s .. %s\n", folder.c_str(), shown(c.run_id), shown(c.started), shown(c.stopped));
    std::printf("  files: %llu listed, %llu in the folder\n", static_cast<unsigned long long>(c.files_listed),
                static_cast<unsigned long long>(c.files_found));
    std::printf("  event records: %llu in the event files (%zu), %llu stored by the summary\n",
                static_cast<unsigned long long>(c.events_counted), c.event_files.size(),
                static_cast<unsigned long long>(c.events_stored));
    // What the server reported about the run itself; the folder can match it and still
    // miss events.
    std::printf("  lost in the chains during the run: %llu events\n",
                static_cast<unsigned long long>(c.events_lost));
    for (const RunCheck::RecorderError& e : c.errors)
        std::printf("  recorder error: %s: %s\n", e.path.c_str(), e.error.c_str());
    for (const RunMismatch& m : c.mismatches)
        std::printf("  MISMATCH %s: %s\n", m.name.empty() ? "(run)" : m.name.c_str(), m.detail.c_str());
    // Like the exit status, this verdict ignores recorder errors and events lost during the run.
    if (c.mismatches.empty())
        std::printf("  the folder matches its summary\n");
    else
        std::printf("  %zu mismatches with the summary\n", c.mismatches.size());
}

// A folder without a readable summary returns 2 without printing anything on standard output.
// Otherwise the result is 1 when any mismatch was found, and 0 when none was.
int RunFolder(const Options& o, const std::string& folder)
{
    RunCheck check;
    std::string error;
    if (!CheckRunFolder(folder, check, error)) {
        Error(error);
        return STATUS_ERROR;
    }
    if (o.json_summary)
        PrintRunJson(folder, check);
    else
        PrintRun(folder, check);
    // Standard output is flushed before the mismatch lines go to standard error, so on a shared
    // terminal the summary appears first.
    std::fflush(stdout);
    // Each mismatch is reported as a path. For example, folder "run7" and name "a.orvs" give
    // "run7/a.orvs", and a trailing slash is not doubled. An unnamed mismatch is reported against
    // the folder itself.
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const RunMismatch& m : check.mismatches)
        Error((m.name.empty() ? folder : base + m.name) + ": " + m.detail);
    return check.mismatches.empty() ? STATUS_OK : STATUS_DAMAGED;
}

int Summaries(const Options& o)
{
    int status = STATUS_OK;
    for (const std::string& path : o.files) {
        std::error_code ec;
        // With --check-run every operand is taken as a folder, so a file operand fails in
        // CheckRunFolder. The error_code form of is_directory does not throw: a missing path
        // yields false and reaches file.Open, which reports it.
        if (o.check_run || std::filesystem::is_directory(path, ec)) {
            const int folderStatus = RunFolder(o, path);
            // Every operand is still processed after a failure. The worst status seen is kept, and
            // 2 is never lowered back to 1.
            if (folderStatus == STATUS_ERROR || (folderStatus == STATUS_DAMAGED && status == STATUS_OK))
                status = folderStatus;
            continue;
        }
        MappedFile file;
        std::string error;
        if (!file.Open(path, error)) {
            Error(error);
            status = STATUS_ERROR;
            continue;
        }
        ScanOptions so;
        so.kind = o.kind;
        so.name = path;
        ScanResult r;
        // Without a sink, the scan only summarises; the records are not copied anywhere.
        ScanBuffer(file.data(), file.size(), so, r);
        if (o.json_summary)
            PrintJsonSummary(path, r);
        else
            PrintSummary(path, r);
        // Flushed so this file's summary is printed before its damage message on standard error.
        std::fflush(stdout);
        if (!r.complete) {
            ReportDamage(path, r);
            if (status == STATUS_OK)
                status = STATUS_DAMAGED;
        }
    }
    return status;
}

int Convert(const Options& o)
{
    const std::string& path = o.files.front();
    MappedFile file;
    std::string error;
    if (!file.Open(path, error)) {
        Error(error);
        return STATUS_ERROR;
    }
    // Find the kind first, so nothing is written for a file that cannot be converted.
    ScanOptions so;
    so.kind = o.kind;
    so.name = path;
    ScanResult probe;
    ScanBuffer(file.data(), file.size(), so, probe);
    // Only a binary file of a recognised kind is converted, even when it is damaged. For anything
    // else the exit status follows the probe: 1 if the scan stopped at damage, 2 otherwise.
    if (probe.encoding != FileEncoding::Binary || probe.kind == FileKind::Unknown) {
        if (!probe.complete && probe.encoding == FileEncoding::Binary)
            ReportDamage(path, probe);
        else
            Error(path + ": only binary event, rate and waveform files are converted");
        return probe.complete ? STATUS_ERROR : STATUS_DAMAGED;
    }

    // The output file is opened only after the probe, so a refused input never creates or
    // truncates OUT. Opening with "wb" truncates an existing file.
    std::FILE* out = stdout;
    if (!o.output.empty()) {
        out = std::fopen(o.output.c_str(), "wb");
        if (out == nullptr) {
            Error("cannot write " + o.output + ": " + std::strerror(errno));
            return STATUS_ERROR;
        }
    }
    TextConverter converter(probe.kind, o.to, out);
    converter.Begin();
    // The second scan streams each record into the converter through the sink. For a damaged file,
    // the output then holds the records that come before the damage.
    so.sink = &converter;
    ScanResult r;
    ScanBuffer(file.data(), file.size(), so, r);
    converter.End();
    // The error flag is read before fclose, and standard output is never closed. A failed write
    // returns 2, which takes precedence over any damage.
    const bool writeFailed = std::ferror(out) != 0;
    const bool closeFailed = out != stdout && std::fclose(out) != 0;
    if (writeFailed || closeFailed) {
        Error("writing " + (o.output.empty() ? std::string("standard output") : o.output) + " failed");
        return STATUS_ERROR;
    }
    if (!r.complete) {
        ReportDamage(path, r);
        Error("converted the " + std::to_string(r.records) + " complete records before the damage");
        return STATUS_DAMAGED;
    }
    return STATUS_OK;
}

int ConvertHdf5(const Options& o)
{
    const std::string& input = o.files.front();
    Hdf5Export result;
    std::string error;
    // When the export fails, the damaged messages are still printed, because they can explain why
    // no event file was usable.
    if (!ExportHdf5(input, o.output, result, error)) {
        Error(error);
        for (const std::string& text : result.damaged)
            Error(text);
        return STATUS_ERROR;
    }
    // Notes go to standard error like the damage messages but do not change the status. Only
    // damage makes the result 1.
    for (const std::string& text : result.notes)
        Error(text);
    for (const std::string& text : result.damaged)
        Error(text);
    std::printf("%s: %llu events from %zu event files, %zu histograms\n", o.output.c_str(),
                static_cast<unsigned long long>(result.events), result.event_files.size(),
                result.histograms.size());
    std::fflush(stdout);
    return result.damaged.empty() ? STATUS_OK : STATUS_DAMAGED;
}

int Spectrum(const Options& o)
{
    const std::string& path = o.files.front();
    MappedFile file;
    std::string error;
    if (!file.Open(path, error)) {
        Error(error);
        return STATUS_ERROR;
    }
    ScanOptions so;
    so.kind = o.kind;
    so.name = path;
    // The same ScanOptions are reused for both passes, and only the sink changes between them.
    std::uint64_t max = o.max;
    ScanResult r;
    if (max == 0) {
        MaxEnergySink largest(o.channel);
        so.sink = &largest;
        ScanBuffer(file.data(), file.size(), so, r);
        // Doubles from 1 until max is above the largest raw energy and at least the number of
        // bins. For example, a largest value of 3000 with 1024 bins gives 4096; a largest value of
        // 100 with 1024 bins gives 1024. Each bin is then at least one raw unit wide.
        max = 1;
        while (max <= largest.max() || max < o.bins)
            max <<= 1;
    }
    SpectrumSink spectrum(o.channel, o.bins, max);
    so.sink = &spectrum;
    ScanBuffer(file.data(), file.size(), so, r);
    // The kind is known only after a scan, so the check follows the scans. A file of another kind
    // gets no table: it ends with 2, or with 1 if its scan stopped at damage.
    if (r.kind != FileKind::Event) {
        if (!r.complete)
            ReportDamage(path, r);
        Error(path + ": a spectrum needs an event file");
        return r.complete ? STATUS_ERROR : STATUS_DAMAGED;
    }

    std::printf("# channel %u of %s: %llu events, %u bins over raw energy [0, %llu), %llu at or above %llu\n",
                o.channel, path.c_str(), static_cast<unsigned long long>(spectrum.events()), o.bins,
                static_cast<unsigned long long>(max), static_cast<unsigned long long>(spectrum.overflow()),
                static_cast<unsigned long long>(max));
    std::printf("# bin_low,bin_high,count  (a bin holds the raw values bin_low <= e < bin_high)\n");
    const auto& counts = spectrum.counts();
    const std::uint64_t bins = counts.size();
    // The edges are computed in integers. For example, max 1000 and 3 bins give the edges 0, 334,
    // 667 and 1000. When bins divides max, as with 4096 and 1024, every bin has the same width, 4
    // here. The product i * max stays below 2^57 within the accepted ranges.
    auto edge = [&](std::uint64_t i) { return (i * max + bins - 1) / bins; }; // ceil(i * max / bins)
    for (std::uint64_t i = 0; i < bins; ++i) {
        std::printf("%llu,%llu,%llu\n", static_cast<unsigned long long>(edge(i)),
                    static_cast<unsigned long long>(edge(i + 1)),
                    static_cast<unsigned long long>(counts[std::size_t(i)]));
    }
    std::fflush(stdout);
    // A damaged event file still gets the spectrum of its records before the damage; the status 1
    // tells that it is partial.
    if (!r.complete) {
        ReportDamage(path, r);
        return STATUS_DAMAGED;
    }
    return STATUS_OK;
}

} // namespace

// ParseArguments makes --to and --spectrum exclusive, so at most one of the three paths below can
// apply. Summaries handles both plain files and run folders.
int main(int argc, char** argv)
{
    Options o;
    int status = STATUS_OK;
    if (!ParseArguments(argc, argv, o, status))
        return status;
    if (o.convert)
        return o.hdf5 ? ConvertHdf5(o) : Convert(o);
    if (o.spectrum)
        return Spectrum(o);
    return Summaries(o);
}
