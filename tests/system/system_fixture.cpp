/*
 * Runs the demo server as a child process in its own temporary folder and drives it through the
 * command-line client. Start copies the demo configuration with its storage redirected into that
 * folder, applies any edit, picks a free port, launches the server with its output going to a log
 * file there, and polls with the client until a reply comes back. Send, SendStdin and Query each
 * run one client process through RunTool, which bounds every run with a time-out. A file-scope
 * pointer set through SetServer lets tests reach the session-wide instance through Server().
 */
#include "system_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>

namespace systest {

namespace {

// Null until SetServer is called; Server() dereferences it without a check, so it must be set
// first.
DemoServer* g_server = nullptr;

// A port that nobody listens on right now; the server binds it a moment later.
quint16 FreePort()
{
    // Listening on port 0 lets the system pick an unused port, and closing the probe frees it for
    // the server; 0 is returned when even this listen fails, which Start treats as an error.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

QString ToolResult::Describe() const
{
    // Each stream is cut to its first 400 bytes so that an assertion message stays readable.
    return QStringLiteral("finished=%1 exit=%2 out=[%3] err=[%4]")
        .arg(finished)
        .arg(exit_code)
        .arg(QString::fromUtf8(out.left(400)))
        .arg(QString::fromUtf8(err.left(400)));
}

ToolResult RunTool(const QString& program, const QStringList& args, const QByteArray& stdin_data,
                   int timeout_ms)
{
    ToolResult result;
    QProcess process;
    process.start(program, args);
    // When the program cannot start, finished stays false and exit_code -1, so both Ok() and
    // Answered() are false, and err names the program.
    if (!process.waitForStarted(10000)) {
        result.err = "cannot start " + program.toUtf8();
        return result;
    }
    if (!stdin_data.isEmpty())
        process.write(stdin_data);
    // The write channel is closed even without input, so the child sees the end of its input
    // instead of waiting for more, as SendStdin's "-" argument needs.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeout_ms);
    // A process that outlives timeout_ms is killed and given up to 5 s more to exit; finished
    // stays false.
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A crash or kill gives -1, so a killed client is never taken for status 0 or 5.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms, int poll_ms)
{
    // The condition is checked before the deadline on each pass, so it runs at least once even
    // with a time-out of 0; with 1000 ms and a 250 ms poll it is checked about five times.
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(static_cast<unsigned long>(poll_ms));
    }
}

// Each DemoServer gets a fresh folder for its storage, configuration and log, removed when the
// object is destroyed.
DemoServer::DemoServer() : m_dir(std::make_unique<QTemporaryDir>()) {}

DemoServer::~DemoServer()
{
    // Stopping in the destructor body ends the server while its folder still exists, since members
    // are destroyed afterwards.
    Stop();
}

QString DemoServer::StorageFolder() const
{
    return m_dir->filePath(QStringLiteral("storage"));
}

QString DemoServer::ConfigPath() const
{
    return m_dir->filePath(QStringLiteral("orvane_config_qdcpos.json"));
}

QString DemoServer::Log() const
{
    QFile file(m_dir->filePath(QStringLiteral("server.log")));
    // A log that does not exist yet reads as an empty string.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString DemoServer::LogTail(int max_bytes) const
{
    // Keeps the last max_bytes characters of the decoded text; a shorter log comes back whole.
    return Log().right(max_bytes);
}

QJsonObject DemoServer::ReadConfig() const
{
    QFile file(ConfigPath());
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    // A missing file, or text that is not a JSON object, gives an empty object.
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool DemoServer::WriteConfig(const QJsonObject& root) const
{
    QFile file(ConfigPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // Success needs every byte written; Truncate drops the old content first.
    return file.write(text) == text.size();
}

bool DemoServer::Start(int timeout_ms)
{
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    QDir().mkpath(StorageFolder());

    QFile demo(QStringLiteral(ORVANE_DEMO_CONFIG));
    if (!demo.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read the demo configuration " ORVANE_DEMO_CONFIG);
        return false;
    }
    // Only storage.file_path is overridden; the edit from EditConfig runs after it, so it may
    // change any part, that path included.
    QJsonObject root = QJsonDocument::fromJson(demo.readAll()).object();
    QJsonObject storage = root.value(QStringLiteral("storage")).toObject();
    storage.insert(QStringLiteral("file_path"), StorageFolder());
    root.insert(QStringLiteral("storage"), storage);
    if (m_edit)
        m_edit(root);
    if (!WriteConfig(root)) {
        m_error = QStringLiteral("cannot write ") + ConfigPath();
        return false;
    }

    m_port = FreePort();
    if (m_port == 0) {
        m_error = QStringLiteral("no free port");
        return false;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A busier board than the default, so that spectra fill within seconds; a fixed seed
    // makes a failing run repeatable.
    env.insert(QStringLiteral("KELVRA_SIM_RATE"), QString::number(m_boardRate, 'f', 0));
    // The rate above is printed without decimals, so 20000.0 becomes "20000" and 1234.6 becomes
    // "1235"; the seed string is passed as given.
    env.insert(QStringLiteral("KELVRA_SIM_SEED"), m_boardSeed);
    // Every server started here simulates four channels.
    env.insert(QStringLiteral("VARKOSHV_SIM_CHANNELS"), QStringLiteral("4"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_dir->path());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Together with merged channels, standard output and error both land in server.log, which Log
    // and LogTail read.
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("server.log")));
    // ORVANE_SYSTEM_SERVER runs the session against another build or an installed server.
    const QString program =
        qEnvironmentVariable("ORVANE_SYSTEM_SERVER", QStringLiteral(ORVANE_SERVER_PROGRAM));
    m_process->start(program,
                     {QStringLiteral("--config"), ConfigPath(), QStringLiteral("--port"),
                      QString::number(m_port)});
    // This only confirms the launch; whether the server listens is checked by the poll below.
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("the server does not start: ") + m_process->errorString();
        return false;
    }
    // Listening: an unknown command on /commands gets its (empty) reply.
    const bool up = WaitFor(
        [this] {
            // Polling ends early when the process exits, so a crash is reported at once rather
            // than after timeout_ms; status 5 counts because "{}" gets an empty reply.
            return !Running() || Send(QStringLiteral("/commands"), "{}", 2000).Answered();
        },
        timeout_ms, 250);
    // Running() is checked again because the poll also returns true when the process has ended.
    if (!up || !Running()) {
        m_error = QStringLiteral("the server is not answering on port %1; log:\n%2")
                      .arg(m_port)
                      .arg(LogTail());
        return false;
    }
    return true;
}

bool DemoServer::Running() const
{
    // False before Start and once the process has ended, including after a crash.
    return m_process && m_process->state() == QProcess::Running;
}

void DemoServer::Stop()
{
    if (!Running())
        return;
    // The server has no orderly shutdown: it runs until the process is ended.
    m_process->terminate();
    // Each wait is bounded at 5 s; kill follows only if terminate was not enough.
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

ToolResult DemoServer::Send(const QString& route, const QByteArray& message, int timeout_ms,
                            const QStringList& extra_args) const
{
    // The client's own --timeout is timeout_ms while RunTool allows 5 s more, so the client can
    // report its time-out before it is killed.
    QStringList args{QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--timeout"),
                     QString::number(timeout_ms)};
    // extra_args go before the route, and the whole message is one argument after it.
    args << extra_args << route << QString::fromUtf8(message);
    return RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM), args, QByteArray(), timeout_ms + 5000);
}

ToolResult DemoServer::SendStdin(const QString& route, const QByteArray& message,
                                 const QStringList& extra_args) const
{
    QStringList args{QStringLiteral("--port"), QString::number(m_port)};
    args << extra_args << route << QStringLiteral("-");
    // No --timeout is passed here; RunTool bounds the run at 30 s.
    return RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM), args, message, 30000);
}

QJsonDocument DemoServer::Query(const QString& route, const QByteArray& message) const
{
    const ToolResult result = Send(route, message);
    if (!result.Ok())
        return QJsonDocument();
    // Whitespace around the reply is trimmed; text that is not JSON also gives a null document.
    return QJsonDocument::fromJson(result.out.trimmed());
}

DemoServer& Server()
{
    return *g_server;
}

void SetServer(DemoServer* server)
{
    g_server = server;
}

} // namespace systest
