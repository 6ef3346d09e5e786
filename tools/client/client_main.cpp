// orvane-client: sends one message to a route of the board server and prints the reply.
//
//   orvane-client /commands '{"cmd":"start_dump","run_id":"7"}'
//   orvane-client query_by_json '{"path":"...","args":[{"cmd":"get_data"}]}'
//   orvane-client --watch 1 query_by_json '...'      repeat every second until interrupted
//   orvane-client --token SECRET /commands '{"cmd":"hv_on"}'   (or ORVANE_TOKEN=SECRET)
//   orvane-client --help-block processing/0/filter_chain/energy/chain/spectrum
//                                   the commands a block takes, as the server declares them
//
// Exit status: 0 replies printed; 1 bad command line; 2 server not reachable;
// 3 connection dropped before a reply; 4 no reply within the time-out; 5 the reply was
// empty (the server answers a path that names nothing with an empty message).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdio>

namespace {

enum ExitStatus
{
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_UNREACHABLE = 2,
    EXIT_DROPPED = 3,
    EXIT_TIMEOUT = 4,
    EXIT_EMPTY = 5,
};

void PrintError(const QString& text)
{
    std::fprintf(stderr, "orvane-client: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void PrintLine(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Replies appear at once also when stdout is a pipe (--watch feeding a script).
    std::fflush(stdout);
}

struct Settings
{
    QUrl url;
    QByteArray token; // sent as "Authorization: Bearer <token>" on the handshake
    QByteArray message;
    bool binary = false;
    int timeout_ms = 5000;
    int watch_ms = 0; // 0: one message only
};

// One connection; sends the message once (or every watch interval) and reports the
// first failure. Everything runs on the event loop of the main thread.
class Session
{
public:
    explicit Session(const Settings& settings) : m_settings(settings)
    {
        m_deadline.setSingleShot(true);
        m_next.setSingleShot(true);

        QObject::connect(&m_socket, &QWebSocket::connected, [this] { Send(); });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) {
                             if (!m_settings.binary)
                                 OnReply(text.toUtf8());
                         });
        QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& data) {
                             if (m_settings.binary)
                                 OnReply(QByteArray::number(data.size()));
                         });
        QObject::connect(&m_socket,
                         QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                         [this](QAbstractSocket::SocketError) { OnSocketGone(); });
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] { OnSocketGone(); });
        QObject::connect(&m_deadline, &QTimer::timeout, [this] { OnDeadline(); });
        QObject::connect(&m_next, &QTimer::timeout, [this] { Send(); });
    }

    void Start()
    {
        // The time-out also bounds the connection attempt (a host that drops packets).
        m_deadline.start(m_settings.timeout_ms);
        QNetworkRequest request(m_settings.url);
        if (!m_settings.token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + m_settings.token);
        m_socket.open(request);
    }

private:
    void Send()
    {
        if (m_done)
            return;
        m_connected = true;
        m_waiting = true;
        m_deadline.start(m_settings.timeout_ms);
        if (m_settings.binary)
            m_socket.sendBinaryMessage(m_settings.message);
        else
            m_socket.sendTextMessage(QString::fromUtf8(m_settings.message));
    }

    void OnReply(const QByteArray& text)
    {
        if (m_done || !m_waiting)
            return;
        m_waiting = false;
        m_deadline.stop();
        // An empty line on stdout alone reads as success to a script; say it on stderr.
        const bool empty = text.isEmpty();
        PrintLine(text);
        if (empty)
            PrintError(QStringLiteral("empty reply from %1: the server sent no answer "
                                      "(check the route and the message's path)")
                           .arg(m_settings.url.toString()));
        if (m_settings.watch_ms > 0) {
            m_next.start(m_settings.watch_ms);
            return;
        }
        Finish(empty ? EXIT_EMPTY : EXIT_OK, QString());
    }

    void OnSocketGone()
    {
        if (m_done)
            return;
        const QString where = m_settings.url.toString();
        if (!m_connected)
            Finish(EXIT_UNREACHABLE,
                   QStringLiteral("cannot reach %1: %2").arg(where, m_socket.errorString()));
        else
            Finish(EXIT_DROPPED, m_waiting
                                     ? QStringLiteral("connection to %1 dropped before the reply").arg(where)
                                     : QStringLiteral("connection to %1 dropped").arg(where));
    }

    void OnDeadline()
    {
        if (m_done)
            return;
        const QString where = m_settings.url.toString();
        if (!m_connected)
            Finish(EXIT_UNREACHABLE, QStringLiteral("cannot reach %1: no connection within %2 ms")
                                         .arg(where)
                                         .arg(m_settings.timeout_ms));
        else
            Finish(EXIT_TIMEOUT, QStringLiteral("no reply from %1 within %2 ms")
                                     .arg(where)
                                     .arg(m_settings.timeout_ms));
    }

    void Finish(int status, const QString& error)
    {
        m_done = true;
        m_deadline.stop();
        m_next.stop();
        if (!error.isEmpty())
            PrintError(error);
        m_socket.abort();
        QCoreApplication::exit(status);
    }

    Settings m_settings;
    QWebSocket m_socket;
    QTimer m_deadline;
    QTimer m_next;
    bool m_connected = false;
    bool m_waiting = false;
    bool m_done = false;
};

QUrl BuildUrl(const QString& host, int port, QString route)
{
    while (route.startsWith(QLatin1Char('/')))
        route.remove(0, 1);
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QLatin1Char('/') + route);
    return url;
}

// One example message of `command` in `shape`, as a client sends it on the block's route.
QString Example(const QString& shape, const QString& command, const QString& json_path)
{
    const QString cmd = QStringLiteral("\"cmd\":\"%1\"").arg(command);
    const QString path = json_path.isEmpty() ? QString() : QStringLiteral("\"path\":\"%1\",").arg(json_path);
    if (shape == QLatin1String("flat"))
        return QStringLiteral("{%1%2}").arg(path, cmd);
    return QStringLiteral("{%1\"args\":[{%2}]}").arg(path, cmd);
}

// --help-block: reads /blocks.json and prints the commands of the block whose path or
// name is `block`, with their shape, their access and an example.
int HelpBlock(const QString& host, int port, const QString& block, int timeout_ms)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/blocks.json"));
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        PrintError(QStringLiteral("no answer from %1 within %2 ms").arg(url.toString()).arg(timeout_ms));
        return EXIT_TIMEOUT;
    }
    if (reply->error() != QNetworkReply::NoError) {
        PrintError(QStringLiteral("cannot read %1: %2").arg(url.toString(), reply->errorString()));
        return EXIT_UNREACHABLE;
    }
    const QJsonArray rows = QJsonDocument::fromJson(reply->readAll()).array();
    for (const QJsonValue& row : rows) {
        const QJsonObject type = row.toObject();
        for (const QJsonValue& entry : type.value(QLatin1String("blocks")).toArray()) {
            const QJsonObject instance = entry.toObject();
            const QString name = instance.value(QLatin1String("name")).toString();
            const QString path = instance.value(QLatin1String("path")).toString();
            if (block != path && block != name)
                continue;
            // The route a client uses: by path when the block takes query_by_json.
            const bool byPath = type.value(QLatin1String("json_route")).toBool();
            const QString route = byPath ? QStringLiteral("query_by_json") : QLatin1Char('/') + name;
            PrintLine(QStringLiteral("%1 (%2), route %3")
                          .arg(path.isEmpty() ? name : path, type.value(QLatin1String("block_type")).toString(), route)
                          .toUtf8());
            const QJsonArray commands = instance.value(QLatin1String("commands")).toArray();
            if (commands.isEmpty())
                PrintLine("  takes no commands");
            for (const QJsonValue& c : commands) {
                const QJsonObject command = c.toObject();
                const QString cmd = command.value(QLatin1String("name")).toString();
                const QString access = command.value(QLatin1String("access")).toString();
                PrintLine(QStringLiteral("  %1  %2%3  %4")
                              .arg(cmd.leftJustified(22), access.leftJustified(18),
                                   access == QLatin1String("read") ? QStringLiteral("       ")
                                                                   : QStringLiteral(" token "),
                                   Example(command.value(QLatin1String("shape")).toString(), cmd,
                                           byPath ? path : QString()))
                              .toUtf8());
            }
            return EXIT_OK;
        }
    }
    PrintError(QStringLiteral("no block named or at %1 on the server").arg(block));
    return EXIT_EMPTY;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends one message to a route of the Orvane board server and prints the reply.\n"
        "Exit status: 0 done, 1 bad command line, 2 server not reachable, "
        "3 connection dropped, 4 no reply in time,\n"
        "5 empty reply (nothing answered the message, e.g. a path that names no block;\n"
        "a line on standard error says so)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Server host (default localhost)."),
                                        QStringLiteral("host"), QStringLiteral("localhost"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Server port (default 51234)."),
                                        QStringLiteral("port"), QStringLiteral("51234"));
    const QCommandLineOption watchOption(
        QStringLiteral("watch"), QStringLiteral("Send the message again every <seconds> until interrupted."),
        QStringLiteral("seconds"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Milliseconds to wait for the connection and for each reply (default 5000)."),
        QStringLiteral("ms"), QStringLiteral("5000"));
    const QCommandLineOption binaryOption(
        QStringLiteral("binary"),
        QStringLiteral("Send the message as a binary frame and print the length of the echo."));
    const QCommandLineOption tokenOption(
        QStringLiteral("token"),
        QStringLiteral("Control token of the server (default: the ORVANE_TOKEN environment variable)."),
        QStringLiteral("token"));
    const QCommandLineOption helpBlockOption(
        QStringLiteral("help-block"),
        QStringLiteral("Print the commands that the block at <path> (or of that name) takes: their access\n"
                       "(\"read\", \"control\" or \"read_that_changes\"; all but reads need the token) and an example."),
        QStringLiteral("path"));
    parser.addOptions({hostOption, portOption, watchOption, timeoutOption, binaryOption, tokenOption, helpBlockOption});
    parser.addPositionalArgument(QStringLiteral("route"),
                                 QStringLiteral("URL path on the server, e.g. /commands or query_by_json."));
    parser.addPositionalArgument(QStringLiteral("message"),
                                 QStringLiteral("Message text; \"-\" reads it from standard input."));

    if (!parser.parse(QCoreApplication::arguments())) {
        PrintError(parser.errorText());
        return EXIT_USAGE;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(EXIT_OK);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList args = parser.positionalArguments();
    if (parser.isSet(helpBlockOption)) {
        bool portOk = false;
        const int helpPort = parser.value(portOption).toInt(&portOk);
        const int helpTimeout = parser.value(timeoutOption).toInt();
        if (!portOk || helpPort < 1 || helpPort > 65535 || helpTimeout < 1 || !args.isEmpty()) {
            PrintError(QStringLiteral("--help-block takes a block path and no route or message (see --help)"));
            return EXIT_USAGE;
        }
        return HelpBlock(parser.value(hostOption), helpPort, parser.value(helpBlockOption), helpTimeout);
    }
    if (args.size() != 2) {
        PrintError(QStringLiteral("expected a route and a message (see --help)"));
        return EXIT_USAGE;
    }

    Settings settings;
    bool ok = false;
    const int port = parser.value(portOption).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        PrintError(QStringLiteral("invalid port: %1").arg(parser.value(portOption)));
        return EXIT_USAGE;
    }
    settings.timeout_ms = parser.value(timeoutOption).toInt(&ok);
    if (!ok || settings.timeout_ms < 1) {
        PrintError(QStringLiteral("invalid timeout: %1").arg(parser.value(timeoutOption)));
        return EXIT_USAGE;
    }
    if (parser.isSet(watchOption)) {
        const double seconds = parser.value(watchOption).toDouble(&ok);
        // Below a millisecond the loop would only flood the server.
        if (!ok || !(seconds >= 0.001) || seconds > 86400.0) {
            PrintError(QStringLiteral("invalid watch interval: %1").arg(parser.value(watchOption)));
            return EXIT_USAGE;
        }
        settings.watch_ms = int(seconds * 1000.0 + 0.5);
    }
    settings.binary = parser.isSet(binaryOption);
    // The option wins over the environment; a token on the command line is visible to
    // other users in the process list, the variable is not.
    settings.token = parser.isSet(tokenOption) ? parser.value(tokenOption).toUtf8() : qgetenv("ORVANE_TOKEN");
    settings.token = settings.token.trimmed();
    if (settings.token.contains('\n') || settings.token.contains('\r')) {
        PrintError(QStringLiteral("invalid token: it must be one line"));
        return EXIT_USAGE;
    }

    const QString host = parser.value(hostOption);
    settings.url = BuildUrl(host, port, args.at(0));
    if (!settings.url.isValid() || host.isEmpty()) {
        PrintError(QStringLiteral("invalid host or route: %1 %2").arg(host, args.at(0)));
        return EXIT_USAGE;
    }

    if (args.at(1) == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            PrintError(QStringLiteral("cannot read the message from standard input"));
            return EXIT_USAGE;
        }
        settings.message = in.readAll();
    } else {
        settings.message = args.at(1).toUtf8();
    }

    Session session(settings);
    session.Start();
    return app.exec();
}
