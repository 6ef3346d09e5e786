/*
 * Turns the command line and the JSON configuration into a running server. StartUp::Run checks in
 * a fixed order (file exists, plugins loaded, JSON parses, storage folder writable, something
 * produces data, processing list valid), then opens the boards, builds the chains and only then
 * configures each board and restarts its endpoints. Validation and building walk the enabled chain
 * entries in the same order from EnabledChainEntries, so a block may only name blocks that come
 * earlier in that order as its sources. Shutdown clears the block graph before closing and
 * deleting the boards, so no reader is left when a board closes. The other helpers read the
 * network and nats sections and strip secrets from a configuration text.
 */
#include "config.h"
#include "control/settings_store.h"

#include "block_factory.h"
#include "block_roles.h"
#include "devices/board.h"
#include "devices/plugin_loader.h"
#include "framework/orvane_block.h"
#include "logging.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Relative path, resolved against the working directory; used only when -c/--config is not given.
const char* const kDefaultConfigPath = "../orvane_config_qdcpos.json";

// One block entry of an enabled chain, in build order.
struct ChainEntry
{
    QString full_path;
    QJsonObject entry;
};

// Walks processing[p].filter_chain[] in array order, so the result order is also the build order.
// Missing or non-array keys give empty arrays and so no entries.
QList<ChainEntry> EnabledChainEntries(const QJsonObject& root)
{
    QList<ChainEntry> result;
    const QJsonArray processing = root.value(QLatin1String("processing")).toArray();
    for (int p = 0; p < processing.size(); ++p) {
        const QJsonArray chains =
            processing.at(p).toObject().value(QLatin1String("filter_chain")).toArray();
        for (const QJsonValue& chain_value : chains) {
            const QJsonObject chain = chain_value.toObject();
            // Only the boolean true builds a chain; "true" as text does not.
            if (!chain.value(QLatin1String("enable")).toBool())
                continue;
            const QString chain_name = chain.value(QLatin1String("name")).toString();
            const QJsonArray blocks = chain.value(QLatin1String("chain")).toArray();
            for (const QJsonValue& block_value : blocks) {
                const QJsonObject entry = block_value.toObject();
                // A non-object entry becomes an empty object, with an empty block name in its
                // path.
                result.append({BlockFullPath(p, chain_name, entry.value(QLatin1String("name")).toString()),
                               entry});
            }
        }
    }
    return result;
}

// A board, or an enabled block that brings data in without one. A board source without a
// board brings nothing.
bool ProducesData(const QJsonObject& root, const BlockFactory& factory)
{
    // Any Hardware entry counts here, enabled or not.
    if (!root.value(QLatin1String("Hardware")).toArray().isEmpty())
        return true;
    for (const ChainEntry& chain_entry : EnabledChainEntries(root)) {
        const QString block_type = chain_entry.entry.value(QLatin1String("block_type")).toString();
        if (block_type != QLatin1String("source") && factory.Has(block_type, kAcquisition))
            return true;
    }
    return false;
}

// Callers keep i below sources.size(), either by the loop bound or by the earlier input_count
// check.
QString SourceName(const QJsonArray& sources, int i)
{
    return sources.at(i).toObject().value(QLatin1String("source")).toString();
}

// A JSON number reads as empty text and so as pin 0, like any text that is not a number.
int PinNumber(const QJsonArray& sources, int i)
{
    return sources.at(i).toObject().value(QLatin1String("pin")).toString().toInt();
}

}  // namespace

// Invalid values print a message to stderr and end the process with EXIT_FAILURE before anything
// starts; QCommandLineParser::process itself exits for help, version and unknown options.
ServerOptions ParseCommandLine(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("main", "Halvenor - Orvane board server"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config_option(
        QStringList{QStringLiteral("c"), QStringLiteral("config")},
        QCoreApplication::translate("main", "Load configuration file <orvane_config.json>."),
        QCoreApplication::translate("main", "orvane_config.json"));
    parser.addOption(config_option);
    const QCommandLineOption port_option(
        QStringList{QStringLiteral("p"), QStringLiteral("port")},
        QCoreApplication::translate("main", "WebSocket port to listen on (default 51234)."),
        QCoreApplication::translate("main", "port"), QString::number(kDefaultWebSocketPort));
    parser.addOption(port_option);
    const QCommandLineOption listen_option(
        QStringList{QStringLiteral("listen")},
        QCoreApplication::translate("main", "Address to listen on: localhost, an IP address, or any (default: "
                                            "the configuration's network/listen, else any)."),
        QCoreApplication::translate("main", "address"));
    parser.addOption(listen_option);
    const QCommandLineOption token_option(
        QStringList{QStringLiteral("token-file")},
        QCoreApplication::translate("main", "Read the control token from <file> (replaces network/control_token)."),
        QCoreApplication::translate("main", "file"));
    parser.addOption(token_option);
    const QCommandLineOption log_file_option(
        QStringList{QStringLiteral("log-file")},
        QCoreApplication::translate("main", "Also write the log to <file>, rotated at 10 MiB (5 files kept)."),
        QCoreApplication::translate("main", "file"));
    parser.addOption(log_file_option);
    const QCommandLineOption chain_threads_option(
        QStringList{QStringLiteral("chain-threads")},
        QCoreApplication::translate("main", "Threads that run the chains' blocks, 1 to 64 (default: one per core)."),
        QCoreApplication::translate("main", "count"));
    parser.addOption(chain_threads_option);
    parser.process(app);
    (void)parser.positionalArguments();  // accepted and not used

    ServerOptions options;
    options.log_file = parser.value(log_file_option);
    options.config_path =
        parser.isSet(config_option) ? parser.value(config_option) : QString::fromLatin1(kDefaultConfigPath);
    bool ok = false;
    // Without -p the default number is parsed, so the check passes; "0", "70000" or "abc" end the
    // process.
    const uint port = parser.value(port_option).toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        const QByteArray message =
            (QStringLiteral("Invalid port: ") + parser.value(port_option) + QLatin1Char('\n')).toLocal8Bit();
        std::fputs(message.constData(), stderr);
        std::exit(EXIT_FAILURE);
    }
    options.port = static_cast<quint16>(port);
    // Without the option chain_threads keeps the default from ServerOptions.
    if (parser.isSet(chain_threads_option)) {
        const int threads = parser.value(chain_threads_option).toInt(&ok);
        if (!ok || threads < 1 || threads > 64) {
            const QByteArray message = (QStringLiteral("Invalid chain thread count: ") +
                                        parser.value(chain_threads_option) + QLatin1Char('\n'))
                                           .toLocal8Bit();
            std::fputs(message.constData(), stderr);
            std::exit(EXIT_FAILURE);
        }
        options.chain_threads = threads;
    }

    // Never returns: every fail() call ends the process.
    auto fail = [](const QString& text) {
        std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        std::exit(EXIT_FAILURE);
    };
    if (parser.isSet(listen_option)) {
        options.listen = parser.value(listen_option);
        QHostAddress address;
        // An explicit empty value is refused here, even though ParseListenAddress would read empty
        // text as any address.
        if (options.listen.isEmpty() || !ParseListenAddress(options.listen, &address))
            fail(QStringLiteral("Invalid listen address: ") + options.listen);
    }
    if (parser.isSet(token_option)) {
        const QString path = parser.value(token_option);
        QFile file(path);
        // A token is a line of text; a file far larger than that is the wrong file.
        if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
            fail(QStringLiteral("Cannot read the token file: ") + path);
        // trimmed() drops the trailing newline, so a file holding "abc\n" gives "abc"; a newline
        // left inside means more than one line and is refused.
        options.token = file.readAll().trimmed();
        if (options.token.isEmpty() || options.token.contains('\n'))
            fail(QStringLiteral("The token file must hold one line with the token: ") + path);
    }
    return options;
}

// Errors are not fatal here: they go into settings.error, and only the first one is kept.
NetworkSettings ReadNetworkSettings(const QJsonObject& root)
{
    const QJsonObject network = root.value(QLatin1String("network")).toObject();
    NetworkSettings settings;
    settings.listen = network.value(QLatin1String("listen")).toString();
    // A missing key or null means "no token"; anything else must be a usable token, so that
    // a typo ("", a number) never leaves the server open while the operator thinks it is not.
    const QJsonValue token = network.value(QLatin1String("control_token"));
    if (token.isString() && !token.toString().trimmed().isEmpty()) {
        settings.control_token = token.toString().toUtf8();
    } else if (!token.isUndefined() && !token.isNull()) {
        settings.error = QStringLiteral("Invalid network control_token in the configuration: it must be a "
                                        "non-blank text (leave it out for no token)");
    }
    const QJsonValue unsent = network.value(QLatin1String("max_unsent_mib"));
    if (!unsent.isUndefined() && !unsent.isNull()) {
        // Up to 1 TiB: far beyond any machine this runs on, and no overflow in bytes.
        const double mib = unsent.toDouble(-1);
        // isDouble rejects the text "64"; the range and whole-number tests reject 0 and 1.5.
        // Example: 64 gives 64 << 20 = 67108864 bytes; the upper bound 1 << 20 MiB is 1 TiB.
        if (!unsent.isDouble() || mib < 1 || mib > double(1 << 20) || mib != double(qint64(mib))) {
            // A token error found earlier is kept over this one.
            if (settings.error.isEmpty())
                settings.error = QStringLiteral("Invalid network max_unsent_mib in the configuration: it must be "
                                                "a whole number of MiB, 1 or more");
        } else {
            settings.max_unsent_bytes = qint64(mib) << 20;
        }
    }
    // Non-text and blank entries are dropped, the rest are trimmed; a missing key gives an empty
    // list.
    auto texts = [&network](const char* key) {
        QStringList list;
        const QJsonArray array = network.value(QLatin1String(key)).toArray();
        for (const QJsonValue& value : array) {
            if (value.isString() && !value.toString().trimmed().isEmpty())
                list.append(value.toString().trimmed());
        }
        return list;
    };
    settings.allowed_origins = texts("allowed_origins");
    settings.allowed_hosts = texts("allowed_hosts");
    return settings;
}

// Each field keeps the NatsSettings default unless the configuration gives a usable value; an
// empty name falls back to the host name, and a timeout of 0 or below keeps the default.
NatsSettings ReadNatsSettings(const QJsonObject& root)
{
    const QJsonObject nats = root.value(QLatin1String("nats")).toObject();
    NatsSettings settings;
    const QString url = nats.value(QLatin1String("url")).toString().trimmed();
    if (!url.isEmpty())
        settings.url = url;
    settings.credentials = nats.value(QLatin1String("credentials")).toString().trimmed();
    settings.name = nats.value(QLatin1String("name")).toString().trimmed();
    if (settings.name.isEmpty())
        settings.name = QSysInfo::machineHostName();
    settings.follow_runs = nats.value(QLatin1String("follow_runs")).toBool(false);
    const QString control = nats.value(QLatin1String("control_subject")).toString().trimmed();
    if (!control.isEmpty())
        settings.control_subject = control;
    const int timeout = nats.value(QLatin1String("run_marker_timeout_ms")).toInt(0);
    if (timeout > 0)
        settings.run_marker_timeout_ms = timeout;
    return settings;
}

// Returns empty bytes for text that does not parse to a JSON object; otherwise removes
// network.control_token, nats.credentials and any user info in nats.url.
QByteArray ConfigurationWithoutSecrets(const QByteArray& configuration)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(configuration, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QByteArray();
    QJsonObject root = document.object();
    bool changed = false;

    QJsonObject network = root.value(QLatin1String("network")).toObject();
    if (network.contains(QLatin1String("control_token"))) {
        network.remove(QLatin1String("control_token"));
        // QJsonObject values are copies, so the edited section has to be put back into root.
        root.insert(QLatin1String("network"), network);
        changed = true;
    }
    QJsonObject nats = root.value(QLatin1String("nats")).toObject();
    // Removing a missing key does nothing; this flag records whether there was one to remove.
    bool nats_changed = nats.contains(QLatin1String("credentials"));
    nats.remove(QLatin1String("credentials"));
    const QJsonValue url_value = nats.value(QLatin1String("url"));
    if (url_value.isString()) {
        QUrl url(url_value.toString());
        if (!url.userInfo().isEmpty()) {
            url.setUserInfo(QString());
            nats.insert(QLatin1String("url"), url.toString());
            nats_changed = true;
        }
    }
    // Only a changed section is written back, so a configuration without a nats section does not
    // gain one.
    if (nats_changed) {
        root.insert(QLatin1String("nats"), nats);
        changed = true;
    }
    // Untouched text keeps its layout and key order; only a text with secrets is rewritten.
    return changed ? QJsonDocument(root).toJson(QJsonDocument::Indented) : configuration;
}

// Case-insensitive: empty, "any" and "*" give the any address and "localhost" the loopback
// address; anything else must be a literal IP address, with brackets allowed around IPv6, as in
// "[::1]". Host names other than localhost fail.
bool ParseListenAddress(const QString& text, QHostAddress* address)
{
    const QString lower = text.trimmed().toLower();
    if (lower.isEmpty() || lower == QLatin1String("any") || lower == QLatin1String("*")) {
        *address = QHostAddress(QHostAddress::Any);
        return true;
    }
    if (lower == QLatin1String("localhost")) {
        *address = QHostAddress(QHostAddress::LocalHost);
        return true;
    }
    QString literal = lower;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    return address->setAddress(literal);
}

QString BlockFullPath(int processing_index, const QString& chain_name, const QString& block_name)
{
    // For example (0, "main", "src") gives "processing/0/filter_chain/main/chain/src".
    return QLatin1String("processing/") + QString::number(processing_index) +
           QLatin1String("/filter_chain/") + chain_name + QLatin1String("/chain/") + block_name;
}

// Returns the first block with that name, so with duplicate names the one built first wins; null
// entries are skipped.
OrvaneBlock* FindBlockByName(const QList<OrvaneBlock*>& blocks, const QString& name)
{
    for (OrvaneBlock* block : blocks) {
        if (block != nullptr && block->Name() == name)
            return block;
    }
    return nullptr;
}

QJsonDocument ReadConfigurationFile(const QString& path)
{
    QFile file(path);
    // An unreadable file and text that fails to parse both give a null document, which Run reports
    // as invalid.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QJsonDocument();
    const QString text = QString::fromUtf8(file.readAll());
    return QJsonDocument::fromJson(text.toUtf8());
}

StartUp::StartUp(PluginLoader& loader, const BlockFactory& factory) : loader_(loader), factory_(factory)
{
    // The graph takes the blocks for which roles::AcquisitionSource gives a block as its inputs.
    graph_.SetInputs([](OrvaneBlock* block) { return roles::AcquisitionSource(block) != nullptr; });
}

StartUp::~StartUp()
{
    // boards_ is emptied by Shutdown, so a board closed by an earlier Shutdown call is not closed
    // again here.
    Shutdown();
}

void StartUp::Shutdown()
{
    // 1.-3. The graph: the sources stop reading their boards, every worker is joined
    //    upstream first, and the blocks are deleted downstream first. Entries still
    //    queued die with their pins and hand their records back to the plugins, whose
    //    boards are still open.
    graph_.Clear();
    // 4. No reader is left: each board is closed through its plugin, then forgotten.
    for (Board* board : qAsConst(boards_)) {
        const int32_t status = board->Close();
        // Other statuses are only logged; the board is deleted either way.
        if (status != VARKOS2_OK && status != VARKOS2_ERR_NOT_RESOLVED)
            qCWarning(lcBoards) << "Closing board" << board->Name() << "failed:" << status;
    }
    qDeleteAll(boards_);
    boards_.clear();
}

// Returns kStarted on success, 1 on most failures, and OpenBoards' own status when that is not
// kStarted. Boards opened before a later failure stay in boards_ until Shutdown closes them.
int StartUp::Run(const QString& config_path)
{
    config_path_ = config_path;

    if (!QFile::exists(config_path_)) {
        qCWarning(lcBoards) << "Unable to locate configuration file " << config_path_;
        qCWarning(lcBoards) << "BOARD SERVER IS CLOSING...";
        qCWarning(lcBoards) << "BOARD SERVER IS KILLED";
        return 1;
    }
    qCInfo(lcBoards) << "Halvenor - Orvane is starting";
    qCInfo(lcBoards) << "Board server configuration is: " << config_path_;

    // Plugins are loaded before the boards are opened, since OpenBoards selects each board's
    // library from the loaded set.
    loader_.LoadPlugins();

    const QJsonDocument document = ReadConfigurationFile(config_path_);
    if (document.isNull()) {
        qCWarning(lcBoards) << "Configuration file " << config_path_ << "is invalid";
        return 1;
    }
    // A root that is not an object reads as an object without keys.
    const QJsonObject root = document.object();
    root_ = root;

    const QString storage =
        root.value(QLatin1String("storage")).toObject().value(QLatin1String("file_path")).toString();
    const QFileInfo storage_info(storage);
    // The folder is never created here; it must already exist.
    if (storage.isEmpty() || !storage_info.isDir()) {
        qCWarning(lcRecording) << "Storage folder does not exist on this server. Create: " << storage
                << " and check write permission";
        return 1;
    }
    if (!storage_info.isWritable()) {
        qCWarning(lcRecording) << "Storage folder is not writable. Create: " << storage
                << " and check write permission for current user";
        return 1;
    }
    qCInfo(lcRecording) << "Storage folder is: " << storage;
    // The settings store is opened before any board, because OpenBoards applies saved settings to
    // each board as it opens.
    settings_store::Open(storage);

    // A server without boards is fine when its chains take data from elsewhere (an
    // aggregator's subscriber); one that can never have data to show or record is not.
    if (!ProducesData(root, factory_)) {
        qCWarning(lcBoards) << "No HARDWARE devices is configuration file " << config_path_;
        qCWarning(lcBoards) << "Nothing in configuration file " << config_path_
                            << " produces data: it needs a board in \"Hardware\" or an enabled \"nats_subscribe\" block";
        return 1;
    }

    // A bad processing list is refused before any board is opened or set.
    if (!ValidateProcessing(root))
        return 1;

    const int board_status = OpenBoards(root);
    if (board_status != kStarted)
        return board_status;

    // Chains are built after the boards, since blocks receive boards_ through their context.
    if (!BuildChains(root))
        return 1;

    // Endpoints are stopped and started only after every chain exists, for each board in the order
    // it was opened.
    for (Board* board : qAsConst(boards_)) {
        board->Configure();
        board->StopEndpoints();
        board->StartEndpoints();
    }
    return kStarted;
}

// Disabled entries are skipped and boards open one by one; the first failure returns at once, 0
// for a plugin problem and 1 for a failed open. The board is held by a unique_ptr until it is
// appended, so a board that fails is deleted on return.
int StartUp::OpenBoards(const QJsonObject& root)
{
    const QJsonArray hardware = root.value(QLatin1String("Hardware")).toArray();
    for (const QJsonValue& value : hardware) {
        const QJsonObject entry = value.toObject();
        if (!entry.value(QLatin1String("enable")).toBool())
            continue;
        const QString name = entry.value(QLatin1String("board_name")).toString();
        const QString type = entry.value(QLatin1String("board_type")).toString();
        const QString family = entry.value(QLatin1String("board_family")).toString();
        const QString plugin = entry.value(QLatin1String("board_plugin")).toString();
        const QString connection = entry.value(QLatin1String("board_connection_string")).toString();

        qCInfo(lcBoards) << "Connecting to board: " << entry.value(QLatin1String("id")).toString();
        qCInfo(lcBoards) << "\tName:" << name;
        qCInfo(lcBoards) << "\tBoard Type:" << type;
        qCInfo(lcBoards) << "\tConnection address:" << connection;

        auto board = std::make_unique<Board>(entry.value(QLatin1String("id")).toInt(), type, family,
                                             plugin, name);

        // Exactly one plugin must match the board_plugin name; none or several both stop start-up.
        const PluginSelection selection = loader_.SelectPlugin(plugin);
        if (selection.matches == 0) {
            qCWarning(lcPlugins) << "Unable to locate a board plugin library for " << family;
            return 0;
        }
        if (selection.matches > 1) {
            qCWarning(lcPlugins) << "Multiple pulgin detected for " << family;
            qCWarning(lcPlugins) << "Remove ambiguty files from boards folder";
            return 0;
        }
        board->SetLibrary(selection.library, selection.base_name);
        qCInfo(lcPlugins) << "Using " << selection.base_name << " for board " << name;

        const int32_t result = board->Open(connection);
        qCInfo(lcBoards) << "Connection status: " << result;
        if (result != 0) {
            qCWarning(lcBoards) << "HARDWARE device: " << connection << " is reporting isssues in connection procedure";
            qCWarning(lcBoards) << "ORVANE Server can not start without all board correctly loaded";
            qCWarning(lcBoards) << "Check connection or disable it from configuration file";
            return 1;
        }

        // Order matters: the file's configuration first, then saved operator changes over it, then
        // endpoints and commands.
        board->ApplyConfiguration(entry);
        // What operators changed while an earlier server ran stands over the file.
        settings_store::ApplySaved(*board);
        board->LoadEndpoints(entry);
        board->LoadCommands(entry);
        boards_.append(board.release());
    }
    return kStarted;
}

// Checks without building anything: every one of the first input_count sources must name a block
// from an earlier entry, across all chains and processing entries. For example, A then B with
// sources [A] passes; B before A fails.
bool StartUp::ValidateProcessing(const QJsonObject& root) const
{
    QSet<QString> built_before;
    const QList<ChainEntry> entries = EnabledChainEntries(root);
    for (const ChainEntry& chain_entry : entries) {
        const QJsonObject& entry = chain_entry.entry;
        const QString block_type = entry.value(QLatin1String("block_type")).toString();
        if (!factory_.Knows(block_type)) {
            qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": unknown block_type"
                    << block_type;
            return false;
        }
        // Source blocks take their data from boards and are never wired here.
        if (block_type != QLatin1String("source")) {
            const int input_count = entry.value(QLatin1String("input_count")).toInt();
            const QJsonArray sources = entry.value(QLatin1String("sources")).toArray();
            // A negative or zero input_count passes and asks for no sources.
            if (input_count > sources.size()) {
                qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": input_count"
                        << input_count << "is larger than the number of sources" << sources.size();
                return false;
            }
            for (int i = 0; i < input_count; ++i) {
                const QString source = SourceName(sources, i);
                if (!built_before.contains(source)) {
                    qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": source"
                            << source << "names no block defined before it";
                    return false;
                }
            }
        }
        // The name is added only after its own check, so a block cannot name itself; source blocks
        // are added too, so others can take data from them.
        built_before.insert(entry.value(QLatin1String("name")).toString());
    }
    return true;
}

// Creates each block through the factory and wires its inputs to earlier blocks' outputs.
// context.blocks points at the graph's list, so a block's constructor can see every block built
// before it.
bool StartUp::BuildChains(const QJsonObject& root)
{
    const QList<ChainEntry> entries = EnabledChainEntries(root);
    for (const ChainEntry& chain_entry : entries) {
        const QJsonObject& entry = chain_entry.entry;
        const QString block_type = entry.value(QLatin1String("block_type")).toString();
        (void)entry.value(QLatin1String("output_count")).toInt();  // read, not used here

        BlockContext context;
        context.boards = &boards_;
        context.blocks = graph_.Blocks();
        context.full_path = chain_entry.full_path;
        context.config_file = config_path_;

        std::unique_ptr<OrvaneBlock> block(factory_.Create(block_type, context, entry));
        // The unique_ptr deletes a block that fails wiring below before it joins the graph.
        if (!block) {
            qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": unknown block_type"
                    << block_type;
            return false;
        }

        if (block_type != QLatin1String("source")) {
            const int input_count = entry.value(QLatin1String("input_count")).toInt();
            const QJsonArray sources = entry.value(QLatin1String("sources")).toArray();
            // Also bounded by sources.size(), so at() never reads past the array.
            for (int i = 0; i < input_count && i < sources.size(); ++i) {
                const QString source = SourceName(sources, i);
                OrvaneBlock* upstream = FindBlockByName(*graph_.Blocks(), source);
                if (upstream == nullptr) {
                    qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": source"
                            << source << "names no block defined before it";
                    return false;
                }
                const int pin = PinNumber(sources, i);
                // The pin is checked against the upstream block's real output pins, which exist
                // only after it is built.
                if (pin < 0 || pin >= upstream->OutputPins().size()) {
                    qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": pin" << pin
                            << "is outside the" << upstream->OutputPins().size()
                            << "output pins of block" << source;
                    return false;
                }
                // The input pins are the ones the block created in its constructor; fewer pins
                // than input_count fails here.
                if (i >= block->InputPins().size()) {
                    qCWarning(lcChain) << "Invalid processing block" << chain_entry.full_path << ": input pin" << i
                            << "does not exist, the block has" << block->InputPins().size()
                            << "input pins";
                    return false;
                }
                block->InputPins().at(i)->ConnectTo(upstream->OutputPins().at(pin));
            }
        }
        // Appended only after all wiring succeeded, so later entries find it by name and the graph
        // owns it.
        graph_.Blocks()->append(block.release());
    }
    return true;
}
