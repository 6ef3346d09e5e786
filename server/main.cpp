#include "block_factory.h"
#include "config.h"
#include "blocks/source.h"
#include "control/file_watcher.h"
#include "control/orvane_commands.h"
#include "network/main_websocket.h"
#include "devices/plugin_loader.h"

#include <QCoreApplication>
#include <QDebug>

// Start-up owns the boards and blocks for the life of the process; held here so that they
// stay reachable until the process ends, also when start-up fails half-way. External linkage
// keeps the store from being optimised away.
StartUp* g_startup = nullptr;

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

    qInfo() << "ORVANE IS STARTED AND READY";
    return app.exec();
}
