#pragma once

// Checks a run folder against the "run_summary.json" the server wrote into it when the
// run stopped: every listed file is there with its size and SHA-256, nothing else is
// there, and the event files hold as many records as the summary says were stored.

#include <cstdint>
#include <string>
#include <vector>

struct RunMismatch
{
    enum Problem { Missing, Size, Sha256, NotListed, Unreadable, EventsStored, NotDrained };
    Problem problem = Missing;
    std::string name;   // path relative to the run folder, '/' separated; empty: the folder
    std::string detail; // what differs, for people
};

const char* ProblemName(RunMismatch::Problem problem);

struct RunCheck
{
    // What the summary says.
    std::string run_id;
    std::string started;
    std::string stopped;
    std::uint64_t events_stored = 0;
    std::uint64_t events_lost = 0;
    struct RecorderError
    {
        std::string path;
        std::string error;
    };
    std::vector<RecorderError> errors;
    std::uint64_t files_listed = 0;

    // What the folder holds.
    std::uint64_t files_found = 0;    // regular files, the summary itself left out
    std::uint64_t events_counted = 0; // records of the event files found
    std::vector<std::string> event_files;

    // Files found (by name), then files missing, then the event count.
    std::vector<RunMismatch> mismatches;
};

extern const char* const kRunSummaryName; // "run_summary.json"

// False with `error` set when the folder or its summary cannot be read or the summary
// is not one; true otherwise, with the mismatches (if any) in `check`.
bool CheckRunFolder(const std::string& folder, RunCheck& check, std::string& error);
