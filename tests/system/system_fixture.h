// The demo server in a private folder and port, and the command-line tools that talk to it.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace systest {

struct ToolResult
{
    bool finished = false; // false: killed at the time-out
    int exit_code = -1;
    QByteArray out;
    QByteArray err;

    bool Ok() const { return finished && exit_code == 0; }
    // The server replied, possibly with nothing (orvane-client's status 5: empty reply).
    bool Answered() const { return finished && (exit_code == 0 || exit_code == 5); }
    QString Describe() const;
};

// Runs a program to its end (killed after timeout_ms); stdin_data is written to its input.
ToolResult RunTool(const QString& program, const QStringList& args,
                   const QByteArray& stdin_data = QByteArray(), int timeout_ms = 20000);

// Polls condition every poll_ms until it holds or timeout_ms has passed; true when it held.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms, int poll_ms = 200);

// The demo configuration, made private: its storage folder points into the test folder.
class DemoServer
{
public:
    DemoServer();
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Energy pairs a second that the simulated board produces (before Start).
    void SetBoardRate(double pairs_per_second) { m_boardRate = pairs_per_second; }
    // The simulated board's seed (before Start): servers side by side record different events.
    void SetBoardSeed(const QString& seed) { m_boardSeed = seed; }
    // A change of the demo configuration, applied when Start writes it.
    void EditConfig(std::function<void(QJsonObject&)> edit) { m_edit = std::move(edit); }

    // Starts the server and waits until it answers on its port; false (with Error()) if not.
    bool Start(int timeout_ms);
    bool Running() const;
    void Stop();
    const QString& Error() const { return m_error; }

    quint16 Port() const { return m_port; }
    QString StorageFolder() const;
    QString ConfigPath() const;
    QString LogTail(int max_bytes = 4000) const;
    QString Log() const;

    // Configuration as the server read it; WriteConfig replaces the file's content in place.
    QJsonObject ReadConfig() const;
    bool WriteConfig(const QJsonObject& root) const;

    // One message through orvane-client; reply text on standard output.
    ToolResult Send(const QString& route, const QByteArray& message, int timeout_ms = 20000,
                    const QStringList& extra_args = QStringList()) const;
    // Message read by the client from its standard input ("-").
    ToolResult SendStdin(const QString& route, const QByteArray& message,
                         const QStringList& extra_args = QStringList()) const;
    // Reply parsed as JSON; null document when the call failed or the reply is no JSON.
    QJsonDocument Query(const QString& route, const QByteArray& message) const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
    double m_boardRate = 20000.0;
    QString m_boardSeed = QStringLiteral("20240611");
    std::function<void(QJsonObject&)> m_edit;
};

// Session-wide server, started once by the test environment.
DemoServer& Server();
void SetServer(DemoServer* server);

} // namespace systest
