#include "network/main_websocket.h"

#include "framework/orvane_block.h"
#include "network/access_policy.h"
#include "ws_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <vector>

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

// A block whose replies to "slow" wait until the test releases them, as a run change
// answers when it has finished; everything else is answered at once.
class LaterBlock : public OrvaneBlock
{
public:
    explicit LaterBlock(const QString& name)
    {
        SetBlockType(QStringLiteral("commands"));
        SetName(name);
    }
    void InterpretMessageLater(const QString& data_in, Reply reply) override
    {
        ++calls;
        if (data_in == QLatin1String("slow")) {
            held.push_back(std::move(reply));
            return;
        }
        if (data_in == QLatin1String("twice"))
            reply(QStringLiteral("first"));
        reply(QStringLiteral("quick:") + data_in);
    }
    // Answers every held message, oldest first.
    void Release()
    {
        std::vector<Reply> replies;
        replies.swap(held);
        for (const Reply& reply : replies)
            reply(QStringLiteral("slow done"));
    }
    std::vector<Reply> held;
    int calls = 0;
};

class LaterReplies : public MainWebSocketTest
{
protected:
    void SetUp() override
    {
        MainWebSocketTest::SetUp();
        later = std::make_unique<LaterBlock>(QStringLiteral("later"));
        blocks.append(later.get());
    }
    void TearDown() override
    {
        MainWebSocketTest::TearDown();
        later.reset();
    }
    std::unique_ptr<LaterBlock> later;
};

TEST_F(LaterReplies, ASlowReplyHoldsBackOnlyItsOwnConnection)
{
    WsClient a;
    WsClient b;
    ASSERT_TRUE(a.Open(Url(QStringLiteral("/later"))));
    ASSERT_TRUE(b.Open(Url(QStringLiteral("/later"))));
    a.Socket().sendTextMessage(QStringLiteral("slow"));
    a.Socket().sendTextMessage(QStringLiteral("1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return later->calls == 2; }, 5000));
    // Another connection is answered meanwhile, and only it.
    EXPECT_EQ(b.Ask(QStringLiteral("2")).value_or(QStringLiteral("timeout")), QStringLiteral("quick:2"));
    // The quick reply of "1" is ready; it waits behind the slow one of its connection.
    EXPECT_EQ(b.Ask(QStringLiteral("3")).value_or(QStringLiteral("timeout")), QStringLiteral("quick:3"));
    EXPECT_TRUE(a.Texts().isEmpty()) << a.Texts().join(QLatin1Char('|')).toStdString();
    later->Release();
    ASSERT_TRUE(a.WaitTexts(2));
    EXPECT_EQ(a.Texts(), (QStringList{QStringLiteral("slow done"), QStringLiteral("quick:1")}));
    // A block that answers twice: the client gets the first answer only, and the next
    // message its own.
    EXPECT_EQ(a.Ask(QStringLiteral("twice")).value_or(QStringLiteral("timeout")), QStringLiteral("first"));
    EXPECT_EQ(a.Ask(QStringLiteral("4")).value_or(QStringLiteral("timeout")), QStringLiteral("quick:4"));
}

TEST_F(LaterReplies, AClientGoneBeforeItsReplyDropsIt)
{
    WsClient other;
    ASSERT_TRUE(other.Open(Url(QStringLiteral("/later"))));
    {
        WsClient gone;
        ASSERT_TRUE(gone.Open(Url(QStringLiteral("/later"))));
        gone.Socket().sendTextMessage(QStringLiteral("slow"));
        gone.Socket().sendTextMessage(QStringLiteral("slow"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return later->held.size() == 2; }, 5000));
        gone.Socket().abort();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; }, 5000));
    }
    // The socket is deleted; the replies find nobody and are dropped.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    later->Release();
    EXPECT_EQ(other.Ask(QStringLiteral("5")).value_or(QStringLiteral("timeout")), QStringLiteral("quick:5"));
    // A reply that comes after the server itself is gone is dropped too.
    other.Socket().sendTextMessage(QStringLiteral("slow"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return later->held.size() == 1; }, 5000));
    server.reset();
    later->Release();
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

namespace {

// Answers a message "N" with N bytes, and counts the messages it got.
class SizedReplyBlock : public OrvaneBlock
{
public:
    SizedReplyBlock()
    {
        SetBlockType(QStringLiteral("oscilloscope"));
        SetName(QStringLiteral("osc"));
    }
    void InterpretMessage(QString data_in, QString* data_out) override
    {
        ++calls;
        data_out->append(QString(data_in.toInt(), QLatin1Char('r')));
    }
    int calls = 0;
};

// The close code of the first close frame in `stream` (server frames, unmasked); -1 while
// none has arrived whole.
int CloseCodeIn(const QByteArray& stream)
{
    qint64 pos = 0;
    while (pos + 2 <= stream.size()) {
        const int opcode = stream.at(int(pos)) & 0x0f;
        qint64 length = stream.at(int(pos + 1)) & 0x7f;
        int header = 2;
        if (length == 126 || length == 127) {
            const int bytes = length == 126 ? 2 : 8;
            if (pos + 2 + bytes > stream.size())
                return -1;
            length = 0;
            for (int i = 0; i < bytes; ++i)
                length = (length << 8) | quint8(stream.at(int(pos + 2 + i)));
            header += bytes;
        }
        if (opcode == 0x8) {
            if (pos + header + 2 > stream.size())
                return -1;
            return (quint8(stream.at(int(pos + header))) << 8) | quint8(stream.at(int(pos + header + 1)));
        }
        pos += header + length;
    }
    return -1;
}

// Reads what the server sent from now on until a close frame shows up; its code, or -1.
int DrainToCloseCode(QTcpSocket& socket, int timeout_ms = 10000)
{
    socket.setReadBufferSize(0);
    QByteArray stream;
    int code = -1;
    (void)QTest::qWaitFor([&] {
        stream += socket.readAll();
        code = CloseCodeIn(stream);
        return code >= 0;
    }, timeout_ms);
    return code;
}

TEST_F(LimitsTest, ClientsThatDoNotReadShareOneCapAndTheLargestGoesFirst)
{
    // Loopback kernel buffers take up to some 4 MiB of each connection's replies: the
    // sizes below leave that much room either way.
    constexpr int kMiB = 1 << 20;
    constexpr qint64 kCap = qint64(26) * kMiB;
    SizedReplyBlock sized;
    blocks = {&sized};
    server->SetMaxTotalUnsentBytes(kCap);
    RawClient hog;
    ASSERT_TRUE(hog.Open(server->Port(), "/osc"));
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 15; ++i) {
        others.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(others.back()->Open(server->Port(), "/osc"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 16; }, 5000));
    int asked = 0;
    auto ask = [&](RawClient& client, int bytes) {
        client.SendText(QByteArray::number(bytes));
        ++asked;
        return QTest::qWaitFor([&] { return sized.calls == asked; }, 20000);
    };

    // Together under the cap: 24 MiB for the hog, 64 KiB for each of the others.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ask(hog, 8 * kMiB));
    for (auto& other : others)
        ASSERT_TRUE(ask(*other, 64 * 1024));
    EXPECT_EQ(server->ClosingCount(), 0);

    // Another client's reply takes the total over: the hog, holding the most, is closed
    // (1008), and the one whose reply tipped it over is not.
    ASSERT_TRUE(ask(*others.front(), 8 * kMiB));
    EXPECT_EQ(server->ClosingCount(), 1);
    EXPECT_EQ(DrainToCloseCode(hog.Socket(), 20000), int(QWebSocketProtocol::CloseCodePolicyViolated));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 15; }, MainWebSocket::kCloseGraceMs + 10000));
    for (auto& other : others)
        EXPECT_EQ(other->Socket().state(), QAbstractSocket::ConnectedState);

    // Each asks for 8 MiB more, some 60 MiB left unsent together without a cap; with it,
    // what is held stays under the cap plus what the client closed last still holds.
    qint64 most = 0;
    for (auto& other : others) {
        ASSERT_TRUE(ask(*other, 8 * kMiB));
        most = qMax(most, server->UnsentBytes());
    }
    EXPECT_GT(server->ClosingCount() + (15 - server->ClientCount()), 1);
    EXPECT_LE(most, kCap + 9 * kMiB);
}

// A raw upgrade from `from` (a loopback address), with the Bearer token when `token` is
// not null; the status of the answer, the socket left open.
int Upgrade(QTcpSocket& socket, quint16 port, const QHostAddress& from, const QByteArray& token)
{
    if (!socket.bind(from))
        return -1;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    QByteArray head = "GET /osc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!token.isNull())
        head += "Authorization: Bearer " + token + "\r\n";
    socket.write(head + "\r\n");
    QByteArray answer;
    (void)QTest::qWaitFor([&] {
        answer += socket.read(4096 - answer.size());
        return answer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    }, 5000);
    socket.setReadBufferSize(4096);
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : -1;
}

struct Arrival
{
    const char* from;   // loopback address the client connects from
    bool token;         // presents the server's token
    int status;         // 101, or the refusal
};

struct SlotsRow
{
    const char* name;
    QByteArray token;   // the server's control token, null: none
    int max_clients;
    int operator_slots;
    int per_address;
    std::vector<Arrival> arrivals;
};

void PrintTo(const SlotsRow& row, std::ostream* os)
{
    *os << row.name;
}

class SlotsTable : public LimitsTest, public ::testing::WithParamInterface<SlotsRow>
{
};

TEST_P(SlotsTable, ArrivalsAreLetInOrRefusedInTurn)
{
    const SlotsRow& row = GetParam();
    AccessPolicy policy;
    policy.SetControlToken(row.token);
    server->SetAccessPolicy(policy);
    server->SetMaxClients(row.max_clients);
    server->SetOperatorSlots(row.operator_slots);
    server->SetMaxClientsPerAddress(row.per_address);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int open = 0;
    for (size_t i = 0; i < row.arrivals.size(); ++i) {
        const Arrival& a = row.arrivals[i];
        SCOPED_TRACE(testing::Message() << "arrival " << i << " from " << a.from << (a.token ? " with" : " without")
                                        << " the token");
        sockets.push_back(std::make_unique<QTcpSocket>());
        const QByteArray token = a.token ? (row.token.isNull() ? QByteArray("any") : row.token) : QByteArray();
        ASSERT_EQ(Upgrade(*sockets.back(), server->Port(), QHostAddress(QLatin1String(a.from)), token), a.status);
        if (a.status == 101)
            ++open;
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == open; }, 5000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SlotsTable,
    ::testing::Values(
        // 4 slots, 1 kept for the operator: three clients without the token fill the rest.
        SlotsRow{"operator_slots_are_kept", "op", 4, 1, 10,
                 {{"127.0.0.1", false, 101}, {"127.0.0.2", false, 101}, {"127.0.0.3", false, 101},
                  {"127.0.0.4", false, 503}, {"127.0.0.1", true, 101}, {"127.0.0.5", false, 503}}},
        SlotsRow{"per_address_cap_without_the_token", "op", 10, 1, 2,
                 {{"127.0.0.1", false, 101}, {"127.0.0.1", false, 101}, {"127.0.0.1", false, 429},
                  {"127.0.0.2", false, 101}, {"127.0.0.1", true, 101}, {"127.0.0.1", true, 101}}},
        // No token: no operator to keep room for, every slot is open to all.
        SlotsRow{"no_token_every_slot_for_all", QByteArray(), 4, 2, 3,
                 {{"127.0.0.1", false, 101}, {"127.0.0.1", false, 101}, {"127.0.0.1", false, 101},
                  {"127.0.0.1", false, 429}, {"127.0.0.2", false, 101}, {"127.0.0.3", true, 503}}},
        // Nobody without the token to close: token holders still get in.
        SlotsRow{"token_holders_are_never_refused", "op", 2, 1, 1,
                 {{"127.0.0.1", true, 101}, {"127.0.0.1", true, 101}, {"127.0.0.1", true, 101},
                  {"127.0.0.2", false, 503}}}),
    [](const ::testing::TestParamInfo<SlotsRow>& info) { return std::string(info.param.name); });

// Handshakes sent together: the ones still in progress hold their places.
TEST_F(LimitsTest, ABurstOfHandshakesStaysWithinThePerAddressCap)
{
    server->SetMaxClientsPerAddress(3);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    const QByteArray head = "GET /osc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, server->Port());
        ASSERT_TRUE(sockets.back()->waitForConnected(5000));
        sockets.back()->write(head);
        sockets.back()->flush();
    }
    std::vector<QByteArray> answers(sockets.size());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        bool all = true;
        for (size_t i = 0; i < sockets.size(); ++i) {
            answers[i] += sockets[i]->readAll();
            all = all && answers[i].contains("\r\n\r\n");
        }
        return all;
    }, 10000));
    int upgraded = 0;
    for (const QByteArray& answer : answers)
        upgraded += answer.startsWith("HTTP/1.1 101") ? 1 : 0;
    EXPECT_EQ(upgraded, 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 3; }, 5000));
}

// All slots taken: an operator's arrival closes the client without the token that has
// been silent longest (1001), not the oldest connection nor a token holder.
TEST_F(LimitsTest, OperatorMakesRoomByClosingTheLongestSilentClientWithoutTheToken)
{
    AccessPolicy policy;
    policy.SetControlToken("op");
    server->SetAccessPolicy(policy);
    server->SetMaxClients(4);
    server->SetOperatorSlots(1);
    QTcpSocket talker;   // connects first and then speaks
    QTcpSocket silent;   // the longest silent
    QTcpSocket later;
    QTcpSocket operator1;
    ASSERT_EQ(Upgrade(talker, server->Port(), QHostAddress::LocalHost, QByteArray()), 101);
    ASSERT_EQ(Upgrade(silent, server->Port(), QHostAddress::LocalHost, QByteArray()), 101);
    ASSERT_EQ(Upgrade(later, server->Port(), QHostAddress::LocalHost, QByteArray()), 101);
    ASSERT_EQ(Upgrade(operator1, server->Port(), QHostAddress::LocalHost, "op"), 101);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 4; }, 5000));
    // The server's clock must move on for "silent longest" to tell them apart.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.elapsed() > 20; }, 1000));
    for (QTcpSocket* speaker : {&talker, &later}) {
        QByteArray frame("\x81\x81\0\0\0\0" "0", 7); // masked text "0"
        speaker->write(frame);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return talker.bytesAvailable() > 0 && later.bytesAvailable() > 0; }, 5000));

    QTcpSocket operator2;
    EXPECT_EQ(Upgrade(operator2, server->Port(), QHostAddress::LocalHost, "op"), 101);
    EXPECT_EQ(DrainToCloseCode(silent), int(QWebSocketProtocol::CloseCodeGoingAway));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 4; }, MainWebSocket::kCloseGraceMs + 10000));
    for (QTcpSocket* kept : {&talker, &later, &operator1})
        EXPECT_EQ(kept->state(), QAbstractSocket::ConnectedState);
    // Still full for everyone without the token.
    QTcpSocket refused;
    EXPECT_EQ(Upgrade(refused, server->Port(), QHostAddress::LocalHost, QByteArray()), 503);
}

} // namespace
