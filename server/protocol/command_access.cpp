#include "protocol/command_access.h"

#include "protocol/request.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace protocol {

const char* const kNotAuthorized = "[{\"response\": false, \"reason\": \"not authorized\"}]";

namespace {

// Every command that reads and changes nothing. Anything else that a block acts on
// (start, stop, reset, run_control, *_dump, set_*, hv_on, hv_off, hv_global_*, the
// per-channel hv_channel_on/_off/_set/_reset_trip) and any command not listed here
// needs the token.
const char* const kReads[] = {
    "get_data", "data_get_status", "get_run_info", "get_counters", "get_all_ch_values", "require_data",
    "get_state", "get_rate_history", "get_board_params", "list_runs", "get_settings_changes",
    "get_run_summary", "get_run_histogram",
};

// A "cmd" key whatever its value: a block reads a non-text value as "", which no block
// acts on, but it is not a known read either.
bool CarriesOtherThanReads(const QJsonObject& object)
{
    const auto it = object.constFind(QLatin1String("cmd"));
    return it != object.constEnd() && !IsReadCommand(it.value().toString());
}

} // namespace

bool IsReadCommand(const QString& cmd)
{
    for (const char* read : kReads) {
        if (cmd == QLatin1String(read))
            return true;
    }
    return false;
}

bool ChangesState(const QByteArray& utf8)
{
    // Which of a repeated key counts is the parser's choice, and Qt's parser leaks the
    // containers a repeated key replaces: such a message is never parsed here, and
    // needs the token (every block refuses it anyway).
    if (HasDuplicateKeys(utf8))
        return true;
    const QJsonDocument doc = QJsonDocument::fromJson(utf8);
    if (!doc.isObject())
        return false;
    const QJsonObject root = doc.object();
    if (CarriesOtherThanReads(root))
        return true;
    const QJsonArray args = root.value(QLatin1String("args")).toArray();
    for (const QJsonValue& element : args) {
        if (element.isObject() && CarriesOtherThanReads(element.toObject()))
            return true;
    }
    return false;
}

bool ChangesState(const Message& message)
{
    for (const QString& cmd : message.AllCommands()) {
        if (!IsReadCommand(cmd))
            return true;
    }
    return false;
}

bool ChangesState(const QString& message)
{
    return ChangesState(message.toUtf8());
}

} // namespace protocol
