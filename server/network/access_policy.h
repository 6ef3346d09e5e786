#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Who may use the server's port, as far as the request head tells:
//
// - Origin (sent by browsers only): when present it must name this server, i.e. its host
//   is localhost, a loopback address, the machine's host name or one of its addresses,
//   or the origin (or its host) is listed in allowed_origins, or its host in
//   allowed_hosts. "null" and anything else
//   are refused, so a page of another site cannot drive the server from a lab browser.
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

    // `origin` is the Origin header's value (only called when the header is present).
    bool OriginAllowed(const QByteArray& origin) const;
    // `host` is the Host header's value, "name[:port]" or "[v6]:port".
    bool HostAllowed(const QByteArray& host) const;
    // True when no token is set, or when `presented` equals it.
    bool TokenAccepted(const QByteArray& presented) const;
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
