#pragma once

#include "framework/chain_graph.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class Board;
class BlockFactory;
class OrvaneBlock;
class PluginLoader;
class QCoreApplication;

constexpr quint16 kDefaultWebSocketPort = 51234;

struct ServerOptions
{
    QString config_path;                    // "--config", else the default below
    quint16 port = kDefaultWebSocketPort;   // "--port"
    QString listen;                         // "--listen", empty: as the configuration says
    QByteArray token;                       // read from "--token-file", empty: none given
    QString log_file;                       // "--log-file", empty: standard error only
    int chain_threads = 0;                  // "--chain-threads", 0: one per core
};

// Parses the command line of the running application. Help, version and parser errors end
// the process the way QCommandLineParser does; a bad "--port" or "--listen" value, or a
// "--token-file" that cannot be read or holds no token, ends it with status 1.
ServerOptions ParseCommandLine(const QCoreApplication& app);

// The "network" object of the configuration: "listen" (address to listen on),
// "control_token", "allowed_origins" and "allowed_hosts" (arrays of text), and
// "max_unsent_mib" (the cap on replies not yet sent, all clients together).
// A value the server cannot use as meant (a control_token that is not a non-blank text,
// a max_unsent_mib that is not a whole number of MiB from 1 up) is named in `error`, and
// start-up stops on it: a guessed value could leave the port open or the memory unbounded.
struct NetworkSettings
{
    static constexpr qint64 kDefaultMaxUnsentMib = 256;

    QString listen;
    QByteArray control_token;
    QStringList allowed_origins;
    QStringList allowed_hosts;
    qint64 max_unsent_bytes = kDefaultMaxUnsentMib << 20;
    QString error; // empty when every value is usable
};
NetworkSettings ReadNetworkSettings(const QJsonObject& root);

// The "nats" object of the configuration, read by the blocks that publish or subscribe:
// "url" of the broker, "credentials" (a credentials file, optional) and "name", the
// server's name in the headers of what it publishes (default: the host name).
struct NatsSettings
{
    QString url = QStringLiteral("nats://127.0.0.1:4222");
    QString credentials;
    QString name;
    // A crate that follows the cluster's runs: it starts and stops its runs on the run
    // commands an aggregator publishes on control_subject (core NATS, not kept in a stream).
    bool follow_runs = false;
    QString control_subject = QStringLiteral("orvane-control.runs");
    // How long an aggregator's cluster run waits for every crate's run marker (start or
    // end) before it goes on without it; counted and named in its summary.
    int run_marker_timeout_ms = 30000;
};
NatsSettings ReadNatsSettings(const QJsonObject& root);

// The configuration text as it may leave the server (served to clients, copied into run
// folders): "network"/"control_token", "nats"/"credentials" and any user name or password
// in "nats"/"url" are left out. A text that holds none of them comes back byte for byte;
// one that is not a JSON object comes back null, since its secrets cannot be found.
QByteArray ConfigurationWithoutSecrets(const QByteArray& configuration);

// "localhost", an IPv4 or IPv6 address, or empty / "any" / "*" for every address (the
// default). False for anything else.
bool ParseListenAddress(const QString& text, QHostAddress* address);

// "processing/<p>/filter_chain/<chain>/chain/<block>"
QString BlockFullPath(int processing_index, const QString& chain_name, const QString& block_name);

// First block in list order whose Name is exactly name, or null.
OrvaneBlock* FindBlockByName(const QList<OrvaneBlock*>& blocks, const QString& name);

// Reads a configuration file (read-only, text mode, UTF-8). Null document when the file
// cannot be read or does not parse.
QJsonDocument ReadConfigurationFile(const QString& path);

// The start-up sequence up to and including board configuration: configuration file,
// storage check, plugins, boards, processing chains, then Configure/StopEndpoints/
// StartEndpoints on every board. Logs every step.
//
// Owns the board list, the block list and everything in them, until Shutdown() (or the
// destructor) ends them all.
class StartUp
{
public:
    // Run() result when the server is to go on to its event loop.
    static constexpr int kStarted = -1;

    StartUp(PluginLoader& loader, const BlockFactory& factory);
    ~StartUp();
    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;

    // kStarted, or the status the process must end with.
    int Run(const QString& config_path);

    // Ends what Run() started, in an order no thread trips over; see config.cpp. Main
    // thread, with no client or timer left that could reach a block. Safe to call twice;
    // the destructor calls it.
    void Shutdown();

    QList<Board*>* Boards() { return &boards_; }
    QList<OrvaneBlock*>* Blocks() { return graph_.Blocks(); }
    const QString& ConfigPath() const { return config_path_; }
    // The configuration root as read by Run() (empty before).
    const QJsonObject& Root() const { return root_; }

    // Single steps, on an already-read configuration root.
    // Rejects (one log line, false) an unknown "block_type", an "input_count" above the
    // number of "sources", or a "source" naming no block built before it.
    bool ValidateProcessing(const QJsonObject& root) const;
    // Builds and wires the chains into the block list; false (logged) when a link names a
    // pin that the upstream block or the new block does not have.
    bool BuildChains(const QJsonObject& root);

private:
    int OpenBoards(const QJsonObject& root);

    PluginLoader& loader_;
    const BlockFactory& factory_;
    QString config_path_;
    QJsonObject root_;
    QList<Board*> boards_;
    ChainGraph graph_; // owns the blocks and ends them in order
};
