#pragma once

// File naming shared by the recording blocks (event dumper, rate counters sink,
// oscilloscope): a recording writes "<path>/<run_id>/<name>_<index><extension>".
//
// Threads: the functions are pure; a FileSequence belongs to one recording worker.

#include <QString>
#include <QtGlobal>

namespace recording {

// The record format of a file type text: "BIN", "CSV" or "JSON" (case-sensitive) as
// ORVANE_FORMAT_*, anything else -1.
int FormatOf(const QString& type);
// ".bin", ".csv" or ".json" for a record format.
const char* ExtensionOf(int format);

// A run id names exactly one folder inside the storage folder: not empty, not "." or
// "..", no slash, backslash or NUL.
bool IsFolderName(const QString& run_id);

// Whether `folder` is `storage` or lies below it once "..", symbolic links and relative
// parts are resolved in both. Both must exist; an empty storage text contains nothing.
bool IsInsideFolder(const QString& folder, const QString& storage);

// The storage folder ("storage"."file_path") of a configuration file; empty when the file
// cannot be read or names none.
QString StorageFolderOf(const QString& config_file);

// Numbering of one recording's files. Within one run folder the index goes on across
// stops and restarts, so a resumed recording never overwrites a file it has already
// written; another folder, or a new run, starts again at 0.
class FileSequence
{
public:
    explicit FileSequence(const QString& name) : m_name(name) {}

    // "<path>/<run_id>/<name>_<index>" for the next file (the caller adds the
    // extension), or an empty text when run_id is not a folder name: nothing may be
    // written outside the run folder, whatever the run id says.
    QString NextBase(const QString& path, const QString& run_id);
    // The file of the current index is complete; the next one takes the next index.
    void Advance() { ++m_index; }
    // A new run: numbering starts again at 0, even in the same folder.
    void NewRun();

    qint32 Index() const { return m_index; }

private:
    const QString m_name;
    qint32 m_index = 0;
    QString m_folder; // run folder the index counts in
};

} // namespace recording
