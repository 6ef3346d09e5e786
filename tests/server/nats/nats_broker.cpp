/*
 * Runs private nats-server processes for the tests. A Broker picks a loopback port at construction
 * and keeps it, along with its temporary store directory, for its whole life. Start launches the
 * server with JetStream, plus cluster flags when the broker is named, then polls until a TCP
 * connect succeeds. Stop and Kill end the process and keep its merged output in m_log. Cluster
 * builds three named brokers routed to each other's cluster ports, and Nodes holds either a single
 * broker or a cluster.
 */
#include "nats_broker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>

namespace natstest {

// At the deadline the condition gets one last check, so a condition met during the final 5 ms
// sleep still counts.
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

quint16 Broker::FreePort()
{
    QTcpServer probe;
    // The OS picks the port when binding to 0. The probe closes when it goes out of scope, and the
    // function returns 0 if listening fails.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The port is fixed here, so Start after Stop reuses the same port and store.
Broker::Broker() : m_port(FreePort()) {}

Broker::Broker(const QString& name, quint16 cluster_port, const std::vector<quint16>& routes)
    : m_port(FreePort()), m_name(name), m_clusterPort(cluster_port), m_routes(routes)
{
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
    // Output is merged with stderr, so the running process's unread output includes the server's
    // errors.
    return m_log + (m_process ? QString::fromUtf8(m_process->readAll()) : QString());
}

bool Broker::Start()
{
    // Any running process is ended first, so Start also serves as a restart.
    Stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("-js"), QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(m_port), QStringLiteral("-sd"), m_store.path()};
    // Only named brokers (cluster nodes) get cluster flags. `--routes` lists the other nodes'
    // cluster ports, comma-separated.
    if (!m_name.isEmpty()) {
        QStringList routes;
        for (const quint16 port : m_routes)
            routes << QStringLiteral("nats://127.0.0.1:%1").arg(port);
        args << QStringLiteral("--server_name") << m_name << QStringLiteral("--cluster_name")
             << QString::fromLatin1(Cluster::kName) << QStringLiteral("--cluster")
             << QStringLiteral("nats://127.0.0.1:%1").arg(m_clusterPort) << QStringLiteral("--routes")
             << routes.join(QLatin1Char(','));
    }
    m_process->start(QStringLiteral("nats-server"), args);
    if (!m_process->waitForStarted(5000))
        return false;
    // Ready when a TCP connect succeeds within 100 ms, tried for up to 10 s in total.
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
    // Graceful termination gets 10 s before the process is killed.
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_log += QString::fromUtf8(m_process->readAll());
    m_process.reset();
}

// Skips the graceful step, like a node that is lost.
void Broker::Kill()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_log += QString::fromUtf8(m_process->readAll());
    m_process.reset();
}

// All route ports are reserved first so that each node can be given its peers. With ports p1, p2,
// p3, node "n2" listens on p2 and routes to p1 and p3.
Cluster::Cluster()
{
    std::vector<quint16> routePorts;
    for (int i = 0; i < kNodes; ++i)
        routePorts.push_back(Broker::FreePort());
    for (int i = 0; i < kNodes; ++i) {
        std::vector<quint16> others;
        for (int k = 0; k < kNodes; ++k) {
            if (k != i)
                others.push_back(routePorts[size_t(k)]);
        }
        m_nodes.push_back(std::make_unique<Broker>(QStringLiteral("n%1").arg(i + 1), routePorts[size_t(i)], others));
    }
}

bool Cluster::Start()
{
    // Stops at the first node that fails; nodes already started keep running.
    for (auto& node : m_nodes) {
        if (!node->Start())
            return false;
    }
    return true;
}

QString Cluster::Urls() const
{
    QStringList urls;
    for (const auto& node : m_nodes)
        urls << node->Url();
    return urls.join(QLatin1Char(','));
}

Broker* Cluster::Named(const QString& name)
{
    for (auto& node : m_nodes) {
        if (node->Name() == name)
            return node.get();
    }
    return nullptr;
}

QString Cluster::Log() const
{
    QString out;
    for (const auto& node : m_nodes)
        out += QStringLiteral("---- %1\n").arg(node->Name()) + node->Log();
    return out;
}

bool Nodes::Start(int nodes)
{
    // Any value other than 1 builds the three-node cluster.
    if (nodes == 1) {
        m_single = std::make_unique<Broker>();
        return m_single->Start();
    }
    m_cluster = std::make_unique<Cluster>();
    return m_cluster->Start();
}

QString Nodes::Urls() const
{
    if (m_single)
        return m_single->Url();
    return m_cluster ? m_cluster->Urls() : QString();
}

std::vector<qint64> Nodes::Pids() const
{
    std::vector<qint64> pids;
    if (m_single)
        pids.push_back(m_single->Pid());
    // The loop condition also checks m_cluster, so no ids are added without a cluster. Nodes that
    // are not running give 0.
    for (int i = 0; m_cluster && i < Cluster::kNodes; ++i)
        pids.push_back(m_cluster->Node(i).Pid());
    return pids;
}

} // namespace natstest
