#include "nats_broker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>

namespace natstest {

bool WaitFor(const std::function<bool()>& condition, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5); // poll interval
    }
    return true;
}

Broker::Broker()
{
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, 0))
        m_port = probe.serverPort();
}

Broker::~Broker()
{
    Stop();
}

bool Broker::Available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("nats-server")).isEmpty();
}

QString Broker::Url() const
{
    return QStringLiteral("nats://127.0.0.1:%1").arg(m_port);
}

QString Broker::Log() const
{
    return m_log + (m_process ? QString::fromUtf8(m_process->readAll()) : QString());
}

bool Broker::Start()
{
    Stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(QStringLiteral("nats-server"),
                     {QStringLiteral("-js"), QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                      QString::number(m_port), QStringLiteral("-sd"), m_store.path()});
    if (!m_process->waitForStarted(5000))
        return false;
    return WaitFor(
        [this] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            return socket.waitForConnected(100);
        },
        10000);
}

void Broker::Stop()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_log += QString::fromUtf8(m_process->readAll());
    m_process.reset();
}

} // namespace natstest
