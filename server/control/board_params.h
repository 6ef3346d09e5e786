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

class Board;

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

QString Reply(Board& board);
QString Set(Board& board, const QString& param, const QJsonValue& value);

} // namespace board_params
