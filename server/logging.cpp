#include "logging.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

Q_LOGGING_CATEGORY(lcPlugins, "orvane.plugins")
Q_LOGGING_CATEGORY(lcBoards, "orvane.boards")
Q_LOGGING_CATEGORY(lcChain, "orvane.chain")
Q_LOGGING_CATEGORY(lcNetwork, "orvane.network")
Q_LOGGING_CATEGORY(lcRecording, "orvane.recording")
Q_LOGGING_CATEGORY(lcHv, "orvane.hv")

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

} // namespace logging
