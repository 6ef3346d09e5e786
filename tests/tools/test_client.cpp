// orvane-client against an in-test WebSocket server whose routes misbehave on purpose.

#include "tool_process.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Routes: /echo answers "echo:" + message; /auth answers the handshake's Authorization
// header ("none" without one); /empty answers an empty text; /silent never
// answers; /drop aborts the connection on the first message; /drop2 answers twice and
// then aborts. Binary frames are echoed on every route.
class TestServer
{
public:
    // Listens on a localhost port chosen by the system, which Port() reports; a failed listen is
    // recorded as a test failure but construction continues.
    TestServer() : m_server(QStringLiteral("test"), QWebSocketServer::NonSecureMode)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this] {
            // One newConnection signal can cover several pending sockets, so the loop drains them
            // all.
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                // Parented to the server, so sockets still open when the test ends are destroyed
                // with it.
                socket->setParent(&m_server);
                const QString path = socket->requestUrl().path();
                // One entry per connection, which lets tests check that the client used a single
                // connection to a single route.
                paths.append(path);
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [this, socket, path](const QString& message) {
                                     // Counts text messages on every route, including unanswered
                                     // ones; StartWatching polls this count.
                                     ++messages;
                                     OnText(socket, path, message);
                                 });
                QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                                 [socket](const QByteArray& data) { socket->sendBinaryMessage(data); });
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString Port() const { return QString::number(m_server.serverPort()); }

    QStringList paths;
    int messages = 0;

private:
    void OnText(QWebSocket* socket, const QString& path, const QString& message)
    {
        if (path == QLatin1String("/echo")) {
            socket->sendTextMessage(QStringLiteral("echo:") + message);
        } else if (path == QLatin1String("/auth")) {
            // rawHeader gives a null array when the header is absent, and that maps to the reply
            // "none".
            const QByteArray auth = socket->request().rawHeader("Authorization");
            socket->sendTextMessage(auth.isNull() ? QStringLiteral("none") : QString::fromLatin1(auth));
        } else if (path == QLatin1String("/empty")) {
            // An empty text frame; EmptyReplyIsAnError expects the client to print an empty line,
            // say "empty reply" and exit with 5.
            socket->sendTextMessage(QString());
        } else if (path == QLatin1String("/drop")) {
            // Aborts without a closing handshake; the DroppedConnection case expects "dropped" and
            // status 3.
            socket->abort();
        } else if (path == QLatin1String("/drop2")) {
            // The count belongs to the server, not the socket: messages 1 and 2 get "ok" and the
            // third aborts, giving "ok\nok\n" and status 3 in DroppedConnectionEndsWithError.
            if (++m_drop2Count > 2)
                socket->abort();
            else
                socket->sendTextMessage(QStringLiteral("ok"));
        }
        // /silent: no reply
    }

    QWebSocketServer m_server;
    int m_drop2Count = 0;
};

// Binds a system-chosen port, notes it and closes, so nothing listens on the returned port when it
// is handed to the client.
QString FreePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(probe.serverPort());
    probe.close();
    return port;
}

struct ClientCase
{
    const char* name;
    QStringList args; // "%PORT%" is the test server's port, "%FREE%" a closed port
    // Expected exit status; the cases below use 0 for success, 1 for bad arguments, 2 unreachable,
    // 3 dropped, 4 no reply and 5 empty reply.
    int status;
    QByteArray out;      // exact standard output
    const char* err;     // part of standard error ("" for none expected)
    const char* path;    // route the server must have seen ("" to skip)
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientTest : public ::testing::TestWithParam<ClientCase>
{
};

TEST_P(ClientTest, RunsAgainstServer)
{
    const ClientCase& c = GetParam();
    TestServer server;
    // Taken for every case, even when no argument uses it.
    const QString freePort = FreePort();
    // The server listens only on localhost, so the host is fixed.
    QStringList args = {QStringLiteral("--host"), QStringLiteral("127.0.0.1")};
    // Each argument is copied, so replace leaves the shared case table untouched.
    for (QString a : c.args)
        args << a.replace(QLatin1String("%PORT%"), server.Port()).replace(QLatin1String("%FREE%"), freePort);

    const ToolRun run = RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM), args);
    // A run that did not finish makes the other checks meaningless, so this stops the case.
    ASSERT_TRUE(run.finished) << "client did not end by itself";
    EXPECT_EQ(run.status, c.status) << run.err.constData();
    EXPECT_EQ(run.out, c.out);
    // An empty err string means standard error must stay empty.
    if (*c.err) {
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.constData();
    } else {
        EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
    }
    if (*c.path) {
        // Exactly one connection, to the given route.
        EXPECT_EQ(server.paths, QStringList{QString::fromLatin1(c.path)});
    }
}

// RouteWithoutSlash shows that "echo" reaches /echo; BinaryEchoLength expects the length of the
// echoed 6-byte message, not its content.
const ClientCase kClientCases[] = {
    {"ReplyPrinted", {"--port", "%PORT%", "/echo", "{\"cmd\":\"start\"}"}, 0,
     "echo:{\"cmd\":\"start\"}\n", "", "/echo"},
    {"RouteWithoutSlash", {"--port", "%PORT%", "echo", "x y"}, 0, "echo:x y\n", "", "/echo"},
    // Nothing answered: the status and a line on stderr say so, not only an empty line.
    {"EmptyReplyIsAnError", {"--port", "%PORT%", "/empty", "anything"}, 5, "\n", "empty reply", "/empty"},
    {"BinaryEchoLength", {"--port", "%PORT%", "--binary", "/silent", "abcdef"}, 0, "6\n", "", ""},
    {"UnreachablePort", {"--port", "%FREE%", "/echo", "x"}, 2, "", "cannot reach", ""},
    {"DroppedConnection", {"--port", "%PORT%", "/drop", "x"}, 3, "", "dropped", "/drop"},
    {"NoReplyInTime", {"--port", "%PORT%", "--timeout", "300", "/silent", "x"}, 4, "",
     "no reply", "/silent"},
    {"MissingMessage", {"--port", "%PORT%", "/echo"}, 1, "", "expected a route and a message", ""},
    {"InvalidPort", {"--port", "70000", "/echo", "x"}, 1, "", "invalid port", ""},
    {"TokenAsBearerHeader", {"--port", "%PORT%", "--token", "s3cret", "/auth", "x"}, 0, "Bearer s3cret\n", "", "/auth"},
    {"NoTokenNoHeader", {"--port", "%PORT%", "/auth", "x"}, 0, "none\n", "", "/auth"},
};

// Case names become test names, so each must be unique and valid in a gtest name.
INSTANTIATE_TEST_SUITE_P(Client, ClientTest, ::testing::ValuesIn(kClientCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts the client watching `route` every 50 ms with "tick"; true once the server has
// had three messages.
bool StartWatching(QProcess& process, TestServer& server, const QString& route)
{
    process.start(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                  {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), server.Port(),
                   QStringLiteral("--watch"), QStringLiteral("0.05"), route, QStringLiteral("tick")});
    // qWaitFor processes events while it waits, which the in-process server needs in order to
    // accept and count messages; at one tick per 50 ms, three arrive well within 10 s.
    return process.waitForStarted(5000) && QTest::qWaitFor([&] { return server.messages >= 3; }, 10000);
}

TEST(ClientWatch, RepeatsUntilInterrupted)
{
    TestServer server;
    QProcess process;
    ASSERT_TRUE(StartWatching(process, server, QStringLiteral("/echo")));
    // Three answered messages later the client is still going, on one connection.
    EXPECT_EQ(process.state(), QProcess::Running);
    // Three messages but one recorded path means the client kept a single connection open.
    EXPECT_EQ(server.paths.size(), 1);
    // Each reply line "echo:tick\n" is 10 bytes, so 30 bytes means three whole lines.
    ASSERT_TRUE(QTest::qWaitFor([&] { return process.bytesAvailable() >= 3 * 10; }, 10000));
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    ASSERT_GE(lines.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines.at(i), QByteArray("echo:tick"));
    // Watching never ends by itself, so the process is killed.
    process.kill();
    process.waitForFinished(5000);
}

// Watching a path that answers nothing says so on each reply and keeps watching.
TEST(ClientWatch, EmptyRepliesAreReportedAndWatchingGoesOn)
{
    TestServer server;
    QProcess process;
    ASSERT_TRUE(StartWatching(process, server, QStringLiteral("/empty")));
    EXPECT_EQ(process.state(), QProcess::Running);
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // readAllStandardError drains the buffer, so the text is accumulated across polls; two
            // reports show the client went on after the first empty reply.
            err += process.readAllStandardError();
            return err.count("empty reply") >= 2;
        },
        10000))
        << err.constData();
    process.kill();
    process.waitForFinished(5000);
}

TEST(ClientWatch, DroppedConnectionEndsWithError)
{
    TestServer server;
    // Sends every 20 ms on /drop2, so the third message hits the abort.
    const ToolRun run = RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                                {QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"), server.Port(), QStringLiteral("--watch"),
                                 QStringLiteral("0.02"), QStringLiteral("/drop2"), QStringLiteral("x")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, QByteArray("ok\nok\n"));
    EXPECT_TRUE(run.err.contains("dropped")) << run.err.constData();
}

// ORVANE_TOKEN stands in for --token; the option wins over it.
TEST(Client, TokenFromTheEnvironment)
{
    TestServer server;
    // had distinguishes an unset variable from one set to an empty value, so the original state
    // can be put back exactly.
    const QByteArray saved = qgetenv("ORVANE_TOKEN");
    const bool had = qEnvironmentVariableIsSet("ORVANE_TOKEN");
    // Set before both runs and restored only after them, so the variable is present for both
    // clients.
    qputenv("ORVANE_TOKEN", "from-env");
    const QStringList base = {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                              server.Port()};
    const ToolRun env = RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM), base + QStringList{"/auth", "x"});
    const ToolRun option =
        RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM), base + QStringList{"--token", "from-option", "/auth", "x"});
    if (had)
        qputenv("ORVANE_TOKEN", saved);
    else
        qunsetenv("ORVANE_TOKEN");
    // The second run has both the variable and --token, so its output proves the option wins.
    EXPECT_EQ(env.out, QByteArray("Bearer from-env\n")) << env.err.constData();
    EXPECT_EQ(option.out, QByteArray("Bearer from-option\n")) << option.err.constData();
}

TEST(Client, MessageFromStandardInput)
{
    TestServer server;
    const QByteArray big(200000, 'a'); // larger than one command line comfortably holds
    // "-" as the message makes the client read it from standard input; the run passes 20000 and
    // the message bytes to RunTool, and the echo must come back complete.
    const ToolRun run = RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                                {QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"), server.Port(), QStringLiteral("/echo"),
                                 QStringLiteral("-")},
                                20000, big);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << run.err.constData();
    EXPECT_EQ(run.out, "echo:" + big + "\n");
}

} // namespace

namespace {

// Answers every HTTP request with one fixed /blocks.json, as the server lists its blocks.
class BlocksJsonServer
{
public:
    // Replies only once a read contains the blank line that ends the request headers, then sends
    // the fixed body with its length and closes the connection.
    explicit BlocksJsonServer(const QByteArray& body)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        // body is captured by value, so every connection's handler holds its own copy.
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, body] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString Port() const { return QString::number(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

// Two block types. The spectrum block uses the JSON route, so help shows a path-and-args message;
// the commands block has its own named route and a flat message. Commands with control access are
// the ones help marks with token.
const QByteArray kBlocksJson = R"([
 {"block_type":"spectrum","json_route":true,"named_route":false,"blocks":[
  {"name":"spectrum","path":"chain/spectrum","commands":[
   {"name":"get_data","shape":"args","access":"read"},
   {"name":"reset","shape":"args","access":"control"}]}]},
 {"block_type":"commands","json_route":false,"named_route":true,"blocks":[
  {"name":"commands","path":"","commands":[{"name":"start_dump","shape":"flat","access":"control"}]}]}
])";

struct HelpBlockCase
{
    const char* name;
    const char* block;
    int status;
    QByteArray out;
    const char* err;
};

class HelpBlockTest : public ::testing::TestWithParam<HelpBlockCase>
{
};

// --help-block prints what the server declares: each command's access, whether it needs
// the token, and a message in the shape its route takes.
TEST_P(HelpBlockTest, PrintsTheDeclaredCommands)
{
    const HelpBlockCase& c = GetParam();
    BlocksJsonServer server(kBlocksJson);
    const ToolRun run = RunTool(QStringLiteral(ORVANE_CLIENT_PROGRAM),
                                {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                 server.Port(), QStringLiteral("--help-block"), QLatin1String(c.block)});
    ASSERT_TRUE(run.finished) << "client did not end by itself";
    EXPECT_EQ(run.status, c.status) << run.err.constData();
    EXPECT_EQ(run.out, c.out);
    // QByteArray::contains with an empty string is true, so cases with err "" do not constrain
    // standard error.
    EXPECT_TRUE(run.err.contains(c.err)) << run.err.constData();
}

// UnknownBlock: a block neither named nor located at chain/none gives status 5 and no output.
const HelpBlockCase kHelpBlockCases[] = {
    {"ByPathOnTheJsonRoute", "chain/spectrum", 0,
     "chain/spectrum (spectrum), route query_by_json\n"
     "  get_data                read                       {\"path\":\"chain/spectrum\",\"args\":[{\"cmd\":\"get_data\"}]}\n"
     "  reset                   control            token   {\"path\":\"chain/spectrum\",\"args\":[{\"cmd\":\"reset\"}]}\n",
     ""},
    {"ByNameOnItsOwnRoute", "commands", 0,
     "commands (commands), route /commands\n"
     "  start_dump              control            token   {\"cmd\":\"start_dump\"}\n",
     ""},
    {"UnknownBlock", "chain/none", 5, "", "no block named or at chain/none"},
};

INSTANTIATE_TEST_SUITE_P(Client, HelpBlockTest, ::testing::ValuesIn(kHelpBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
