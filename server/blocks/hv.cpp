#include "blocks/hv.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include "devices/board.h"
#include "logging.h"

namespace {

bool IsScalar(ParamValueType kind)
{
    return kind == ParamValueType::List || kind == ParamValueType::U32 || kind == ParamValueType::Real ||
           kind == ParamValueType::Boolean;
}

bool IsArray(ParamValueType kind)
{
    return kind == ParamValueType::BoolArray || kind == ParamValueType::ListArray ||
           kind == ParamValueType::U32Array;
}

}  // namespace

HV::HV(QObject* parent, const BlockContext& context, const QJsonObject& configuration) : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("hv"));
    SetName(configuration.value(QStringLiteral("name")).toString());
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    const QJsonArray sources = configuration.value(QStringLiteral("sources")).toArray();
    for (const QJsonValue& element : sources) {
        const QString source = element.toObject().value(QStringLiteral("source")).toString();
        m_board = nullptr;
        if (context.boards != nullptr) {
            for (Board* board : qAsConst(*context.boards)) {
                if (board != nullptr && board->Name() == source) {
                    m_board = board;
                    break;
                }
            }
        }
        if (m_board == nullptr) {
            qCWarning(lcHv) << "Warning: a hv source block " << Name()
                    << " has been detected but the related board has not been found";
        }
        SetFullPath(QStringLiteral("Hardware/") + source);
    }
    LoadParameters(configuration);
}

bool HV::LoadParameters(QJsonObject configuration)
{
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("n_channels")) {
            // Only a JSON number counts; anything else reads as 0 channels.
            m_channels = value.isDouble() ? value.toInt(0) : 0;
        }
    });
    return true;
}

QString HV::ReadValue(const QString& path) const
{
    QString text;
    m_board->GetValue(path, text);
    // Inserted unquoted, so anything that is not a JSON number (an empty text left by a
    // failed read, "nan", "inf") would break the reply: it reads as null instead.
    bool number = false;
    const double v = text.trimmed().toDouble(&number);
    if (!number || !qIsFinite(v))
        return QStringLiteral("null");
    return text.trimmed();
}

QString HV::ReportAll() const
{
    QString out = QStringLiteral("{\"response\":\"ok\"");
    for (const BoardParameter& p : m_board->Parameters()) {
        if (IsScalar(p.kind)) {
            out += QStringLiteral(",\"") + p.name + QStringLiteral("\":") + ReadValue(p.path);
        } else if (IsArray(p.kind)) {
            out += QStringLiteral(",\"") + p.name + QStringLiteral("\":[");
            for (qint32 c = 0; c < m_channels; ++c) {
                if (c > 0)
                    out += QLatin1Char(',');
                out += ReadValue(Board::ChannelPath(p.path, c));
            }
            out += QLatin1Char(']');
        }
    }
    out += QLatin1Char('}');
    return out;
}

QString HV::ReportReadOnly() const
{
    QString out = QStringLiteral("{\"data\":[");
    bool first = true;
    for (const BoardParameter& p : m_board->Parameters()) {
        if (p.writable || !(IsScalar(p.kind) || IsArray(p.kind)))
            continue;
        if (!first)
            out += QLatin1Char(',');
        first = false;
        out += QStringLiteral("{\"") + p.name + QStringLiteral("\":");
        if (IsScalar(p.kind)) {
            out += ReadValue(p.path);
        } else {
            out += QLatin1Char('[');
            for (qint32 c = 0; c < m_channels; ++c) {
                if (c > 0)
                    out += QLatin1Char(',');
                out += ReadValue(Board::ChannelPath(p.path, c));
            }
            out += QLatin1Char(']');
        }
        out += QLatin1Char('}');
    }
    out += QStringLiteral("]}");
    return out;
}

void HV::InterpretMessage(QString data_in, QString* data_out)
{
    if (data_out == nullptr)
        return;
    QString cmd;
    QString param;
    const QJsonArray args = QJsonDocument::fromJson(data_in.toUtf8()).object().value(QStringLiteral("args")).toArray();
    for (const QJsonValue& element : args) {
        const QJsonObject o = element.toObject();
        if (o.contains(QStringLiteral("cmd")))
            cmd = o.value(QStringLiteral("cmd")).toString();
        if (o.contains(QStringLiteral("param")))
            param = o.value(QStringLiteral("param")).toString();
    }

    if (cmd == QLatin1String("hv_global_on") || cmd == QLatin1String("hv_global_off")) {
        if (m_board == nullptr)
            return;
        m_board->SendCommand(cmd == QLatin1String("hv_global_on") ? QStringLiteral("commands\\global_on")
                                                                  : QStringLiteral("commands\\global_off"));
        m_board->Configure();
        return;
    }
    if (cmd != QLatin1String("get_all_ch_values"))
        return;
    if (m_board == nullptr) {
        data_out->append(QStringLiteral("{\"response\":\"error\", \"reason\":\"Board not connected\"}"));
        return;
    }
    if (param == QLatin1String("all"))
        data_out->append(ReportAll());
    else if (param == QLatin1String("read_only"))
        data_out->append(ReportReadOnly());
}
