// A private NATS broker with JetStream for one test: free loopback port, its own store.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace natstest {

// Polls condition (pumping the event loop) until it holds or timeout_ms passes.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms);

class Broker
{
public:
    Broker();
    // A node of a cluster: its name, its route port and the other nodes' route ports.
    Broker(const QString& name, quint16 cluster_port, const std::vector<quint16>& routes);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // False when no nats-server program is installed (the tests then skip).
    static bool Available();

    // Starts (or restarts, same port and store) and waits until it takes connections.
    bool Start();
    // Ends it gracefully and waits for the process.
    void Stop();
    // Ends it at once (SIGKILL), as a node that is lost.
    void Kill();

    quint16 Port() const { return m_port; }
    // The running process's id, 0 when it is not running (benchmarks read its CPU time).
    qint64 Pid() const { return m_process ? m_process->processId() : 0; }
    QString Url() const;
    QString Log() const;
    const QString& Name() const { return m_name; }

    static quint16 FreePort();

private:
    QTemporaryDir m_store;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_log;
    QString m_name;
    quint16 m_clusterPort = 0;
    std::vector<quint16> m_routes;
};

// Three clustered nodes on loopback, JetStream on each with its own store.
class Cluster
{
public:
    static constexpr int kNodes = 3;
    static constexpr const char* kName = "orvanetest";

    Cluster();
    // Starts every node; true once each takes connections.
    bool Start();
    // Every node's url, comma-separated, as a client's "url".
    QString Urls() const;
    Broker& Node(int i) { return *m_nodes[size_t(i)]; }
    // The node named `name`; null when none is.
    Broker* Named(const QString& name);
    QString Log() const;

private:
    std::vector<std::unique_ptr<Broker>> m_nodes;
};

// One node, or a cluster of three, as the benchmarks' --nodes asks.
class Nodes
{
public:
    // nodes: 1 or 3. True once every node takes connections.
    bool Start(int nodes);
    // The urls, comma-separated, as a client's "url".
    QString Urls() const;
    // The running nodes' process ids.
    std::vector<qint64> Pids() const;

private:
    std::unique_ptr<Broker> m_single;
    std::unique_ptr<Cluster> m_cluster;
};

} // namespace natstest
