#include "block_factory.h"
#include "config.h"
#include "blocks/source.h"
#include "control/file_watcher.h"
#include "control/orvane_commands.h"
#include "network/main_websocket.h"
#include "devices/plugin_loader.h"

#include <QCoreApplication>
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

// SIGINT and SIGTERM end the event loop instead of the process, so that running
// recordings can close their files first. A second signal ends the process at once.
void EndEventLoopOnTerminationSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        qWarning() << "Cannot watch for termination signals; a signal ends the server at once";
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier, &app] {
        notifier->setEnabled(false);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        qInfo() << "Termination requested: closing the recordings";
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-boards-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    const ServerOptions options = ParseCommandLine(app);

    g_startup = new StartUp(PluginLoader::Instance(), BlockFactory::Default());
    const int status = g_startup->Run(options.config_path);
    if (status != StartUp::kStarted)
        return status;

    auto* watcher = new FileWatcher(*g_startup->Boards(), &app);
    watcher->WatchPath(g_startup->ConfigPath());

    auto* websocket = new MainWebSocket(options.port, false, g_startup->Blocks(), &app);
    websocket->SetConfigPath(g_startup->ConfigPath());

    RunSourceBlocks(*g_startup->Blocks());

    auto* commands = new orvane_commands(g_startup->Blocks(), g_startup->ConfigPath());
    commands->SetName(QStringLiteral("commands"));
    g_startup->Blocks()->append(commands);

    // Until here a signal ends the process at once: nothing is being recorded yet.
    EndEventLoopOnTerminationSignals(app);
    qInfo() << "ORVANE IS STARTED AND READY";
    const int status_at_exit = app.exec();
    commands->StopRecordings();
    qInfo() << "ORVANE STOPPED";
    // Then the process ends as at a kill: no destructor runs while the board and block
    // threads still do.
    std::fflush(nullptr);
    std::_Exit(status_at_exit);
}
