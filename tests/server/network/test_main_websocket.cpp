#include "network/main_websocket.h"

#include "framework/orvane_block.h"
#include "ws_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <random>

namespace {

// A block that answers with its identity and the message it got.
class EchoBlock : public OrvaneBlock
{
public:
    EchoBlock(const QString& type, const QString& name, const QString& full_path)
    {
        SetBlockType(type);
        SetName(name);
        SetFullPath(full_path);
    }
    void InterpretMessage(QString data_in, QString* data_out) override
    {
        ++calls;
        // Like the real blocks, parse the text and append to what is there.
        const QJsonDocument doc = QJsonDocument::fromJson(data_in.toUtf8());
        data_out->append(BlockType() + QLatin1Char(':') + Name() + QLatin1Char(':')
                         + (doc.isObject() ? QStringLiteral("json") : QStringLiteral("text")));
    }
    int calls = 0;
};

QString Path(const char* name)
{
    return QStringLiteral("processing/0/filter_chain/main/chain/") + QLatin1String(name);
}

class MainWebSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Add("source", "src");
        Add("spectrum", "spect");
        Add("position", "pos");
        Add("image", "img");
        Add("tof_histogram", "tof");
        Add("rate_counters_sink", "rates");
        Add("dumper", "dump");
        Add("oscilloscope", "osc");
        Add("hv", "hv");
        Add("commands", "abc");
        Add("commands", "twin");
        Add("dumper", "twin"); // same Name: only the first is reachable
        Add("time_sorting", "ts");
        Add("tee", "tee");
        server = std::make_unique<MainWebSocket>(0, false, &blocks);
        ASSERT_TRUE(server->IsListening());
    }
    void TearDown() override
    {
        server.reset();
        qDeleteAll(owned);
    }
    EchoBlock* Add(const char* type, const char* name)
    {
        auto* b = new EchoBlock(QLatin1String(type), QLatin1String(name), Path(name));
        owned.append(b);
        blocks.append(b);
        return b;
    }
    QUrl Url(const QString& path) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server->Port()).arg(path));
    }
    static QString Query(const char* name)
    {
        return QStringLiteral("{\"path\": \"%1\", \"args\": [{\"cmd\": \"get_data\"}]}").arg(Path(name));
    }

    QList<OrvaneBlock*> blocks;
    QList<EchoBlock*> owned;
    std::unique_ptr<MainWebSocket> server;
};

TEST_F(MainWebSocketTest, RoutesByPathAndByName)
{
    struct Case
    {
        const char* name;
        const char* url_path;
        QString message;
        QString reply;
    };
    const std::vector<Case> cases = {
        {"spectrum by FullPath", "/query_by_json", Query("spect"), "spectrum:spect:json"},
        {"position by FullPath", "/query_by_json", Query("pos"), "position:pos:json"},
        {"image by FullPath", "/query_by_json", Query("img"), "image:img:json"},
        {"tof by FullPath", "/query_by_json", Query("tof"), "tof_histogram:tof:json"},
        {"rates by FullPath", "/query_by_json", Query("rates"), "rate_counters_sink:rates:json"},
        {"hv by FullPath", "/query_by_json", Query("hv"), "hv:hv:json"},
        {"dumper by FullPath is not served", "/query_by_json", Query("dump"), ""},
        {"source by FullPath is not served", "/query_by_json", Query("src"), ""},
        {"unknown FullPath", "/query_by_json", Query("nothing"), ""},
        {"not JSON", "/query_by_json", "get_data please", ""},
        {"path not a string", "/query_by_json", "{\"path\": 3}", ""},
        {"JSON array", "/query_by_json", "[1,2]", ""},
        {"dumper by Name", "/dump", "{\"cmd\": \"x\"}", "dumper:dump:json"},
        {"oscilloscope by Name", "/osc", "plain", "oscilloscope:osc:text"},
        {"hv by Name", "/hv", "{}", "hv:hv:json"},
        {"repeated key reaches no block", "/hv", "{\"cmd\": 1, \"cmd\": 2}", ""},
        {"repeated path reaches no block", "/query_by_json", "{\"path\": \"x\", \"path\": \"y\"}", ""},
        {"slashes are removed", "/a/b/c", "{}", "commands:abc:json"},
        {"percent-decoded", "/%61b%63", "{}", "commands:abc:json"},
        {"first of two equal Names", "/twin", "{}", "commands:twin:json"},
        {"spectrum by Name is not served", "/spect", "{}", ""},
        {"tee by Name is not served", "/tee", "{}", ""},
        {"time sorting by Name is not served", "/ts", "{}", ""},
        {"unknown Name", "/nobody", "{}", ""},
        {"root path", "/", "{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient client;
        ASSERT_TRUE(client.Open(Url(QLatin1String(c.url_path))));
        const auto reply = client.Ask(c.message);
        ASSERT_TRUE(reply.has_value()); // every text message is answered
        EXPECT_EQ(*reply, c.reply);
    }
}

TEST_F(MainWebSocketTest, RepliesInOrderAndBlocksAddedLaterAreReachable)
{
    WsClient client;
    ASSERT_TRUE(client.Open(Url(QStringLiteral("/late"))));
    ASSERT_EQ(client.Ask(QStringLiteral("{}")).value_or(QStringLiteral("timeout")), QString());
    Add("commands", "late");
    for (int i = 0; i < 50; ++i)
        client.Socket().sendTextMessage(i % 2 ? QStringLiteral("{}") : QStringLiteral("x"));
    ASSERT_TRUE(client.WaitTexts(51));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(client.Texts().at(i + 1), i % 2 ? QStringLiteral("commands:late:json")
                                                   : QStringLiteral("commands:late:text"));
}

TEST_F(MainWebSocketTest, BinaryMessagesAreEchoed)
{
    WsClient client;
    ASSERT_TRUE(client.Open(Url(QStringLiteral("/anything"))));
    std::mt19937 rng(5);
    for (int size : {1, 125, 126, 65535, 65536, 300000}) {
        SCOPED_TRACE(size);
        QByteArray data(size, '\0');
        for (char& ch : data)
            ch = char(rng());
        const auto echo = client.Echo(data);
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(*echo, data);
    }
}

TEST_F(MainWebSocketTest, OversizedMessageClosesOnlyThatConnection)
{
    WsClient big;
    WsClient other;
    ASSERT_TRUE(big.Open(Url(QStringLiteral("/query_by_json"))));
    ASSERT_TRUE(other.Open(Url(QStringLiteral("/query_by_json"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));

    // Just under the cap is fine.
    const QString fits = Query("spect") + QString(int(MainWebSocket::kMaxMessageBytes) / 2, QLatin1Char(' '));
    EXPECT_EQ(big.Ask(fits).value_or(QStringLiteral("timeout")), QStringLiteral("spectrum:spect:json"));

    for (const auto& payload : {std::make_pair("text", true), std::make_pair("binary", false)}) {
        SCOPED_TRACE(payload.first);
        WsClient victim;
        ASSERT_TRUE(victim.Open(Url(QStringLiteral("/query_by_json"))));
        const int size = int(MainWebSocket::kMaxMessageBytes) + 1024;
        if (payload.second)
            victim.Socket().sendTextMessage(QString(size, QLatin1Char('a')));
        else
            victim.Socket().sendBinaryMessage(QByteArray(size, 'a'));
        ASSERT_TRUE(victim.WaitDisconnected(10000));
        EXPECT_EQ(victim.Socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        EXPECT_TRUE(victim.Texts().isEmpty());
    }
    // Large messages in small frames are capped too.
    {
        WsClient fragmented;
        ASSERT_TRUE(fragmented.Open(Url(QStringLiteral("/query_by_json"))));
        fragmented.Socket().setOutgoingFrameSize(64 * 1024);
        fragmented.Socket().sendTextMessage(QString(int(MainWebSocket::kMaxMessageBytes) * 2, QLatin1Char('b')));
        // Closed without a reply. The 1009 close frame may be lost on a client that is
        // still writing frames when the server drops the connection.
        ASSERT_TRUE(fragmented.WaitDisconnected(10000));
        EXPECT_TRUE(fragmented.Texts().isEmpty());
    }
    // The server and its other clients carry on; closed sockets leave the client list.
    EXPECT_EQ(other.Ask(Query("img")).value_or(QStringLiteral("timeout")), QStringLiteral("image:img:json"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));
}

TEST_F(MainWebSocketTest, ClosedClientsAreRemoved)
{
    {
        WsClient a;
        WsClient b;
        ASSERT_TRUE(a.Open(Url(QStringLiteral("/x"))));
        ASSERT_TRUE(b.Open(Url(QStringLiteral("/y"))));
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));
        a.Socket().close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; }, 5000));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 0; }, 5000));
}

TEST(MainWebSocketPort, PortInUseLeavesTheServerSilent)
{
    QList<OrvaneBlock*> blocks;
    MainWebSocket first(0, false, &blocks);
    ASSERT_TRUE(first.IsListening());
    MainWebSocket second(first.Port(), false, &blocks);
    EXPECT_FALSE(second.IsListening());
    EXPECT_EQ(second.Route(QStringLiteral("query_by_json"), QStringLiteral("{}")), QString());
}

TEST(MainWebSocketKey, RoutingKeyDropsEverySlash)
{
    EXPECT_EQ(MainWebSocket::RoutingKey(QStringLiteral("/a/b/c")), QStringLiteral("abc"));
    EXPECT_EQ(MainWebSocket::RoutingKey(QStringLiteral("/query_by_json/")), QStringLiteral("query_by_json"));
    EXPECT_EQ(MainWebSocket::RoutingKey(QString()), QString());
}

// Thousands of mutated messages through the routing: nothing crashes or hangs, every
// message yields a reply, and only served blocks are ever called.
TEST_F(MainWebSocketTest, MutatedMessagesAreHandledSafely)
{
    std::mt19937 rng(99);
    const QStringList seeds = {Query("spect"), Query("dump"), Query("hv"),
                               QStringLiteral("{\"path\": \"\", \"args\": [{\"cmd\": \"reset\"}]}"),
                               QStringLiteral("{\"args\": [{\"cmd\": \"run_control\", \"status\": \"freerun\"}]}")};
    const QStringList keys = {QStringLiteral("query_by_json"), QStringLiteral("dump"), QStringLiteral("abc"),
                              QStringLiteral("spect"), QString(), QStringLiteral("hv")};
    const char alphabet[] = "{}[]\":,\\ 0123456789-.eEabcdefghijklmnopqrstuvwxyz/\x01\xff";
    for (int i = 0; i < 5000; ++i) {
        QByteArray m = seeds.at(int(rng() % unsigned(seeds.size()))).toUtf8();
        const int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits && !m.isEmpty(); ++k) {
            const int pos = int(rng() % unsigned(m.size()));
            switch (rng() % 4) {
            case 0: m[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: m.remove(pos, 1 + int(rng() % 8)); break;
            case 2: m.insert(pos, alphabet[rng() % (sizeof alphabet - 1)]); break;
            default: m.insert(pos, m.mid(pos, int(rng() % 32))); break;
            }
        }
        const QString key = keys.at(int(rng() % unsigned(keys.size())));
        const QString reply = server->Route(key, QString::fromUtf8(m));
        if (!reply.isEmpty()) {
            EXPECT_FALSE(reply.startsWith(QLatin1String("source")) || reply.startsWith(QLatin1String("tee")));
        }
    }
    for (EchoBlock* b : owned) {
        if (b->BlockType() == QLatin1String("source") || b->BlockType() == QLatin1String("tee")
            || b->BlockType() == QLatin1String("time_sorting")) {
            EXPECT_EQ(b->calls, 0) << b->Name().toStdString();
        }
    }
}

} // namespace

namespace {

// A raw client: completes the handshake itself and afterwards reads only when told, so
// it can stand for a client that stopped reading or died without closing.
class RawClient
{
public:
    bool Open(quint16 port, const QByteArray& path)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(5000))
            return false;
        m_socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        QByteArray answer;
        const bool done = QTest::qWaitFor([&] {
            answer += m_socket.readAll();
            return answer.contains("\r\n\r\n");
        }, 5000);
        // From here on nothing is read: the kernel buffers fill and the server's stay.
        m_socket.setReadBufferSize(4096);
        return done && answer.startsWith("HTTP/1.1 101");
    }
    // One masked text frame (mask key 0) of a short message.
    void SendText(const QByteArray& text)
    {
        QByteArray frame;
        frame.append(char(0x81));
        frame.append(char(0x80 | text.size()));
        frame.append(4, '\0');
        m_socket.write(frame + text);
    }
    QTcpSocket& Socket() { return m_socket; }

private:
    QTcpSocket m_socket;
};

// Answers every message with `size` bytes.
class BigReplyBlock : public OrvaneBlock
{
public:
    explicit BigReplyBlock(int size) : m_reply(size, QLatin1Char('r'))
    {
        SetBlockType(QStringLiteral("oscilloscope"));
        SetName(QStringLiteral("osc"));
    }
    void InterpretMessage(QString, QString* data_out) override { data_out->append(m_reply); }

private:
    QString m_reply;
};

class LimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        blocks.append(&block);
        server = std::make_unique<MainWebSocket>(0, false, &blocks);
        ASSERT_TRUE(server->IsListening());
    }
    QUrl Url(const char* path) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server->Port()).arg(QLatin1String(path)));
    }

    BigReplyBlock block{256 * 1024};
    QList<OrvaneBlock*> blocks;
    std::unique_ptr<MainWebSocket> server;
};

TEST_F(LimitsTest, ClientThatDoesNotReadIsClosedAndOthersGoOn)
{
    server->SetMaxUnsentBytes(1 << 20);
    WsClient reader;
    ASSERT_TRUE(reader.Open(Url("/osc")));
    RawClient stuck;
    ASSERT_TRUE(stuck.Open(server->Port(), "/osc"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));
    // 64 replies of 256 KiB: far more than the kernel buffers and the cap together hold.
    for (int i = 0; i < 64; ++i)
        stuck.SendText("{\"cmd\": \"require_data\"}");
    // Closed (1008 sent, then cut off after the grace time): only the reader is left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; },
                                MainWebSocket::kCloseGraceMs + 10000));
    EXPECT_EQ(reader.Ask(QStringLiteral("{}")).value_or(QString()).size(), 256 * 1024);
}

TEST_F(LimitsTest, SilentClientsArePingedAndDeadOnesDropped)
{
    // Long enough for a loaded sanitizer run to answer a ping within one interval.
    server->SetIdleInterval(400);
    WsClient idle; // answers pings by itself, as every WebSocket client must
    ASSERT_TRUE(idle.Open(Url("/osc")));
    RawClient dead; // never answers
    ASSERT_TRUE(dead.Open(server->Port(), "/osc"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dead.Socket().state() == QAbstractSocket::UnconnectedState; }, 5000));
    // The idle one outlived the dead one: a silent interval, then an unanswered ping.
    EXPECT_EQ(idle.Socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(idle.Ask(QStringLiteral("{}")).value_or(QString()).size(), 256 * 1024);
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreRefused)
{
    server->SetMaxClients(2);
    WsClient a;
    WsClient b;
    ASSERT_TRUE(a.Open(Url("/osc")));
    ASSERT_TRUE(b.Open(Url("/osc")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 2; }, 5000));
    RawClient refused;
    EXPECT_FALSE(refused.Open(server->Port(), "/osc"));
    a.Socket().close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; }, 5000));
    WsClient c;
    EXPECT_TRUE(c.Open(Url("/osc")));
}

} // namespace
