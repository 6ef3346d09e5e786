#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class HttpFront;
class OrvaneBlock;
class QWebSocket;
class QWebSocketServer;

// The server's network front: plain WebSocket on any address. Each text message is
// routed by the connection's URL path (every "/" removed): "query_by_json" goes to the
// block whose FullPath is the message's "path", any other key to the block whose Name
// is the key. Every text message gets exactly one text reply (empty when no block
// handled it); binary messages are echoed.
//
// The port also answers plain HTTP (the dashboard, see HttpFront); WebSocket upgrade
// requests reach the WebSocket server unchanged.
//
// Messages and frames above kMaxMessageBytes close that one connection with code 1009
// ("message too big"); every other client carries on.
//
// Threads: main thread only (the server, its sockets, the handlers it calls).
class MainWebSocket : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 51234;
    static constexpr qint64 kMaxMessageBytes = 1 << 20;

    // Starts listening on any address at `port` (0: a free port, see Port()). When
    // listening fails the server stays silent and accepts nothing. `blocks` is read at
    // every message, so blocks appended later are reachable.
    MainWebSocket(quint16 port, bool diagnostics, QList<OrvaneBlock*>* blocks,
                  QObject* parent = nullptr);
    ~MainWebSocket() override;

    // The configuration file that HTTP clients can read as /config.json.
    void SetConfigPath(const QString& path);

    bool IsListening() const;
    quint16 Port() const;
    int ClientCount() const { return m_clients.size(); }

    // Routing key of a request path: percent-decoded, every "/" removed.
    static QString RoutingKey(const QString& decoded_path);

    // The reply that a text message on route `key` gets (empty when nothing handles it).
    QString Route(const QString& key, const QString& message) const;

signals:
    void closed();

private slots:
    void onNewConnection();
    void processTextMessage(QString message);
    void processBinaryMessage(QByteArray message);
    void socketDisconnected();

private:
    OrvaneBlock* FindBy(const char* property, const QString& value) const;

    QWebSocketServer* m_server = nullptr;
    HttpFront* m_front = nullptr; // owns the listening socket
    QList<QWebSocket*> m_clients;
    QHash<QWebSocket*, QString> m_keys; // routing key per connection
    bool m_diagnostics = false;
    QList<OrvaneBlock*>* m_blocks = nullptr;
};
