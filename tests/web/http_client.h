#pragma once

// Raw HTTP over a QTcpSocket for tests: sends exactly the bytes given and collects the
// answer until the server closes the connection, with deadlines, while the event loop
// runs.
//
//   RawHttp c;
//   ASSERT_TRUE(c.Connect(port));
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   ASSERT_TRUE(c.WaitClosed());
//   HttpAnswer a = c.Answer();   // a.status, a.headers["content-length"], a.body

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QTcpSocket>
#include <QTest>

struct HttpAnswer
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

class RawHttp
{
public:
    RawHttp()
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
    }

    // The event loop keeps running meanwhile, so an in-process server can accept.
    bool Connect(quint16 port, int timeout_ms = 5000)
    {
        StartConnect(port);
        return WaitConnected(timeout_ms);
    }
    void StartConnect(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }
    bool WaitConnected(int timeout_ms = 5000)
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeout_ms);
    }

    void Send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    bool WaitClosed(int timeout_ms = 5000)
    {
        return QTest::qWaitFor([this] { return m_closed; }, timeout_ms);
    }

    bool Closed() const { return m_closed; }
    const QByteArray& Received() const { return m_received; }

    HttpAnswer Answer() const
    {
        HttpAnswer answer;
        const int end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return answer;
        const QList<QByteArray> lines = m_received.left(end).split('\n');
        const QList<QByteArray> status = lines.first().trimmed().split(' ');
        if (status.size() >= 2)
            answer.status = status.at(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                answer.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        answer.body = m_received.mid(end + 4);
        return answer;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_closed = false;
};
