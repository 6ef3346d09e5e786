#include "logging.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPlugins, "orvane.plugins")
Q_LOGGING_CATEGORY(lcBoards, "orvane.boards")
Q_LOGGING_CATEGORY(lcChain, "orvane.chain")
Q_LOGGING_CATEGORY(lcNetwork, "orvane.network")
Q_LOGGING_CATEGORY(lcRecording, "orvane.recording")
Q_LOGGING_CATEGORY(lcHv, "orvane.hv")
Q_LOGGING_CATEGORY(lcAlarms, "orvane.alarms")

namespace logging {

namespace {

struct LogFile
{
    QMutex mutex;
    QFile file;
    QString path;
    qint64 max_bytes = kLogFileBytes;
    int kept = kLogFilesKept;
    bool installed = false;
    QtMessageHandler previous = nullptr;
};

LogFile& State()
{
    static LogFile state;
    return state;
}

const char* Level(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        break;
    }
    return "fatal";
}

QString Numbered(const QString& path, int n)
{
    return path + QLatin1Char('.') + QString::number(n);
}

// Caller holds the mutex. A failure here cannot be logged (it would come back here):
// the file just stays closed and standard error carries on.
void Rotate(LogFile& s)
{
    s.file.close();
    QFile::remove(Numbered(s.path, s.kept - 1));
    for (int n = s.kept - 2; n >= 1; --n)
        QFile::rename(Numbered(s.path, n), Numbered(s.path, n + 1));
    if (s.kept > 1)
        QFile::rename(s.path, Numbered(s.path, 1));
    else
        QFile::remove(s.path);
    s.file.setFileName(s.path);
    (void)s.file.open(QIODevice::WriteOnly | QIODevice::Append);
}

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogFile& s = State();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s.mutex);
        previous = s.previous;
        if (s.file.isOpen()) {
            const QByteArray line = QDateTime::currentDateTimeUtc()
                                        .toString(Qt::ISODateWithMs)
                                        .toUtf8() +
                                    ' ' + Level(type) + ' ' +
                                    (context.category != nullptr ? context.category : "default") + ": " +
                                    message.toUtf8() + '\n';
            s.file.write(line);
            s.file.flush();
            if (s.file.size() >= s.max_bytes)
                Rotate(s);
        }
    }
    if (previous != nullptr)
        previous(type, context, message);
}

} // namespace

bool StartLogFile(const QString& path, qint64 max_bytes, int kept, QString* error)
{
    LogFile& s = State();
    {
        QFile probe(path);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Append)) {
            if (error != nullptr)
                *error = probe.errorString();
            return false;
        }
    }
    QMutexLocker lock(&s.mutex);
    s.file.close();
    s.path = path;
    s.max_bytes = qMax<qint64>(1, max_bytes);
    s.kept = qMax(1, kept);
    s.file.setFileName(path);
    (void)s.file.open(QIODevice::WriteOnly | QIODevice::Append);
    if (!s.installed) {
        s.installed = true;
        s.previous = qInstallMessageHandler(&Handler);
    }
    return true;
}

void StopLogFile()
{
    LogFile& s = State();
    QMutexLocker lock(&s.mutex);
    if (s.installed) {
        qInstallMessageHandler(s.previous);
        s.installed = false; // s.previous stays: a line already in Handler still goes there
    }
    s.file.close();
}

namespace {

struct Capture
{
    QMutex mutex;          // guards the fields below (start and stop only)
    int saved_stdout = -1; // the real standard output while captured
    std::thread reader;
};

// Never destroyed: a reader still running when the process ends must not meet a
// destroyed thread object (main stops the capture on its way out).
Capture& CaptureState()
{
    static Capture* const state = new Capture;
    return *state;
}

// A line longer than this is logged in pieces: a plugin gone wild must not grow memory.
constexpr int kMaxLineBytes = 4096;

void LogPluginLine(QByteArray& line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.isEmpty())
        qCInfo(lcPlugins).noquote() << QString::fromLocal8Bit(line);
    line.clear();
}

void ReadLines(int fd)
{
    QByteArray line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n' || line.size() >= kMaxLineBytes) {
                LogPluginLine(line);
                if (buffer[i] == '\n')
                    continue;
            }
            line.append(buffer[i]);
        }
    }
    LogPluginLine(line);
    ::close(fd);
}

} // namespace

bool CaptureStandardOutput()
{
    Capture& c = CaptureState();
    QMutexLocker lock(&c.mutex);
    if (c.saved_stdout >= 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::fflush(stdout);
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        if (saved >= 0)
            ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    // A line reaches the log when it is written, not when a block buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    c.saved_stdout = saved;
    const int read_end = fds[0];
    c.reader = std::thread([read_end] { ReadLines(read_end); });
    return true;
}

void StopCapturingStandardOutput()
{
    Capture& c = CaptureState();
    QMutexLocker lock(&c.mutex);
    if (c.saved_stdout < 0)
        return;
    std::fflush(stdout);
    // The pipe's last write end goes: the reader logs what is left, sees the end, stops.
    ::dup2(c.saved_stdout, STDOUT_FILENO);
    ::close(c.saved_stdout);
    c.saved_stdout = -1;
    if (c.reader.joinable())
        c.reader.join();
}

} // namespace logging
