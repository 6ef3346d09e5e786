/*
 * Drives one hardware board through the functions of a plugin library and turns the board's
 * configuration JSON into parameters, endpoints and commands. Every plugin call resolves its
 * symbol by name through the QLibrary given to SetLibrary() and passes the handle stored by
 * Open(). LoadEndpoints() must run before LoadCommands(), which attaches each command to an
 * endpoint found by name. SendConfiguration(), StopEndpoints() and StartEndpoints() then send
 * those command paths in a fixed order. Work goes through OnWorker(): onto the board's
 * DeviceWorker once Worker() has created it, and in the caller's thread before that.
 */
#include "devices/board.h"
#include "devices/device_worker.h"
#include "devices/hv_set_points.h"
#include "logging.h"

#include <QByteArray>
#include <QDebug>
#include <QJsonArray>
#include <QJsonValue>
#include <QLibrary>
#include <cstring>

namespace {

// Size of the text buffer that GetValue() hands to the plugin.
constexpr int kValueTextRoom = VARKOS2_VALUE_TEXT_ROOM;
// Timeout argument of every ReadData() call, passed to the plugin unchanged.
constexpr uint32_t kReadTimeout = 1000;

// Any text not listed, including an absent value_type, gives Unknown.
ParamValueType KindFromText(const QString& text)
{
    if (text == QLatin1String("list"))
        return ParamValueType::List;
    if (text == QLatin1String("u32"))
        return ParamValueType::U32;
    if (text == QLatin1String("boolean"))
        return ParamValueType::Boolean;
    if (text == QLatin1String("bool_array"))
        return ParamValueType::BoolArray;
    if (text == QLatin1String("list_array"))
        return ParamValueType::ListArray;
    if (text == QLatin1String("u32_array"))
        return ParamValueType::U32Array;
    if (text == QLatin1String("string_array"))
        return ParamValueType::StringArray;
    return ParamValueType::Unknown;
}

// Unlisted types become Other; Other and ConfigAll are never attached to an endpoint's lists.
CommandType CommandTypeFromText(const QString& text)
{
    if (text == QLatin1String("config"))
        return CommandType::Config;
    if (text == QLatin1String("config_all"))
        return CommandType::ConfigAll;
    if (text == QLatin1String("start"))
        return CommandType::Start;
    if (text == QLatin1String("stop"))
        return CommandType::Stop;
    if (text == QLatin1String("reset"))
        return CommandType::Reset;
    return CommandType::Other;
}

// Bits as the file lists them, first element = lowest bit. Anything but a non-empty text of
// at most 64 binary digits gives 0.
QString BitMaskText(const QJsonArray& values)
{
    // Walks from the last element to the first, so the first element becomes the lowest bit:
    // ["1","0","1","1"] reads as "1101", which is 13. Non-string elements are skipped, and one
    // string may carry several digits.
    QString digits;
    for (int i = values.size() - 1; i >= 0; --i) {
        const QJsonValue v = values.at(i);
        if (v.isString())
            digits += v.toString();
    }
    if (digits.isEmpty() || digits.size() > 64)
        return QStringLiteral("0");
    quint64 mask = 0;
    for (const QChar c : qAsConst(digits)) {
        if (c != QLatin1Char('0') && c != QLatin1Char('1'))
            return QStringLiteral("0");
        // At most 64 shifts, so the mask stays inside quint64.
        mask = (mask << 1) | (c == QLatin1Char('1') ? 1u : 0u);
    }
    return QString::number(mask);
}

// Strings pass through; numbers print with up to six significant digits, so 950.0 gives "950";
// booleans give "1" or "0"; null, arrays and objects are reported unusable.
QString ElementText(const QJsonValue& v, bool* usable)
{
    *usable = true;
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 6);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    *usable = false;
    return QString();
}

}  // namespace

Board::Board(int32_t id, const QString& type, const QString& family, const QString& plugin,
             const QString& name)
    : id_(id), name_(name), type_(type), family_(family), plugin_(plugin)
{
}

Board::~Board()
{
    // Joined before anything the worker's jobs use goes.
    if (worker_)
        worker_->Stop();
}

// Created on first use and named after the board; until then OnWorker() runs work in the calling
// thread.
DeviceWorker& Board::Worker()
{
    if (!worker_)
        worker_ = std::make_unique<DeviceWorker>(name_);
    return *worker_;
}

void Board::SetLibrary(QLibrary* library, const QString& plugin_base_name)
{
    library_ = library;
    plugin_base_name_ = plugin_base_name;
}

// The first endpoint with that name, or -1 when none matches.
int Board::FindEndpoint(const QString& name) const
{
    for (int i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_.at(i).name == name)
            return i;
    }
    return -1;
}

QFunctionPointer Board::Resolve(const char* symbol) const
{
    // Looked up at every call on purpose: nothing is cached between calls.
    if (library_ == nullptr)
        return nullptr;
    // Null when no library was set; every caller turns that into VARKOS2_ERR_NOT_RESOLVED.
    return library_->resolve(symbol);
}

int32_t Board::Open(const QString& connection)
{
    // A second Open() is refused without calling the plugin.
    if (open_)
        return VARKOS2_ERR_BOARD_OPEN;
    const auto fn = reinterpret_cast<Varkos2_OpenFn>(Resolve("Varkos2_Open"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray text = connection.toLatin1();
    uint32_t handle = 0;
    const int32_t result = fn(text.constData(), &handle);
    // handle_ takes whatever the plugin wrote, even on failure; only a zero result marks the board
    // open.
    handle_ = handle;
    if (result == 0)
        open_ = true;
    return result;
}

int32_t Board::Close()
{
    // No job may call into a board that is being closed.
    if (worker_)
        worker_->Stop();
    // A board never opened, or already closed, reports success without calling the plugin.
    if (!open_)
        return VARKOS2_OK;
    // The header declares the export but no pointer type for it.
    using CloseFn = int32_t (*)(uint32_t);
    const auto fn = reinterpret_cast<CloseFn>(Resolve("Varkos2_Close"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    // Closed from the server's side whatever the plugin says: it is not asked twice.
    open_ = false;
    return fn(handle_);
}

// Logs every write, then passes path and value as Latin-1 text and returns the plugin's result
// code unchanged.
int32_t Board::SetValue(const QString& path, const QString& value)
{
    qCInfo(lcBoards) << "Set" << path << " " << value;
    const auto fn = reinterpret_cast<Varkos2_SetValueByQueryFn>(Resolve("Varkos2_SetValueByQuery"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray query = path.toLatin1();
    const QByteArray text = value.toLatin1();
    return fn(handle_, query.constData(), text.constData());
}

int32_t Board::GetValue(const QString& path, QString& out)
{
    const auto fn = reinterpret_cast<Varkos2_GetValueByQueryFn>(Resolve("Varkos2_GetValueByQuery"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray query = path.toLatin1();
    char buffer[kValueTextRoom];
    // Zeroed first, so a plugin that writes nothing yields empty text.
    std::memset(buffer, 0, sizeof buffer);
    const int32_t result = fn(handle_, query.constData(), buffer);
    // A plugin that fills all 64 bytes leaves no terminator; stop at the buffer's end.
    out = QString::fromLatin1(buffer, static_cast<int>(strnlen(buffer, sizeof buffer)));
    return result;
}

int32_t Board::SendCommand(const QString& path)
{
    const auto fn =
        reinterpret_cast<Varkos2_SendCommandByQueryFn>(Resolve("Varkos2_SendCommandByQuery"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray query = path.toLatin1();
    return fn(handle_, query.constData());
}

int32_t Board::ReadData(const QString& path, PluginDataBlock* block)
{
    const auto fn = reinterpret_cast<Varkos2_ReadDataByQueryFn>(Resolve("Varkos2_ReadDataByQuery"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray query = path.toLatin1();
    return fn(handle_, query.constData(), kReadTimeout, block);
}

int32_t Board::FreePointer(const QString& path, PluginDataBlock* block)
{
    const auto fn =
        reinterpret_cast<Varkos2_FreePointerByQueryFn>(Resolve("Varkos2_FreePointerByQuery"));
    if (fn == nullptr)
        return VARKOS2_ERR_NOT_RESOLVED;
    const QByteArray query = path.toLatin1();
    return fn(handle_, query.constData(), block);
}

// Only the exact access "read_only" makes an element read-only, and a missing access counts as
// writable; a read-only element keeps only its name, path and kind. Writable bool_array folds into
// one mask text, the three other array types fill values with one text per usable element, and
// everything else reads "value" as a string, which Qt gives as empty text when "value" is not a
// string.
BoardParameter Board::ParseParameter(const QJsonObject& element)
{
    BoardParameter p;
    p.name = element.value(QLatin1String("name")).toString();
    p.path = element.value(QLatin1String("path")).toString();
    p.writable = element.value(QLatin1String("access")).toString() != QLatin1String("read_only");
    const QString value_type = element.value(QLatin1String("value_type")).toString();
    p.kind = KindFromText(value_type);
    if (!p.writable)
        return p;

    // values stays empty for a bool_array, so callers treat it as a single setting on its own
    // path.
    if (value_type == QLatin1String("bool_array")) {
        p.value = BitMaskText(element.value(QLatin1String("values")).toArray());
    } else if (value_type == QLatin1String("string_array") ||
               value_type == QLatin1String("list_array") ||
               value_type == QLatin1String("u32_array")) {
        const QJsonArray values = element.value(QLatin1String("values")).toArray();
        for (const QJsonValue& v : values) {
            bool usable = false;
            const QString text = ElementText(v, &usable);
            if (usable)
                p.values.append(text);
        }
    } else {
        p.value = element.value(QLatin1String("value")).toString();
    }
    p.direct_apply = element.value(QLatin1String("direct_apply")).toBool();
    return p;
}

// Every backslash gains the channel section: "channels_config\\v_set" with channel 0 gives
// "channels_config\\Channel0\\v_set".
QString Board::ChannelPath(const QString& path, int channel)
{
    QString result = path;
    return result.replace(QLatin1Char('\\'),
                          QLatin1String("\\Channel") + QString::number(channel) + QLatin1Char('\\'));
}

// Raises lost_words_ to a new total without a lock. compare_exchange_weak reloads `known` on
// failure, so with 100 stored and callers at 150 and 120, the 150 wins and the 120 caller leaves
// the loop. Only the caller that raised the count may log, and only when lost_reports_.Note()
// returns nonzero; a total not above the stored one does nothing.
void Board::NoteLostWords(quint64 total_since_open)
{
    quint64 known = lost_words_.load(std::memory_order_relaxed);
    while (total_since_open > known) {
        if (lost_words_.compare_exchange_weak(known, total_since_open, std::memory_order_relaxed)) {
            if (lost_reports_.Note() != 0)
                qCWarning(lcBoards) << "Board" << name_ << "lost" << total_since_open
                                    << "words in its download buffers since it was opened, at least"
                                    << LostEventsAtLeast(total_since_open) << "events";
            return;
        }
    }
}

// A path without a rule is not checked. The text is trimmed before parsing, so " 950 " counts as
// 950, and text that is not a number is refused.
bool Board::SetPointAllowed(const QString& path, const QString& value)
{
    const hv_set_points::Rule* rule = hv_set_points::ForPath(path);
    if (rule == nullptr)
        return true;
    bool number = false;
    const double v = value.trimmed().toDouble(&number);
    const QString why = number ? hv_set_points::Refusal(*this, *rule, v) : QStringLiteral("\"value\" must be a number");
    if (why.isEmpty())
        return true;
    // The supply keeps what it had: a typo in the file must not reach a live channel.
    qCWarning(lcBoards) << "Not applied" << name_ << path << value << ":" << why;
    return false;
}

void Board::OnWorker(const std::function<void()>& calls, bool wait)
{
    // Runs in place when no worker exists or when already on the worker thread, so a job never
    // waits on itself. Otherwise Call() blocks for up to kConfigureWaitMs when `wait` is set, and
    // Post() returns at once when it is not.
    if (!worker_ || worker_->OnWorkerThread()) {
        calls();
        return;
    }
    if (wait)
        worker_->Call(calls, kConfigureWaitMs);
    else
        worker_->Post(calls);
}

// The start-up form: waits for the direct writes.
void Board::ApplyConfiguration(const QJsonObject& entry)
{
    ApplyConfiguration(entry, true);
}

// Rebuilds parameters_ from every element, read-only ones included, and collects the direct_apply
// ones. Each channel of an array becomes its own write on its ChannelPath() with its index, and a
// scalar becomes one write with index -1.
void Board::ApplyConfiguration(const QJsonObject& entry, bool wait)
{
    struct Direct
    {
        QString name;
        int index; // -1 for a scalar
        QString path;
        QString value;
    };
    QList<Direct> direct;
    parameters_.clear();
    const QJsonArray configs = entry.value(QLatin1String("configs")).toArray();
    for (const QJsonValue& config : configs) {
        const QJsonArray elements = config.toObject().value(QLatin1String("elements")).toArray();
        for (const QJsonValue& element : elements) {
            const BoardParameter p = ParseParameter(element.toObject());
            parameters_.append(p);
            if (!p.direct_apply)
                continue;
            if (!p.values.isEmpty()) {
                for (int i = 0; i < p.values.size(); ++i)
                    direct.append({p.name, i, ChannelPath(p.path, i), p.values.at(i)});
            } else {
                direct.append({p.name, -1, p.path, p.value});
            }
        }
    }
    // With nothing to write no job is made, so the worker is not touched.
    if (direct.isEmpty())
        return;
    // The list is the main thread's: the calls get their own copy.
    OnWorker([this, direct] {
        for (const Direct& d : direct) {
            // A refused set-point is skipped and the remaining writes still run.
            if (!SetPointAllowed(d.path, d.value))
                continue;
            const int32_t res = SetValue(d.path, d.value);
            if (d.index >= 0)
                qCInfo(lcBoards) << "Apply " << d.name << "[" << d.index << "] : " << d.value << " RES: " << res;
            else
                qCInfo(lcBoards) << "Apply " << d.name << ": " << d.value << " RES: " << res;
        }
    }, wait);
}

// Replaces the endpoint list; kind is 0 only for type "energy_sci_u32" and 1 for anything else.
// Must run before LoadCommands(), which looks endpoints up by name.
void Board::LoadEndpoints(const QJsonObject& entry)
{
    endpoints_.clear();
    const QJsonArray endpoints = entry.value(QLatin1String("endpoints")).toArray();
    for (const QJsonValue& value : endpoints) {
        const QJsonObject e = value.toObject();
        BoardEndpoint endpoint;
        endpoint.name = e.value(QLatin1String("name")).toString();
        endpoint.text = e.value(QLatin1String("text")).toString();
        endpoint.path = e.value(QLatin1String("path")).toString();
        endpoint.enable = e.value(QLatin1String("enable")).toBool();
        endpoint.kind = e.value(QLatin1String("type")).toString() == QLatin1String("energy_sci_u32") ? 0 : 1;
        endpoints_.append(endpoint);
    }
}

// Appends to commands_ without clearing it.
void Board::LoadCommands(const QJsonObject& entry)
{
    const QJsonArray commands = entry.value(QLatin1String("commands")).toArray();
    for (const QJsonValue& value : commands) {
        const QJsonObject c = value.toObject();
        BoardCommand command;
        command.name = c.value(QLatin1String("name")).toString();
        command.text = c.value(QLatin1String("text")).toString();
        command.path = c.value(QLatin1String("path")).toString();
        command.command_type = CommandTypeFromText(c.value(QLatin1String("command_type")).toString());
        const QJsonValue display_ui = c.value(QLatin1String("display_ui"));
        // Only the string "true" counts; a JSON boolean true leaves the flag false.
        command.display_ui = display_ui.isString() && display_ui.toString() == QLatin1String("true");
        const QJsonValue loop = c.value(QLatin1String("loop"));
        command.loop = loop.isString() && loop.toString() == QLatin1String("true");

        // When endpoint_type names a known endpoint, the command is marked attached and a copy
        // goes into that endpoint's list for its type; the copy and the commands_ entry both carry
        // the flag.
        const int index = FindEndpoint(c.value(QLatin1String("endpoint_type")).toString());
        if (index >= 0) {
            command.attached = true;
            BoardEndpoint& endpoint = endpoints_[index];
            switch (command.command_type) {
            case CommandType::Config:
                endpoint.config_commands.append(command);
                break;
            case CommandType::Stop:
                endpoint.stop_commands.append(command);
                break;
            case CommandType::Start:
                endpoint.start_commands.append(command);
                break;
            case CommandType::Reset:
                endpoint.reset_commands.append(command);
                break;
            case CommandType::ConfigAll:
            case CommandType::Other:
                break;
            }
        }
        // Every command, attached or not, is kept in commands_.
        commands_.append(command);
    }
}

// The plugin's result codes are not checked, and a failing command does not stop the rest.
void Board::SendAll(const QList<BoardCommand>& commands)
{
    for (const BoardCommand& command : commands)
        SendCommand(command.path);
}

void Board::Reconfigure(const QJsonObject& entry)
{
    // Posted without waiting; the configuration commands are posted after the value writes.
    ApplyConfiguration(entry, false);
    // The command lists are fixed after start-up.
    OnWorker([this] { SendConfiguration(); }, false);
}

// Waits, through OnWorker(), for the whole command sequence.
void Board::Configure()
{
    OnWorker([this] { SendConfiguration(); }, true);
}

// Board-wide first: only the first ConfigAll command if there is one, otherwise every Config
// command not attached to an endpoint. Then each endpoint, in list order, gets its stop and config
// commands, and its start commands when enabled.
void Board::SendConfiguration()
{
    bool sent_config_all = false;
    for (const BoardCommand& command : qAsConst(commands_)) {
        if (command.command_type == CommandType::ConfigAll) {
            SendCommand(command.path);
            sent_config_all = true;
            break;
        }
    }
    if (!sent_config_all) {
        for (const BoardCommand& command : qAsConst(commands_)) {
            if (command.command_type == CommandType::Config && !command.attached)
                SendCommand(command.path);
        }
    }
    for (const BoardEndpoint& endpoint : qAsConst(endpoints_)) {
        SendAll(endpoint.stop_commands);
        SendAll(endpoint.config_commands);
        if (endpoint.enable)
            SendAll(endpoint.start_commands);
    }
}

// Stop commands go to every endpoint, enabled or not.
void Board::StopEndpoints()
{
    for (const BoardEndpoint& endpoint : qAsConst(endpoints_))
        SendAll(endpoint.stop_commands);
}

// Only enabled endpoints are reset and then started.
void Board::StartEndpoints()
{
    for (const BoardEndpoint& endpoint : qAsConst(endpoints_)) {
        if (!endpoint.enable)
            continue;
        SendAll(endpoint.reset_commands);
        SendAll(endpoint.start_commands);
    }
}
