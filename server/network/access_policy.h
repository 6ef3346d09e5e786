#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Who may use the server's port, as far as the request head tells:
//
// - Origin (sent by browsers only): when present it must name this server's own page,
//   i.e. http (the port serves no TLS), a host that is localhost, a loopback address,
//   the machine's host name or one of its addresses, and the server's own port (80 when
//   the origin names none); or the origin (or its host) is listed in allowed_origins, or
//   its host in allowed_hosts, whatever its port (a proxy in front of the server). "null"
//   and anything else are refused, so a page of another site cannot drive the server
//   from a lab browser, nor another program's page on another port of the same machine.
// - Host: an IP literal, localhost, the machine's host name, or an entry of
//   allowed_hosts; a missing Host (HTTP/1.0 programs) is accepted. This stops DNS
//   rebinding, where another site's name is pointed at this machine.
// - Control token: when one is set, only connections that present it may change state
//   (see protocol::ChangesState). Presented as "Authorization: Bearer <token>" on the
//   handshake or as ?token=<token> in the URL (browsers cannot set headers).
//
// Plain value type; the lists are matched case-insensitively.
class AccessPolicy
{
public:
    // Picks up the machine's host names and addresses.
    AccessPolicy();

    void SetAllowedOrigins(const QStringList& origins);
    void SetAllowedHosts(const QStringList& hosts);
    void SetControlToken(const QByteArray& token) { m_token = token; }

    bool HasControlToken() const { return !m_token.isEmpty(); }

    // `origin` is the Origin header's value (only called when the header is present);
    // `server_port` the port the server listens on.
    bool OriginAllowed(const QByteArray& origin, quint16 server_port) const;
    // `host` is the Host header's value, "name[:port]" or "[v6]:port".
    bool HostAllowed(const QByteArray& host) const;
    // True when no token is set, or when `presented` equals it.
    bool TokenAccepted(const QByteArray& presented) const;
    // True when `a` and `b` hold the same bytes. Every byte of the longer one is looked
    // at whatever the lengths and the first difference, so the time taken tells nothing
    // about where a guess went wrong.
    static bool SameBytes(const QByteArray& a, const QByteArray& b);
    // The token of an "Authorization: Bearer <token>" value; null for any other value.
    static QByteArray BearerToken(const QByteArray& authorization);

    // For tests: the names and addresses that count as this machine.
    void SetLocalNames(const QStringList& lower_case_names) { m_localNames = lower_case_names; }

private:
    bool IsLocalName(const QString& lower_host) const;

    QStringList m_allowedOrigins; // lower case, no trailing "/"
    QStringList m_allowedHosts;   // lower case
    QStringList m_localNames;     // host name(s) and addresses of this machine, lower case
    QByteArray m_token;
};
