#pragma once

// File naming shared by the recording blocks (event dumper, rate counters sink,
// oscilloscope): a recording writes "<path>/<run_id>/<name>_<index><extension>".
//
// Threads: the functions are pure; a FileSequence belongs to one recording worker.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace recording {

// One open file descriptor and its only owner; closed when it goes.
class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // Closes the descriptor; 0, or the errno of a failed close.
    int Close();

private:
    int m_fd = -1;
};

// The system's text for an errno value ("No space left on device").
QString SystemError(int error);

// Opens the folder `path` for creating files in it; a link as its last part is refused.
FileHandle OpenFolder(const QString& path);

// Creates `name` (one path part) in the folder `folder` and opens it for appending. Only a
// name that does not exist yet is created, never through a link: whatever is planted
// under the name (a file, a link, a FIFO, a device) answers EEXIST and stays untouched.
// The mode is 0666 less the umask. Not open, with errno set, on failure.
FileHandle CreateFileIn(const FileHandle& folder, const QString& name);

// Writes all of `data`, going on after short writes; false with errno set.
bool WriteAll(int fd, const char* data, qint64 size);

// Replaces `path` whole or not at all: the bytes go to a new temporary file beside it,
// which is flushed to the disk and then renamed over `path` (a link there is replaced, not
// followed). The mode is 0666 less the umask. False with the system's reason.
bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* reason);
// The name of that temporary file beside `file_name` (a hidden ".<name>.tmp").
QString TemporaryNameOf(const QString& file_name);

// The record format of a file type text: "BIN", "CSV" or "JSON" (case-sensitive) as
// ORVANE_FORMAT_*, anything else -1.
int FormatOf(const QString& type);
// ".bin", ".csv" or ".json" for a record format.
const char* ExtensionOf(int format);

// A run id as "start_dump" takes it: 1 to 64 letters, digits, '.', '_' or '-', beginning
// with a letter or digit.
bool IsPlainRunId(const QString& run_id);
extern const char* const kPlainRunIdRule; // the refusal reason of a run id that is not

// Run folders whose run has stopped: no recorder may write into them again. A stop marks
// its folder at once; a folder with a run summary (an earlier server's run) counts as
// well. Any thread.
void MarkRunClosed(const QString& run_folder);
bool IsRunClosed(const QString& run_folder);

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
