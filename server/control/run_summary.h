#pragma once

// "run_summary.json": the record a recording run leaves in its folder when it stops,
// so that every run says where it came from and whether it is whole:
//
//   {"run_id": "7", "started": "2026-12-12T10:00:00.123Z", "stopped": "...",
//    "events_stored": N, "events_lost": N, "board_lost_words": N,
//    "events_out_of_order": N,
//    "branch_losses": [{"path": "<sink>", "type": "<block type>", "records": true,
//                       "lost": N}, ...],
//    "errors": [{"path": "<recorder>", "error": "<reason>"}],
//    "files": [{"name": "list_0.bin", "size": N, "sha256": "<hex>",
//               "whole_record_bytes": N}, ...],
//    "interrupted": false, "live_s": 12.5, "acquisition_stopped_s": 0,
//    "comment": "<text>", "cluster": {...}}
//
// "live_s" is the run's running time in seconds, pauses not counted and neither the
// "acquisition_stopped_s" during which every source was stopped; "comment" is what
// the operator wrote at "start_dump" (empty when nothing). A summary written for an
// interrupted run has neither.
//
// "files" lists every file of the run folder (sub-folders included, names relative to
// the run folder, sorted) except the summary itself. "whole_record_bytes" is the length
// up to the end of the last whole record of a binary event, rate or waveform file
// (ORVS, ORVR, ORVO), the size for any other file. A run found at start-up without a
// summary (the server ended during it) gets one with "interrupted": true.
//
// "events_lost" is about the recorded stream only: events lost on the way to the run's
// recorders, including those the boards feeding them lost in their own download buffers
// ("board_lost_words", counted in events as a lower bound). A drain that timed out at
// the run's start or stop is listed in "errors" with the path "chains". "branch_losses" names every branch of the chains (one per sink) with the
// events lost on the way to it during the run, so a loss elsewhere (a publisher whose
// broker is down, a slow display) is told apart from a loss of recorded data.
//
// Hashing a large run takes seconds, so the summary is written on a writer thread; the
// file appears (written whole, through a temporary file renamed over it) once it is
// complete. Its room is set aside when the run starts (ReserveRoom), so a run that filled
// the disk still gets its summary.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

struct RunSummary
{
    QString folder; // the run folder
    QString run_id;
    QDateTime started;
    QDateTime stopped;
    quint64 events_stored = 0;
    quint64 events_lost = 0;     // recorded stream, boards' lost events included
    quint64 board_lost_words = 0; // words the boards feeding the recorders lost
    quint64 events_out_of_order = 0; // released by the time sorters behind later events
    struct BranchLoss
    {
        QString path;
        QString type;
        bool records = false;
        quint64 lost = 0;
    };
    QVector<BranchLoss> branch_losses;
    struct Error
    {
        QString path;
        QString error;
    };
    QVector<Error> errors;
    // Written at start-up for a run the server did not stop: "events_stored" is then
    // counted from the whole records of the binary event files.
    bool interrupted = false;
    double live_s = 0.0;
    double acquisition_stopped_s = 0.0;
    QString comment;
    // A cluster run's "cluster" object (the crates' counts, see orvane_commands.h); empty: none.
    QJsonObject cluster;
};

namespace run_summary {

extern const char* const kFileName; // "run_summary.json"
extern const char* const kReserveName; // ".run_summary.reserve", gone once the summary is written

// Sets disk room aside in the run folder for its summary; false with the reason.
bool ReserveRoom(const QString& folder, QString* reason = nullptr);
// Whether the folder's summary is there and a JSON object (an empty or cut one is not).
bool HasValidSummary(const QString& folder);

// Lists and hashes the run folder and writes the summary into it, in the room reserved
// for it; blocking. False, with one log line giving the reason, when it cannot be written.
bool Write(const RunSummary& summary);
// The same on the writer thread; WaitForWrites() returns once every one has finished.
void WriteLater(const RunSummary& summary);
void WaitForWrites();

// The length of `path` up to the end of its last whole record (see above); with
// `event_records`, the whole energy records of an event file are added to it.
qint64 WholeRecordBytes(const QString& path, quint64* event_records = nullptr);

// ISO 8601 in UTC with milliseconds, as "started" and "stopped" are written.
QString IsoTime(const QDateTime& time);

} // namespace run_summary
