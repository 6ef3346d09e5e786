/*
 * Serves the hv block's client commands for one board: switching the board's global enable and its
 * channels, writing channel set-points, and reporting parameter and channel readings. Every plugin
 * call runs on the board's worker. A command builds a job in which a Supply carries it out and
 * then rereads every snapshot path; the main thread then installs that reading and records the
 * set-points the board accepted with the settings store. A timer rereads the same paths every
 * second, and sequence numbers keep an older reading from replacing a newer one. Reports are built
 * from the installed snapshot, after a synchronous read when the caller needs the answer now, and
 * the global enable state, which the board cannot report, is tracked per board in a table all
 * blocks share.
 */
#include "blocks/hv.h"
#include "control/settings_store.h"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cmath>
#include <mutex>
#include <utility>

#include "devices/board.h"
#include "devices/device_worker.h"
#include "devices/hv_set_points.h"
#include "logging.h"

namespace {

// A parameter kind reported as one value at the parameter's own path.
bool IsScalar(ParamValueType kind)
{
    return kind == ParamValueType::List || kind == ParamValueType::U32 || kind == ParamValueType::Real ||
           kind == ParamValueType::Boolean;
}

// A parameter kind with one value per channel, read at Board::ChannelPath(path, c) for each c
// below n_channels; kinds that are neither are left out of snapshots and reports.
bool IsArray(ParamValueType kind)
{
    return kind == ParamValueType::BoolArray || kind == ParamValueType::ListArray ||
           kind == ParamValueType::U32Array;
}

// The reason may carry client text (a parameter name): escaped as a JSON string.
using protocol::Refusal;

// The plugin clears the board's global enable only by command and cannot report it; every
// such command goes through an hv block (the commands block's hv_on/hv_off too), so the
// blocks keep it per board. Changed only by jobs on the board's worker; the lock is for
// the table, which all boards share. Closed at start, as in the plugin.
std::mutex& GateMutex()
{
    // Function-local statics, so the mutex and the table are built on first use by whichever
    // thread reaches them first.
    static std::mutex mutex;
    return mutex;
}

QHash<const Board*, bool>& Gates()
{
    static QHash<const Board*, bool> gates;
    return gates;
}

bool GateIsOpen(const Board* board)
{
    std::lock_guard<std::mutex> lock(GateMutex());
    // A board never switched is absent from the table and reads false, the closed state at start.
    return Gates().value(board, false);
}

void SetGate(const Board* board, bool open)
{
    std::lock_guard<std::mutex> lock(GateMutex());
    Gates().insert(board, open);
}

// For example ChannelNode(3, "v_mon") gives channels_config\Channel3\v_mon, with one backslash per
// separator.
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

// A command carried out on the board's worker: every plugin call of a command is here.
// Holds nothing of the block, which may be gone while the command runs.
class Supply
{
public:
    // The board is not owned; a Supply lives only inside a job running on that board's worker.
    explicit Supply(Board* board) : m_board(board) {}

    // Changes the supply took that are kept for the next start: (path, value).
    QList<QPair<QString, QString>> notes;

    // Sends the command, records the new gate state, then calls the board's Configure(); it
    // produces no reply text, so the global commands answer with an empty reply.
    void Global(bool on)
    {
        m_board->SendCommand(on ? QStringLiteral("commands\\global_on") : QStringLiteral("commands\\global_off"));
        SetGate(m_board, on);
        m_board->Configure();
    }

    QString ChannelCommand(const QString& cmd, const QJsonValue& channel, const QString& param,
                           const QJsonValue& value)
    {
        const double number = channel.toDouble(-1.0);
        if (!channel.isDouble() || number < 0.0 || number >= kMaxChannels || std::floor(number) != number)
            return Refusal(QStringLiteral("\"channel\" must be a channel number (0, 1, ...)"));
        const int c = static_cast<int>(number);
        // A channel counts as present when the plugin knows its name node, even if that node
        // cannot be read.
        if (!HasNode(ChannelNode(c, "name")))
            return Refusal(QStringLiteral("channel %1 is not on board %2").arg(QString::number(c), m_board->Name()));

        // Set-points need no enable node, so they are handled before that check.
        if (cmd == QLatin1String("hv_channel_set"))
            return SetPoint(c, param, value);
        if (!HasNode(ChannelNode(c, "enable")))
            return Refusal(QStringLiteral("the channels of board %1 cannot be switched").arg(m_board->Name()));
        if (cmd == QLatin1String("hv_channel_off"))
            return SwitchOff(c);
        // A trip reset is a switch-on that is allowed only for a channel whose status reads as
        // tripped.
        if (cmd == QLatin1String("hv_channel_reset_trip") && !Tripped(c))
            return Refusal(QStringLiteral("channel %1 is not tripped").arg(c));
        return SwitchOn(c);
    }

    QString AllChannelsOn()
    {
        // n comes from probing name nodes; a board without channels or without an enable node on
        // channel 0 is refused before any channel is written.
        const int n = BoardChannels();
        if (n == 0 || !HasNode(ChannelNode(0, "enable")))
            return Refusal(QStringLiteral("the channels of board %1 cannot be switched").arg(m_board->Name()));
        // Every enable is written before global_on, so the gate opens with all channels already
        // enabled; SendChannels then sends the settings.
        for (int j = 0; j < n; ++j)
            m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("1"));
        if (!GateIsOpen(m_board)) {
            m_board->SendCommand(QStringLiteral("commands\\global_on"));
            SetGate(m_board, true);
        }
        qCInfo(lcHv) << "HV all channels on" << m_board->Name() << n;
        return SendChannels();
    }

private:
    QString SwitchOn(int channel)
    {
        // The gate is read once, so the branch below and the later global_on agree on it.
        const bool gate = GateIsOpen(m_board);
        if (!gate) {
            // Gate closed: every channel is off. Only this one may come on with the gate.
            const int n = BoardChannels();
            // The other channels' enables are written 0 so that opening the gate powers only this
            // one: switching channel 2 on a closed four-channel board writes 0 to channels 0, 1
            // and 3.
            for (int j = 0; j < n; ++j) {
                if (j != channel)
                    m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("0"));
            }
        } else {
            // With the gate open, tripped channels are written off before the send; a trip reset
            // of channel c is then undone for c alone by the enable written on the next line.
            KeepTrippedOff();
        }
        m_board->SetValue(ChannelNode(channel, "enable"), QStringLiteral("1"));
        if (!gate) {
            // The channel is enabled before global_on, so it is on from the moment the gate opens.
            m_board->SendCommand(QStringLiteral("commands\\global_on"));
            SetGate(m_board, true);
        }
        qCInfo(lcHv) << "HV channel on" << m_board->Name() << channel;
        return SendChannels();
    }

    QString SwitchOff(int channel)
    {
        // As in SwitchOn, tripped channels are written off only while the gate is open.
        if (GateIsOpen(m_board))
            KeepTrippedOff();
        m_board->SetValue(ChannelNode(channel, "enable"), QStringLiteral("0"));
        qCInfo(lcHv) << "HV channel off" << m_board->Name() << channel;
        return SendChannels();
    }

    QString SetPoint(int channel, const QString& param, const QJsonValue& value)
    {
        // The parameter name picks the rule; an unknown name is refused with the list of accepted
        // names.
        const hv_set_points::Rule* rule = hv_set_points::Find(param);
        if (rule == nullptr) {
            return Refusal(QStringLiteral("\"%1\" is not a channel set-point (v_set, i_set, ramp_up, ramp_down, trip, "
                                          "i_monitor_range, power_down)")
                               .arg(param));
        }
        const double v = value.toDouble();
        if (!value.isDouble())
            return Refusal(QStringLiteral("\"value\" must be a number"));
        // hv_set_points::Refusal returns a non-empty reason when the rule refuses v for this
        // board, and that text becomes the refusal.
        const QString why = hv_set_points::Refusal(*m_board, *rule, v);
        if (!why.isEmpty())
            return Refusal(why);
        const QString node = ChannelNode(channel, rule->name);
        if (!HasNode(node))
            return Refusal(QStringLiteral("board %1 has no writable %2").arg(m_board->Name(), param));
        if (GateIsOpen(m_board))
            KeepTrippedOff();
        // Binary rules are written as truncated integers (1.7 gives "1"), the others with up to
        // nine significant digits (1500.25 stays "1500.25").
        const QString text = rule->binary ? QString::number(static_cast<int>(v)) : QString::number(v, 'g', 9);
        // Kept for the next start only when the supply took it.
        if (m_board->SetValue(node, text) == 0)
            notes.append(qMakePair(node, text));
        qCInfo(lcHv) << "HV channel set" << m_board->Name() << channel << param << v;
        return SendChannels();
    }

    int BoardChannels() const
    {
        int n = 0;
        // Probes name nodes from channel 0 up to the first unknown one: a board with nodes for
        // channels 0 to 3 gives 4 after five reads. The probe never passes kMaxChannels.
        while (n < kMaxChannels && HasNode(ChannelNode(n, "name")))
            ++n;
        return n;
    }

    bool HasNode(const QString& path) const
    {
        QString text;
        // Any status but unknown node counts as present, so a node that exists but fails to read
        // still passes.
        return m_board->GetValue(path, text) != VARKOS2_ERR_UNKNOWN_NODE;
    }

    bool Tripped(int channel) const
    {
        QString text;
        // Only a successful read whose trimmed text is the integer 10 counts; a failed read counts
        // as not tripped.
        return m_board->GetValue(ChannelNode(channel, "status"), text) == 0 &&
               text.trimmed().toInt() == kTrippedStatus;
    }

    void KeepTrippedOff()
    {
        // Each call probes the channel count again and reads every channel's status, one plugin
        // call per node.
        const int n = BoardChannels();
        for (int j = 0; j < n; ++j) {
            if (Tripped(j))
                m_board->SetValue(ChannelNode(j, "enable"), QStringLiteral("0"));
        }
    }

    QString SendChannels()
    {
        // A non-zero status from this send becomes a refusal naming that status; zero gives the
        // acknowledgement.
        const int32_t status = m_board->SendCommand(QStringLiteral("commands\\send_channels_configuration"));
        if (status != 0)
            return Refusal(QStringLiteral("board %1 did not take the channel settings (status %2)")
                               .arg(m_board->Name(), QString::number(status)));
        return protocol::Ack();
    }

    Board* m_board;
};

// Worker: every path read once, in order.
HV::Values ReadAll(Board* board, const QStringList& paths)
{
    HV::Values values;
    values.reserve(paths.size());
    for (const QString& path : paths) {
        // Values are keyed by path, so a path that appears twice (say an array parameter whose
        // channel path is one of the fixed status nodes) is read once; each read keeps its status
        // and its text, even when it failed.
        if (values.contains(path))
            continue;
        HV::Read read;
        read.status = board->GetValue(path, read.text);
        values.insert(path, read);
    }
    return values;
}

// A refresh reads this often while nothing changes.
constexpr int kRefreshMs = 1000;

}  // namespace

struct HV::Message
{
    QString cmd;
    QString param;
    QJsonValue channel;
    QJsonValue value;

    // The job and the deferred completion capture a Message by value, so it holds plain copies of
    // the fields they read.
    static Message From(const protocol::Message& message)
    {
        // Later elements override earlier ones; an absent key reads as null.
        const auto arg = [&message](const char* key) {
            const QJsonValue v = message.Arg(QLatin1String(key));
            // An undefined value becomes null, so the later isDouble and toString checks see a
            // plain null.
            return v.isUndefined() ? QJsonValue() : v;
        };
        Message m;
        m.cmd = message.Cmd(protocol::Shape::Args);
        m.param = arg("param").toString();
        m.channel = arg("channel");
        m.value = arg("value");
        return m;
    }

    bool IsGlobal() const
    {
        return cmd == QLatin1String("hv_global_on") || cmd == QLatin1String("hv_global_off");
    }
    // The commands that go through Supply::ChannelCommand; IsGlobal and IsAllOn pick the job's two
    // other paths.
    bool IsChannel() const
    {
        return cmd == QLatin1String("hv_channel_on") || cmd == QLatin1String("hv_channel_off") ||
               cmd == QLatin1String("hv_channel_set") || cmd == QLatin1String("hv_channel_reset_trip");
    }
    bool IsAllOn() const { return cmd == QLatin1String("hv_all_channels_on"); }
};

// What a command job hands back to the main thread.
struct HV::Outcome
{
    // Taken when the job is built, so Install can order this reading against refreshes posted
    // before or after it.
    quint64 sequence = 0;
    QString reply;
    // Set-points the board accepted, recorded on the main thread by Finish.
    QList<QPair<QString, QString>> notes;
    // The reading taken after the command, installed as the new snapshot.
    Values values;
};

HV::HV(QObject* parent, const BlockContext& context, const QJsonObject& configuration) : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("hv"));
    SetName(configuration.value(QStringLiteral("name")).toString());
    DeclareCommands();
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();
    const QJsonArray sources = configuration.value(QStringLiteral("sources")).toArray();
    // m_board is reset for each source, so with several sources the block ends with the board and
    // full path of the last one.
    for (const QJsonValue& element : sources) {
        const QString source = element.toObject().value(QStringLiteral("source")).toString();
        m_board = nullptr;
        if (context.boards != nullptr) {
            // A board is matched by its Name() against the source text; null entries are skipped.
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
    if (m_board != nullptr) {
        // Not read now: start-up sends the board its configuration after the blocks are
        // built, and a read before that would take back the values set but not yet sent.
        QTimer::singleShot(0, this, &HV::RefreshLater);
        // A child of the block; each tick posts a read unless one is still queued.
        m_refresh = new QTimer(this);
        m_refresh->setInterval(kRefreshMs);
        connect(m_refresh, &QTimer::timeout, this, &HV::RefreshLater);
        m_refresh->start();
    }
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

QStringList HV::SnapshotPaths() const
{
    QStringList paths;
    if (m_board == nullptr)
        return paths;
    // Paths in report order: each scalar parameter, each array parameter per configured channel,
    // then five status nodes per channel. With n_channels 2, one scalar and one array parameter
    // this gives 1 + 2 + 10 = 13 paths.
    for (const BoardParameter& p : m_board->Parameters()) {
        if (IsScalar(p.kind)) {
            paths.append(p.path);
        } else if (IsArray(p.kind)) {
            for (qint32 c = 0; c < m_channels; ++c)
                paths.append(Board::ChannelPath(p.path, c));
        }
    }
    for (qint32 c = 0; c < m_channels && c < kMaxChannels; ++c) {
        for (const char* node : {"name", "v_mon", "i_mon", "enable", "status"})
            paths.append(ChannelNode(c, node));
    }
    return paths;
}

void HV::Install(quint64 sequence, const Values& values)
{
    // Jobs run in posting order, so a lower number read the board earlier.
    if (sequence < m_installed)
        return;
    // Equal numbers are installed too; m_installed also tells AnswerLater whether anything has
    // been read yet, staying 0 until the first install.
    m_installed = sequence;
    m_snapshot = values;
}

void HV::RefreshLater()
{
    // A refresh still queued is not posted twice; its completion clears m_refreshQueued.
    if (m_board == nullptr || m_refreshQueued)
        return;
    // Numbered when posted, so a command posted later carries a higher number.
    const quint64 sequence = ++m_posted;
    // Shared between the worker job, which fills it, and the main-thread completion, which
    // installs it.
    const auto values = std::make_shared<Values>();
    Board* board = m_board;
    const QStringList paths = SnapshotPaths();
    // Post reports whether the job was queued; when it was not, m_refreshQueued stays false and
    // the next tick tries again.
    m_refreshQueued = m_board->Worker().Post([board, paths, values] { *values = ReadAll(board, paths); }, this,
                                             [this, sequence, values] {
                                                 m_refreshQueued = false;
                                                 Install(sequence, *values);
                                             });
}

void HV::RefreshNow()
{
    if (m_board == nullptr)
        return;
    const quint64 sequence = ++m_posted;
    const auto values = std::make_shared<Values>();
    Board* board = m_board;
    const QStringList paths = SnapshotPaths();
    // Waits at most kWaitMs; on a timeout the snapshot stays as it was.
    if (m_board->Worker().Call([board, paths, values] { *values = ReadAll(board, paths); }, kWaitMs))
        Install(sequence, *values);
}

std::function<void()> HV::CommandJob(const Message& message, const std::shared_ptr<Outcome>& outcome)
{
    outcome->sequence = ++m_posted;
    // Everything the job uses is copied here on the main thread; the job touches no member of the
    // block.
    Board* board = m_board;
    const QStringList paths = SnapshotPaths();
    return [board, paths, message, outcome] {
        Supply supply(board);
        if (message.IsGlobal())
            supply.Global(message.cmd == QLatin1String("hv_global_on"));
        else if (message.IsAllOn())
            outcome->reply = supply.AllChannelsOn();
        else
            outcome->reply = supply.ChannelCommand(message.cmd, message.channel, message.param, message.value);
        outcome->notes = supply.notes;
        // Read before the reply goes out: a read after it sees the change.
        outcome->values = ReadAll(board, paths);
    };
}

QString HV::Finish(const Outcome& outcome, const QString& client)
{
    if (!outcome.notes.isEmpty()) {
        // The notes are recorded under the client that sent the command, not whichever client is
        // current when Finish runs.
        const settings_store::ClientScope scope(client);
        for (const auto& note : outcome.notes)
            settings_store::Note(m_board->Name(), note.first, note.second);
    }
    // Installed before the reply is returned, so a report that follows the reply sees the change.
    Install(outcome.sequence, outcome.values);
    return outcome.reply;
}

// True when no worker job is needed, with the reply set or left empty; false only for a board
// command while a board is present. A global command without a board, and any command not handled
// here, answer with an empty reply.
bool HV::AnswerAtOnce(const Message& message, QString* reply) const
{
    if (message.IsGlobal()) {
        if (m_board != nullptr)
            return false;
        return true;
    }
    if (message.IsChannel() || message.IsAllOn()) {
        if (m_board != nullptr)
            return false;
        *reply = Refusal(QStringLiteral("Board not connected"));
        return true;
    }
    if (message.cmd != QLatin1String("get_all_ch_values"))
        return true;
    if (m_board == nullptr) {
        *reply = QStringLiteral("{\"response\":\"error\", \"reason\":\"Board not connected\"}");
        return true;
    }
    // A param other than "all" or "read_only" leaves the reply as it was.
    if (message.param == QLatin1String("all"))
        *reply = ReportAll();
    else if (message.param == QLatin1String("read_only"))
        *reply = ReportReadOnly();
    return true;
}

void HV::DeclareCommands()
{
    using protocol::Access;
    // Every declared command goes through this handler; the message decides between a synchronous
    // answer and a deferred one.
    const auto handle = [this](const protocol::Message& m, Reply reply) {
        if (m.AnswerNow())
            reply(AnswerNow(Message::From(m)));
        else
            AnswerLater(Message::From(m), std::move(reply));
    };
    protocol::CommandTable& t = DeclaredCommands();
    t.Declare(QStringLiteral("get_all_ch_values"), protocol::Shape::Args, Access::Read, handle);
    // The board commands are declared with Control access, the report with Read access.
    for (const char* cmd : {"hv_global_on", "hv_global_off", "hv_channel_on", "hv_channel_off", "hv_channel_set",
                            "hv_channel_reset_trip", "hv_all_channels_on"})
        t.Declare(QLatin1String(cmd), protocol::Shape::Args, Access::Control, handle);
}

void HV::AnswerLater(const Message& message, Reply reply)
{
    // Before the first install a report would hold only nulls, so the read is posted with this
    // reply in its completion; if the post fails, the report is built below from the empty
    // snapshot.
    if (m_board != nullptr && m_installed == 0 && message.cmd == QLatin1String("get_all_ch_values")) {
        // Nothing read yet: the first read answers once it is in.
        const quint64 sequence = ++m_posted;
        const auto values = std::make_shared<Values>();
        Board* board = m_board;
        const QStringList paths = SnapshotPaths();
        const bool queued = m_board->Worker().Post([board, paths, values] { *values = ReadAll(board, paths); }, this,
                                                   [this, sequence, values, message, reply] {
                                                       Install(sequence, *values);
                                                       QString answer;
                                                       AnswerAtOnce(message, &answer);
                                                       reply(answer);
                                                   });
        if (queued)
            return;
    }
    QString answer;
    if (AnswerAtOnce(message, &answer)) {
        reply(answer);
        return;
    }
    const auto outcome = std::make_shared<Outcome>();
    // Taken now, while the sender is the current client; the completion runs later.
    const QString client = settings_store::CurrentClient();
    // A refusal stands in for a board that was closed meanwhile; the global commands have
    // no reply text.
    const QString closed = message.IsGlobal() ? QString() : Refusal(QStringLiteral("Board not connected"));
    // m_board is non-null here, since AnswerAtOnce returns false only when a board is present.
    const bool queued =
        m_board->Worker().Post(CommandJob(message, outcome), this,
                               [this, outcome, client, reply] { reply(Finish(*outcome, client)); });
    // A job that could not be queued answers with the refusal, or with an empty reply for a global
    // command.
    if (!queued)
        reply(closed);
}

QString HV::AnswerNow(const Message& message)
{
    // A caller that needs the answer now gets what the board has now.
    if (m_board != nullptr && message.cmd == QLatin1String("get_all_ch_values"))
        RefreshNow();
    QString answer;
    if (AnswerAtOnce(message, &answer))
        return answer;
    const auto outcome = std::make_shared<Outcome>();
    // Blocks for up to kWaitMs; on a timeout Finish is skipped, so no notes are recorded and no
    // reading is installed.
    if (!m_board->Worker().Call(CommandJob(message, outcome), kWaitMs)) {
        if (!message.IsGlobal())
            return Refusal(QStringLiteral("board %1 did not answer in time").arg(m_board->Name()));
        return QString();
    }
    return Finish(*outcome, settings_store::CurrentClient());
}

QString HV::ReadValue(const QString& path) const
{
    const auto it = m_snapshot.constFind(path);
    // Inserted unquoted, so anything that is not a JSON number (an empty text left by a
    // failed read, "nan", "inf", a value not read yet) would break the reply: it reads as
    // null instead.
    if (it == m_snapshot.constEnd())
        return QStringLiteral("null");
    // The trimmed text itself is returned, not a reformatted number: " 12.50 " gives 12.50.
    const QString text = it->text.trimmed();
    bool number = false;
    const double v = text.toDouble(&number);
    if (!number || !qIsFinite(v))
        return QStringLiteral("null");
    return text;
}

QVector<HV::ChannelReading> HV::Channels(const Values& values) const
{
    QVector<ChannelReading> channels;
    if (m_board == nullptr)
        return channels;
    // Missing or non-numeric values become NaN, which a reading uses for unknown.
    const auto number = [&values](int c, const char* node) {
        const auto it = values.constFind(ChannelNode(c, node));
        if (it == values.constEnd())
            return qQNaN();
        bool ok = false;
        const double v = it->text.trimmed().toDouble(&ok);
        return ok && qIsFinite(v) ? v : qQNaN();
    };
    for (qint32 c = 0; c < m_channels && c < kMaxChannels; ++c) {
        ChannelReading reading;
        reading.channel = c;
        // A channel without a name node is not on this board.
        const QString nameNode = ChannelNode(c, "name");
        const auto name = values.constFind(nameNode);
        // Channels that were not read or that the plugin does not know are skipped, so the result
        // can hold fewer entries than n_channels.
        if (name == values.constEnd() || name->status == VARKOS2_ERR_UNKNOWN_NODE)
            continue;
        // The plugin keeps text nodes write-only: the name is then the one written there
        // from the configuration.
        if (name->status == 0)
            reading.name = name->text.trimmed();
        // Falls back to the configured name: the parameter whose channel path is this name node
        // gives its c-th value, if it has one.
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
        // NaN stays NaN; otherwise status 10 gives tripped 1.0 and over_current 0.0, and status 4
        // gives the reverse.
        reading.tripped = qIsNaN(status) ? status : (int(status) == kTrippedStatus ? 1.0 : 0.0);
        reading.over_current = qIsNaN(status) ? status : (int(status) == kOverCurrentStatus ? 1.0 : 0.0);
        channels.append(reading);
    }
    return channels;
}

QVector<HV::ChannelReading> HV::ReadChannels() const
{
    if (m_board == nullptr)
        return {};
    const auto values = std::make_shared<Values>();
    Board* board = m_board;
    const QStringList paths = SnapshotPaths();
    // A fresh synchronous read that is not installed; when it does not finish in time, the
    // installed snapshot answers instead.
    if (!m_board->Worker().Call([board, paths, values] { *values = ReadAll(board, paths); }, kWaitMs))
        return SnapshotChannels();
    return Channels(*values);
}

QVector<HV::ChannelReading> HV::SnapshotChannels() const
{
    return Channels(m_snapshot);
}

QString HV::ReportAll() const
{
    // Builds {"response":"ok", name: value, array name: [v0, ...]} from the snapshot in parameter
    // order, with unquoted numbers or null; AnswerAtOnce calls it only while a board is present.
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
    // Builds {"data":[{name: value}, ...]} with one object per read-only parameter of a reported
    // kind, skipping writable ones; first decides where the commas go.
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
