#include "blocks/hv.h"
#include "control/settings_store.h"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

#include "devices/board.h"
#include "devices/hv_set_points.h"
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

const QString kAccepted = QStringLiteral("[{\"response\": true}]");

QString Refusal(const QString& reason)
{
    // The reason may carry client text (a parameter name): escaped as a JSON string.
    const QByteArray quoted = QJsonDocument(QJsonArray{reason}).toJson(QJsonDocument::Compact);
    return QStringLiteral("[{\"response\": false, \"reason\": ") +
           QString::fromUtf8(quoted.mid(1, quoted.size() - 2)) + QStringLiteral("}]");
}

// The plugin clears the board's global enable only by command and cannot report it; every
// such command goes through an hv block (the commands block's hv_on/hv_off too), so the
// blocks keep it per board. Main thread only. Closed at start, as in the plugin.
QHash<const Board*, bool>& GateOpen()
{
    static QHash<const Board*, bool> gates;
    return gates;
}

QString ChannelNode(int channel, const char* node)
{
    return QStringLiteral("channels_config\\Channel") + QString::number(channel) + QLatin1Char('\\') +
           QLatin1String(node);
}

// The channel status getter reports the highest set bit of the status word plus one;
// the trip bit is bit 9.
constexpr int kTrippedStatus = 10;
// Bit 3: over current, while the channel is powered.
constexpr int kOverCurrentStatus = 4;

// A board channel count beyond this is no board: stops the probe of the channel nodes.
constexpr int kMaxChannels = 4096;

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

QVector<HV::ChannelReading> HV::ReadChannels() const
{
    QVector<ChannelReading> channels;
    if (m_board == nullptr)
        return channels;
    const auto number = [this](int c, const char* node) {
        const QString text = ReadValue(ChannelNode(c, node));
        return text == QLatin1String("null") ? qQNaN() : text.toDouble();
    };
    for (qint32 c = 0; c < m_channels && c < kMaxChannels; ++c) {
        ChannelReading reading;
        reading.channel = c;
        // A channel without a name node is not on this board.
        const QString nameNode = ChannelNode(c, "name");
        QString name;
        const int32_t read = m_board->GetValue(nameNode, name);
        if (read == VARKOS2_ERR_UNKNOWN_NODE)
            continue;
        // The plugin keeps text nodes write-only: the name is then the one written there
        // from the configuration.
        if (read == 0)
            reading.name = name.trimmed();
        for (const BoardParameter& p : m_board->Parameters()) {
            if (!reading.name.isEmpty())
                break;
            if (Board::ChannelPath(p.path, c) == nameNode && c < p.values.size())
                reading.name = p.values.at(c);
        }
        reading.volts = number(c, "v_mon");
        reading.microamps = number(c, "i_mon");
        reading.on = number(c, "enable");
        const double status = number(c, "status");
        reading.tripped = qIsNaN(status) ? status : (int(status) == kTrippedStatus ? 1.0 : 0.0);
        reading.over_current = qIsNaN(status) ? status : (int(status) == kOverCurrentStatus ? 1.0 : 0.0);
        channels.append(reading);
    }
    return channels;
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
    QJsonValue channel;
    QJsonValue value;
    const QJsonArray args = QJsonDocument::fromJson(data_in.toUtf8()).object().value(QStringLiteral("args")).toArray();
    for (const QJsonValue& element : args) {
        const QJsonObject o = element.toObject();
        if (o.contains(QStringLiteral("cmd")))
            cmd = o.value(QStringLiteral("cmd")).toString();
        if (o.contains(QStringLiteral("param")))
            param = o.value(QStringLiteral("param")).toString();
        if (o.contains(QStringLiteral("channel")))
            channel = o.value(QStringLiteral("channel"));
        if (o.contains(QStringLiteral("value")))
            value = o.value(QStringLiteral("value"));
    }

    if (cmd == QLatin1String("hv_global_on") || cmd == QLatin1String("hv_global_off")) {
        if (m_board == nullptr)
            return;
        const bool on = cmd == QLatin1String("hv_global_on");
        m_board->SendCommand(on ? QStringLiteral("commands\\global_on") : QStringLiteral("commands\\global_off"));
        GateOpen().insert(m_board, on);
        m_board->Configure();
        return;
    }
    if (cmd == QLatin1String("hv_all_channels_on")) {
        data_out->append(AllChannelsOn());
        return;
    }
    if (cmd == QLatin1String("hv_channel_on") || cmd == QLatin1String("hv_channel_off") ||
        cmd == QLatin1String("hv_channel_set") || cmd == QLatin1String("hv_channel_reset_trip")) {
        data_out->append(ChannelCommand(cmd, channel, param, value));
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

QString HV::ChannelCommand(const QString& cmd, const QJsonValue& channel, const QString& param,
                           const QJsonValue& value)
{
    if (m_board == nullptr)
        return Refusal(QStringLiteral("Board not connected"));
    const double number = channel.toDouble(-1.0);
    if (!channel.isDouble() || number < 0.0 || number >= kMaxChannels || std::floor(number) != number)
        return Refusal(QStringLiteral("\"channel\" must be a channel number (0, 1, ...)"));
    const int c = static_cast<int>(number);
    if (!HasNode(ChannelNode(c, "name")))
        return Refusal(QStringLiteral("channel %1 is not on board %2").arg(QString::number(c), m_board->Name()));

    if (cmd == QLatin1String("hv_channel_set"))
        return SetPoint(c, param, value);
    if (!HasNode(ChannelNode(c, "enable")))
        return Refusal(QStringLiteral("the channels of board %1 cannot be switched").arg(m_board->Name()));
    if (cmd == QLatin1String("hv_channel_off"))
        return SwitchOff(c);
    if (cmd == QLatin1String("hv_channel_reset_trip") && !Tripped(c))
        return Refusal(QStringLiteral("channel %1 is not tripped").arg(c));
    return SwitchOn(c);
}

QString HV::SwitchOn(int channel)
{
    bool& gate = GateOpen()[m_board];
    if (!gate) {
        // Gate closed: every channel is off. Only this one may come on with the gate.
        const int n = BoardChannels();
        for (int j = 0; j < n; ++j) {
            if (j != channel)
                m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("0"));
        }
    } else {
        KeepTrippedOff();
    }
    m_board->SetValue(ChannelNode(channel, "enable"), QStringLiteral("1"));
    if (!gate) {
        m_board->SendCommand(QStringLiteral("commands\\global_on"));
        gate = true;
    }
    qCInfo(lcHv) << "HV channel on" << m_board->Name() << channel;
    return SendChannels();
}

QString HV::AllChannelsOn()
{
    if (m_board == nullptr)
        return Refusal(QStringLiteral("Board not connected"));
    const int n = BoardChannels();
    if (n == 0 || !HasNode(ChannelNode(0, "enable")))
        return Refusal(QStringLiteral("the channels of board %1 cannot be switched").arg(m_board->Name()));
    for (int j = 0; j < n; ++j)
        m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("1"));
    bool& gate = GateOpen()[m_board];
    if (!gate) {
        m_board->SendCommand(QStringLiteral("commands\\global_on"));
        gate = true;
    }
    qCInfo(lcHv) << "HV all channels on" << m_board->Name() << n;
    return SendChannels();
}

QString HV::SwitchOff(int channel)
{
    if (GateOpen().value(m_board, false))
        KeepTrippedOff();
    m_board->SetValue(ChannelNode(channel, "enable"), QStringLiteral("0"));
    qCInfo(lcHv) << "HV channel off" << m_board->Name() << channel;
    return SendChannels();
}

QString HV::SetPoint(int channel, const QString& param, const QJsonValue& value)
{
    const hv_set_points::Rule* rule = hv_set_points::Find(param);
    if (rule == nullptr) {
        return Refusal(QStringLiteral("\"%1\" is not a channel set-point (v_set, i_set, ramp_up, ramp_down, trip, "
                                      "i_monitor_range, power_down)")
                           .arg(param));
    }
    const double v = value.toDouble();
    if (!value.isDouble())
        return Refusal(QStringLiteral("\"value\" must be a number"));
    const QString why = hv_set_points::Refusal(*m_board, *rule, v);
    if (!why.isEmpty())
        return Refusal(why);
    const QString node = ChannelNode(channel, rule->name);
    if (!HasNode(node))
        return Refusal(QStringLiteral("board %1 has no writable %2").arg(m_board->Name(), param));
    if (GateOpen().value(m_board, false))
        KeepTrippedOff();
    const QString text = rule->binary ? QString::number(static_cast<int>(v)) : QString::number(v, 'g', 9);
    // Kept for the next start only when the supply took it.
    if (m_board->SetValue(node, text) == 0)
        settings_store::Note(m_board->Name(), node, text);
    qCInfo(lcHv) << "HV channel set" << m_board->Name() << channel << param << v;
    return SendChannels();
}

int HV::BoardChannels() const
{
    int n = 0;
    while (n < kMaxChannels && HasNode(ChannelNode(n, "name")))
        ++n;
    return n;
}

bool HV::HasNode(const QString& path) const
{
    QString text;
    return m_board->GetValue(path, text) != VARKOS2_ERR_UNKNOWN_NODE;
}

bool HV::Tripped(int channel) const
{
    QString text;
    return m_board->GetValue(ChannelNode(channel, "status"), text) == 0 && text.trimmed().toInt() == kTrippedStatus;
}

void HV::KeepTrippedOff()
{
    const int n = BoardChannels();
    for (int j = 0; j < n; ++j) {
        if (Tripped(j))
            m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("0"));
    }
}

QString HV::SendChannels()
{
    const int32_t status = m_board->SendCommand(QStringLiteral("commands\\send_channels_configuration"));
    if (status != 0)
        return Refusal(QStringLiteral("board %1 did not take the channel settings (status %2)")
                           .arg(m_board->Name(), QString::number(status)));
    return kAccepted;
}
