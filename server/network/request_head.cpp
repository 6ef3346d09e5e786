/*
 * Parses the head of an HTTP/1.x request from the bytes received so far into a RequestHead, and
 * answers lookups on the result. ParseRequestHead finds the first blank line within the size cap.
 * It splits the request line into method, target and version, and stores each header as a
 * lowercased name with a trimmed value, in arrival order. The lookups then scan that list in order
 * or cut up the raw target. Names passed to the lookups must already be lower case, because stored
 * names are lowercased and compared exactly.
 */
#include "network/request_head.h"

#include <QUrl>

// Only the first match counts. A header sent with an empty value yields an empty but non-null
// array, so callers can tell it from an absent header, which yields null.
QByteArray RequestHead::Header(const QByteArray& lower_name) const
{
    for (const auto& header : headers) {
        if (header.first == lower_name)
            return header.second.isNull() ? QByteArray("") : header.second;
    }
    return QByteArray();
}

bool RequestHead::HasHeader(const QByteArray& lower_name) const
{
    for (const auto& header : headers) {
        if (header.first == lower_name)
            return true;
    }
    return false;
}

int RequestHead::HeaderCount(const QByteArray& lower_name) const
{
    int count = 0;
    for (const auto& header : headers) {
        if (header.first == lower_name)
            ++count;
    }
    return count;
}

// Splits the value of the first such header on commas and compares each trimmed, lowercased item
// exactly with `token`, so `token` must be lower case; e.g. "keep-alive, Upgrade" holds "upgrade".
bool RequestHead::HeaderHasToken(const QByteArray& lower_name, const QByteArray& token) const
{
    const QList<QByteArray> parts = Header(lower_name).split(',');
    for (const QByteArray& part : parts) {
        if (part.trimmed().toLower() == token)
            return true;
    }
    return false;
}

bool RequestHead::IsWebSocketUpgrade() const
{
    // The method is compared case-sensitively, and only the first Upgrade and first Connection
    // headers are consulted.
    return method == "GET" && HeaderHasToken("upgrade", "websocket") && HeaderHasToken("connection", "upgrade");
}

QByteArray RequestHead::Path() const
{
    QByteArray path = target;
    if (!path.startsWith('/')) {
        // Absolute form: keep the path only.
        const QUrl url(QString::fromLatin1(path));
        path = url.isValid() ? url.path(QUrl::FullyEncoded).toLatin1() : QByteArray();
        if (path.isEmpty())
            path = "/";
        return path;
    }
    // Origin form: everything from the first '?' on is dropped, e.g. "/a/b?x=1" gives "/a/b".
    const int query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    return path;
}

QByteArray RequestHead::QueryValue(const QByteArray& name) const
{
    const int start = target.indexOf('?');
    if (start < 0)
        return QByteArray();
    // The query runs from just after the first '?' to the first '#' after it, or to the end; e.g.
    // "/p?a=1&b=x+y%21#f" gives the pairs "a=1" and "b=x+y%21".
    int end = target.indexOf('#', start);
    if (end < 0)
        end = target.size();
    const QList<QByteArray> pairs = target.mid(start + 1, end - start - 1).split('&');
    for (const QByteArray& pair : pairs) {
        const int eq = pair.indexOf('=');
        // Keys are percent-decoded before comparison, but '+' in a key stays as it is. The first
        // matching pair wins.
        const QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? pair : pair.left(eq));
        if (key == name) {
            // A bare key without '=' yields an empty non-null value. In the example above, b gives
            // "x y!".
            QByteArray value = eq < 0 ? QByteArray("") : pair.mid(eq + 1);
            value.replace('+', ' ');
            return QByteArray::fromPercentEncoding(value);
        }
    }
    return QByteArray();
}

RequestHead ParseRequestHead(const QByteArray& bytes, int max_head_bytes)
{
    RequestHead head;
    // Looks at no more than max_head_bytes + 4 bytes, so a "\r\n\r\n" that starts exactly at the
    // cap is still found; with a cap of 100 the window is 104 bytes.
    const QByteArray window = bytes.left(max_head_bytes + 4);
    int end = window.indexOf("\r\n\r\n");
    const int bare = window.indexOf("\n\n");
    // The earlier of the two terminators wins, so a bare "\n\n" before any CRLF blank line ends
    // the head.
    if (end < 0 || (bare >= 0 && bare < end))
        end = bare;
    // A terminator that starts past the cap counts as too large. With no terminator, the head is
    // TooLarge only once more than max_head_bytes have arrived; otherwise more input is awaited.
    if (end < 0 || end > max_head_bytes) {
        head.state = bytes.size() > max_head_bytes ? RequestHead::State::TooLarge : RequestHead::State::Incomplete;
        return head;
    }

    // Splitting on '\n' and then chopping a trailing '\r' accepts CRLF and bare LF line ends
    // alike.
    QList<QByteArray> lines = window.left(end).split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> request = lines.first().split(' ');
    // Exactly two single spaces are required. "GET  / HTTP/1.1" splits into four parts, one of
    // them empty, and is Bad.
    if (request.size() != 3 || request.at(0).isEmpty() || request.at(1).isEmpty()
        || !request.at(2).startsWith("HTTP/1.")) {
        head.state = RequestHead::State::Bad;
        return head;
    }
    head.method = request.at(0);
    head.target = request.at(1);
    head.version = request.at(2);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        // Lines with no colon, or with nothing before it, are skipped rather than making the head
        // Bad.
        if (colon <= 0)
            continue;
        head.headers.append({lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed()});
    }
    head.state = RequestHead::State::Complete;
    return head;
}
