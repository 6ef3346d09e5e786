#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocketServer>

#include "network/access_policy.h"

#include <functional>

struct RequestHead;

class QTcpServer;
class QTcpSocket;
class BlockFactory;
class OrvaneBlock;


// The front door of the server's port: one listening socket that answers both the
// WebSocket clients and plain HTTP. Each connection is held until its request head is
// complete (peeked, nothing consumed); a WebSocket upgrade is then handed unchanged to
// the WebSocket server (QWebSocketServer::handleConnection), so the WebSocket protocol
// does not see this class at all. Any other request is answered from the dashboard
// compiled into the program (resources under ":/web"), GET /config.json from the
// configuration file in use and GET /blocks.json, the block types with what the page
// may do with them (BlockFactory::RowsJson) and GET /metrics, the monitoring text made
// by SetMetrics' provider; only those names exist, nothing on disk is reachable from a
// URL. Answers close the connection.
//
// Every request, upgrade or not, first passes the browser checks of AccessPolicy: a
// repeated Host or Origin header gets 400 (which one would count is ambiguous), a Host it
// does not accept 421, an Origin it does not accept 403, before anything is served or
// upgraded.
//
// Bounds: a request head above kMaxHeadBytes gets 431, one that is not complete after
// the head time-out gets 408, a response that the client does not read within
// kWriteTimeoutMs is dropped, and at most kMaxPendingConnections undecided connections
// are kept (a new one evicts the oldest), so no client can hold the server. Whether an
// upgrade is let through is the WebSocket side's decision (SetAdmission): a refusal is
// answered with the status it names (503, 429). When the
// listening socket cannot accept (open-file limit) that is logged once and accepting
// pauses for kAcceptRetryMs at a time.
//
// Threads: main thread only.
class HttpFront : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxHeadBytes = 8 * 1024;
    static constexpr int kDefaultHeadTimeoutMs = 5000;
    static constexpr int kWriteTimeoutMs = 10000;
    static constexpr int kMaxPendingConnections = 64;
    static constexpr int kAcceptRetryMs = 1000;

    explicit HttpFront(QObject* parent = nullptr);
    ~HttpFront() override;

    bool Listen(const QHostAddress& address, quint16 port);
    bool IsListening() const;
    // Why the last Listen() failed, in the socket's words.
    QString ErrorString() const;
    quint16 Port() const;
    void Close();

    // Upgrade requests go there; without one they are answered 404.
    void SetWebSocketServer(QWebSocketServer* server) { m_webSockets = server; }
    // The file served read-only as /config.json (none: 404).
    void SetConfigPath(const QString& path) { m_configPath = path; }
    const QString& ConfigPath() const { return m_configPath; }
    // The block types served as /blocks.json; null: BlockFactory::Default(). Not owned.
    void SetBlockTypes(const BlockFactory* types) { m_blockTypes = types; }
    // The server's blocks, whose declared commands /blocks.json lists; null: none. Not owned.
    void SetBlocks(const QList<OrvaneBlock*>* blocks) { m_blocks = blocks; }
    void SetHeadTimeout(int ms) { m_headTimeoutMs = ms; }
    // The body of GET /metrics, made at each request (none: 404).
    void SetMetrics(std::function<QByteArray()> metrics) { m_metrics = std::move(metrics); }

    void SetAccessPolicy(const AccessPolicy& policy) { m_policy = policy; }
    const AccessPolicy& Policy() const { return m_policy; }
    // An upgrade request that passed the browser checks, before it is handed over.
    struct Upgrade
    {
        QTcpSocket* socket = nullptr;
        QByteArray authorization; // the Authorization header, null when absent
        QByteArray target;        // the request target as sent
    };
    // Called for every such request: 0 lets it through, any other value is the status
    // that refuses it. Without one every upgrade is let through.
    void SetAdmission(std::function<int(const Upgrade&)> admit) { m_admit = std::move(admit); }

    // Undecided connections (request head not complete yet).
    int PendingCount() const { return m_pending.size(); }

    // Compiled-in names that a GET can reach, URL path → resource path.
    const QHash<QString, QString>& Files() const { return m_files; }

signals:
    void closed();

private slots:
    void onNewConnection();
    void onAcceptError(QAbstractSocket::SocketError error);

private:
    struct Response
    {
        int status = 200;
        QByteArray reason;
        QByteArray contentType;
        QByteArray body;
        QByteArray extraHeaders;
    };

    void onReadable(QTcpSocket* socket);
    // 0, or the status that refuses the request (400 repeated header, 421 Host, 403 Origin).
    int Refusal(const RequestHead& head) const;
    void onHeadTimeout(QTcpSocket* socket);
    void Forget(QTcpSocket* socket);
    void Answer(QTcpSocket* socket, const Response& response, bool withBody);
    Response Serve(const QByteArray& path) const;
    static Response Error(int status, const char* reason);

    QTcpServer* m_listener = nullptr;
    QPointer<QWebSocketServer> m_webSockets;
    QString m_configPath;
    const BlockFactory* m_blockTypes = nullptr;
    const QList<OrvaneBlock*>* m_blocks = nullptr;
    int m_headTimeoutMs = kDefaultHeadTimeoutMs;
    QHash<QTcpSocket*, QObject*> m_pending; // socket → its head timer
    QList<QTcpSocket*> m_arrival;           // pending sockets, oldest first
    QHash<QString, QString> m_files;
    AccessPolicy m_policy;
    std::function<int(const Upgrade&)> m_admit;
    std::function<QByteArray()> m_metrics;
    bool m_acceptFailing = false;
};
