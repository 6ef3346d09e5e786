#include "run_summary.h"
#include "blocks/recording_files.h"
#include "logging.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace run_summary {

const char* const kFileName = "run_summary.json";
const char* const kReserveName = ".run_summary.reserve";

namespace {

// One writer thread of its own, so that waiting for summaries never waits for anyone
// else's work; summaries are written one after the other. It is a joined std::thread
// rather than a Qt pool thread: Qt starts its threads detached, so the process could end
// while a pool thread still tears itself down.
class Writer
{
public:
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void Post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        ++m_posted;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Loop(); });
        m_wake.notify_all();
    }

    void WaitForDone()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const quint64 target = m_posted;
        m_done_cv.wait(lock, [this, target] { return m_done >= target || !m_thread.joinable(); });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping with nothing left to write
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++m_done;
            m_done_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done_cv;
    std::deque<std::function<void()>> m_jobs;
    quint64 m_posted = 0;
    quint64 m_done = 0;
    bool m_stop = false;
    std::thread m_thread;
};

Writer& SummaryWriter()
{
    static Writer writer;
    return writer;
}

QString Sha256(const QString& path, qint64* size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk;
    chunk.resize(1 << 20);
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n <= 0)
            break;
        hash.addData(chunk.constData(), int(n));
        total += n;
    }
    *size = total;
    return QString::fromLatin1(hash.result().toHex());
}

// Little-endian integers of a record header read at `pos`; false when the file ends first.
bool ReadAt(QFile& file, qint64 pos, char* bytes, qint64 size)
{
    return file.seek(pos) && file.read(bytes, size) == size;
}

} // namespace

qint64 WholeRecordBytes(const QString& path, quint64* event_records)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 size = file.size();
    const QByteArray magic = file.read(4);
    if (magic == "ORVS") {
        // 14 bytes of header, then records of 25 bytes.
        constexpr qint64 kHeader = 14, kRecord = 25;
        if (size < kHeader)
            return 0;
        const qint64 records = (size - kHeader) / kRecord;
        if (event_records != nullptr)
            *event_records += quint64(records);
        return kHeader + records * kRecord;
    }
    if (magic == "ORVR") {
        // 16 bytes of header, then per record: int64 ms, int32 N, 24 x N bytes.
        qint64 pos = 16;
        if (size < pos)
            return 0;
        char head[12];
        while (ReadAt(file, pos, head, sizeof head)) {
            const qint32 n = qFromLittleEndian<qint32>(head + 8);
            const qint64 record = 12 + 24 * qint64(n);
            if (n < 0 || record > size - pos)
                break;
            pos += record;
        }
        return pos;
    }
    if (magic == "ORVO") {
        // 16 bytes of prologue, then per record a 32-byte header (C, S, 1, D, 0, 1,
        // timestamp) and C x S x 12 bytes of samples.
        qint64 pos = 16;
        if (size < pos)
            return 0;
        char head[32];
        while (ReadAt(file, pos, head, sizeof head)) {
            const quint64 channels = qFromLittleEndian<quint32>(head);
            const quint64 samples = qFromLittleEndian<quint32>(head + 4);
            if (qFromLittleEndian<quint32>(head + 16) != 0 || qFromLittleEndian<quint32>(head + 20) != 1)
                break;
            // Both factors below 2^32: the product of three fits 64 bits only when checked.
            const quint64 room = quint64(size - pos - 32);
            if (channels != 0 && samples > room / 12 / channels)
                break;
            pos += 32 + qint64(channels * samples * 12);
        }
        return pos;
    }
    return size;
}

namespace {

// A summary lists every file of its run: a few hundred bytes each. 1 MiB holds thousands
// of files and is little beside a run's data.
constexpr qint64 kReserveBytes = 1 << 20;

} // namespace

// A preallocated file rather than a check of free space: the room is the run's own from
// its start, whoever fills the disk afterwards.
bool ReserveRoom(const QString& folder, QString* reason)
{
    const recording::FileHandle dir = recording::OpenFolder(folder);
    recording::FileHandle file;
    if (dir.IsOpen())
        file = recording::CreateFileIn(dir, QLatin1String(kReserveName));
    int error = file.IsOpen() ? 0 : errno;
    if (error == 0) {
        error = ::posix_fallocate(file.Get(), 0, kReserveBytes);
        if (error == EOPNOTSUPP || error == EINVAL) {
            // A file system without fallocate: zeros take the room as well.
            const QByteArray zeros(64 * 1024, '\0');
            error = 0;
            for (qint64 done = 0; done < kReserveBytes && error == 0; done += zeros.size())
                if (!recording::WriteAll(file.Get(), zeros.constData(), zeros.size()))
                    error = errno;
        }
    }
    if (const int closeError = file.Close())
        error = error != 0 ? error : closeError;
    if (error != 0) {
        if (dir.IsOpen())
            ::unlinkat(dir.Get(), kReserveName, 0);
        if (reason != nullptr)
            *reason = recording::SystemError(error);
        return false;
    }
    return true;
}

bool HasValidSummary(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(kFileName));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError && doc.isObject();
}

QString IsoTime(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

bool Write(const RunSummary& summary)
{
    const QDir dir(summary.folder);
    // The reserved room becomes the summary's: nothing else of the run writes any more.
    if (::unlink(QFile::encodeName(dir.filePath(QLatin1String(kReserveName))).constData()) != 0 &&
        errno != ENOENT)
        qCWarning(lcRecording) << "Cannot free the room reserved for the run summary in" << summary.folder
                               << recording::SystemError(errno);
    const QString temporary = recording::TemporaryNameOf(QLatin1String(kFileName));
    QStringList names;
    QDirIterator it(summary.folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = dir.relativeFilePath(it.next());
        if (name != QLatin1String(kFileName) && name != temporary)
            names.append(name);
    }
    std::sort(names.begin(), names.end());

    QJsonArray files;
    quint64 records = 0;
    for (const QString& name : qAsConst(names)) {
        qint64 size = 0;
        const QString sha = Sha256(dir.filePath(name), &size);
        QJsonObject f;
        f.insert(QStringLiteral("name"), name);
        f.insert(QStringLiteral("size"), double(size));
        f.insert(QStringLiteral("sha256"), sha);
        f.insert(QStringLiteral("whole_record_bytes"), double(WholeRecordBytes(dir.filePath(name), &records)));
        files.append(f);
    }
    QJsonArray errors;
    for (const RunSummary::Error& e : summary.errors) {
        QJsonObject o;
        o.insert(QStringLiteral("path"), e.path);
        o.insert(QStringLiteral("error"), e.error);
        errors.append(o);
    }
    QJsonArray branches;
    for (const RunSummary::BranchLoss& b : summary.branch_losses) {
        QJsonObject o;
        o.insert(QStringLiteral("path"), b.path);
        o.insert(QStringLiteral("type"), b.type);
        o.insert(QStringLiteral("records"), b.records);
        o.insert(QStringLiteral("lost"), double(b.lost));
        branches.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("run_id"), summary.run_id);
    root.insert(QStringLiteral("started"), IsoTime(summary.started));
    root.insert(QStringLiteral("stopped"), IsoTime(summary.stopped));
    root.insert(QStringLiteral("events_stored"),
                double(summary.interrupted ? records : summary.events_stored));
    root.insert(QStringLiteral("events_lost"), double(summary.events_lost));
    root.insert(QStringLiteral("events_out_of_order"), double(summary.events_out_of_order));
    if (!summary.interrupted) {
        root.insert(QStringLiteral("board_lost_words"), double(summary.board_lost_words));
        root.insert(QStringLiteral("branch_losses"), branches);
    }
    root.insert(QStringLiteral("errors"), errors);
    root.insert(QStringLiteral("files"), files);
    root.insert(QStringLiteral("interrupted"), summary.interrupted);
    if (!summary.interrupted) {
        root.insert(QStringLiteral("live_s"), summary.live_s);
        root.insert(QStringLiteral("acquisition_stopped_s"), summary.acquisition_stopped_s);
        root.insert(QStringLiteral("comment"), summary.comment);
    }
    if (!summary.cluster.isEmpty())
        root.insert(QStringLiteral("cluster"), summary.cluster);

    QString reason;
    if (!recording::WriteFileAtomically(dir.filePath(QLatin1String(kFileName)), QJsonDocument(root).toJson(),
                                        &reason)) {
        qCWarning(lcRecording) << "Cannot write the run summary in" << summary.folder << reason;
        return false;
    }
    return true;
}

void WriteLater(const RunSummary& summary)
{
    SummaryWriter().Post([summary]() { Write(summary); });
}

void WaitForWrites()
{
    SummaryWriter().WaitForDone();
}

} // namespace run_summary
