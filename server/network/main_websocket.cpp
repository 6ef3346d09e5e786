#include "main_websocket.h"

#include "block_factory.h"
#include "framework/orvane_block.h"
#include "network/access_policy.h"
#include "network/http_front.h"
#include "protocol/command_access.h"
#include "protocol/request.h"
#include "logging.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <exception>

MainWebSocket::MainWebSocket(quint16 port, bool diagnostics, QList<OrvaneBlock*>* blocks, QObject* parent)
    : MainWebSocket(QHostAddress::Any, port, diagnostics, blocks, parent)
{
}

MainWebSocket::MainWebSocket(const QHostAddress& address, quint16 port, bool diagnostics,
                             QList<OrvaneBlock*>* blocks, QObject* parent)
    : QObject(parent), m_diagnostics(diagnostics)
{
    m_clock.start();
    m_blockTypes = &BlockFactory::Default();
    m_server = new QWebSocketServer(QStringLiteral("Main Server"), QWebSocketServer::NonSecureMode, this);
    // The front listens on the port and hands upgrade requests to m_server as they came.
    m_front = new HttpFront(this);
    m_front->SetWebSocketServer(m_server);
    SetMaxClients(kMaxClients);
    m_idleTimer = new QTimer(this);
    connect(m_idleTimer, &QTimer::timeout, this, &MainWebSocket::CheckIdleClients);
    if (!m_front->Listen(address, port))
        return;
    if (m_diagnostics)
        qCDebug(lcNetwork) << "Main server listening on port" << m_front->Port();
    m_blocks = blocks;
    connect(m_server, &QWebSocketServer::newConnection, this, &MainWebSocket::onNewConnection);
    connect(m_server, &QWebSocketServer::closed, this, &MainWebSocket::closed);
    m_idleTimer->start(m_idleIntervalMs);
}

MainWebSocket::~MainWebSocket()
{
    m_front->Close();
    m_server->close();
    qDeleteAll(m_clients);
    m_clients.clear();
}

void MainWebSocket::SetConfigPath(const QString& path)
{
    m_front->SetConfigPath(path);
}

void MainWebSocket::SetAccessPolicy(const AccessPolicy& policy)
{
    m_front->SetAccessPolicy(policy);
}

void MainWebSocket::SetBlockTypes(const BlockFactory* types)
{
    m_blockTypes = types != nullptr ? types : &BlockFactory::Default();
    m_front->SetBlockTypes(m_blockTypes);
}

void MainWebSocket::SetMetrics(std::function<QByteArray(int clients)> metrics)
{
    if (!metrics) {
        m_front->SetMetrics(nullptr);
        return;
    }
    m_front->SetMetrics([this, metrics = std::move(metrics)] { return metrics(ClientCount()); });
}

void MainWebSocket::SetIdleInterval(int ms)
{
    m_idleIntervalMs = ms;
    if (m_idleTimer->isActive())
        m_idleTimer->start(ms);
}

void MainWebSocket::SetMaxClients(int clients)
{
    m_front->SetClientLimit([this] { return m_clients.size(); }, clients);
}

bool MainWebSocket::IsListening() const
{
    return m_front->IsListening();
}

quint16 MainWebSocket::Port() const
{
    return m_front->Port();
}

QString MainWebSocket::RoutingKey(const QString& decoded_path)
{
    QString key = decoded_path;
    key.remove(QLatin1Char('/'));
    return key;
}

void MainWebSocket::onNewConnection()
{
    const AccessPolicy& policy = m_front->Policy();
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        // One client must not be able to make the server buffer without bound.
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxMessageBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessageBytes));
        connect(socket, &QWebSocket::textMessageReceived, this, &MainWebSocket::processTextMessage);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &MainWebSocket::processBinaryMessage);
        connect(socket, &QWebSocket::disconnected, this, &MainWebSocket::socketDisconnected);
        connect(socket, &QWebSocket::pong, this, [this, socket] { Heard(socket); });
        Client client;
        client.key = RoutingKey(socket->requestUrl().path(QUrl::FullyDecoded));
        const QByteArray bearer = AccessPolicy::BearerToken(socket->request().rawHeader("Authorization"));
        const QByteArray query = QUrlQuery(socket->requestUrl())
                                     .queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded)
                                     .toUtf8();
        client.may_change_state = policy.TokenAccepted(bearer) || policy.TokenAccepted(query);
        client.last_heard_ms = m_clock.elapsed();
        m_state.insert(socket, client);
        m_clients.append(socket);
    }
}

void MainWebSocket::Heard(QWebSocket* client)
{
    const auto it = m_state.find(client);
    if (it != m_state.end())
        it->HeardAt(m_clock.elapsed());
}

void MainWebSocket::CheckUnsent(QWebSocket* client)
{
    if (client->bytesToWrite() <= m_maxUnsentBytes)
        return;
    const auto it = m_state.find(client);
    if (it == m_state.end() || it->closing)
        return;
    it->closing = true;
    qCWarning(lcNetwork) << "Closing a client that does not read its replies:" << client->bytesToWrite()
                         << "bytes unsent on route" << it->key;
    client->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too much unsent data"));
    QPointer<QWebSocket> guard(client);
    QTimer::singleShot(kCloseGraceMs, this, [guard] {
        if (guard != nullptr)
            guard->abort();
    });
}

void MainWebSocket::CheckIdleClients()
{
    const qint64 now = m_clock.elapsed();
    const QList<QWebSocket*> clients = m_clients;
    for (QWebSocket* client : clients) {
        const auto it = m_state.find(client);
        if (it == m_state.end())
            continue;
        // A client is dropped only after its ping went unanswered for a whole interval, so a
        // late timer tick (a loaded machine) never drops one that had no time to answer.
        if (it->ping_sent_ms >= 0) {
            if (now - it->ping_sent_ms >= m_idleIntervalMs) {
                if (m_diagnostics)
                    qCDebug(lcNetwork) << "Dropping a client that answers no ping:" << client;
                client->abort();
            }
        } else if (now - it->last_heard_ms >= m_idleIntervalMs) {
            it->ping_sent_ms = now;
            client->ping();
        }
    }
}

OrvaneBlock* MainWebSocket::FindBy(const char* property, const QString& value) const
{
    if (m_blocks == nullptr)
        return nullptr;
    const bool byName = qstrcmp(property, "Name") == 0;
    for (OrvaneBlock* block : qAsConst(*m_blocks)) {
        if (block == nullptr)
            continue;
        if ((byName ? block->Name() : block->FullPath()) == value)
            return block;
    }
    return nullptr;
}

QString MainWebSocket::Route(const QString& key, const QString& message, bool may_change_state) const
{
    QString reply;
    const QByteArray utf8 = message.toUtf8();
    // Qt's JSON parser leaks the earlier value of a repeated key; such a message would
    // let a client grow the server's memory at will, so it reaches no block.
    if (protocol::HasDuplicateKeys(utf8))
        return reply;
    if (!may_change_state && protocol::ChangesState(utf8))
        return QLatin1String(protocol::kNotAuthorized);
    OrvaneBlock* block = nullptr;
    if (key == QLatin1String("query_by_json")) {
        const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8());
        const QJsonValue path = doc.object().value(QStringLiteral("path"));
        if (path.isString()) {
            block = FindBy("FullPath", path.toString());
            if (block != nullptr && !m_blockTypes->Has(block->BlockType(), kJsonRoute))
                block = nullptr;
        }
    } else {
        block = FindBy("Name", key);
        if (block != nullptr && !m_blockTypes->Has(block->BlockType(), kNamedRoute))
            block = nullptr;
    }
    if (block == nullptr)
        return reply;
    // Nothing a handler throws may take the server down; the client then gets whatever
    // the handler had built, which is at worst an empty reply.
    try {
        block->InterpretMessage(message, &reply);
    } catch (const std::exception& e) {
        LogHandlerFailure(block, e.what());
    } catch (...) {
        LogHandlerFailure(block, nullptr);
    }
    return reply;
}

void MainWebSocket::LogHandlerFailure(const OrvaneBlock* block, const char* what) const
{
    // A client can repeat a failing message at will: one line a second at most.
    const quint64 n = m_handlerFailures.Note();
    if (n == 0 || !lcNetwork().isWarningEnabled())
        return;
    // One line built in parts (qCWarning is a statement, not an expression).
    QDebug line = QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO, lcNetwork().categoryName()).warning();
    line << "Message handler of" << block->Name() << (what != nullptr ? "failed:" : "failed");
    if (what != nullptr)
        line << what;
    if (n > 1)
        line << "(and" << n - 1 << "more failures since the last line)";
}

void MainWebSocket::processTextMessage(QString message)
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (client == nullptr)
        return;
    const auto it = m_state.find(client);
    if (it == m_state.end() || it->closing)
        return;
    it->HeardAt(m_clock.elapsed());
    const QString reply = Route(it->key, message, it->may_change_state);
    if (m_diagnostics)
        qCDebug(lcNetwork) << "Message received:" << message;
    // A client that went away meanwhile just drops the reply.
    client->sendTextMessage(reply);
    CheckUnsent(client);
}

void MainWebSocket::processBinaryMessage(QByteArray message)
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_diagnostics)
        qCDebug(lcNetwork) << "Binary Message received:" << message;
    if (client == nullptr)
        return;
    const auto it = m_state.find(client);
    if (it == m_state.end() || it->closing)
        return;
    it->HeardAt(m_clock.elapsed());
    client->sendBinaryMessage(message);
    CheckUnsent(client);
}

void MainWebSocket::socketDisconnected()
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_diagnostics)
        qCDebug(lcNetwork) << "socketDisconnected:" << client;
    if (client == nullptr)
        return;
    m_clients.removeAll(client);
    m_state.remove(client);
    client->deleteLater();
}
