/*
 * Reads the storage folder's run sub-folders to pick the next numeric run id, to list every run
 * that has a readable summary, and to return one run's summary or histogram file as compact JSON.
 * Folder names all come from RunFolders. ListRuns keeps a cache of parsed summaries that lasts
 * across calls and is keyed by summary path. ReadRunFile checks the run id with
 * recording::IsPlainRunId before it builds any path, and RunHistogramText applies the same check
 * to the block name.
 */
#include "run_history.h"

#include "blocks/recording_files.h"
#include "control/run_summary.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace run_history {

namespace {

// Digits only, short enough to add one without overflow.
bool WholeNumber(const QString& name, quint64* value)
{
    if (name.isEmpty() || name.size() > 18)
        return false;
    // The character check rejects "7b", "-3" and any non-ASCII digit before the conversion runs.
    for (const QChar c : name) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    *value = name.toULongLong();
    return true;
}

QStringList RunFolders(const QString& storage_folder)
{
    if (storage_folder.isEmpty())
        return {};
    // An empty storage_folder returns early, because an empty QDir would read the current
    // directory. NoSymLinks leaves linked folders out.
    return QDir(storage_folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
}

} // namespace

QString NextRunId(const QString& storage_folder)
{
    quint64 largest = 0;
    bool any = false;
    for (const QString& name : RunFolders(storage_folder)) {
        quint64 value = 0;
        if (WholeNumber(name, &value)) {
            // The flag tells "no numeric folder" apart from a folder named "0". For example,
            // folders "0", "101" and "7b" give largest 101.
            largest = any ? std::max(largest, value) : value;
            any = true;
        }
    }
    // With no numeric folder the result is "1". A lone folder "0" also gives "1".
    return QString::number(any ? largest + 1 : 1);
}

QJsonArray ListRuns(const QString& storage_folder)
{
    // The sort keys are kept beside the finished object, so the sort never reads the JSON again.
    struct Entry
    {
        QString started;
        QString run_id;
        QJsonObject object;
    };
    std::vector<Entry> entries;
    const QDir storage(storage_folder);
    // A summary lists every file of its run and may be large; the page asks every few
    // seconds, so each is parsed again only when it changed.
    struct Cached
    {
        QDateTime modified;
        qint64 size = -1;
        QJsonObject run;
    };
    // The cache lasts across calls. `seen` holds only the summaries found in this call and then
    // replaces the cache, so entries for deleted run folders drop out.
    static QHash<QString, Cached> cache;
    QHash<QString, Cached> seen;
    for (const QString& name : RunFolders(storage_folder)) {
        const QString path = storage.filePath(name) + QLatin1Char('/') + QLatin1String(run_summary::kFileName);
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        const auto hit = cache.constFind(path);
        // A hit needs both the same modification time and the same size. A change in either one
        // parses the file again.
        if (hit != cache.constEnd() && hit->modified == info.lastModified() && hit->size == info.size()) {
            seen.insert(path, *hit);
            entries.push_back({hit->run.value(QLatin1String("started")).toString(), name, hit->run});
            continue;
        }
        QFile file(path);
        // Unreadable files and files that are not JSON objects are skipped without being cached,
        // so they are tried again on the next call.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (!doc.isObject())
            continue;
        const QJsonObject summary = doc.object();
        QJsonObject run;
        // The folder is the run: its name is what start_dump would be asked again.
        run.insert(QStringLiteral("run_id"), name);
        run.insert(QStringLiteral("started"), summary.value(QLatin1String("started")).toString());
        run.insert(QStringLiteral("stopped"), summary.value(QLatin1String("stopped")).toString());
        const QJsonValue live = summary.value(QLatin1String("live_s"));
        run.insert(QStringLiteral("live_s"), live.isDouble() ? live : QJsonValue(QJsonValue::Null));
        run.insert(QStringLiteral("events_stored"), summary.value(QLatin1String("events_stored")).toDouble());
        run.insert(QStringLiteral("events_lost"), summary.value(QLatin1String("events_lost")).toDouble());
        run.insert(QStringLiteral("comment"), summary.value(QLatin1String("comment")).toString());
        run.insert(QStringLiteral("interrupted"), summary.value(QLatin1String("interrupted")).toBool());
        entries.push_back({run.value(QLatin1String("started")).toString(), name, run});
        seen.insert(path, {info.lastModified(), info.size(), run});
    }
    cache = seen;
    // ISO times in UTC with milliseconds sort as text.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // The order is newest start first. On equal starts, run ids compare as text, so run "9"
        // sorts ahead of "10".
        if (a.started != b.started)
            return a.started > b.started;
        return a.run_id > b.run_id;
    });
    QJsonArray runs;
    for (const Entry& e : entries)
        runs.append(e.object);
    return runs;
}

namespace {

// Returns empty with `why` set at the first failing step: no folder, a run id that is not plain, a
// file that does not open, or content that is not a JSON object.
QByteArray ReadRunFile(const QString& storage_folder, const QString& run_id, const QString& relative,
                       QString* why)
{
    if (storage_folder.isEmpty()) {
        *why = QStringLiteral("no storage folder configured");
        return QByteArray();
    }
    if (!recording::IsPlainRunId(run_id)) {
        *why = QLatin1String(recording::kPlainRunIdRule);
        return QByteArray();
    }
    QFile file(storage_folder + QLatin1Char('/') + run_id + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("run %1 has no %2").arg(run_id, relative);
        return QByteArray();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) {
        *why = QStringLiteral("%1 of run %2 is not readable").arg(relative, run_id);
        return QByteArray();
    }
    // The reply is the parsed object written again in compact form, not the bytes as stored on
    // disk.
    return doc.toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray RunSummaryText(const QString& storage_folder, const QString& run_id, QString* why)
{
    return ReadRunFile(storage_folder, run_id, QLatin1String(run_summary::kFileName), why);
}

QByteArray RunHistogramText(const QString& storage_folder, const QString& run_id, const QString& name,
                            QString* why)
{
    // Block names that are plain names only: the name becomes part of a path.
    if (!recording::IsPlainRunId(name)) {
        *why = QStringLiteral("name must be a block name");
        return QByteArray();
    }
    // For example, run "7" with name "adc" reads <storage>/7/histograms/adc.json.
    return ReadRunFile(storage_folder, run_id, QStringLiteral("histograms/") + name + QStringLiteral(".json"), why);
}

} // namespace run_history
