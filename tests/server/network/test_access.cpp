// Who may use the server's port: browser checks on the request head (Origin, Host),
// the control token, and which messages need it.

#include "network/access_policy.h"
#include "network/main_websocket.h"
#include "network/request_head.h"
#include "protocol/command_access.h"

#include "framework/orvane_block.h"
#include "ws_client.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

// Tests which requests and messages the server's port accepts. AccessTest starts a MainWebSocket
// on a free port with three AckBlock blocks and an AccessPolicy. Raw request heads are written
// over QTcpSocket through StatusOf and AnswerTo, and WebSocket clients go through WsClient. The
// tests check status codes, replies and each block's call count, which shows whether a refused
// message still reached a block. Unit tests cover AccessPolicy::SameBytes and TokenAccepted,
// protocol::ChangesState and ParseRequestHead. The last test replays both fuzz corpora through the
// two entry functions declared here.
int FuzzHttpHeadOneInput(const uint8_t* data, size_t size);
int FuzzRoutingOneInput(const uint8_t* data, size_t size);

namespace {

// The reply the server gives in place of routing a state-changing message that came without an
// accepted token; the token test compares replies against it.
const QString kNotAuthorized = QLatin1String(protocol::kNotAuthorized);

// Acknowledges every message, as a block that acted on it would.
class AckBlock : public OrvaneBlock
{
public:
    // The full path is what a query_by_json message's "path" names, e.g.
    // "processing/0/filter_chain/main/chain/spect" for the spectrum block, while the name serves
    // the direct route such as "/dump".
    AckBlock(const char* type, const char* name)
    {
        SetBlockType(QLatin1String(type));
        SetName(QLatin1String(name));
        SetFullPath(QStringLiteral("processing/0/filter_chain/main/chain/") + QLatin1String(name));
    }
    // Counts every call before acknowledging, so a test can tell from the counter alone whether
    // the server let a message through to this block.
    void InterpretMessage(QString, QString* data_out) override
    {
        ++calls;
        data_out->append(QStringLiteral("[{\"response\": true}]"));
    }
    // Never reset; tests sum it over all three blocks and compare the sum before and after a
    // message, or against zero.
    int calls = 0;
};

// The status line's code of the server's answer to a raw request head (101 upgrade).
int StatusOf(quint16 port, const QByteArray& head)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write(head);
    QByteArray answer;
    // Only the status line is needed, so the first "\r\n" ends the wait; a closed connection ends
    // it too, so a server that hangs up without answering fails quickly instead of waiting out the
    // 5 s.
    const bool got = QTest::qWaitFor([&] {
        answer += socket.readAll();
        return answer.contains("\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    }, 5000);
    answer += socket.readAll();
    if (!got || !answer.startsWith("HTTP/1.1 "))
        return -1;
    // "HTTP/1.1 " is 9 bytes, so the three bytes after it are the code: "HTTP/1.1 421 Misdirected
    // Request" gives 421. Anything unparsable gives -1 above, which matches no expected status.
    return answer.mid(9, 3).toInt();
}

// A null host or origin leaves its header out, while an empty but non-null one sends the header
// with an empty value; the "empty Host" and "empty origin" cases depend on that difference.
QByteArray Head(const char* method, const char* target, bool upgrade, const QByteArray& host,
                const QByteArray& origin)
{
    QByteArray head = QByteArray(method) + ' ' + target + " HTTP/1.1\r\n";
    if (!host.isNull())
        head += "Host: " + host + "\r\n";
    if (!origin.isNull())
        head += "Origin: " + origin + "\r\n";
    if (upgrade)
        head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The blank line ends the head; without it the server would keep waiting for more headers.
    return head + "\r\n";
}

// The blocks are members, so each test gets fresh call counters; the server listens on port 0, and
// the port it gets is read back through Port().
class AccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server is handed a pointer to this list, so the list must outlive it; server is
        // declared last and is therefore destroyed first.
        blocks = {&spectrum, &commands, &dumper};
        Start(QByteArray());
    }
    // Rebuilds the server so a test can switch tokens; the old server is destroyed before the new
    // one is made. A null token, as SetUp passes, leaves every message open.
    void Start(const QByteArray& token)
    {
        server.reset();
        server = std::make_unique<MainWebSocket>(0, false, &blocks);
        AccessPolicy policy;
        policy.SetAllowedOrigins({QStringLiteral("https://proxy.example/")});
        policy.SetAllowedHosts({QStringLiteral("lab-pc.example.org")});
        policy.SetControlToken(token);
        server->SetAccessPolicy(policy);
        ASSERT_TRUE(server->IsListening());
    }
    QUrl Url(const QString& path) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server->Port()).arg(path));
    }

    AckBlock spectrum{"spectrum", "spect"};
    AckBlock commands{"commands", "commands"};
    AckBlock dumper{"dumper", "dump"};
    QList<OrvaneBlock*> blocks;
    std::unique_ptr<MainWebSocket> server;
};

// The whole answer (head and body) to a raw request head; empty when none came.
QByteArray AnswerTo(quint16 port, const QByteArray& head)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(head);
    QByteArray answer;
    // Unlike StatusOf, this waits for the server to close the connection, so it suits only answers
    // the server ends by hanging up; a timeout yields an empty result.
    const bool closed = QTest::qWaitFor([&] {
        answer += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
    }, 5000);
    answer += socket.readAll();
    return closed ? answer : QByteArray();
}

// Handshakes and page requests by Origin/Host pair. Programs send no Origin and pass.
TEST_F(AccessTest, HandshakesAndPagesByOriginAndHost)
{
    // The port as text, reused to build the Host and Origin values that must name the server's own
    // port.
    const QByteArray port = QByteArray::number(server->Port());
    // This machine's own name, which the table expects to be accepted as a page origin like
    // localhost.
    const QByteArray self = QHostInfo::localHostName().toLatin1();
    struct Case
    {
        const char* name;
        QByteArray host;   // null: no Host header
        QByteArray origin; // null: no Origin header
        // Going by the table, a bad Origin gives 403 and a Host that is neither loopback, this
        // machine, an allowed host nor an IP literal with a port gives 421.
        int status;        // of the upgrade; a page request gets 404 instead of 101
        bool upgrade = true; // false: the page request only
    };
    const std::vector<Case> cases = {
        {"program, no Origin", "127.0.0.1:" + port, QByteArray(), 101},
        // (An upgrade without Host is refused by the WebSocket handshake itself.)
        {"HTTP/1.0 program, no Host", QByteArray(), QByteArray(), 101, false},
        {"page from localhost", "localhost:" + port, "http://localhost:" + port, 101},
        {"page from 127.0.0.1", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 101},
        {"page from [::1]", "[::1]:" + port, "http://[::1]:" + port, 101},
        {"page from this machine's name", self + ':' + port, "http://" + self + ':' + port, 101},
        {"origin on another port of this machine", "localhost:" + port, "http://localhost:8080", 403},
        {"loopback address on another port", "127.0.0.1:" + port, "http://127.0.0.1:1", 403},
        {"origin without a port is port 80", "localhost:" + port, "http://localhost", 403},
        {"https on the server's port is not its page", "localhost:" + port, "https://localhost:" + port, 403},
        {"allowed host behind a proxy, any port", "lab-pc.example.org", "https://lab-pc.example.org", 101},
        {"allowed origin (configured with a slash)", "127.0.0.1:" + port, "https://proxy.example", 101},
        {"allowed host", "lab-pc.example.org:" + port, "http://lab-pc.example.org:" + port, 101},
        {"host name is case-insensitive", "LOCALHOST:" + port, QByteArray(), 101},
        {"any IP literal as Host", "192.0.2.7:" + port, QByteArray(), 101},
        {"cross-site page", "127.0.0.1:" + port, "http://evil.example", 403},
        {"null origin", "127.0.0.1:" + port, "null", 403},
        {"origin that only contains localhost", "127.0.0.1:" + port, "http://localhost.evil.example", 403},
        {"origin with a path", "127.0.0.1:" + port, "http://localhost/x", 403},
        {"origin of another scheme", "127.0.0.1:" + port, "file://localhost", 403},
        {"empty origin", "127.0.0.1:" + port, "", 403},
        {"allowed origin on another scheme", "127.0.0.1:" + port, "http://proxy.example", 403},
        {"rebinding: foreign Host", "evil.example:" + port, QByteArray(), 421},
        {"rebinding: foreign Host, same-site Origin", "evil.example:" + port, "http://evil.example:" + port, 421},
        {"empty Host", "", QByteArray(), 421},
        {"bare IPv6 Host", "::1", QByteArray(), 421},
    };
    // Each case runs twice: as an upgrade to /commands (skipped when upgrade is false) and as a
    // page request. A page that passes the checks gets 404 where the upgrade would get 101, and a
    // refused one gets the same code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.upgrade) {
            EXPECT_EQ(StatusOf(server->Port(), Head("GET", "/commands", true, c.host, c.origin)), c.status);
        }
        // Plain HTTP is checked the same way (no dashboard is compiled in here: 404).
        EXPECT_EQ(StatusOf(server->Port(), Head("GET", "/index.html", false, c.host, c.origin)),
                  c.status == 101 ? 404 : c.status);
    }
    // Handshakes and page requests alone must never reach a block, so the total stays at zero.
    EXPECT_EQ(spectrum.calls + commands.calls + dumper.calls, 0);
}

// A header sent twice is ambiguous (this server checks one, something else may act on
// the other): refused on upgrades and page requests alike.
TEST_F(AccessTest, RepeatedOriginOrHostIsABadRequest)
{
    const QByteArray port = QByteArray::number(server->Port());
    const QByteArray self = "Host: 127.0.0.1:" + port + "\r\n";
    const QByteArray origin = "Origin: http://127.0.0.1:" + port + "\r\n";
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case
    {
        const char* name;
        QByteArray headers;
        int status;
    };
    // A status of 0 means accepted, which the loop turns into 101 for the upgrade and 404 for the
    // page. Header names are compared without case, so "HOST" after "Host" is a repeat.
    const std::vector<Case> cases = {
        {"one of each", self + origin, 0},
        {"Origin twice, same value", self + origin + origin, 400},
        {"Origin twice, one foreign", self + origin + "Origin: http://evil.example\r\n", 400},
        {"Host twice", self + self + origin, 400},
        {"Host twice, names in other cases", self + "HOST: 127.0.0.1:" + port + "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusOf(server->Port(), "GET /commands HTTP/1.1\r\n" + c.headers + upgrade + "\r\n"),
                  c.status == 0 ? 101 : c.status);
        EXPECT_EQ(StatusOf(server->Port(), "GET /index.html HTTP/1.1\r\n" + c.headers + "\r\n"),
                  c.status == 0 ? 404 : c.status);
    }
}

TEST(AccessPolicyToken, ComparesWholeTexts)
{
    struct Case
    {
        const char* name;
        QByteArray a;
        QByteArray b;
        bool same;
    };
    // The zero-byte case shows that the length counts: "ab\0" is three bytes and differs from
    // "ab".
    const std::vector<Case> cases = {
        {"equal", "s3cret-token", "s3cret-token", true},
        {"both empty", "", QByteArray(), true},
        {"first byte differs", "x3cret-token", "s3cret-token", false},
        {"last byte differs", "s3cret-tokem", "s3cret-token", false},
        {"a prefix", "s3cret", "s3cret-token", false},
        {"longer", "s3cret-token-and-more", "s3cret-token", false},
        {"one empty", "", "s3cret-token", false},
        {"same length, all bytes differ", "abcdef", "ABCDEF", false},
        {"high bytes", "\xff\x80", "\xff\x80", true},
        {"a zero byte more", QByteArray("ab\0", 3), "ab", false},
    };
    // Each pair is also checked with the arguments swapped, so the result must not depend on their
    // order.
    for (const Case& c : cases) {
        EXPECT_EQ(AccessPolicy::SameBytes(c.a, c.b), c.same) << c.name;
        EXPECT_EQ(AccessPolicy::SameBytes(c.b, c.a), c.same) << c.name << " (swapped)";
    }
    AccessPolicy open;
    // A policy with no control token set accepts a request that carries none.
    EXPECT_TRUE(open.TokenAccepted(QByteArray()));
    AccessPolicy closed;
    closed.SetControlToken("s3cret-token");
    EXPECT_TRUE(closed.TokenAccepted("s3cret-token"));
    EXPECT_FALSE(closed.TokenAccepted(QByteArray()));
    // The trailing space makes the text differ, so it is rejected; the comparison trims nothing.
    EXPECT_FALSE(closed.TokenAccepted("s3cret-token "));
}

// Tokens (none, wrong, header, query) on each kind of message, on each route.
// GET /metrics is a read: served from the provider with the clients counted, whatever
// the token, behind the same Host check as every page.
TEST_F(AccessTest, MetricsIsAReadBehindTheHostCheck)
{
    const QByteArray port = QByteArray::number(server->Port());
    struct Row
    {
        const char* name;
        bool provider;
        QByteArray token;
        const char* method;
        QByteArray host;
        QByteArray status_line;
        QByteArray body; // null: any
    };
    // Only the "head only" row expects an empty body, since HEAD answers without one; a null body
    // skips the body check.
    const std::vector<Row> rows = {
        {"served", true, QByteArray(), "GET", "127.0.0.1:" + port, "HTTP/1.1 200 OK", "clients 1\n"},
        {"served with a token set", true, "secret", "GET", "localhost:" + port, "HTTP/1.1 200 OK", "clients 1\n"},
        {"head only", true, QByteArray(), "HEAD", "127.0.0.1:" + port, "HTTP/1.1 200 OK", ""},
        {"no provider", false, QByteArray(), "GET", "127.0.0.1:" + port, "HTTP/1.1 404 Not Found", QByteArray()},
        {"foreign Host", true, QByteArray(), "GET", "evil.example:" + port, "HTTP/1.1 421 Misdirected Request",
         QByteArray()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rebuilding the server also drops any metrics provider set by the previous row, so "no
        // provider" really runs without one.
        Start(row.token);
        if (row.provider)
            server->SetMetrics([](int clients) { return "clients " + QByteArray::number(clients) + '\n'; });
        // One WebSocket client connected (with the token, when there is one).
        WsClient client;
        // With a token set, the client must carry it in the query to connect, which is why the
        // route and query are joined here.
        const QString query = row.token.isNull() ? QString() : QStringLiteral("?token=") + row.token;
        ASSERT_TRUE(client.Open(Url(QStringLiteral("/commands") + query)));
        // The metrics body is built from the client count, so the wait makes "clients 1\n" certain
        // before /metrics is asked for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 1; }, 5000));

        // Sent without Origin and without upgrade headers, so only the Host check applies, the
        // same as for any page.
        const QByteArray answer = AnswerTo(server->Port(), Head(row.method, "/metrics", false, row.host, QByteArray()));
        EXPECT_TRUE(answer.startsWith(row.status_line + "\r\n")) << answer.left(200).toStdString();
        // The body starts 4 bytes after the blank line that ends the head.
        const int end = answer.indexOf("\r\n\r\n");
        ASSERT_GE(end, 0);
        if (row.status_line.contains(" 200 ")) {
            // The content type is checked only on a 200; refusals carry their own headers.
            EXPECT_TRUE(answer.left(end).contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        }
        if (!row.body.isNull()) {
            EXPECT_EQ(answer.mid(end + 4), row.body);
        }
    }
}

TEST_F(AccessTest, StateChangingMessagesNeedTheToken)
{
    // With "s3cret" set, every state-changing message needs it, while reads pass without it.
    Start("s3cret");
    struct Way
    {
        const char* name;
        QByteArray header; // Authorization value, null: none
        const char* query; // appended to the URL
        bool valid;
    };
    // valid marks the ways the server should accept: a Bearer header (the scheme in any case) or
    // the token query parameter. A right query wins over a wrong header, while "Basic" with the
    // right text does not count.
    const std::vector<Way> ways = {
        {"no token", QByteArray(), "", false},
        {"wrong token in the header", "Bearer s3cre", "", false},
        {"wrong token in the query", QByteArray(), "?token=s3cretX", false},
        {"token with another scheme", "Basic s3cret", "", false},
        {"token in the header", "Bearer s3cret", "", true},
        {"scheme is case-insensitive", "bearer s3cret", "", true},
        {"token in the query", QByteArray(), "?token=s3cret", true},
        {"wrong header, right query", "Bearer nope", "?x=1&token=s3cret", true},
    };
    // Every query_by_json message is addressed to the spectrum block's full path; %1 fills in the
    // contents of its args array.
    const QString q = QStringLiteral("{\"path\": \"processing/0/filter_chain/main/chain/spect\", \"args\": [%1]}");
    struct Message
    {
        const char* name;
        const char* route;
        QString text;
        bool changes;
    };
    // changes marks what the server must refuse without a token: an unknown command counts as a
    // write, a message with no command does not, and a write to a route that serves nothing is
    // refused as well.
    const std::vector<Message> messages = {
        {"get_data", "/query_by_json", q.arg(QStringLiteral("{\"cmd\": \"get_data\"}")), false},
        {"data_get_status", "/query_by_json", q.arg(QStringLiteral("{\"cmd\": \"data_get_status\"}")), false},
        {"run_control", "/query_by_json", q.arg(QStringLiteral("{\"cmd\": \"run_control\", \"status\": \"freerun\"}")), true},
        {"reset", "/query_by_json", q.arg(QStringLiteral("{\"cmd\": \"reset\"}")), true},
        {"a read then a write", "/query_by_json",
         q.arg(QStringLiteral("{\"cmd\": \"get_data\"}, {\"cmd\": \"reset\"}")), true},
        {"get_run_info", "/commands", QStringLiteral("{\"cmd\": \"get_run_info\"}"), false},
        {"start", "/commands", QStringLiteral("{\"cmd\": \"start\", \"endpoint\": \"src\"}"), true},
        {"hv_on", "/commands", QStringLiteral("{\"cmd\": \"hv_on\"}"), true},
        {"start_dump", "/commands", QStringLiteral("{\"cmd\": \"start_dump\", \"run_id\": \"r\"}"), true},
        {"set_dump_path", "/dump", QStringLiteral("{\"cmd\": \"set_dump_path\", \"file_path\": \"/tmp\"}"), true},
        {"unknown command", "/dump", QStringLiteral("{\"cmd\": \"frobnicate\"}"), true},
        {"no command at all", "/dump", QStringLiteral("{\"file_path\": \"/tmp\"}"), false},
        {"write on a route that serves nothing", "/nobody", QStringLiteral("{\"cmd\": \"hv_on\"}"), true},
    };
    for (const Way& way : ways) {
        for (const Message& m : messages) {
            SCOPED_TRACE(std::string(way.name) + " / " + m.name);
            // A QNetworkRequest is used, rather than a plain URL, so the Authorization header can
            // be set on the handshake.
            QNetworkRequest request(Url(QLatin1String(m.route) + QLatin1String(way.query)));
            if (!way.header.isNull())
                request.setRawHeader("Authorization", way.header);
            WsClient client;
            QSignalSpy connected(&client.Socket(), &QWebSocket::connected);
            client.Socket().open(request);
            // Without a token the handshake still succeeds; refusals happen per message, not per
            // connection.
            ASSERT_TRUE(connected.wait(5000));
            // Taken before the message, so the check below proves that no block's counter moved.
            const int before = spectrum.calls + commands.calls + dumper.calls;
            // A missing reply becomes "timeout", so a dropped message cannot pass as "not
            // refused".
            const QString reply = client.Ask(m.text).value_or(QStringLiteral("timeout"));
            if (m.changes && !way.valid) {
                EXPECT_EQ(reply, kNotAuthorized);
                EXPECT_EQ(spectrum.calls + commands.calls + dumper.calls, before) << "a block was reached";
            } else {
                EXPECT_NE(reply, kNotAuthorized);
                EXPECT_NE(reply, QStringLiteral("timeout"));
            }
        }
    }
}

// SetUp starts the server with no token, so even hv_on reaches the commands block, and its
// acknowledgement comes back.
TEST_F(AccessTest, WithoutATokenEverythingIsOpen)
{
    WsClient client;
    ASSERT_TRUE(client.Open(Url(QStringLiteral("/commands"))));
    EXPECT_EQ(client.Ask(QStringLiteral("{\"cmd\": \"hv_on\"}")).value_or(QString()),
              QStringLiteral("[{\"response\": true}]"));
}

TEST(CommandAccess, ClassifiesByEveryCommandTheMessageCarries)
{
    struct Case
    {
        const char* name;
        const char* message;
        bool changes;
    };
    // A message counts as a write if any command at the top or inside args is not a known read; a
    // non-text or escaped name is a write. No command, args that is not an array, non-JSON and a
    // top-level array are not writes, and any repeated key is treated as a write.
    const std::vector<Case> cases = {
        {"top-level read", R"({"cmd": "get_run_info"})", false},
        {"args read", R"({"path": "p", "args": [{"cmd": "get_data", "channels": [1]}]})", false},
        {"HV read-out", R"({"args": [{"cmd": "get_all_ch_values", "param": "all"}]})", false},
        {"oscilloscope traces", R"({"cmd": "require_data"})", false},
        {"counters", R"({"cmd": "get_counters"})", false},
        {"board settings", R"({"cmd": "get_board_params", "board": "M4410_0"})", false},
        {"board setting", R"({"cmd": "set_board_param", "board": "M4410_0", "param": "gate_width", "value": 1})", true},
        {"alarm acknowledgement", R"({"cmd": "ack_alarm", "all": true})", true},
        {"every HV channel on", R"({"args": [{"cmd": "hv_all_channels_on"}]})", true},
        {"hv_global_on in args", R"({"args": [{"cmd": "hv_global_on"}]})", true},
        {"set_channel", R"({"cmd": "set_channel", "ch_enable": [true]})", true},
        {"set_dump_events", R"({"cmd": "set_dump_events", "dump_events": 5})", true},
        {"pause_dump", R"({"cmd": "pause_dump"})", true},
        {"restart_dump", R"({"cmd": "restart_dump"})", true},
        {"stop", R"({"cmd": "stop"})", true},
        {"hv_off", R"({"cmd": "hv_off"})", true},
        {"write hidden after a read", R"({"args": [{"cmd": "get_data"}, {"cmd": "run_control"}]})", true},
        {"write at top, read in args", R"({"cmd": "reset", "args": [{"cmd": "get_data"}]})", true},
        {"command that is not text", R"({"cmd": 1})", true},
        {"escaped command name", R"({"cmd": "hv\u005fon"})", true},
        {"unknown command", R"({"cmd": "GET_DATA"})", true},
        {"no command", R"({"args": [{"status": "freerun"}]})", false},
        {"args not an array", R"({"args": {"cmd": "reset"}})", false},
        {"not JSON", "reset", false},
        {"JSON array", R"([{"cmd": "reset"}])", false},
        {"read repeated as a write", R"({"cmd": "get_data", "cmd": "reset"})", true},
        // Parsed, the replaced array would leak (the sanitizer build sees it).
        {"args repeated", R"({"args": [{"cmd": "get_data"}], "args": [{"cmd": "get_data"}]})", true},
        {"key repeated inside args", R"({"args": [{"cmd": "get_data", "channels": [1], "channels": [2]}]})", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protocol::ChangesState(QByteArray(c.message)), c.changes) << c.name;
}

TEST(RequestHead, ParsesWhatTheFrontNeeds)
{
    // The head shows the parser's rules: lookups ignore case, header values are trimmed ("
    // lab:51234 " becomes "lab:51234"), query values decode %2B to '+' and '+' to a space, and
    // "keep-alive, Upgrade" still counts as an upgrade. Bytes after the blank line are ignored.
    const RequestHead h = ParseRequestHead(
        "GET /query_by_json?a=1&token=a%2Bb+c HTTP/1.1\r\nHost:  lab:51234 \r\nUPGRADE: WebSocket\r\n"
        "Connection: keep-alive, Upgrade\r\nX-Empty:\r\n\r\nbody",
        8192);
    ASSERT_EQ(h.state, RequestHead::State::Complete);
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.Path(), "/query_by_json");
    EXPECT_EQ(h.QueryValue("token"), "a+b c");
    // An absent key gives a null value, while X-Empty, present but empty, gives a non-null one.
    EXPECT_TRUE(h.QueryValue("none").isNull());
    EXPECT_EQ(h.Header("host"), "lab:51234");
    EXPECT_TRUE(h.HasHeader("x-empty"));
    EXPECT_FALSE(h.Header("x-empty").isNull());
    EXPECT_TRUE(h.IsWebSocketUpgrade());

    struct Case
    {
        const char* name;
        QByteArray bytes;
        int cap;
        RequestHead::State state;
    };
    using S = RequestHead::State;
    // The cap applies to unfinished heads too: 100 bytes with no line end under a cap of 64 are
    // TooLarge, not Incomplete. Bare line feeds end a head as well as CRLF.
    const std::vector<Case> cases = {
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", 8192, S::Incomplete},
        {"bare line feeds", "GET / HTTP/1.0\n\n", 8192, S::Complete},
        {"head above the cap", "GET / HTTP/1.1\r\nX: " + QByteArray(100, 'a') + "\r\n\r\n", 64, S::TooLarge},
        {"unfinished head above the cap", QByteArray(100, 'a'), 64, S::TooLarge},
        {"two words", "GET /\r\n\r\n", 8192, S::Bad},
        {"not HTTP/1", "GET / HTTP/2\r\n\r\n", 8192, S::Bad},
        {"empty method", " / HTTP/1.1\r\n\r\n", 8192, S::Bad},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseRequestHead(c.bytes, c.cap).state, c.state) << c.name;
}

// The fuzzers' seed corpora, replayed in every build (sanitizers catch what the fuzzers
// would).
TEST(FuzzCorpus, SeedsRunClean)
{
    // ORVANE_FUZZ_DIR comes from the build; each file is fed to the entry function that matches
    // its corpus.
    for (const char* corpus : {"head_corpus", "routing_corpus"}) {
        const QDir dir(QStringLiteral(ORVANE_FUZZ_DIR "/") + QLatin1String(corpus));
        const QStringList names = dir.entryList(QDir::Files);
        // An empty or missing corpus directory is reported instead of passing silently.
        EXPECT_FALSE(names.isEmpty()) << corpus;
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray data = f.readAll();
            const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
            // Both entry functions abort on a broken invariant and otherwise return 0, so a bad
            // seed ends the test process rather than failing this expectation.
            if (qstrcmp(corpus, "head_corpus") == 0)
                EXPECT_EQ(FuzzHttpHeadOneInput(bytes, size_t(data.size())), 0) << qPrintable(name);
            else
                EXPECT_EQ(FuzzRoutingOneInput(bytes, size_t(data.size())), 0) << qPrintable(name);
        }
    }
}

} // namespace
