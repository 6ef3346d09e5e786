#pragma once

// A WebSocket client for tests: connects, sends, and waits for replies with deadlines
// while the event loop runs.
//
//   WsClient c;
//   ASSERT_TRUE(c.Open(QUrl("ws://127.0.0.1:51234/query_by_json")));
//   auto reply = c.Ask("{...}");        // std::optional<QString>, empty optional on time-out

#include <QByteArray>
#include <QEventLoop>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <optional>

// Waits until `done()` holds, in an event loop that looks every millisecond. QTest::qWaitFor
// sleeps 10 ms between its looks, which would show up in every reply time measured.
template <typename Predicate>
bool WaitInLoop(Predicate done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return done();
}

class WsClient
{
public:
    WsClient()
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& m) { m_texts.append(m); });
        QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& m) { m_binaries.append(m); });
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] { m_disconnected = true; });
    }

    bool Open(const QUrl& url, int timeout_ms = 5000)
    {
        QSignalSpy connected(&m_socket, &QWebSocket::connected);
        m_socket.open(url);
        return connected.wait(timeout_ms) || m_socket.state() == QAbstractSocket::ConnectedState;
    }

    // Sends a text message and returns the next reply (none on time-out).
    std::optional<QString> Ask(const QString& message, int timeout_ms = 5000)
    {
        const int before = m_texts.size();
        m_socket.sendTextMessage(message);
        if (!WaitTexts(before + 1, timeout_ms))
            return std::nullopt;
        return m_texts.at(before);
    }

    std::optional<QByteArray> Echo(const QByteArray& data, int timeout_ms = 5000)
    {
        const int before = m_binaries.size();
        m_socket.sendBinaryMessage(data);
        if (!QTest::qWaitFor([&] { return m_binaries.size() > before; }, timeout_ms))
            return std::nullopt;
        return m_binaries.at(before);
    }

    bool WaitTexts(int count, int timeout_ms = 5000)
    {
        return WaitInLoop([&] { return m_texts.size() >= count; }, timeout_ms);
    }
    bool WaitDisconnected(int timeout_ms = 5000)
    {
        return QTest::qWaitFor([&] { return m_disconnected; }, timeout_ms);
    }

    QWebSocket& Socket() { return m_socket; }
    const QStringList& Texts() const { return m_texts; }

private:
    QWebSocket m_socket;
    QStringList m_texts;
    QList<QByteArray> m_binaries;
    bool m_disconnected = false;
};
