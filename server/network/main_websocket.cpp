#include "main_websocket.h"

#include "blocks/run_control.h"
#include "framework/orvane_block.h"
#include "network/http_front.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <exception>

namespace {

bool ServedByJsonRoute(const QString& type)
{
    return type == QLatin1String("image") || type == QLatin1String("position")
        || type == QLatin1String("spectrum") || type == QLatin1String("tof_histogram")
        || type == QLatin1String("rate_counters_sink") || type == QLatin1String("hv");
}

bool ServedByNamedRoute(const QString& type)
{
    return type == QLatin1String("oscilloscope") || type == QLatin1String("dumper")
        || type == QLatin1String("commands") || type == QLatin1String("hv");
}

} // namespace

MainWebSocket::MainWebSocket(quint16 port, bool diagnostics, QList<OrvaneBlock*>* blocks, QObject* parent)
    : QObject(parent), m_diagnostics(diagnostics)
{
    m_server = new QWebSocketServer(QStringLiteral("Main Server"), QWebSocketServer::NonSecureMode, this);
    // The front listens on the port and hands upgrade requests to m_server as they came.
    m_front = new HttpFront(this);
    m_front->SetWebSocketServer(m_server);
    if (!m_front->Listen(QHostAddress::Any, port))
        return;
    if (m_diagnostics)
        qDebug() << "Main server listening on port" << m_front->Port();
    m_blocks = blocks;
    connect(m_server, &QWebSocketServer::newConnection, this, &MainWebSocket::onNewConnection);
    connect(m_server, &QWebSocketServer::closed, this, &MainWebSocket::closed);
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
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        // One client must not be able to make the server buffer without bound.
        socket->setMaxAllowedIncomingFrameSize(quint64(kMaxMessageBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessageBytes));
        connect(socket, &QWebSocket::textMessageReceived, this, &MainWebSocket::processTextMessage);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &MainWebSocket::processBinaryMessage);
        connect(socket, &QWebSocket::disconnected, this, &MainWebSocket::socketDisconnected);
        m_keys.insert(socket, RoutingKey(socket->requestUrl().path(QUrl::FullyDecoded)));
        m_clients.append(socket);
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

QString MainWebSocket::Route(const QString& key, const QString& message) const
{
    QString reply;
    // Qt's JSON parser leaks the earlier value of a repeated key; such a message would
    // let a client grow the server's memory at will, so it reaches no block.
    if (analysis::HasDuplicateKeys(message.toUtf8()))
        return reply;
    OrvaneBlock* block = nullptr;
    if (key == QLatin1String("query_by_json")) {
        const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8());
        const QJsonValue path = doc.object().value(QStringLiteral("path"));
        if (path.isString()) {
            block = FindBy("FullPath", path.toString());
            if (block != nullptr && !ServedByJsonRoute(block->BlockType()))
                block = nullptr;
        }
    } else {
        block = FindBy("Name", key);
        if (block != nullptr && !ServedByNamedRoute(block->BlockType()))
            block = nullptr;
    }
    if (block == nullptr)
        return reply;
    // Nothing a handler throws may take the server down; the client then gets whatever
    // the handler had built, which is at worst an empty reply.
    try {
        block->InterpretMessage(message, &reply);
    } catch (const std::exception& e) {
        qWarning() << "Message handler of" << block->Name() << "failed:" << e.what();
    } catch (...) {
        qWarning() << "Message handler of" << block->Name() << "failed";
    }
    return reply;
}

void MainWebSocket::processTextMessage(QString message)
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (client == nullptr)
        return;
    const QString reply = Route(m_keys.value(client), message);
    if (m_diagnostics)
        qDebug() << "Message received:" << message;
    // A client that went away meanwhile just drops the reply.
    client->sendTextMessage(reply);
}

void MainWebSocket::processBinaryMessage(QByteArray message)
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_diagnostics)
        qDebug() << "Binary Message received:" << message;
    if (client != nullptr)
        client->sendBinaryMessage(message);
}

void MainWebSocket::socketDisconnected()
{
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_diagnostics)
        qDebug() << "socketDisconnected:" << client;
    if (client == nullptr)
        return;
    m_clients.removeAll(client);
    m_keys.remove(client);
    client->deleteLater();
}
