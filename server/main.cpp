#include "block_factory.h"
#include "config.h"
#include "blocks/source.h"
#include "control/file_watcher.h"
#include "control/metrics.h"
#include "control/orvane_commands.h"
#include "control/run_summary.h"
#include "network/access_policy.h"
#include "network/main_websocket.h"
#include "devices/plugin_loader.h"
#include "logging.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDebug>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

// Start-up owns the boards and blocks for the life of the process; held here so that they
// stay reachable until the process ends, also when start-up fails half-way. External linkage
// keeps the store from being optimised away.
StartUp* g_startup = nullptr;

namespace {

// Written by the signal handler, read by the event loop: the only safe way out of a handler.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
    (void)written; // a full pipe already holds a pending request
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal or SSH session) end the event loop
// instead of the process, so that running recordings can close their files first. A
// second signal ends the process at once.
void EndEventLoopOnTerminationSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        qCWarning(lcBoards) << "Cannot watch for termination signals; a signal ends the server at once";
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier, &app] {
        notifier->setEnabled(false);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        qCInfo(lcBoards) << "Termination requested: closing the recordings";
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// The network front as started by StartNetwork.
struct Network
{
    MainWebSocket* websocket = nullptr;
    QString open_to; // where the server listens with no control token beyond loopback; empty: nowhere
};

// Who may connect and control: the "network" section, with the command line first.
// False (logged) when a setting is unusable or the port cannot be bound; the caller
// ends the process.
bool StartNetwork(const ServerOptions& options, const QJsonObject& root, QCoreApplication& app, Network* network)
{
    const NetworkSettings settings = ReadNetworkSettings(root);
    if (!settings.error.isEmpty()) {
        qCWarning(lcNetwork).noquote() << settings.error;
        return false;
    }
    const QString listen = options.listen.isEmpty() ? settings.listen : options.listen;
    QHostAddress address;
    if (!ParseListenAddress(listen, &address)) {
        qCWarning(lcNetwork) << "Invalid network listen address in the configuration:" << listen;
        return false;
    }
    AccessPolicy policy;
    policy.SetAllowedOrigins(settings.allowed_origins);
    policy.SetAllowedHosts(settings.allowed_hosts);
    policy.SetControlToken(options.token.isEmpty() ? settings.control_token : options.token);
    const QString where = address == QHostAddress(QHostAddress::Any) ? QStringLiteral("every address")
                                                                      : address.toString();
    if (!policy.HasControlToken() && !address.isLoopback())
        network->open_to = where;

    auto* websocket = new MainWebSocket(address, options.port, false, g_startup->Blocks(), &app);
    if (!websocket->IsListening()) {
        qCWarning(lcNetwork) << "Cannot listen on" << where << "port" << options.port << ":"
                             << websocket->ListenError();
        delete websocket;
        return false;
    }
    websocket->SetAccessPolicy(policy);
    websocket->SetConfigPath(options.config_path);
    websocket->SetMaxTotalUnsentBytes(settings.max_unsent_bytes);
    websocket->SetMetrics([](int clients) { return metrics::Render(*g_startup->Blocks(), clients); });
    network->websocket = websocket;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-boards-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    // Lines read as they always have: the bare text. QT_MESSAGE_PATTERN, which takes
    // precedence, can add the area ("%{category}: %{message}").
    qSetMessagePattern(QStringLiteral("%{message}"));

    const ServerOptions options = ParseCommandLine(app);
    if (!options.log_file.isEmpty()) {
        QString why;
        if (!logging::StartLogFile(options.log_file, logging::kLogFileBytes, logging::kLogFilesKept, &why)) {
            std::fputs((QStringLiteral("Cannot write the log file: ") + options.log_file + QStringLiteral(": ") +
                        why + QLatin1Char('\n'))
                           .toLocal8Bit()
                           .constData(),
                       stderr);
            return 1;
        }
    }

    // From here on the plugins' lines go to the log, with its times, areas and file. Every
    // way out of main logs what they wrote last.
    if (!logging::CaptureStandardOutput())
        qCWarning(lcPlugins) << "Cannot capture the plugins' output; it goes to standard output unlogged";
    struct EndCapture
    {
        ~EndCapture() { logging::StopCapturingStandardOutput(); }
    } end_capture;

    g_startup = new StartUp(PluginLoader::Instance(), BlockFactory::Default());
    // The port is bound before any board is touched: a server nobody can reach must not
    // run the boards. A file that is missing or does not parse is left to Run(), which
    // reports it as it always has.
    Network network;
    const QJsonDocument early = ReadConfigurationFile(options.config_path);
    if (!early.isNull() && !StartNetwork(options, early.object(), app, &network))
        return 1;
    const int status = g_startup->Run(options.config_path);
    if (status != StartUp::kStarted)
        return status;

    auto* watcher = new FileWatcher(*g_startup->Boards(), &app);
    watcher->WatchPath(g_startup->ConfigPath());

    // (Only when the file became readable between the two reads.)
    if (network.websocket == nullptr && !StartNetwork(options, g_startup->Root(), app, &network)) {
        // The boards are open and their threads run: end as at a kill, like below.
        logging::StopCapturingStandardOutput();
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (!network.open_to.isEmpty()) {
        qCWarning(lcNetwork) << "Listening on" << network.open_to << "port" << options.port
                             << "with no control token: anyone who reaches this port can switch the high voltage and "
                                "start or stop runs. Set network/control_token or --token-file, or --listen localhost";
    }

    RunSourceBlocks(*g_startup->Blocks());

    auto* commands = new orvane_commands(g_startup->Blocks(), g_startup->ConfigPath());
    commands->SetName(QStringLiteral("commands"));
    g_startup->Blocks()->append(commands);
    commands->FindInterruptedRuns();

    // Until here a signal ends the process at once: nothing is being recorded yet.
    EndEventLoopOnTerminationSignals(app);
    qCInfo(lcBoards) << "ORVANE IS STARTED AND READY";
    const int status_at_exit = app.exec();
    commands->StopRecordings();
    run_summary::WaitForWrites();
    qCInfo(lcBoards) << "ORVANE STOPPED";
    logging::StopCapturingStandardOutput();
    // Then the process ends as at a kill: no destructor runs while the board and block
    // threads still do.
    std::fflush(nullptr);
    std::_Exit(status_at_exit);
}
