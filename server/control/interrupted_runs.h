#pragma once

// Runs the server did not stop. A run folder directly under the storage folder that has
// no valid run_summary.json (none, an empty one, or one that is not a JSON object) was
// being recorded when the server ended without closing it (a
// kill, a crash, a power cut). At start-up each gets a summary marked
// "interrupted": true (run_summary.h): what is there, with sizes, checksums and the
// length of whole records, "started" and "stopped" from its oldest and newest file
// times, "events_stored" counted from the whole event records.

#include <QDateTime>
#include <QString>
#include <QVector>

namespace interrupted_runs {

struct Run
{
    QString run_id;  // the folder name
    QDateTime ended; // the newest file time, UTC
};

// Main thread. Finds the interrupted runs below storage_folder (oldest end first) and
// has their summaries written on the summaries' writer thread (run_summary::WaitForWrites).
QVector<Run> Recover(const QString& storage_folder);

} // namespace interrupted_runs
