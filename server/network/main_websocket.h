#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocketProtocol>

#include <functional>

#include "framework/log_throttle.h"
#include "protocol/command_table.h"

class AccessPolicy;
class BlockFactory;
class HttpFront;
class OrvaneBlock;
class QTcpSocket;
class QTimer;
class QUrl;
class QWebSocket;
class QWebSocketServer;

// The server's network front: plain WebSocket on any address. Each text message is
// routed by the connection's URL path (every "/" removed): "query_by_json" goes to the
// block whose FullPath is the message's "path", any other key to the block whose Name
// is the key. Which block types each route reaches is their row's kJsonRoute and
// kNamedRoute (block_factory.h). Every text message gets exactly one text reply (empty when no block
// handled it); binary messages are echoed.
//
// The port also answers plain HTTP (the dashboard, see HttpFront); WebSocket upgrade
// requests reach the WebSocket server unchanged.
//
// Messages and frames above kMaxMessageBytes close that one connection with code 1009
// ("message too big"); every other client carries on.
//
// Access (see AccessPolicy): requests whose Host or Origin fails the browser checks are
// refused before the upgrade. When a control token is set, a connection that did not
// present it gets protocol::kNotAuthorized for every message that changes state, on
// every route; reads stay open.
//
// Limits: a client whose unsent replies pass kMaxUnsentBytes (it does not read) is
// closed with 1008, and when the unsent replies of all clients together pass
// kMaxTotalUnsentBytes the client holding the most is closed the same way, so no number
// of clients that do not read can exhaust the memory. At most kMaxClients connections:
// when a control token is set kOperatorSlots of them are kept for clients that present
// it, and a client with the token is never refused for want of room (the client without
// it that has been silent longest is closed, code 1001, to make room). Clients without
// the token are held to kMaxClientsPerAddress per remote address; upgrades over the
// per-address cap get 429, over the total cap 503. A client silent for one idle interval
// is pinged, and one silent for two (no pong either) is dropped.
//
// Replies: a message goes to its block through InterpretMessageLater, so a block may answer
// after the event loop has served others. The replies of one connection leave in the
// order of its messages: one that is not ready holds back those of the connection's later
// messages, never another connection's. A client gone before its reply drops it.
//
// Threads: main thread only (the server, its sockets, the handlers it calls).
class MainWebSocket : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 51234;
    static constexpr qint64 kMaxMessageBytes = 1 << 20;
    static constexpr qint64 kMaxUnsentBytes = qint64(64) << 20;
    static constexpr qint64 kMaxTotalUnsentBytes = qint64(256) << 20;
    static constexpr int kMaxClients = 256;
    static constexpr int kOperatorSlots = 16;
    static constexpr int kMaxClientsPerAddress = 32;
    static constexpr int kIdleIntervalMs = 30000;
    // After the 1008 close frame, a client that still reads nothing is cut off.
    static constexpr int kCloseGraceMs = 5000;

    // Starts listening on any address at `port` (0: a free port, see Port()). When
    // listening fails the server stays silent and accepts nothing (see ListenError()). `blocks` is read at
    // every message, so blocks appended later are reachable.
    MainWebSocket(quint16 port, bool diagnostics, QList<OrvaneBlock*>* blocks,
                  QObject* parent = nullptr);
    // The same on one address only (--listen).
    MainWebSocket(const QHostAddress& address, quint16 port, bool diagnostics, QList<OrvaneBlock*>* blocks,
                  QObject* parent = nullptr);
    ~MainWebSocket() override;

    // The configuration file that HTTP clients can read as /config.json.
    void SetConfigPath(const QString& path);
    // Browser checks and control token; applies to connections opened from now on.
    void SetAccessPolicy(const AccessPolicy& policy);

    // The block types and their routes; null: BlockFactory::Default(). Not owned.
    void SetBlockTypes(const BlockFactory* types);

    // The cap on unsent replies of all clients together ("network"/"max_unsent_mib").
    void SetMaxTotalUnsentBytes(qint64 bytes) { m_maxTotalUnsentBytes = bytes; }

    // The body of GET /metrics; gets ClientCount() at each request.
    void SetMetrics(std::function<QByteArray(int clients)> metrics);

    // For tests: smaller limits than the defaults.
    void SetMaxUnsentBytes(qint64 bytes) { m_maxUnsentBytes = bytes; }
    void SetIdleInterval(int ms);
    void SetMaxClients(int clients) { m_maxClients = clients; }
    void SetOperatorSlots(int count) { m_operatorSlots = count; }
    void SetMaxClientsPerAddress(int clients) { m_maxPerAddress = clients; }

    bool IsListening() const;
    // Why listening failed, in the socket's words.
    QString ListenError() const;
    quint16 Port() const;
    int ClientCount() const { return m_clients.size(); }
    // Clients told to go (1008 or 1001) that are not gone yet.
    int ClosingCount() const;
    // Replies not yet sent, all clients together.
    qint64 UnsentBytes() const;

    // Routing key of a request path: percent-decoded, every "/" removed.
    static QString RoutingKey(const QString& decoded_path);

    // The reply that a text message on route `key` gets (empty when nothing handles it).
    // Without `may_change_state` a state-changing message gets protocol::kNotAuthorized.
    // Synchronous: the block answers through InterpretMessage before this returns.
    QString Route(const QString& key, const QString& message, bool may_change_state = true) const;
    // The same through the block's InterpretMessageLater: `reply` gets the reply, once,
    // on the main thread, now or later.
    void RouteLater(const QString& key, const QString& message, bool may_change_state,
                    std::function<void(const QString&)> reply) const;

signals:
    void closed();

private slots:
    void onNewConnection();
    void processTextMessage(QString message);
    void processBinaryMessage(QByteArray message);
    void socketDisconnected();

private:
    struct Client
    {
        QString key;             // routing key
        bool may_change_state = true;
        bool has_token = false;  // presented the control token (false when none is set)
        QHostAddress peer;       // IPv4-mapped addresses as IPv4
        qint64 last_heard_ms = 0; // on m_clock: last message or pong
        qint64 ping_sent_ms = -1; // on m_clock: unanswered ping, -1 when none
        // Any message or pong shows the client alive and answers a pending ping.
        void HeardAt(qint64 ms)
        {
            last_heard_ms = ms;
            ping_sent_ms = -1;
        }
        bool closing = false;    // closed for unsent bytes or to make room, waiting to go
        // Replies of the messages not answered yet, oldest first; `first_reply` numbers
        // the oldest, the client's messages being numbered from 0.
        struct Slot
        {
            bool ready = false;
            QString text;
        };
        QList<Slot> replies;
        quint64 first_reply = 0;
    };
    // An upgrade let through whose handshake has not completed yet: it holds its place.
    struct Handshake
    {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 peer_port = 0;
        bool has_token = false;
    };

    void Start(const QHostAddress& address, quint16 port);
    // The block a message on route `key` goes to; null with *reply set when none does.
    OrvaneBlock* Resolve(const QString& key, const protocol::Message& message, bool may_change_state,
                         QString* reply) const;
    // Reply `number` of `client` is ready: it leaves with every ready one behind it.
    void Deliver(QWebSocket* client, quint64 number, const QString& reply);
    OrvaneBlock* FindBy(const char* property, const QString& value) const;
    void Heard(QWebSocket* client);
    // 0 when the upgrade may go ahead, else the status that refuses it.
    int Admit(QTcpSocket* socket, const QByteArray& authorization, const QByteArray& target);
    bool HoldsToken(const QByteArray& authorization, const QUrl& url) const;
    void ForgetFinishedHandshakes();
    void MakeRoomForOperator();
    void CloseClient(QWebSocket* client, QWebSocketProtocol::CloseCode code, const QString& reason);
    void CheckUnsent(QWebSocket* client);
    void CheckTotalUnsent();
    void CheckIdleClients();
    void LogHandlerFailure(const OrvaneBlock* block, const char* what) const;

    QWebSocketServer* m_server = nullptr;
    HttpFront* m_front = nullptr; // owns the listening socket
    QList<QWebSocket*> m_clients;
    QHash<QWebSocket*, Client> m_state;
    bool m_diagnostics = false;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    const BlockFactory* m_blockTypes = nullptr; // set in the constructor
    QList<Handshake> m_handshakes;
    qint64 m_maxUnsentBytes = kMaxUnsentBytes;
    qint64 m_maxTotalUnsentBytes = kMaxTotalUnsentBytes;
    int m_maxClients = kMaxClients;
    int m_operatorSlots = kOperatorSlots;
    int m_maxPerAddress = kMaxClientsPerAddress;
    int m_idleIntervalMs = kIdleIntervalMs;
    QTimer* m_idleTimer = nullptr;
    QElapsedTimer m_clock;
    mutable LogThrottle m_handlerFailures; // Route() is const and logs
};
