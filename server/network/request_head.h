#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The head of one HTTP/1.x request (request line and header lines), parsed from the
// bytes that have arrived so far. Nothing here allocates more than the input's size.
struct RequestHead
{
    enum class State
    {
        Incomplete, // no blank line yet, and the head is still below the size cap
        TooLarge,   // no blank line within the cap
        Bad,        // the request line is not "METHOD TARGET HTTP/1.x"
        Complete,
    };

    State state = State::Incomplete;
    QByteArray method;
    QByteArray target; // as sent (origin or absolute form)
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; // names lower case, values trimmed

    // Value of the first header called `lower_name`; null when absent.
    QByteArray Header(const QByteArray& lower_name) const;
    bool HasHeader(const QByteArray& lower_name) const;
    // How many times the header `lower_name` was sent.
    int HeaderCount(const QByteArray& lower_name) const;
    // A comma-separated header (Connection, Upgrade) holds `token`, case-insensitive.
    bool HeaderHasToken(const QByteArray& lower_name, const QByteArray& token) const;
    bool IsWebSocketUpgrade() const;

    // The target's path (no query; absolute form reduced to its path), still encoded.
    QByteArray Path() const;
    // The value of `name` in the target's query, percent-decoded; null when absent.
    QByteArray QueryValue(const QByteArray& name) const;
};

// Parses `bytes` (the start of a connection's input) up to the first blank line ("\r\n\r\n"
// or "\n\n"); a head longer than `max_head_bytes` is TooLarge.
RequestHead ParseRequestHead(const QByteArray& bytes, int max_head_bytes);
