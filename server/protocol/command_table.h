#pragma once

// The commands a block answers, declared by the block in one table: each command's name,
// the shape of message it comes in, whether it needs the control token, and its handler.
// The router parses a message once (Message), finds the block, looks the command up in
// the block's table, decides access from it and dispatches; the blocks' own entry points
// run the same table. The table is also what /blocks.json shows of a block.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace protocol {

// Where a message carries its command and arguments:
//   Flat         {"cmd": C, key: value, ...}                  (commands, dumper, oscilloscope)
//   Args         {"args": [{"cmd": C, key: value}, ...]}      (query_by_json blocks, hv); a
//                key given in a later element overrides an earlier one
//   RateSinkMix  {"args": [{"cmd": C}, ...], key: value, ...} (the rate sink): the command in
//                "args", "file_path", "file_type" and "run_id" at the top level
enum class Shape { Flat, Args, RateSinkMix };

// Read: changes nothing. Control: changes state. ReadThatChanges: answers with data and
// empties it, so another client's view changes too. All but Read need the control token
// when one is configured.
enum class Access { Read, Control, ReadThatChanges };

const char* ShapeName(Shape shape);    // "flat", "args", "rate_sink_mix"
const char* AccessName(Access access); // "read", "control", "read_that_changes"

// [{"response": true}]
extern const char* const kAck;
QString Ack();
// [{"response": false, "reason": "<reason>"}], the reason as a JSON string.
QString Refusal(const QString& reason);
// The reason as a JSON string literal, quotes included.
QString JsonText(const QString& text);

// One client message, parsed once.
class Message
{
public:
    Message() = default;
    // Text that names a key twice (Qt's parser leaks the earlier value) or is not a JSON
    // object makes an invalid message, which carries no command.
    static Message Parse(const QByteArray& utf8);
    static Message Parse(const QString& text);

    bool Valid() const { return m_valid; }
    // The text names a key twice somewhere.
    bool HasDuplicateKey() const { return m_duplicate; }
    const QJsonObject& Object() const { return m_object; }
    // The "args" elements; empty when "args" is not an array.
    const QJsonArray& Args() const { return m_args; }
    bool HasArgs() const { return m_hasArgs; }

    // The command as a block of that shape reads it: the top-level "cmd" (Flat) or the
    // last "cmd" of the "args" elements; "" when none, or not text.
    QString Cmd(Shape shape) const { return shape == Shape::Flat ? m_flatCmd : m_argsCmd; }
    // Every command the message carries, top level and args elements alike, each as a
    // block reads it ("" for a value that is not text).
    const QStringList& AllCommands() const { return m_allCommands; }

    // A top-level value; undefined when absent.
    QJsonValue Value(const QString& key) const { return m_object.value(key); }
    // The value of the last "args" element that has `key`; undefined when none has it.
    QJsonValue Arg(const QString& key) const;

    // Set by a caller that needs the reply before its call returns (the synchronous
    // entry point): a handler that would answer later waits instead.
    bool AnswerNow() const { return m_now; }
    void SetAnswerNow(bool now) { m_now = now; }

private:
    bool m_valid = false;
    bool m_hasArgs = false;
    bool m_now = false;
    bool m_duplicate = false;
    QJsonObject m_object;
    QJsonArray m_args;
    QString m_flatCmd;
    QString m_argsCmd;
    QStringList m_allCommands;
};

// Called exactly once with the reply (empty: no reply text), on the main thread.
using Reply = std::function<void(const QString& reply)>;
using Handler = std::function<void(const Message& message, Reply reply)>;
// A handler whose answer is ready when it returns.
using AnswerHandler = std::function<QString(const Message& message)>;
Handler AnswerAtOnce(AnswerHandler answer);

struct DeclaredCommand
{
    QString name;
    Shape shape = Shape::Flat;
    Access access = Access::Read;
    Handler handler;
};

class CommandTable
{
public:
    void Declare(const QString& name, Shape shape, Access access, Handler handler);
    // The same for a handler that answers before it returns.
    void DeclareAnswer(const QString& name, Shape shape, Access access, AnswerHandler answer);

    bool Empty() const { return m_commands.empty(); }
    const std::vector<DeclaredCommand>& Declared() const { return m_commands; }

    // The declared command the message carries in its declared shape; null when none.
    const DeclaredCommand* Find(const Message& message) const;
    // True when the message needs the control token: its own command is not a declared
    // read, or it carries any other command that is not one (a read does not hide a write).
    bool NeedsToken(const Message& message) const;
    // Runs the command's handler; an undeclared command gets the empty reply.
    void Dispatch(const Message& message, const Reply& reply) const;

    // [{"name": .., "shape": .., "access": ..}, ...] in declaration order.
    QJsonArray Describe() const;

private:
    bool IsDeclaredRead(const QString& cmd) const;

    std::vector<DeclaredCommand> m_commands;
};

} // namespace protocol
