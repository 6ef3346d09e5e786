/*
 * Collects Qt log messages into one static list guarded by a static mutex. Constructing a capture
 * empties the list and installs the handler, Take hands back and clears what has gathered, and the
 * destructor puts back the handler that was there before.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the text of every message sent to the Qt message logger while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        Lines().clear();
        m_previous = qInstallMessageHandler(&LogCapture::Handler);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    QStringList Take()
    {
        QMutexLocker lock(&Mutex());
        const QStringList lines = Lines();
        Lines().clear();
        return lines;
    }

private:
    // The list and mutex are function statics, so every live capture shares them, and a new
    // capture clears lines an older one has not yet taken.
    static QStringList& Lines()
    {
        static QStringList lines;
        return lines;
    }
    static QMutex& Mutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static void Handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        QMutexLocker lock(&Mutex());
        Lines().append(message);
    }

    QtMessageHandler m_previous = nullptr;
};
