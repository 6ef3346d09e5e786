/*
 * Installs its own Qt message handler while an instance is alive and appends each message text to
 * a mutex-guarded list, putting the previous handler back on destruction. The static Current
 * pointer is how the free handler finds the live instance, so only one instance collects at a
 * time.
 */
#pragma once

// Collects the Qt log lines written while an instance is alive (any thread).
//
//   CapturedLog log;
//   ... code under test ...
//   EXPECT_EQ(log.Count("Order buffer full!"), 1);

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CapturedLog
{
public:
    CapturedLog()
    {
        // Set before the handler is installed, so a message logged right after installation
        // already finds this instance.
        Current() = this;
        m_previous = qInstallMessageHandler(&CapturedLog::Handler);
    }
    ~CapturedLog()
    {
        qInstallMessageHandler(m_previous);
        Current() = nullptr;
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    QStringList Lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // Lines equal to `line`.
    int Count(const QString& line) const
    {
        QMutexLocker lock(&m_mutex);
        // Counts whole messages equal to `line`; a message with more text around it does not
        // count.
        return int(m_lines.count(line));
    }
    bool Contains(const QString& line) const { return Count(line) > 0; }

private:
    static CapturedLog*& Current()
    {
        static CapturedLog* current = nullptr;
        return current;
    }
    static void Handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (CapturedLog* self = Current()) {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines.append(message);
        }
    }

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};
