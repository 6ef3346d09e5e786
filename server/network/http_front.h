#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocketServer>

class QTcpServer;
class QTcpSocket;


// The front door of the server's port: one listening socket that answers both the
// WebSocket clients and plain HTTP. Each connection is held until its request head is
// complete (peeked, nothing consumed); a WebSocket upgrade is then handed unchanged to
// the WebSocket server (QWebSocketServer::handleConnection), so the WebSocket protocol
// does not see this class at all. Any other request is answered from the dashboard
// compiled into the program (resources under ":/web") and GET /config.json from the
// configuration file in use; only those names exist, nothing on disk is reachable
// from a URL. Answers close the connection.
//
// Bounds: a request head above kMaxHeadBytes gets 431, one that is not complete after
// the head time-out gets 408, a response that the client does not read within
// kWriteTimeoutMs is dropped, and at most kMaxPendingConnections undecided connections
// are kept (a new one evicts the oldest), so no client can hold the server.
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

    explicit HttpFront(QObject* parent = nullptr);
    ~HttpFront() override;

    bool Listen(const QHostAddress& address, quint16 port);
    bool IsListening() const;
    quint16 Port() const;
    void Close();

    // Upgrade requests go there; without one they are answered 404.
    void SetWebSocketServer(QWebSocketServer* server) { m_webSockets = server; }
    // The file served read-only as /config.json (none: 404).
    void SetConfigPath(const QString& path) { m_configPath = path; }
    const QString& ConfigPath() const { return m_configPath; }
    void SetHeadTimeout(int ms) { m_headTimeoutMs = ms; }

    // Undecided connections (request head not complete yet).
    int PendingCount() const { return m_pending.size(); }

    // Compiled-in names that a GET can reach, URL path → resource path.
    const QHash<QString, QString>& Files() const { return m_files; }

signals:
    void closed();

private slots:
    void onNewConnection();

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
    void onHeadTimeout(QTcpSocket* socket);
    void Forget(QTcpSocket* socket);
    void Answer(QTcpSocket* socket, const Response& response, bool withBody);
    Response Serve(const QByteArray& path) const;
    static Response Error(int status, const char* reason);

    QTcpServer* m_listener = nullptr;
    QPointer<QWebSocketServer> m_webSockets;
    QString m_configPath;
    int m_headTimeoutMs = kDefaultHeadTimeoutMs;
    QHash<QTcpSocket*, QObject*> m_pending; // socket → its head timer
    QList<QTcpSocket*> m_arrival;           // pending sockets, oldest first
    QHash<QString, QString> m_files;
};
