#include "main_websocket.h"
#include "control/settings_store.h"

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
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <exception>
#include <memory>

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
    m_front->SetBlocks(blocks);
    m_front->SetAdmission([this](const HttpFront::Upgrade& upgrade) {
        return Admit(upgrade.socket, upgrade.authorization, upgrade.target);
    });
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
    // A socket being deleted may still say it disconnected: nothing here may hear it then.
    const QList<QWebSocket*> clients = m_clients;
    m_clients.clear();
    m_state.clear();
    for (QWebSocket* client : clients) {
        client->disconnect(this);
        delete client;
    }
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

bool MainWebSocket::IsListening() const
{
    return m_front->IsListening();
}

QString MainWebSocket::ListenError() const
{
    return m_front->ErrorString();
}

int MainWebSocket::ClosingCount() const
{
    int count = 0;
    for (const Client& client : m_state) {
        if (client.closing)
            ++count;
    }
    return count;
}

qint64 MainWebSocket::UnsentBytes() const
{
    qint64 total = 0;
    for (const QWebSocket* client : m_clients)
        total += client->bytesToWrite();
    return total;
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

namespace {

// One client behind a dual-stack socket shows up as ::ffff:a.b.c.d; it is still a.b.c.d.
QHostAddress Plain(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : address;
}

} // namespace

bool MainWebSocket::HoldsToken(const QByteArray& authorization, const QUrl& url) const
{
    const AccessPolicy& policy = m_front->Policy();
    const QByteArray query = QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
    return policy.TokenAccepted(AccessPolicy::BearerToken(authorization)) || policy.TokenAccepted(query);
}

void MainWebSocket::ForgetFinishedHandshakes()
{
    for (int i = m_handshakes.size() - 1; i >= 0; --i) {
        const QTcpSocket* socket = m_handshakes.at(i).socket;
        if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState)
            m_handshakes.removeAt(i);
    }
}

int MainWebSocket::Admit(QTcpSocket* socket, const QByteArray& authorization, const QByteArray& target)
{
    ForgetFinishedHandshakes();
    const bool token_set = m_front->Policy().HasControlToken();
    const bool operator_client = token_set && HoldsToken(authorization, QUrl(QString::fromLatin1(target)));
    const QHostAddress peer = Plain(socket->peerAddress());
    int all = 0;
    int without_token = 0;
    int from_peer = 0; // without the token
    auto count = [&](bool has_token, const QHostAddress& address) {
        ++all;
        if (!has_token) {
            ++without_token;
            if (address == peer)
                ++from_peer;
        }
    };
    for (const Client& client : qAsConst(m_state)) {
        if (!client.closing)
            count(client.has_token, client.peer);
        else if (!client.has_token && client.peer == peer)
            ++from_peer; // still holds a socket here: no way around the per-address cap
    }
    for (const Handshake& handshake : qAsConst(m_handshakes))
        count(handshake.has_token, handshake.peer);

    if (operator_client) {
        // The operator must always get in (to switch the high voltage off, say); when
        // nobody can be closed it still gets in: token holders are few and trusted.
        if (all >= m_maxClients)
            MakeRoomForOperator();
    } else {
        if (from_peer >= m_maxPerAddress)
            return 429;
        // Without a control token there is no operator to keep room for: every slot is
        // open to every client, and the per-address cap alone keeps one host from taking them.
        const int open_slots = token_set ? m_maxClients - m_operatorSlots : m_maxClients;
        if (all >= m_maxClients || without_token >= open_slots)
            return 503;
    }
    m_handshakes.append(Handshake{QPointer<QTcpSocket>(socket), peer, socket->peerPort(), operator_client});
    return 0;
}

void MainWebSocket::MakeRoomForOperator()
{
    QWebSocket* quietest = nullptr;
    qint64 quiet_since = 0;
    for (QWebSocket* client : qAsConst(m_clients)) {
        const auto it = m_state.constFind(client);
        if (it == m_state.constEnd() || it->closing || it->has_token)
            continue;
        if (quietest == nullptr || it->last_heard_ms < quiet_since) {
            quietest = client;
            quiet_since = it->last_heard_ms;
        }
    }
    if (quietest == nullptr)
        return;
    qCInfo(lcNetwork) << "Closing the longest silent client without the control token to make room for one with it";
    CloseClient(quietest, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("room made for the operator"));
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
        client.may_change_state = HoldsToken(socket->request().rawHeader("Authorization"), socket->requestUrl());
        client.has_token = policy.HasControlToken() && client.may_change_state;
        client.peer = Plain(socket->peerAddress());
        for (int i = 0; i < m_handshakes.size(); ++i) {
            if (m_handshakes.at(i).peer_port == socket->peerPort() && m_handshakes.at(i).peer == client.peer) {
                m_handshakes.removeAt(i);
                break;
            }
        }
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

void MainWebSocket::CloseClient(QWebSocket* client, QWebSocketProtocol::CloseCode code, const QString& reason)
{
    const auto it = m_state.find(client);
    if (it == m_state.end() || it->closing)
        return;
    it->closing = true;
    client->close(code, reason);
    QPointer<QWebSocket> guard(client);
    QTimer::singleShot(kCloseGraceMs, this, [guard] {
        if (guard != nullptr)
            guard->abort();
    });
}

void MainWebSocket::CheckUnsent(QWebSocket* client)
{
    if (client->bytesToWrite() > m_maxUnsentBytes) {
        const auto it = m_state.constFind(client);
        if (it != m_state.constEnd() && !it->closing) {
            qCWarning(lcNetwork) << "Closing a client that does not read its replies:" << client->bytesToWrite()
                                 << "bytes unsent on route" << it->key;
            CloseClient(client, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too much unsent data"));
        }
    }
    CheckTotalUnsent();
}

void MainWebSocket::CheckTotalUnsent()
{
    qint64 total = UnsentBytes();
    if (total <= m_maxTotalUnsentBytes)
        return;
    QList<QWebSocket*> by_size = m_clients;
    std::sort(by_size.begin(), by_size.end(),
              [](const QWebSocket* a, const QWebSocket* b) { return a->bytesToWrite() > b->bytesToWrite(); });
    // Clients already told to go are cut off first: their grace time cannot be paid for in
    // memory, and what they hold is freed at once.
    for (QWebSocket* client : qAsConst(by_size)) {
        if (total <= m_maxTotalUnsentBytes)
            return;
        const auto it = m_state.constFind(client);
        if (it == m_state.constEnd() || !it->closing)
            continue;
        total -= client->bytesToWrite();
        client->abort(); // disconnected: it leaves m_clients, deleted later
    }
    // Then the largest holders, each counted as gone: it gets its 1008 and the grace time.
    for (QWebSocket* client : qAsConst(by_size)) {
        if (total <= m_maxTotalUnsentBytes)
            return;
        const auto it = m_state.constFind(client);
        if (it == m_state.constEnd() || it->closing)
            continue;
        const qint64 held = client->bytesToWrite();
        qCWarning(lcNetwork) << "Closing the client holding the most unsent replies:" << held << "bytes on route"
                             << it->key << "(all clients:" << total << "bytes, cap" << m_maxTotalUnsentBytes << ")";
        total -= held;
        CloseClient(client, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too much unsent data"));
    }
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

OrvaneBlock* MainWebSocket::Resolve(const QString& key, const protocol::Message& message, bool may_change_state,
                                   QString* reply) const
{
    // Qt's JSON parser leaks the earlier value of a repeated key; such a message would
    // let a client grow the server's memory at will, so it reaches no block.
    if (message.HasDuplicateKey())
        return nullptr;
    OrvaneBlock* block = nullptr;
    if (key == QLatin1String("query_by_json")) {
        const QJsonValue path = message.Value(QStringLiteral("path"));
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
    // A block's table says which of its commands need the token; without a block or a
    // table, every command that is not a known read does.
    const bool needs_token = block != nullptr && !block->Commands().Empty()
                                 ? block->Commands().NeedsToken(message)
                                 : protocol::ChangesState(message);
    if (!may_change_state && needs_token) {
        *reply = QLatin1String(protocol::kNotAuthorized);
        return nullptr;
    }
    return block;
}

QString MainWebSocket::Route(const QString& key, const QString& text, bool may_change_state) const
{
    QString reply;
    protocol::Message message = protocol::Message::Parse(text);
    OrvaneBlock* block = Resolve(key, message, may_change_state, &reply);
    if (block == nullptr)
        return reply;
    // Nothing a handler throws may take the server down; the client then gets whatever
    // the handler had built, which is at worst an empty reply.
    try {
        if (block->Commands().Empty()) {
            block->InterpretMessage(text, &reply);
        } else {
            message.SetAnswerNow(true);
            block->Commands().Dispatch(message, [&reply](const QString& answer) { reply.append(answer); });
        }
    } catch (const std::exception& e) {
        LogHandlerFailure(block, e.what());
    } catch (...) {
        LogHandlerFailure(block, nullptr);
    }
    return reply;
}

void MainWebSocket::RouteLater(const QString& key, const QString& text, bool may_change_state,
                               std::function<void(const QString&)> reply) const
{
    // Exactly one reply, whatever the block does: a second call is ignored.
    auto answered = std::make_shared<bool>(false);
    OrvaneBlock::Reply once = [answered, reply = std::move(reply)](const QString& answer) {
        if (*answered)
            return;
        *answered = true;
        reply(answer);
    };
    QString immediate;
    const protocol::Message message = protocol::Message::Parse(text);
    OrvaneBlock* block = Resolve(key, message, may_change_state, &immediate);
    if (block == nullptr) {
        once(immediate);
        return;
    }
    // A handler that throws before it answers leaves the client an empty reply.
    try {
        block->Dispatch(message, text, once);
    } catch (const std::exception& e) {
        LogHandlerFailure(block, e.what());
        once(QString());
    } catch (...) {
        LogHandlerFailure(block, nullptr);
        once(QString());
    }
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
    const quint64 number = it->first_reply + quint64(it->replies.size());
    it->replies.append(Client::Slot());
    const QString key = it->key;
    const bool may_change_state = it->may_change_state;
    if (m_diagnostics)
        qCDebug(lcNetwork) << "Message received:" << message;
    // The reply may come after this client or this server is gone: then it is dropped.
    const QPointer<MainWebSocket> self(this);
    const QPointer<QWebSocket> target(client);
    const settings_store::ClientScope scope(it->peer.toString());
    RouteLater(key, message, may_change_state, [self, target, number](const QString& reply) {
        if (self != nullptr && target != nullptr)
            self->Deliver(target, number, reply);
    });
}

void MainWebSocket::Deliver(QWebSocket* client, quint64 number, const QString& reply)
{
    const auto it = m_state.find(client);
    if (it == m_state.end() || number < it->first_reply)
        return;
    const quint64 index = number - it->first_reply;
    if (index >= quint64(it->replies.size()))
        return;
    Client::Slot& slot = it->replies[int(index)];
    slot.ready = true;
    slot.text = reply;
    QStringList ready;
    while (!it->replies.isEmpty() && it->replies.first().ready) {
        ready.append(it->replies.takeFirst().text);
        ++it->first_reply;
    }
    // A client told to go gets nothing more: what it holds is what it was closed for.
    if (ready.isEmpty() || it->closing)
        return;
    for (const QString& text : qAsConst(ready))
        client->sendTextMessage(text);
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
