/*
 * Accepts TCP connections on one port, holds each one until its request head is complete by
 * peeking, then either refuses it, hands a WebSocket upgrade to the WebSocket server, or writes a
 * single HTTP answer and closes. onNewConnection records each socket in m_pending (socket → head
 * timer) and m_arrival (oldest first). onReadable or onHeadTimeout decides it, and Forget removes
 * it from both and cuts this object's signal connections to it, so a socket is decided at most
 * once. In this file only Answer writes to a socket, and it also arranges the socket's deletion.
 * Serve turns a decoded path into the config, the block rows, the metrics text or a compiled-in
 * resource.
 */
#include "http_front.h"

#include "block_factory.h"
#include "config.h"
#include "network/request_head.h"
#include "logging.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocketServer>

namespace {

// Its length is cut from each resource path at construction, so the key "/index.html" maps to
// ":/web/index.html".
const char* const kResourceRoot = ":/web";
const char* const kConfigUrl = "/config.json";
const char* const kBlocksUrl = "/blocks.json";
const char* const kMetricsUrl = "/metrics";
// The configuration is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;

// Matches on the suffix in lower case, so "App.JS" gives text/javascript; a missing or unknown
// suffix gives octet-stream, which the nosniff header in Answer keeps browsers from
// reinterpreting.
QByteArray ContentType(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js") || suffix == QLatin1String("mjs"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("json"))
        return "application/json";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    return "application/octet-stream";
}

} // namespace

HttpFront::HttpFront(QObject* parent)
    : QObject(parent)
{
    m_listener = new QTcpServer(this);
    connect(m_listener, &QTcpServer::newConnection, this, &HttpFront::onNewConnection);
    connect(m_listener, &QTcpServer::acceptError, this, &HttpFront::onAcceptError);
    // Walked once; m_files then holds the only file names that Serve can reach, e.g.
    // ":/web/css/a.css" under the key "/css/a.css".
    QDirIterator it(QString::fromLatin1(kResourceRoot), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString resource = it.next();
        m_files.insert(resource.mid(int(qstrlen(kResourceRoot))), resource);
    }
}

HttpFront::~HttpFront()
{
    Close();
}

bool HttpFront::Listen(const QHostAddress& address, quint16 port)
{
    return m_listener->listen(address, port);
}

QString HttpFront::ErrorString() const
{
    return m_listener->errorString();
}

bool HttpFront::IsListening() const
{
    return m_listener->isListening();
}

quint16 HttpFront::Port() const
{
    return m_listener->serverPort();
}

void HttpFront::Close()
{
    const bool was = m_listener->isListening();
    m_listener->close();
    // The keys are copied first because Forget removes entries from m_pending inside the loop.
    const QList<QTcpSocket*> pending = m_pending.keys();
    for (QTcpSocket* socket : pending) {
        Forget(socket);
        socket->abort();
        socket->deleteLater();
    }
    // Only when it was listening, so a Close followed by the destructor's Close emits once.
    if (was)
        emit closed();
}

void HttpFront::onNewConnection()
{
    // Drains every queued connection; one that arrives after an accept error ends that episode, so
    // the next error is logged again.
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        if (m_acceptFailing) {
            qCInfo(lcNetwork) << "Accepting connections again on port" << Port();
            m_acceptFailing = false;
        }
        // Evicting the oldest keeps the door open for new clients when idle connections
        // pile up; a real client completes its head long before it gets evicted.
        if (m_pending.size() >= kMaxPendingConnections && !m_arrival.isEmpty()) {
            // m_pending and m_arrival hold the same sockets, so the first of m_arrival is the
            // oldest; evicting before inserting keeps the count at kMaxPendingConnections.
            QTcpSocket* oldest = m_arrival.first();
            Forget(oldest);
            oldest->abort();
            oldest->deleteLater();
        }
        // Parented to the socket so it dies with it; Forget deletes it earlier. The lambdas
        // capture the raw socket, and each handler checks m_pending first.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] { onHeadTimeout(socket); });
        m_pending.insert(socket, timer);
        m_arrival.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // Only a socket still undecided is deleted here; after Forget this connection is gone and
        // Answer or the WebSocket server owns the socket.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_pending.contains(socket)) {
                Forget(socket);
                socket->deleteLater();
            }
        });
        timer->start(m_headTimeoutMs);
        // Bytes already buffered are parsed at once instead of waiting for a readyRead.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void HttpFront::onAcceptError(QAbstractSocket::SocketError error)
{
    // At the open-file limit the listening socket stays readable: without a pause the
    // event loop would spin on it. Said once per episode, not once per attempt.
    if (!m_acceptFailing) {
        qCWarning(lcNetwork) << "Cannot accept a connection on port" << Port() << ":" << m_listener->errorString()
                             << (error == QAbstractSocket::SocketResourceError
                           ? "(open-file limit reached; see ulimit -n)" : "");
        m_acceptFailing = true;
    }
    // Accepting resumes after kAcceptRetryMs; if it fails again this runs again without logging.
    m_listener->pauseAccepting();
    QTimer::singleShot(kAcceptRetryMs, this, [this] { m_listener->resumeAccepting(); });
}

void HttpFront::Forget(QTcpSocket* socket)
{
    // take returns null for a socket not pending, and deleting null does nothing; disconnect(this)
    // drops every connection from the socket to this object, including the readyRead and
    // disconnected lambdas.
    QObject* timer = m_pending.take(socket);
    m_arrival.removeOne(socket);
    delete timer;
    socket->disconnect(this);
}

void HttpFront::onHeadTimeout(QTcpSocket* socket)
{
    if (!m_pending.contains(socket))
        return;
    Forget(socket);
    Answer(socket, Error(408, "Request Timeout"), true);
}

void HttpFront::onReadable(QTcpSocket* socket)
{
    if (!m_pending.contains(socket))
        return;
    // Peeked, not read: an upgrade must reach the WebSocket server byte for byte.
    const RequestHead head = ParseRequestHead(socket->peek(kMaxHeadBytes + 4), kMaxHeadBytes);
    // Incomplete waits for more bytes while the head timer keeps running; too large and malformed
    // heads are answered and closed.
    switch (head.state) {
    case RequestHead::State::Incomplete:
        return;
    case RequestHead::State::TooLarge:
        Forget(socket);
        Answer(socket, Error(431, "Request Header Fields Too Large"), true);
        return;
    case RequestHead::State::Bad:
        Forget(socket);
        Answer(socket, Error(400, "Bad Request"), true);
        return;
    case RequestHead::State::Complete:
        break;
    }
    // Forgotten before answering or handing over, so neither the head timer nor this object's
    // slots touch a socket now owned elsewhere.
    Forget(socket);

    // Browser checks come before anything is served or upgraded.
    const int refusal = Refusal(head);
    if (refusal == 400) {
        Answer(socket, Error(400, "Bad Request"), true);
        return;
    }
    if (refusal == 421) {
        Answer(socket, Error(421, "Misdirected Request"), true);
        return;
    }
    if (refusal == 403) {
        Answer(socket, Error(403, "Forbidden"), true);
        return;
    }

    const QByteArray& method = head.method;
    // With no WebSocket server (never set, or destroyed, since the pointer is a QPointer) an
    // upgrade is treated as a plain request below.
    if (head.IsWebSocketUpgrade() && m_webSockets != nullptr) {
        // Without an admission function the status is 0; any nonzero status other than 429 becomes
        // 503, e.g. a returned 403 is answered 503.
        const int status = m_admit ? m_admit(Upgrade{socket, head.Header("authorization"), head.target}) : 0;
        if (status == 429) {
            Answer(socket, Error(429, "Too Many Requests"), true);
            return;
        }
        if (status != 0) {
            Answer(socket, Error(503, "Service Unavailable"), true);
            return;
        }
        m_webSockets->handleConnection(socket);
        return;
    }

    if (method != "GET" && method != "HEAD") {
        Response response = Error(405, "Method Not Allowed");
        response.extraHeaders = "Allow: GET, HEAD\r\n";
        Answer(socket, response, true);
        return;
    }
    // A HEAD answer carries the same headers, Content-Length included, but no body.
    Answer(socket, Serve(head.Path()), method == "GET");
}

// The checks run in this order, and a request without Host or Origin passes the matching check.
int HttpFront::Refusal(const RequestHead& head) const
{
    // Two of them: this server would check one, a proxy or the browser might act on the other.
    if (head.HeaderCount("host") > 1 || head.HeaderCount("origin") > 1)
        return 400;
    if (head.HasHeader("host") && !m_policy.HostAllowed(head.Header("host")))
        return 421;
    if (head.HasHeader("origin") && !m_policy.OriginAllowed(head.Header("origin"), Port()))
        return 403;
    return 0;
}

HttpFront::Response HttpFront::Error(int status, const char* reason)
{
    Response response;
    response.status = status;
    response.reason = reason;
    response.contentType = "text/plain; charset=utf-8";
    response.body = QByteArray::number(status) + ' ' + reason + '\n';
    return response;
}

HttpFront::Response HttpFront::Serve(const QByteArray& encoded_path) const
{
    // Matching is exact on the decoded path, e.g. "/index%2Ehtml" matches "/index.html", and no
    // other file name can be reached.
    const QString path = QUrl::fromPercentEncoding(encoded_path);
    if (path == QLatin1String(kConfigUrl)) {
        QFile file(m_configPath);
        // The size is checked before reading: no path, a file that will not open or one above 16
        // MiB gives 404.
        if (m_configPath.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxConfigBytes)
            return Error(404, "Not Found");
        // A text that does not parse might hide a secret anywhere: it is not served.
        const QByteArray body = ConfigurationWithoutSecrets(file.readAll());
        if (body.isNull())
            return Error(404, "Not Found");
        Response response;
        response.reason = "OK";
        // A path not ending in ".json" is still labelled JSON through the dummy name, e.g.
        // "server.conf" → application/json.
        response.contentType = ContentType(m_configPath.endsWith(QLatin1String(".json"))
                                               ? m_configPath : QStringLiteral("x.json"));
        response.body = body;
        return response;
    }
    if (path == QLatin1String(kBlocksUrl)) {
        Response response;
        response.reason = "OK";
        response.contentType = ContentType(path);
        // m_blocks is passed as it is, null included.
        response.body = (m_blockTypes != nullptr ? *m_blockTypes : BlockFactory::Default()).RowsJson(m_blocks);
        return response;
    }
    // Without a provider, "/metrics" falls through to the resource lookup below.
    if (path == QLatin1String(kMetricsUrl) && m_metrics) {
        Response response;
        response.reason = "OK";
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = m_metrics();
        return response;
    }
    // "/" is the only alias.
    const QString name = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
    const auto it = m_files.constFind(name);
    if (it == m_files.constEnd())
        return Error(404, "Not Found");
    QFile file(it.value());
    if (!file.open(QIODevice::ReadOnly))
        return Error(404, "Not Found");
    Response response;
    response.reason = "OK";
    response.contentType = ContentType(name);
    response.body = file.readAll();
    return response;
}

void HttpFront::Answer(QTcpSocket* socket, const Response& response, bool withBody)
{
    // Content-Length counts the body even when it is not sent, as a HEAD answer needs.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // The page polls live data; a stale cached copy would only confuse.
    out += "Cache-Control: no-cache\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    // The page switches high voltage: no other site may frame it or feed it scripts.
    out += "X-Frame-Options: DENY\r\n";
    out += "Content-Security-Policy: default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; "
           "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n";
    out += response.extraHeaders;
    out += "Connection: close\r\n\r\n";
    if (withBody)
        out += response.body;
    // The write is queued, and disconnectFromHost closes only after pending data is written; the
    // disconnected signal then deletes the socket.
    socket->write(out);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A client that does not read its answer must not keep the socket forever.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    timer->start(kWriteTimeoutMs);
    socket->disconnectFromHost();
}
