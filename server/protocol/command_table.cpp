/*
 * Provides the reply helpers and the per-block command table. Message::Parse reads a client
 * message once, recording the top-level command, the last command among the "args" elements, and
 * every command seen. CommandTable looks a command up by name in the shape it was declared with. A
 * caller parses the message, asks NeedsToken to decide access, then calls Dispatch, which runs the
 * matching handler with a Reply callback; Describe lists the table. Lookups run linearly in
 * declaration order, so the first declaration that matches wins.
 */
#include "command_table.h"

#include "request.h"

#include <QJsonDocument>

namespace protocol {

const char* const kAck = "[{\"response\": true}]";

const char* ShapeName(Shape shape)
{
    switch (shape) {
    case Shape::Flat:
        return "flat";
    case Shape::Args:
        return "args";
    case Shape::RateSinkMix:
        return "rate_sink_mix";
    }
    // Reached only by a value outside the enum, since every named case returns above.
    return "flat";
}

const char* AccessName(Access access)
{
    switch (access) {
    case Access::Read:
        return "read";
    case Access::Control:
        return "control";
    case Access::ReadThatChanges:
        return "read_that_changes";
    }
    // A value outside the enum reports "control".
    return "control";
}

QString Ack()
{
    return QLatin1String(kAck);
}

QString JsonText(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20) {
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + QLatin1Char('"');
}

QString Refusal(const QString& reason)
{
    return QStringLiteral("[{\"response\": false, \"reason\": ") + JsonText(reason) + QStringLiteral("}]");
}

Message Message::Parse(const QString& text)
{
    return Parse(text.toUtf8());
}

Message Message::Parse(const QByteArray& utf8)
{
    Message m;
    // Text with a repeated key is marked and left invalid before Qt parses it, so it carries no
    // command and Find never matches it.
    if (HasDuplicateKeys(utf8)) {
        m.m_duplicate = true;
        return m;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(utf8);
    // Arrays, scalars and malformed text stay invalid.
    if (!doc.isObject())
        return m;
    m.m_valid = true;
    m.m_object = doc.object();
    const QLatin1String cmd("cmd");
    const auto top = m.m_object.constFind(cmd);
    // A top-level "cmd" of any type is recorded; a non-string value reads as "".
    if (top != m.m_object.constEnd()) {
        m.m_flatCmd = top.value().toString();
        m.m_allCommands.append(m.m_flatCmd);
    }
    const QJsonValue args = m.m_object.value(QLatin1String("args"));
    // Each args element that has "cmd" is appended to AllCommands after the flat command, and the
    // last one becomes the command for the args shapes.
    // {"cmd":"x","args":[{"cmd":"a"},{"cmd":"b"}]} reads "x" flat, "b" for args, and AllCommands
    // holds x, a, b.
    if (args.isArray()) {
        m.m_hasArgs = true;
        m.m_args = args.toArray();
        for (const QJsonValue& element : qAsConst(m.m_args)) {
            const QJsonObject arg = element.toObject();
            const auto it = arg.constFind(cmd);
            if (it == arg.constEnd())
                continue;
            // A key that is present overrides the earlier value, whatever its type.
            m.m_argsCmd = it.value().toString();
            m.m_allCommands.append(m.m_argsCmd);
        }
    }
    return m;
}

QJsonValue Message::Arg(const QString& key) const
{
    // Keeps the last hit across all elements, so a later element overrides an earlier one.
    // Elements that are not objects read as empty objects.
    QJsonValue value(QJsonValue::Undefined);
    for (const QJsonValue& element : m_args) {
        const QJsonObject arg = element.toObject();
        const auto it = arg.constFind(key);
        if (it != arg.constEnd())
            value = it.value();
    }
    return value;
}

Handler AnswerAtOnce(AnswerHandler answer)
{
    // Wraps a synchronous answer so that it calls the reply exactly once, before returning.
    return [answer = std::move(answer)](const Message& message, Reply reply) { reply(answer(message)); };
}

void CommandTable::Declare(const QString& name, Shape shape, Access access, Handler handler)
{
    m_commands.push_back(DeclaredCommand{name, shape, access, std::move(handler)});
}

void CommandTable::DeclareAnswer(const QString& name, Shape shape, Access access, AnswerHandler answer)
{
    Declare(name, shape, access, AnswerAtOnce(std::move(answer)));
}

const DeclaredCommand* CommandTable::Find(const Message& message) const
{
    if (!message.Valid())
        return nullptr;
    for (const DeclaredCommand& command : m_commands) {
        // The args shapes need an "args" array, as their blocks always did.
        if (command.shape != Shape::Flat && !message.HasArgs())
            continue;
        if (message.Cmd(command.shape) == command.name)
            return &command;
    }
    return nullptr;
}

// Uses the first declaration of the name, whatever its shape. A name that was never declared is
// not a read.
bool CommandTable::IsDeclaredRead(const QString& cmd) const
{
    for (const DeclaredCommand& command : m_commands) {
        if (command.name == cmd)
            return command.access == Access::Read;
    }
    return false;
}

// Makes two checks: the matched command's own access, then every command the message carries. So
// {"cmd":"get_x","args":[{"cmd":"set_y"}]} needs the token even if get_x is a declared read. A
// message with no command at all, including an invalid one, needs no token.
bool CommandTable::NeedsToken(const Message& message) const
{
    const DeclaredCommand* command = Find(message);
    if (command != nullptr && command->access != Access::Read)
        return true;
    for (const QString& cmd : message.AllCommands()) {
        if (!IsDeclaredRead(cmd))
            return true;
    }
    return false;
}

void CommandTable::Dispatch(const Message& message, const Reply& reply) const
{
    const DeclaredCommand* command = Find(message);
    // An unmatched message or an empty handler still gets its one reply call, with an empty
    // string.
    if (command == nullptr || !command->handler) {
        reply(QString());
        return;
    }
    command->handler(message, reply);
}

QJsonArray CommandTable::Describe() const
{
    QJsonArray out;
    for (const DeclaredCommand& command : m_commands) {
        out.append(QJsonObject{{QStringLiteral("name"), command.name},
                               {QStringLiteral("shape"), QLatin1String(ShapeName(command.shape))},
                               {QStringLiteral("access"), QLatin1String(AccessName(command.access))}});
    }
    return out;
}

} // namespace protocol
