/*
 * Checks a run folder against its summary file. ReadSummary parses the summary into the RunCheck
 * and into a map from each listed name to its size and lower-cased SHA-256. CheckRunFolder then
 * walks the folder, compares every regular file against that map and scans it to count event
 * records. It adds missing files and any event-count difference last. A difference is recorded as
 * a mismatch in the RunCheck; false is returned only when the folder or summary cannot be read or
 * the summary is malformed.
 */
#include "run_check.h"

#include "json_read.h"
#include "mapped_file.h"
#include "record_files.h"
#include "file_digest.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

// The walk skips this name at the top of the folder, so the summary never checks itself.
const char* const kRunSummaryName = "run_summary.json";

// Values outside the enum fall through to "unknown".
const char* ProblemName(RunMismatch::Problem problem)
{
    switch (problem) {
    case RunMismatch::Missing: return "missing";
    case RunMismatch::Size: return "size";
    case RunMismatch::Sha256: return "sha256";
    case RunMismatch::NotListed: return "not_listed";
    case RunMismatch::Unreadable: return "unreadable";
    case RunMismatch::EventsStored: return "events_stored";
    case RunMismatch::NotDrained: return "not_drained";
    }
    return "unknown";
}

namespace {

// What the summary claims for one file; sha256 is stored lower case so it can be compared as text
// with the digest computed from the file.
struct Listed
{
    std::uint64_t size = 0;
    std::string sha256;
};

using simdjson::dom::element;

// A count as the summary writes it: an integer, or a double that holds one (a JSON
// writer may print large counts in exponent form).
bool Count(element object, const char* key, std::uint64_t& out)
{
    element v;
    if (!JsonMember(object, key, v) || !v.is_number())
        return false;
    if (JsonU64(v, out))
        return true;
    double d = 0.0;
    // Rejects negatives, NaN (fails d >= 0.0), 2^64 and above, and fractions: 1e6 gives 1000000,
    // 1.5 fails, and 1.8446744073709552e19 fails because it equals 2^64.
    if (!JsonDouble(v, d) || !(d >= 0.0) || d >= 18446744073709551616.0 || std::floor(d) != d)
        return false;
    out = std::uint64_t(d);
    return true;
}

bool Text(element object, const char* key, std::string& out)
{
    element v;
    return JsonMember(object, key, v) && JsonText(v, out);
}

// Either letter case is accepted here; Lower then normalises the accepted text.
bool IsSha256(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    }
    return text;
}

// Only "events_stored" and the "files" list are required; the other summary fields are optional
// and stay empty or zero when absent.
bool ReadSummary(const std::string& path, RunCheck& check, std::map<std::string, Listed>& listed,
                 std::string& error)
{
    MappedFile file;
    if (!file.Open(path, error))
        return false;
    const std::string where = path + ": ";
    simdjson::dom::parser parser;
    element root;
    const simdjson::error_code parseError = parser.parse(file.data(), file.size()).get(root);
    if (parseError != simdjson::SUCCESS) {
        error = where + "not valid JSON: " + simdjson::error_message(parseError);
        return false;
    }
    if (!root.is_object()) {
        error = where + "not one JSON object";
        return false;
    }
    element filesValue;
    simdjson::dom::array files;
    if (!Count(root, "events_stored", check.events_stored) || !JsonMember(root, "files", filesValue) ||
        filesValue.get_array().get(files) != simdjson::SUCCESS) {
        error = where + "no \"events_stored\" count or no \"files\" list";
        return false;
    }
    // Results are ignored: a missing or wrongly typed field leaves the default set by
    // CheckRunFolder's reset.
    Text(root, "run_id", check.run_id);
    Text(root, "started", check.started);
    Text(root, "stopped", check.stopped);
    Count(root, "events_lost", check.events_lost);
    element errorsValue;
    simdjson::dom::array errors;
    if (JsonMember(root, "errors", errorsValue) && errorsValue.get_array().get(errors) == simdjson::SUCCESS) {
        for (element e : errors) {
            RunCheck::RecorderError r;
            Text(e, "path", r.path);
            Text(e, "error", r.error);
            check.errors.push_back(r);
            // The server could not bring every event read into the files at a boundary of
            // the run: the folder may match its summary and still not be the whole run.
            if (r.path == "chains")
                check.mismatches.push_back({RunMismatch::NotDrained, std::string(), r.error});
        }
    }
    // Counts from 1 so the error message names entries the way a person counts them.
    std::size_t i = 0;
    for (element f : files) {
        ++i;
        Listed entry;
        element nameValue;
        element shaValue;
        std::string_view name;
        std::string_view sha;
        if (!JsonMember(f, "name", nameValue) || nameValue.get_string().get(name) != simdjson::SUCCESS ||
            name.empty() || !Count(f, "size", entry.size) || !JsonMember(f, "sha256", shaValue) ||
            shaValue.get_string().get(sha) != simdjson::SUCCESS || !IsSha256(std::string(sha))) {
            error = where + "entry " + std::to_string(i) +
                    " of \"files\" lacks a name, a size or a SHA-256 of 64 hex digits";
            return false;
        }
        entry.sha256 = Lower(std::string(sha));
        // A name listed twice makes the whole summary unusable rather than letting one entry win.
        if (!listed.emplace(std::string(name), entry).second) {
            error = where + "\"" + std::string(name) + "\" is listed twice";
            return false;
        }
    }
    check.files_listed = listed.size();
    return true;
}

} // namespace

bool CheckRunFolder(const std::string& folder, RunCheck& check, std::string& error)
{
    // Resets every field so nothing from an earlier call leaks into this result.
    check = RunCheck();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = folder + " is not a folder";
        return false;
    }
    const fs::path root(folder);
    std::map<std::string, Listed> listed;
    if (!ReadSummary((root / kRunSummaryName).string(), check, listed, error))
        return false;

    // The server lists the regular files below the run folder, symbolic links left out.
    std::map<std::string, fs::path> found;
    // A listing error ends the loop through ec, which is reported after it; per-entry kind errors
    // make is_regular_file false, so that entry is just skipped.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kindError;
        if (entry.is_symlink(kindError) || !entry.is_regular_file(kindError))
            continue;
        // Relative, '/'-separated names match the summary's keys; a summary-named file in a
        // subfolder has a longer name and is therefore checked like any other file.
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (name != kRunSummaryName)
            found.emplace(name, entry.path());
    }
    if (ec) {
        error = "cannot list " + folder + ": " + ec.message();
        return false;
    }
    check.files_found = found.size();

    // Held back so missing files follow the mismatches of found files, as the header documents.
    std::vector<RunMismatch> missing;
    for (const auto& [name, want] : listed) {
        if (found.count(name) == 0)
            missing.push_back({RunMismatch::Missing, name, "missing (listed in the summary)"});
    }
    for (const auto& [name, path] : found) {
        const auto it = listed.find(name);
        MappedFile file;
        std::string openError;
        // An unreadable file gets no size or checksum check and is not scanned, so its records
        // never reach events_counted.
        if (!file.Open(path.string(), openError)) {
            check.mismatches.push_back({RunMismatch::Unreadable, name, openError});
            continue;
        }
        if (it == listed.end()) {
            check.mismatches.push_back({RunMismatch::NotListed, name, "not listed in the summary"});
        } else if (file.size() != it->second.size) {
            // A different size implies a different checksum: one line says it.
            check.mismatches.push_back({RunMismatch::Size, name,
                                        "size " + std::to_string(file.size()) + " bytes, the summary says " +
                                            std::to_string(it->second.size)});
        } else {
            const std::string sha = Sha256Hex(file.data(), file.size());
            if (sha != it->second.sha256) {
                check.mismatches.push_back({RunMismatch::Sha256, name,
                                            "SHA-256 " + sha + " differs from the summary's " + it->second.sha256});
            }
        }
        // Every readable file is scanned, listed or not and matching or not, so records in
        // unlisted or altered event files still count.
        ScanOptions so;
        so.name = name;
        ScanResult r;
        ScanBuffer(file.data(), file.size(), so, r);
        if (r.kind == FileKind::Event) {
            check.events_counted += r.records;
            check.event_files.push_back(name);
        }
    }
    check.mismatches.insert(check.mismatches.end(), missing.begin(), missing.end());
    // For example, 1000 stored and 998 counted yields one mismatch with an empty name, meaning the
    // folder as a whole.
    if (check.events_counted != check.events_stored) {
        check.mismatches.push_back({RunMismatch::EventsStored, std::string(),
                                    std::to_string(check.events_counted) +
                                        " event records in the event files, the summary says " +
                                        std::to_string(check.events_stored) + " stored"});
    }
    return true;
}
