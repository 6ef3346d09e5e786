#pragma once

// Export of event files and run folders to HDF5, so a notebook reads a run with h5py
// instead of a reader of the binary records:
//   /events                one compound row per event record (see docs/file-formats.md)
//   /histograms/<block>/   the histograms a block saved with the run, as datasets
//   attributes of /        the keys of the run's run_summary.json
// Only orvane-inspect links libhdf5; the readers it uses stay free of it.

#include <cstdint>
#include <string>
#include <vector>

struct Hdf5Export
{
    std::uint64_t events = 0;
    std::vector<std::string> event_files;  // in the order their events were written
    std::vector<std::string> histograms;   // block names
    std::vector<std::string> damaged;      // messages: files kept up to their damage, or skipped
    std::vector<std::string> notes;        // for people, not failures
};

// Writes `output` from an event file or a run folder. False with `error` when nothing
// usable could be written (no event file, an unreadable input, a failed write); the
// output is then removed. True otherwise; `result.damaged` says what was cut or skipped.
bool ExportHdf5(const std::string& input, const std::string& output, Hdf5Export& result,
                std::string& error);
