#pragma once

// Reading client messages: the duplicate-key check every route applies before parsing,
// and the lenient {"args": [...]} request of the query_by_json blocks. Used by the
// network front and by the blocks alike.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace protocol {

class Message;

// One client message, read leniently.
struct Request
{
    bool valid = false;   // a JSON object with an "args" array
    QString cmd;          // last "cmd" given, "" when none
    QString source;       // last "source"
    QString status;       // last "status"
    // Requested channels as a mask over 0 .. ch_number-1; sized by the block, never by
    // the request, so a huge or hostile "channels" list costs no memory.
    std::vector<char> channels;
};

// True when some JSON object in `utf8` names a key twice (compared after unescaping).
// Lenient: malformed text is scanned as far as it goes. Qt 5's parser leaks the earlier
// value of a duplicate key, so messages that have one are refused before parsing.
bool HasDuplicateKeys(const QByteArray& utf8);

// Parses data_in; text with a duplicate key reads as malformed. ch_number > 0 makes
// "channels" be read into Request::channels.
Request ParseRequest(const QString& data_in, qint32 ch_number = 0);
// The same from a message parsed already.
Request ReadRequest(const Message& message, qint32 ch_number = 0);

} // namespace protocol
