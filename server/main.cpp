#include "block_factory.h"
#include "config.h"
#include "blocks/source.h"
#include "control/file_watcher.h"
#include "control/metrics.h"
#include "control/orvane_commands.h"
#ifdef ORVANE_HAVE_NATS
#include "control/cluster_run_follower.h"
#endif
#include "control/run_summary.h"
#include "network/access_policy.h"
#include "network/main_websocket.h"
#include "devices/plugin_loader.h"
#include "framework/chain_runtime.h"
#include "logging.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDebug>
#include <QSocketNotifier>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the teardown may take before the process ends without it. The recordings are
// closed and summarised before it starts, so what is cut short is only the closing of
// blocks and boards; a plugin whose close never returns must not keep the port and a
// service manager's restart waiting forever. Generous: a board close may time out on
// its own link first, and a sanitizer build is several times slower.
constexpr std::chrono::seconds kTeardownLimit{20};

// Ends the process with `status` when the teardown has not ended within kTeardownLimit:
// logs which limit was passed, flushes and exits without running anything more, since
// whatever hangs may hold any lock. Disarmed by its destructor.
class TeardownWatchdog
{
public:
    explicit TeardownWatchdog(int status) : thread_([this, status] { Watch(status); }) {}
    ~TeardownWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }
    TeardownWatchdog(const TeardownWatchdog&) = delete;
    TeardownWatchdog& operator=(const TeardownWatchdog&) = delete;

private:
    void Watch(int status)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (done_changed_.wait_for(lock, kTeardownLimit, [this] { return done_; }))
            return;
        qCWarning(lcBoards).nospace() << "The server did not close its blocks and boards within "
                                      << kTeardownLimit.count() << " s; ending without them";
        std::fflush(nullptr);
        std::_Exit(status);
    }

    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_; // last: starts once the members it reads exist
};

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
bool StartNetwork(const ServerOptions& options, const QJsonObject& root, QCoreApplication& app, StartUp& startup,
                  Network* network)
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

    auto* websocket = new MainWebSocket(address, options.port, false, startup.Blocks(), &app);
    if (!websocket->IsListening()) {
        qCWarning(lcNetwork) << "Cannot listen on" << where << "port" << options.port << ":"
                             << websocket->ListenError();
        delete websocket;
        return false;
    }
    websocket->SetAccessPolicy(policy);
    websocket->SetConfigPath(options.config_path);
    websocket->SetMaxTotalUnsentBytes(settings.max_unsent_bytes);
    QList<OrvaneBlock*>* blocks = startup.Blocks();
    websocket->SetMetrics([blocks](int clients) { return metrics::Render(*blocks, clients); });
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
    // way out of main logs what they wrote last, and leaves the log file before the
    // static objects it uses are destroyed.
    if (!logging::CaptureStandardOutput())
        qCWarning(lcPlugins) << "Cannot capture the plugins' output; it goes to standard output unlogged";
    struct EndLogging
    {
        ~EndLogging()
        {
            logging::StopCapturingStandardOutput();
            logging::StopLogFile();
        }
    } end_logging;

    // Armed on the way out once boards may be open; declared before `startup` so that it
    // also watches that object's end in its destructor.
    std::optional<TeardownWatchdog> watchdog;
    // Owns the boards and blocks; on every way out of main it ends them before the
    // application object goes (see StartUp::Shutdown).
    // Without the option the pool has one thread per core and the start-up log is as ever.
    if (options.chain_threads > 0) {
        ChainRuntime::SetDefaultThreadCount(options.chain_threads);
        qCInfo(lcChain) << "The chains run on" << ChainRuntime::Default().ThreadCount() << "threads";
    }
    StartUp startup(PluginLoader::Instance(), BlockFactory::Default());
    // The port is bound before any board is touched: a server nobody can reach must not
    // run the boards. A file that is missing or does not parse is left to Run(), which
    // reports it as it always has.
    Network network;
    const QJsonDocument early = ReadConfigurationFile(options.config_path);
    if (!early.isNull() && !StartNetwork(options, early.object(), app, startup, &network))
        return 1;
    const int status = startup.Run(options.config_path);
    if (status != StartUp::kStarted) {
        // Boards opened before the step that failed are closed as below.
        watchdog.emplace(status);
        return status;
    }

    auto* watcher = new FileWatcher(*startup.Boards(), &app);
    watcher->WatchPath(startup.ConfigPath());

    // (Only when the file became readable between the two reads.)
    if (network.websocket == nullptr && !StartNetwork(options, startup.Root(), app, startup, &network)) {
        // The boards are open and the blocks' workers run: they end as below.
        watchdog.emplace(1);
        delete watcher;
        return 1;
    }
    if (!network.open_to.isEmpty()) {
        qCWarning(lcNetwork) << "Listening on" << network.open_to << "port" << options.port
                             << "with no control token: anyone who reaches this port can switch the high voltage and "
                                "start or stop runs. Set network/control_token or --token-file, or --listen localhost";
    }

    RunSourceBlocks(*startup.Blocks());

    auto* commands = new orvane_commands(startup.Blocks(), startup.ConfigPath());
    commands->SetName(QStringLiteral("commands"));
    startup.Blocks()->append(commands);
    commands->FindInterruptedRuns();
#ifdef ORVANE_HAVE_NATS
    std::unique_ptr<ClusterRunFollower> follower =
        ClusterRunFollower::ForConfiguration(startup.Root(), commands, *startup.Blocks());
#endif

    // Until here a signal ends the process at once: nothing is being recorded yet.
    EndEventLoopOnTerminationSignals(app);
    qCInfo(lcBoards) << "ORVANE IS STARTED AND READY";
    const int status_at_exit = app.exec();
#ifdef ORVANE_HAVE_NATS
    // No run command may arrive while the runs close.
    follower.reset();
#endif
    commands->StopRecordings();
    run_summary::WaitForWrites();

    // The runs are closed and summarised. Everything else ends now, in the order that no
    // thread can trip over: first whatever reaches the blocks from outside (clients, the
    // configuration watcher), then the blocks and boards.
    watchdog.emplace(status_at_exit);
    delete network.websocket;
    network.websocket = nullptr;
    delete watcher;
    startup.Shutdown();
    qCInfo(lcBoards) << "ORVANE STOPPED";
    return status_at_exit;
}
