/*
 * Low-level file work for recordings. FileHandle owns one POSIX descriptor. OpenFolder and
 * CreateFileIn create files relative to an opened folder descriptor, so the folder path is not
 * resolved again between check and create. WriteAll and WriteFileAtomically combine these into a
 * temporary write, fsync and rename. A process-wide, mutex-guarded set remembers stopped run
 * folders. Text checks cover run ids, formats and containment, and FileSequence numbers the files
 * inside one run folder.
 */
#include "recording_files.h"

#include "framework/orvane_payload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recording {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    // Self-move is ignored. Otherwise the handle's own descriptor is closed first, and other is
    // left at -1 so its destructor closes nothing.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int FileHandle::Close()
{
    if (m_fd < 0)
        return 0;
    const int fd = m_fd;
    // The field is cleared before close, so a second Close or the destructor returns 0 without
    // touching the number again. EINTR counts as closed.
    m_fd = -1;
    // Linux releases the descriptor even when close fails; retrying could close another.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

FileHandle OpenFolder(const QString& path)
{
    // O_NOFOLLOW with O_DIRECTORY refuses a link or a non-folder as the last part. O_CLOEXEC keeps
    // the descriptor out of child processes.
    return FileHandle(::open(QFile::encodeName(path).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FileHandle CreateFileIn(const FileHandle& folder, const QString& name)
{
    // Only one path part may be given. "a/b" and "" fail with EINVAL before any system call.
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        errno = EINVAL;
        return FileHandle();
    }
    // O_EXCL with O_CREAT never opens an existing name, so a FIFO or device planted there
    // can neither block nor take the data.
    FileHandle file(::openat(folder.Get(), QFile::encodeName(name).constData(),
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.IsOpen())
        return file;
    struct stat st {};
    const int error = ::fstat(file.Get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
        file.Close();
        // errno is set again after Close, because the close itself may change it.
        errno = error;
    }
    return file;
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    // Short writes continue: writing 10 bytes that returns 4 moves data on by 4 and loops with 6.
    // A zero return is turned into EIO, so the loop cannot spin forever.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QString TemporaryNameOf(const QString& file_name)
{
    return QStringLiteral(".") + file_name + QStringLiteral(".tmp");
}

bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* reason)
{
    const QFileInfo target(path);
    const FileHandle folder = OpenFolder(target.path());
    const QString tempName = TemporaryNameOf(target.fileName());
    const QByteArray temp = QFile::encodeName(tempName);
    // Each failure removes the temporary name, so nothing half-written stays. errno is captured as
    // the argument before unlinkat can change it.
    auto fail = [&](int error) {
        if (folder.IsOpen())
            ::unlinkat(folder.Get(), temp.constData(), 0);
        if (reason != nullptr)
            *reason = SystemError(error);
        return false;
    };
    if (!folder.IsOpen())
        return fail(errno);
    // A leftover of an earlier attempt (or a name planted there) goes; only the link or
    // file itself is removed, never what it points to.
    if (::unlinkat(folder.Get(), temp.constData(), 0) != 0 && errno != ENOENT)
        return fail(errno);
    FileHandle file = CreateFileIn(folder, tempName);
    if (!file.IsOpen())
        return fail(errno);
    // fsync runs before the rename, so the name never points at data still held only in memory.
    if (!WriteAll(file.Get(), data.constData(), data.size()) || ::fsync(file.Get()) != 0)
        return fail(errno);
    if (const int error = file.Close())
        return fail(error);
    // The rename happens within the one opened folder, so the target is replaced in one step by
    // the finished file.
    if (::renameat(folder.Get(), temp.constData(), folder.Get(),
                   QFile::encodeName(target.fileName()).constData()) != 0)
        return fail(errno);
    return true;
}

namespace {

// Shared by every thread, hence the mutex. A stop marks the folder here, and the mark lasts as
// long as the process.
struct ClosedRuns
{
    QMutex mutex;
    QSet<QString> folders;
};

ClosedRuns& Closed()
{
    static ClosedRuns closed;
    return closed;
}

// An existing folder is keyed by its canonical path, so "/data/./r1" and a link to it count as one
// folder. A missing folder falls back to its cleaned absolute path.
QString FolderKey(const QString& run_folder)
{
    const QString canonical = QFileInfo(run_folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(run_folder).absolutePath()) : canonical;
}

} // namespace

void MarkRunClosed(const QString& run_folder)
{
    const QString key = FolderKey(run_folder);
    ClosedRuns& closed = Closed();
    QMutexLocker lock(&closed.mutex);
    closed.folders.insert(key);
}

bool IsRunClosed(const QString& run_folder)
{
    const QString key = FolderKey(run_folder);
    {
        ClosedRuns& closed = Closed();
        QMutexLocker lock(&closed.mutex);
        // The lock is released before the file system check below.
        if (closed.folders.contains(key))
            return true;
    }
    // The summary's name; run_summary.h is the commands' and this layer sits below them.
    return QFileInfo::exists(key + QStringLiteral("/run_summary.json"));
}

const char* const kPlainRunIdRule =
    "run_id must be 1 to 64 letters, digits, '.', '_' or '-', beginning with a letter or digit";

bool IsPlainRunId(const QString& run_id)
{
    // Anchored at the very end: "$" would also match before a final newline.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,63}")));
    // "r1" and "7.a-b" match. "_x" fails on its first character, and a 65-character id fails on
    // length.
    return pattern.match(run_id).hasMatch();
}

int FormatOf(const QString& type)
{
    // The match is case-sensitive, so "bin" gives -1.
    if (type == QLatin1String("BIN"))
        return ORVANE_FORMAT_BIN;
    if (type == QLatin1String("CSV"))
        return ORVANE_FORMAT_CSV;
    if (type == QLatin1String("JSON"))
        return ORVANE_FORMAT_JSON;
    return -1;
}

const char* ExtensionOf(int format)
{
    switch (format) {
    case ORVANE_FORMAT_BIN:
        return ".bin";
    case ORVANE_FORMAT_CSV:
        return ".csv";
    // Every other value, -1 included, gets ".json".
    default:
        return ".json";
    }
}

bool IsFolderName(const QString& run_id)
{
    // "../x" is refused for its slash. "..." passes, as it is a plain folder name.
    return !run_id.isEmpty() && run_id != QLatin1String(".") && run_id != QLatin1String("..")
        && !run_id.contains(QLatin1Char('/')) && !run_id.contains(QLatin1Char('\\'))
        && !run_id.contains(QChar(0));
}

bool IsInsideFolder(const QString& folder, const QString& storage)
{
    if (storage.isEmpty())
        return false;
    const QString root = QFileInfo(storage).canonicalFilePath();
    const QString inner = QFileInfo(folder).canonicalFilePath();
    // A folder that does not exist has no canonical path and is never inside.
    if (root.isEmpty() || inner.isEmpty())
        return false;
    if (inner == root)
        return true;
    // The trailing slash keeps "/data2" from counting as inside "/data". A root of "/" already
    // ends with one.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return inner.startsWith(prefix);
}

QString StorageFolderOf(const QString& config_file)
{
    if (config_file.isEmpty())
        return QString();
    QFile file(config_file);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    // Unreadable JSON gives an empty object, so the result is empty.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    return root.value(QLatin1String("storage")).toObject().value(QLatin1String("file_path")).toString();
}

QString FileSequence::NextBase(const QString& path, const QString& run_id)
{
    if (!IsFolderName(run_id))
        return QString();
    const QString folder = path + QLatin1Char('/') + run_id;
    // For path "/d", run "r1" and name "wave", the first base is "/d/r1/wave_0", and after two
    // Advance calls it is "/d/r1/wave_2". Switching to "r2" restarts at 0.
    if (folder != m_folder) {
        m_folder = folder;
        m_index = 0;
    }
    return folder + QLatin1Char('/') + m_name + QLatin1Char('_') + QString::number(m_index);
}

void FileSequence::NewRun()
{
    // The folder is also cleared, so the next NextBase starts counting again at 0 even in the same
    // folder.
    m_index = 0;
    m_folder.clear();
}

} // namespace recording
