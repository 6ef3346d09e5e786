#pragma once

// What the storage folder tells about the runs recorded in it: the run id a new run
// should take, and the runs that have a summary, for "get_state" and "list_runs".
//
// Main thread (the commands block); every call reads the folder afresh (a summary is
// parsed again only when its size or time changed).

#include <QByteArray>
#include <QJsonArray>
#include <QString>

namespace run_history {

// One above the largest run folder whose name is a whole number ("101" -> "102"); "1"
// when there is none. Other folders ("test", "7b", "-3") do not count.
QString NextRunId(const QString& storage_folder);

// Every run folder with a valid summary, newest start first (equal starts: larger run id
// first), each {"run_id", "started", "stopped", "live_s", "events_stored", "events_lost",
// "comment", "interrupted"}; a summary without "live_s" or "comment" (an older server's,
// an interrupted run's) gives null and "".
QJsonArray ListRuns(const QString& storage_folder);

// The summary of run `run_id`, or histograms/<name>.json saved with it, as its text
// (compact JSON). Empty with `why` when the run id or name is no plain name (nothing
// outside the run folders is read) or there is no such file.
QByteArray RunSummaryText(const QString& storage_folder, const QString& run_id, QString* why);
QByteArray RunHistogramText(const QString& storage_folder, const QString& run_id, const QString& name,
                            QString* why);

} // namespace run_history
