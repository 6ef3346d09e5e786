#pragma once

// A board's settings as the page edits them: every parameter of the board's "configs"
// with its live value, and for the QDC board's known parameters their unit, range and
// group; one parameter set through the board's parameter path and sent to the board
// with the configuration command of the part it belongs to (the acquisition filter, or
// the oscilloscope for the scope's trigger and pre-trigger).
//
// Commands of the commands block (main thread):
//   {"cmd":"get_board_params","board":"<name>"}
//       {"board": name, "params": [{"name", "path", "value" (text as read, or the
//        configured value when it cannot be read), "writable", and when known "unit",
//        "min", "max", "integer", "group", "label"}, ...]}
//       or [{"response": false, "reason": "..."}] for a board that no source reads.
//   {"cmd":"set_board_param","board":"<name>","param":"<name>","value":<number>}
//       [{"response": true}] once the value is written and its configuration sent, or
//       [{"response": false, "reason": "..."}] with nothing changed: unknown board or
//       parameter, a read-only one, one without a known range, a value that is no
//       number, not whole where it must be, or out of range.

#include <QJsonValue>
#include <QString>

#include <functional>

class Board;
class QObject;

namespace board_params {

struct Rule
{
    const char* name; // a name ending in '_' stands for that name followed by a number
    const char* label;
    const char* unit;
    double min;
    double max;
    bool integer;
    const char* group;
    const char* endpoint; // whose configuration command takes it to the board
};

// The rule of parameter `name` of a QDC board, or nullptr.
const Rule* Find(const QString& name);

// The plugin calls run on the board's worker (devices/device_worker.h), never on the
// calling thread.
//
// Main thread. `done` gets the reply on the main thread once the board has answered,
// unless `context` (when given) has been destroyed by then. A refusal that needs no board
// is given at once, before these return.
using Done = std::function<void(const QString& reply)>;
void ReplyLater(Board& board, QObject* context, Done done);
void SetLater(Board& board, const QString& param, const QJsonValue& value, QObject* context, Done done);

// Main thread, for callers that answer before they return: the same, waiting for the
// board's worker at most kWaitMs; past that the reply is a refusal saying so (a set may
// still reach the board later, and is then not kept for the next start).
constexpr int kWaitMs = 5000;
QString Reply(Board& board);
QString Set(Board& board, const QString& param, const QJsonValue& value);

} // namespace board_params
