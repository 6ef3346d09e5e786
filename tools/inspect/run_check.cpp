#include "run_check.h"

#include "json_scan.h"
#include "mapped_file.h"
#include "record_files.h"
#include "sha256.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

const char* const kRunSummaryName = "run_summary.json";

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

struct Listed
{
    std::uint64_t size = 0;
    std::string sha256;
};

// A count as the summary writes it: an integer, or a double that holds one (a JSON
// writer may print large counts in exponent form).
bool Count(const JsonValue* v, std::uint64_t& out)
{
    if (v == nullptr || v->type != JsonValue::Number)
        return false;
    if (v->ToU64(out))
        return true;
    double d = 0.0;
    if (!v->ToDouble(d) || !(d >= 0.0) || d >= 18446744073709551616.0 || std::floor(d) != d)
        return false;
    out = std::uint64_t(d);
    return true;
}

bool Text(const JsonValue* v, std::string& out)
{
    if (v == nullptr || (v->type != JsonValue::String && v->type != JsonValue::Number))
        return false;
    out = v->text;
    return true;
}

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

bool ReadSummary(const std::string& path, RunCheck& check, std::map<std::string, Listed>& listed,
                 std::string& error)
{
    MappedFile file;
    if (!file.Open(path, error))
        return false;
    const std::string where = path + ": ";
    std::size_t pos = 0;
    JsonValue root;
    JsonError jerror;
    if (!ParseJsonValue(file.data(), file.size(), pos, root, jerror)) {
        error = where + "not valid JSON at byte offset " + std::to_string(jerror.offset) + ": " +
                jerror.message;
        return false;
    }
    SkipJsonSpace(file.data(), file.size(), pos);
    if (pos != file.size() || root.type != JsonValue::Object) {
        error = where + "not one JSON object";
        return false;
    }
    const JsonValue* files = root.Find("files");
    if (!Count(root.Find("events_stored"), check.events_stored) || files == nullptr ||
        files->type != JsonValue::Array) {
        error = where + "no \"events_stored\" count or no \"files\" list";
        return false;
    }
    Text(root.Find("run_id"), check.run_id);
    Text(root.Find("started"), check.started);
    Text(root.Find("stopped"), check.stopped);
    Count(root.Find("events_lost"), check.events_lost);
    const JsonValue* errors = root.Find("errors");
    if (errors != nullptr && errors->type == JsonValue::Array) {
        for (const JsonValue& e : errors->items) {
            RunCheck::RecorderError r;
            Text(e.Find("path"), r.path);
            Text(e.Find("error"), r.error);
            check.errors.push_back(r);
            // The server could not bring every event read into the files at a boundary of
            // the run: the folder may match its summary and still not be the whole run.
            if (r.path == "chains")
                check.mismatches.push_back({RunMismatch::NotDrained, std::string(), r.error});
        }
    }
    for (std::size_t i = 0; i < files->items.size(); ++i) {
        const JsonValue& f = files->items[i];
        std::string name;
        Listed entry;
        const JsonValue* nameValue = f.Find("name");
        const JsonValue* shaValue = f.Find("sha256");
        if (nameValue == nullptr || nameValue->type != JsonValue::String || nameValue->text.empty() ||
            !Count(f.Find("size"), entry.size) || shaValue == nullptr ||
            shaValue->type != JsonValue::String || !IsSha256(shaValue->text)) {
            error = where + "entry " + std::to_string(i + 1) +
                    " of \"files\" lacks a name, a size or a SHA-256 of 64 hex digits";
            return false;
        }
        entry.sha256 = Lower(shaValue->text);
        if (!listed.emplace(nameValue->text, entry).second) {
            error = where + "\"" + nameValue->text + "\" is listed twice";
            return false;
        }
    }
    check.files_listed = listed.size();
    return true;
}

} // namespace

bool CheckRunFolder(const std::string& folder, RunCheck& check, std::string& error)
{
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
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kindError;
        if (entry.is_symlink(kindError) || !entry.is_regular_file(kindError))
            continue;
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (name != kRunSummaryName)
            found.emplace(name, entry.path());
    }
    if (ec) {
        error = "cannot list " + folder + ": " + ec.message();
        return false;
    }
    check.files_found = found.size();

    std::vector<RunMismatch> missing;
    for (const auto& [name, want] : listed) {
        if (found.count(name) == 0)
            missing.push_back({RunMismatch::Missing, name, "missing (listed in the summary)"});
    }
    for (const auto& [name, path] : found) {
        const auto it = listed.find(name);
        MappedFile file;
        std::string openError;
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
    if (check.events_counted != check.events_stored) {
        check.mismatches.push_back({RunMismatch::EventsStored, std::string(),
                                    std::to_string(check.events_counted) +
                                        " event records in the event files, the summary says " +
                                        std::to_string(check.events_stored) + " stored"});
    }
    return true;
}
