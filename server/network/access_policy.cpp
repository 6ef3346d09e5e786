#include "network/access_policy.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUrl>

namespace {

QString Normalised(QString text)
{
    text = text.trimmed().toLower();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// "name", "name:port", "[v6]" or "[v6]:port" → the bare host, lower case, without a
// trailing dot; empty when the text is not of that form.
QString HostPart(const QString& host_and_port)
{
    QString host = host_and_port.trimmed().toLower();
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QString();
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return QString();
        return host.mid(1, close - 1);
    }
    const int colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        if (host.indexOf(QLatin1Char(':'), colon + 1) >= 0)
            return QString(); // a bare IPv6 address is not a valid Host
        host.truncate(colon);
    }
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

bool IsIpLiteral(const QString& host)
{
    QHostAddress address;
    return !host.isEmpty() && address.setAddress(host);
}

bool IsLoopback(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

AccessPolicy::AccessPolicy()
{
    const QString name = QHostInfo::localHostName().toLower();
    if (!name.isEmpty()) {
        m_localNames.append(name);
        const QString domain = QHostInfo::localDomainName().toLower();
        if (!domain.isEmpty())
            m_localNames.append(name + QLatin1Char('.') + domain);
    }
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (QHostAddress address : addresses) {
        address.setScopeId(QString());
        m_localNames.append(address.toString().toLower());
    }
}

void AccessPolicy::SetAllowedOrigins(const QStringList& origins)
{
    m_allowedOrigins.clear();
    for (const QString& origin : origins)
        m_allowedOrigins.append(Normalised(origin));
}

void AccessPolicy::SetAllowedHosts(const QStringList& hosts)
{
    m_allowedHosts.clear();
    for (const QString& host : hosts) {
        const QString bare = HostPart(host);
        m_allowedHosts.append(bare.isEmpty() ? Normalised(host) : bare);
    }
}

bool AccessPolicy::IsLocalName(const QString& lower_host) const
{
    if (IsLoopback(lower_host))
        return true;
    QHostAddress address;
    if (address.setAddress(lower_host)) {
        address.setScopeId(QString());
        return m_localNames.contains(address.toString().toLower());
    }
    return m_localNames.contains(lower_host);
}

bool AccessPolicy::OriginAllowed(const QByteArray& origin, quint16 server_port) const
{
    const QString text = Normalised(QString::fromLatin1(origin));
    if (text.isEmpty() || text == QLatin1String("null"))
        return false;
    if (m_allowedOrigins.contains(text))
        return true;
    const QUrl url(text, QUrl::StrictMode);
    const bool http = url.scheme() == QLatin1String("http");
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty()
        || (!http && url.scheme() != QLatin1String("https")))
        return false;
    QString host = url.host().toLower();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    // Entries the operator wrote. A name in allowed_hosts is how the documented proxy
    // set-up reaches this server, and the proxy's page has the proxy's scheme and port
    // (usually https on 443), so such a host stays allowed on any port.
    if (m_allowedOrigins.contains(host) || m_allowedHosts.contains(host))
        return true;
    // Our own page: served by this very port, over plain HTTP. Another port of this
    // machine is another program, which must not drive the server.
    return http && url.port(80) == int(server_port) && IsLocalName(host);
}

bool AccessPolicy::HostAllowed(const QByteArray& host_header) const
{
    const QString host = HostPart(QString::fromLatin1(host_header));
    if (host.isEmpty())
        return false;
    return IsIpLiteral(host) || IsLocalName(host) || m_allowedHosts.contains(host);
}

bool AccessPolicy::TokenAccepted(const QByteArray& presented) const
{
    if (m_token.isEmpty())
        return true;
    return SameBytes(presented, m_token);
}

bool AccessPolicy::SameBytes(const QByteArray& a, const QByteArray& b)
{
    const int n = qMax(a.size(), b.size());
    unsigned difference = unsigned(a.size() ^ b.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a.at(i)) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b.at(i)) : 0;
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

QByteArray AccessPolicy::BearerToken(const QByteArray& authorization)
{
    const QByteArray value = authorization.trimmed();
    const int space = value.indexOf(' ');
    if (space <= 0 || value.left(space).toLower() != "bearer")
        return QByteArray();
    return value.mid(space + 1).trimmed();
}
