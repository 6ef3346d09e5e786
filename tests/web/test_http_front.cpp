// The HTTP side of the server's port: the compiled-in dashboard and /config.json for
// plain requests, bounds on request heads, and WebSocket upgrades handed unchanged to
// the WebSocket server.

#include "http_client.h"
#include "network/http_front.h"
#include "network/main_websocket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace {

const QByteArray kConfig = R"({"storage": {"file_path": "/tmp/x"}, "Hardware": [], "processing": []})";

class HttpFrontTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        configPath = dir.filePath(QStringLiteral("orvane.json"));
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kConfig);
        file.close();

        front.SetWebSocketServer(&webSockets);
        front.SetConfigPath(configPath);
        ASSERT_TRUE(front.Listen(QHostAddress::LocalHost, 0));
        // An echo server that also tells the path the client asked for.
        QObject::connect(&webSockets, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* s = webSockets.nextPendingConnection()) {
                s->setParent(&webSockets);
                const QString path = s->requestUrl().path();
                QObject::connect(s, &QWebSocket::textMessageReceived,
                                 s, [s, path](const QString& m) { s->sendTextMessage(path + QLatin1Char('|') + m); });
            }
        });
    }

    HttpAnswer Request(const QByteArray& bytes)
    {
        RawHttp client;
        EXPECT_TRUE(client.Connect(front.Port()));
        client.Send(bytes);
        EXPECT_TRUE(client.WaitClosed()) << bytes.constData();
        return client.Answer();
    }

    QTemporaryDir dir;
    QString configPath;
    QWebSocketServer webSockets{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    HttpFront front;
};

struct RequestCase
{
    const char* name;
    QByteArray request;
    int status;
    const char* contentType; // prefix; nullptr: not checked
    const char* bodyHas;     // nullptr: not checked
};

TEST_F(HttpFrontTest, AnswersOnlyCompiledInNamesAndTheConfiguration)
{
    std::vector<RequestCase> cases = {
        {"config", "GET /config.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "application/json", "\"storage\""},
        {"config with query", "GET /config.json?t=1 HTTP/1.1\r\n\r\n", 200, "application/json", "\"Hardware\""},
        {"block types", "GET /blocks.json HTTP/1.1\r\n\r\n", 200, "application/json",
         "{\"block_type\":\"spectrum\",\"json_route\":true,\"named_route\":false,\"panel\":\"histogram\","
         "\"recorder\":false,\"run_control\":true}"},
        {"unknown path", "GET /nothing-here HTTP/1.1\r\n\r\n", 404, "text/plain", "404"},
        {"dot segments", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", 404, nullptr, nullptr},
        {"encoded dot segments", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 404, nullptr, nullptr},
        {"absolute file path", "GET //etc/passwd HTTP/1.1\r\n\r\n", 404, nullptr, nullptr},
        {"POST", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, nullptr, "405"},
        {"PUT", "PUT /config.json HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, nullptr, nullptr},
        {"DELETE", "DELETE /config.json HTTP/1.1\r\n\r\n", 405, nullptr, nullptr},
        {"garbage request line", "HELLO\r\n\r\n", 400, nullptr, nullptr},
        {"not HTTP", "GET / SMTP/1.0\r\n\r\n", 400, nullptr, nullptr},
        {"upgrade to something else", "GET /nothing HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", 404,
         nullptr, nullptr},
#ifdef ORVANE_WEB_RESOURCES
        {"page", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "text/html", "<!doctype html>"},
        {"page by name, HTTP/1.0", "GET /index.html HTTP/1.0\r\n\r\n", 200, "text/html", "<!doctype html>"},
        {"script", "GET /app.js HTTP/1.1\r\n\r\n", 200, "text/javascript", "import"},
        {"style", "GET /style.css HTTP/1.1\r\n\r\n", 200, "text/css", nullptr},
        {"plotting library", "GET /vendor/uPlot.esm.js HTTP/1.1\r\n\r\n", 200, "text/javascript", "uPlot"},
        {"absolute form", "GET http://host:51234/index.html HTTP/1.1\r\n\r\n", 200, "text/html", nullptr},
#endif
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer a = Request(c.request);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers.value("content-length").toInt(), a.body.size());
        EXPECT_EQ(a.headers.value("connection"), QByteArray("close"));
        EXPECT_EQ(a.headers.value("x-frame-options"), QByteArray("DENY"));
        if (c.contentType != nullptr) {
            EXPECT_TRUE(a.headers.value("content-type").startsWith(c.contentType))
                << a.headers.value("content-type").constData();
        }
        if (c.bodyHas != nullptr) {
            EXPECT_TRUE(a.body.contains(c.bodyHas)) << a.body.left(200).constData();
        }
        if (c.status == 405) {
            EXPECT_EQ(a.headers.value("allow"), QByteArray("GET, HEAD"));
        }
    }
    EXPECT_EQ(front.PendingCount(), 0);
}

TEST_F(HttpFrontTest, ConfigurationIsServedAsItIsNow)
{
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").body, kConfig);
    QFile file(configPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"edited\": true}");
    file.close();
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").body, QByteArray("{\"edited\": true}"));

    front.SetConfigPath(QString());
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").status, 404);
    front.SetConfigPath(dir.filePath(QStringLiteral("missing.json")));
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").status, 404);
}

// What the configuration holds that only the server may know never leaves it: neither in
// /config.json nor in /blocks.json. A configuration without any is served as written.
struct SecretsRow
{
    const char* name;
    QByteArray config;
    std::vector<QByteArray> secrets; // none of them may be served
    std::vector<QByteArray> kept;    // all of them must be
};

void PrintTo(const SecretsRow& row, std::ostream* os)
{
    *os << row.name;
}

class ServedSecrets : public HttpFrontTest, public ::testing::WithParamInterface<SecretsRow>
{
};

TEST_P(ServedSecrets, AreLeftOut)
{
    const SecretsRow& row = GetParam();
    QFile file(configPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(row.config);
    file.close();
    const HttpAnswer config = Request("GET /config.json HTTP/1.1\r\n\r\n");
    ASSERT_EQ(config.status, 200);
    QJsonParseError error;
    const QJsonDocument served = QJsonDocument::fromJson(config.body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << config.body.constData();
    EXPECT_TRUE(served.isObject());
    const HttpAnswer blocks = Request("GET /blocks.json HTTP/1.1\r\n\r\n");
    ASSERT_EQ(blocks.status, 200);
    for (const QByteArray& secret : row.secrets) {
        EXPECT_FALSE(config.body.contains(secret)) << secret.constData() << " in " << config.body.constData();
        EXPECT_FALSE(blocks.body.contains(secret)) << secret.constData();
    }
    for (const QByteArray& kept : row.kept)
        EXPECT_TRUE(config.body.contains(kept)) << kept.constData() << " not in " << config.body.constData();
    if (row.secrets.empty()) {
        EXPECT_EQ(config.body, row.config);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, ServedSecrets,
    ::testing::Values(
        SecretsRow{"token_credentials_and_url_user",
                   R"({"network": {"control_token": "tok-S3CRET", "listen": "any"},
                       "nats": {"url": "nats://alice:pw-S3CRET@broker.lab:4222", "credentials": "/home/daq/S3CRET.creds"},
                       "storage": {"file_path": "/data"}, "Hardware": []})",
                   {"tok-S3CRET", "pw-S3CRET", "alice", "S3CRET.creds", "control_token", "credentials"},
                   {"broker.lab:4222", "\"listen\"", "/data"}},
        SecretsRow{"url_user_without_password",
                   R"({"nats": {"url": "nats://daq-S3CRET@broker.lab:4222"}, "Hardware": []})",
                   {"daq-S3CRET"}, {"broker.lab:4222"}},
        SecretsRow{"token_only", R"({"network": {"control_token": "tok-S3CRET"}, "Hardware": []})",
                   {"tok-S3CRET"}, {"network", "Hardware"}},
        SecretsRow{"no_secrets_served_byte_for_byte",
                   "{\n  \"nats\":{\"url\":\"nats://broker.lab:4222\"} ,\n\t\"network\": {\"listen\": \"any\"},"
                   "\"z\": 1, \"a\": 2}\n",
                   {}, {}}),
    [](const ::testing::TestParamInfo<SecretsRow>& info) { return std::string(info.param.name); });

TEST_F(HttpFrontTest, HeadHasTheHeadersOfGetWithoutBody)
{
    const HttpAnswer get = Request("GET /config.json HTTP/1.1\r\n\r\n");
    const HttpAnswer head = Request("HEAD /config.json HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.headers.value("content-length"), get.headers.value("content-length"));
    EXPECT_EQ(head.headers.value("content-type"), get.headers.value("content-type"));
    EXPECT_EQ(Request("HEAD /nothing HTTP/1.1\r\n\r\n").status, 404);
}

TEST_F(HttpFrontTest, OversizedHeadIsRefusedWhileOthersAreServed)
{
    RawHttp big;
    ASSERT_TRUE(big.Connect(front.Port()));
    big.Send("GET / HTTP/1.1\r\nX-Fill: " + QByteArray(HttpFront::kMaxHeadBytes + 100, 'a'));
    ASSERT_TRUE(big.WaitClosed());
    EXPECT_EQ(big.Answer().status, 431);

    // A head that just fits is still read.
    const QByteArray prefix = "GET /config.json HTTP/1.1\r\nX-Fill: ";
    const QByteArray fits = prefix + QByteArray(HttpFront::kMaxHeadBytes - prefix.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), HttpFront::kMaxHeadBytes);
    EXPECT_EQ(Request(fits).status, 200);
}

TEST_F(HttpFrontTest, SlowHeadIsClosedWithinTheBoundWhileOthersAreServed)
{
    front.SetHeadTimeout(400);
    RawHttp slow;
    ASSERT_TRUE(slow.Connect(front.Port()));
    QElapsedTimer clock;
    clock.start();
    slow.Send("GET / HTTP/1.1\r\nHost: slow");
    ASSERT_TRUE(QTest::qWaitFor([this] { return front.PendingCount() == 1; }, 5000));

    // Served while the slow one waits.
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_FALSE(slow.Closed());

    ASSERT_TRUE(slow.WaitClosed(5000));
    EXPECT_GE(clock.elapsed(), 350);
    EXPECT_EQ(slow.Answer().status, 408);
    EXPECT_EQ(front.PendingCount(), 0);
}

TEST_F(HttpFrontTest, SilentConnectionsAreEvictedOldestFirst)
{
    std::vector<std::unique_ptr<RawHttp>> idle;
    for (int i = 0; i < HttpFront::kMaxPendingConnections; ++i) {
        idle.push_back(std::make_unique<RawHttp>());
        idle.back()->StartConnect(front.Port());
        ASSERT_TRUE(idle.back()->WaitConnected());
        ASSERT_TRUE(QTest::qWaitFor([&] { return front.PendingCount() == i + 1; }, 5000));
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return front.PendingCount() == HttpFront::kMaxPendingConnections; }, 5000));
    // One more still gets its answer; the oldest idle one makes room.
    EXPECT_EQ(Request("GET /config.json HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_TRUE(idle.front()->WaitClosed());
    EXPECT_LE(front.PendingCount(), HttpFront::kMaxPendingConnections);
}

TEST_F(HttpFrontTest, WebSocketUpgradeReachesTheWebSocketServer)
{
    QWebSocket client;
    QStringList replies;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& m) { replies.append(m); });
    QSignalSpy connected(&client, &QWebSocket::connected);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/query_by_json").arg(front.Port())));
    ASSERT_TRUE(connected.wait(5000));
    client.sendTextMessage(QStringLiteral("{\"path\": \"x\"}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !replies.isEmpty(); }, 5000));
    EXPECT_EQ(replies.first(), QStringLiteral("/query_by_json|{\"path\": \"x\"}"));
    EXPECT_EQ(front.PendingCount(), 0);
}

TEST_F(HttpFrontTest, UpgradeHeadArrivingInPiecesIsHandedOverWhole)
{
    RawHttp raw;
    ASSERT_TRUE(raw.Connect(front.Port()));
    raw.Send("GET /commands HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    ASSERT_TRUE(QTest::qWaitFor([this] { return front.PendingCount() == 1; }, 5000));
    QTest::qWait(50); // let the first piece be looked at on its own
    raw.Send("Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return raw.Received().contains("\r\n\r\n"); }, 5000));
    EXPECT_TRUE(raw.Received().startsWith("HTTP/1.1 101")) << raw.Received().constData();
    EXPECT_TRUE(raw.Received().contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << raw.Received().constData();
}

TEST(MainWebSocketHttp, ThePortOfTheWebSocketServerAnswersHttpToo)
{
    QList<OrvaneBlock*> blocks;
    MainWebSocket server(0, false, &blocks);
    ASSERT_TRUE(server.IsListening());

    RawHttp http;
    ASSERT_TRUE(http.Connect(server.Port()));
    http.Send("GET /nothing HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(http.WaitClosed());
    EXPECT_EQ(http.Answer().status, 404);

    // The WebSocket side keeps its behaviour: a message nobody handles gets an empty reply.
    QWebSocket client;
    QStringList replies;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& m) { replies.append(m); });
    QSignalSpy connected(&client, &QWebSocket::connected);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/query_by_json").arg(server.Port())));
    ASSERT_TRUE(connected.wait(5000));
    client.sendTextMessage(QStringLiteral("{\"path\": \"none\"}"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !replies.isEmpty(); }, 5000));
    EXPECT_EQ(replies.first(), QString());
    EXPECT_EQ(server.ClientCount(), 1);
}

} // namespace
