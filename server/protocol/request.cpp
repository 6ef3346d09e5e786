/*
 * Scans raw JSON text for repeated object keys without building a document, and reads the lenient
 * {"args": [...]} request out of a parsed Message. HasDuplicateKeys makes one pass over the bytes,
 * keeping a stack of open objects and arrays and, for each object, the keys seen so far.
 * ReadRequest walks the args elements in order, so later values override earlier ones, and marks
 * requested channels in a mask whose size the caller chooses.
 */
#include "request.h"

#include "command_table.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

#include <cmath>

namespace protocol {

namespace {

// A requested channel: non-numbers and fractions read as 0; an integral value outside
// 0 .. ch_number-1 (however large) selects nothing.
void SelectChannel(const QJsonValue& value, std::vector<char>& mask)
{
    double d = 0.0;
    if (value.isDouble()) {
        d = value.toDouble();
        // A fraction such as 1.5 becomes 0 and so selects channel 0.
        if (std::trunc(d) != d)
            d = 0.0;
    }
    // The range test runs on the double before any conversion, so 1e30 or -1 never reaches the
    // size_t cast; with a 4-channel mask, 4 selects nothing.
    if (d >= 0.0 && d < double(mask.size()))
        mask[std::size_t(d)] = 1;
}

} // namespace

bool HasDuplicateKeys(const QByteArray& utf8)
{
    // One open container: object is true for {...}; expectKey says the next string is a key, set
    // after '{' and after ','; keys holds this object's keys so far.
    struct Frame
    {
        bool object;
        bool expectKey;
        QSet<QString> keys;
    };
    std::vector<Frame> stack;
    const char* p = utf8.constData();
    const char* const end = p + utf8.size();
    while (p < end) {
        const char c = *p++;
        switch (c) {
        case '{':
            stack.push_back(Frame{true, true, {}});
            break;
        case '[':
            stack.push_back(Frame{false, false, {}});
            break;
        // Closers pop without checking that they match their opener, and a stray closer on an
        // empty stack is ignored.
        case '}':
        case ']':
            if (!stack.empty())
                stack.pop_back();
            break;
        // A comma inside an object makes the next string a key; inside an array it changes
        // nothing.
        case ',':
            if (!stack.empty() && stack.back().object)
                stack.back().expectKey = true;
            break;
        case '"': {
            const char* const start = p - 1;
            bool escaped = false;
            // Jumps over the character after each backslash, so an escaped quote does not end the
            // string.
            while (p < end && *p != '"') {
                if (*p == '\\') {
                    escaped = true;
                    ++p;
                }
                ++p;
            }
            if (p > end)
                p = end; // a trailing backslash
            const char* const contentEnd = p;
            if (p < end)
                ++p; // closing quote
            // Only strings in key position count. After a key, expectKey stays false until the
            // next comma, so the value string that follows the colon is skipped.
            if (stack.empty() || !stack.back().object || !stack.back().expectKey)
                break;
            stack.back().expectKey = false;
            QString key;
            if (escaped) {
                // Escapes spell the same key in many ways; let the parser decode it alone.
                QByteArray wrapped = "[" + QByteArray(start, int(p - start)) + "]";
                key = QJsonDocument::fromJson(wrapped).array().at(0).toString();
            } else {
                key = QString::fromUtf8(start + 1, int(contentEnd - start - 1));
            }
            // Keys are compared within one object only; {"a":{"a":1}} has no duplicate.
            if (stack.back().keys.contains(key))
                return true;
            stack.back().keys.insert(key);
            break;
        }
        default:
            break;
        }
    }
    return false;
}

Request ParseRequest(const QString& data_in, qint32 ch_number)
{
    return ReadRequest(Message::Parse(data_in), ch_number);
}

Request ReadRequest(const Message& message, qint32 ch_number)
{
    Request request;
    // Without an object holding an "args" array, the request stays invalid with an empty channel
    // mask.
    if (!message.Valid() || !message.HasArgs())
        return request;
    request.valid = true;
    // A ch_number of 0 or less leaves channels empty, and "channels" is then ignored.
    if (ch_number > 0)
        request.channels.assign(std::size_t(ch_number), 0);

    for (const QJsonValue& element : message.Args()) {
        const QJsonObject arg = element.toObject();
        // A key that is present overrides the earlier value, whatever its type.
        auto readString = [&arg](const char* key, QString& target) {
            const auto it = arg.constFind(QLatin1String(key));
            if (it != arg.constEnd())
                target = it.value().toString();
        };
        readString("source", request.source);
        readString("cmd", request.cmd);
        readString("status", request.status);
        if (ch_number > 0) {
            // Each element's list only adds to the mask; nothing clears a bit, so the channels of
            // all elements are combined.
            const QJsonArray channels = arg.value(QLatin1String("channels")).toArray();
            for (const QJsonValue& channel : channels)
                SelectChannel(channel, request.channels);
        }
    }
    return request;
}

} // namespace protocol
