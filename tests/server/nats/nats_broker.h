// A private NATS broker with JetStream for one test: free loopback port, its own store.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace natstest {

// Polls condition (pumping the event loop) until it holds or timeout_ms passes.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms);

class Broker
{
public:
    Broker();
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // False when no nats-server program is installed (the tests then skip).
    static bool Available();

    // Starts (or restarts, same port and store) and waits until it takes connections.
    bool Start();
    // Ends it gracefully and waits for the process.
    void Stop();

    quint16 Port() const { return m_port; }
    QString Url() const;
    QString Log() const;

private:
    QTemporaryDir m_store;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_log;
};

} // namespace natstest
