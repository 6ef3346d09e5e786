#include "interrupted_runs.h"

#include "control/run_summary.h"
#include "logging.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace interrupted_runs {

QVector<Run> Recover(const QString& storage_folder)
{
    QVector<Run> found;
    if (storage_folder.isEmpty())
        return found;
    const QFileInfoList folders =
        QDir(storage_folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& folder : folders) {
        const QString path = folder.absoluteFilePath();
        // A summary cut short (the disk was full before its room was reserved) says
        // nothing about the run: it is written again like a missing one.
        if (run_summary::HasValidSummary(path))
            continue;
        // An empty folder (made just before the server ended) dates from itself.
        QDateTime oldest;
        QDateTime newest;
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QDateTime time = it.fileInfo().lastModified().toUTC();
            if (!oldest.isValid() || time < oldest)
                oldest = time;
            if (!newest.isValid() || time > newest)
                newest = time;
        }
        if (!newest.isValid())
            oldest = newest = folder.lastModified().toUTC();

        RunSummary summary;
        summary.folder = path;
        summary.run_id = folder.fileName();
        summary.started = oldest;
        summary.stopped = newest;
        summary.interrupted = true;
        qCWarning(lcRecording) << "Run" << summary.run_id << "ended unexpectedly at" << run_summary::IsoTime(newest)
                               << "- writing its summary, marked interrupted";
        run_summary::WriteLater(summary);
        found.append(Run{summary.run_id, newest});
    }
    std::stable_sort(found.begin(), found.end(), [](const Run& a, const Run& b) { return a.ended < b.ended; });
    return found;
}

} // namespace interrupted_runs
