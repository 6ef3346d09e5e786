#pragma once

#include <QFunctionPointer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// Qt's "slots" keyword macro would eat RateCounterSet's field of that name.
#pragma push_macro("slots")
#undef slots
#include "framework/log_throttle.h"
#include "varkos2/varkos2_plugin.h"
#pragma pop_macro("slots")

class DeviceWorker;
class QLibrary;

// Kind of a board parameter, from the exact "value_type" text of its entry.
// Real and Text are produced by no "value_type" text; blocks may still test for them.
enum class ParamValueType : int {
    Unknown = -1,  // "value_type" missing or not in the table: matches no kind any user handles
    List = 0,
    U32 = 1,
    Real = 2,
    Text = 3,
    Boolean = 4,
    BoolArray = 5,
    ListArray = 6,
    U32Array = 7,
    StringArray = 8,
};

enum class CommandType : int {
    Config = 0,
    ConfigAll = 1,
    Start = 2,
    Stop = 3,
    Reset = 4,
    Other = 5,
};

struct BoardParameter
{
    QString name;
    QString path;                  // query path used with SetValue/GetValue
    bool writable = true;          // false only for "access": "read_only"
    ParamValueType kind = ParamValueType::Unknown;
    QStringList values;            // per-channel values of the array kinds
    bool direct_apply = false;     // set on the board whenever the configuration is applied
    QString value;                 // scalar value; bool_array: decimal form of the bit mask
};

struct BoardCommand
{
    QString name;
    QString text;
    QString path;                  // query path sent with SendCommand
    CommandType command_type = CommandType::Other;
    bool display_ui = false;       // only the JSON string "true" counts
    bool loop = false;             // likewise
    bool attached = false;         // an endpoint named by "endpoint_type" was found
};

struct BoardEndpoint
{
    QString name;                  // commands attach by this name
    QString text;
    QString path;                  // query path of the endpoint's data
    int32_t kind = 1;              // 0 for "energy_sci_u32", 1 otherwise
    bool enable = false;
    QList<BoardCommand> start_commands;
    QList<BoardCommand> stop_commands;
    QList<BoardCommand> config_commands;
    QList<BoardCommand> reset_commands;
};

// The server's model of one opened board: its identity from the configuration file, the
// plugin library that drives it and the handle the plugin returned.
//
// Query wrappers resolve their export by name at every call (-15 when it is missing) and
// return the plugin's result unchanged. They keep no state besides the handle and the open
// flag and take no lock: who serialises calls into a board, and which thread may make each
// call, is decided in varkos2_plugin.h ("Threads"). In short, Open runs at start-up on the
// main thread; the other wrappers may be called from any thread after it and the plugin
// serialises its board I/O. Once the event loop runs, values, parameters and commands that
// clients ask for go through the board's worker (Worker()), so the event loop never waits
// on the plugin; data reads stay on the source threads. The parameter list belongs to the
// main thread (a job gets copies of what it needs); the endpoint and command lists are
// written during start-up only and are read-only afterwards.
class Board
{
public:
    Board(int32_t id, const QString& type, const QString& family, const QString& plugin,
          const QString& name);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Main thread. The board's worker for plugin calls off the event loop, started at the
    // first use; it lives until Close (or the board's end), which stops and joins it first.
    DeviceWorker& Worker();

    // Plugin selection result; the library is not owned and outlives the board.
    void SetLibrary(QLibrary* library, const QString& plugin_base_name);
    QLibrary* Library() const { return library_; }
    const QString& PluginBaseName() const { return plugin_base_name_; }

    int32_t Id() const { return id_; }
    const QString& Name() const { return name_; }
    const QString& Type() const { return type_; }
    const QString& Family() const { return family_; }
    const QString& Plugin() const { return plugin_; }
    uint32_t Handle() const { return handle_; }
    bool IsOpen() const { return open_; }

    const QList<BoardParameter>& Parameters() const { return parameters_; }
    const QList<BoardEndpoint>& Endpoints() const { return endpoints_; }
    const QList<BoardCommand>& Commands() const { return commands_; }
    // Index of the first endpoint with this name, or -1.
    int FindEndpoint(const QString& name) const;

    // Data the board lost before any reader saw it (its download buffers were full), as
    // the words its records carry (varkos2_plugin.h, PluginDataRecord::reserved): the
    // total since the board was opened. Source threads note it; anyone reads it. A rise
    // is logged, at most once a second.
    void NoteLostWords(quint64 total_since_open);
    quint64 LostWords() const { return lost_words_.load(std::memory_order_relaxed); }
    // The events those words held at least.
    static quint64 LostEventsAtLeast(quint64 words) { return words / VARKOS2_QDC_WORDS_PER_EVENT; }

    // Query wrappers.
    int32_t Open(const QString& connection);
    // Disconnects an open board (Varkos2_Close) after stopping its worker (jobs still queued
    // are dropped); the caller makes sure no other call into the plugin is in flight. 0
    // also when the board was not open: nothing to do.
    int32_t Close();
    int32_t SetValue(const QString& path, const QString& value);
    // out is left untouched when the export is missing; otherwise it gets what the plugin
    // wrote into a zeroed 64-byte buffer (up to its first zero byte).
    int32_t GetValue(const QString& path, QString& out);
    int32_t SendCommand(const QString& path);
    // block is the caller's, zeroed by the caller; the records the plugin hangs off it stay
    // the plugin's until the same block is handed to FreePointer with the same path.
    int32_t ReadData(const QString& path, PluginDataBlock* block);
    int32_t FreePointer(const QString& path, PluginDataBlock* block);

    // Preparation from the board's "Hardware" entry. A high-voltage set-point that the HV
    // block would refuse from a client is not written either: logged as "Not applied".
    // ApplyConfiguration and Configure make their plugin calls on the board's worker once
    // it runs (waiting for it, at most kConfigureWaitMs): the plugin reads a value into
    // the node it later sends, so a read between a set and the configuration command
    // would take the set back. Called back to back from the main thread, nothing that
    // reads can come between them.
    void ApplyConfiguration(const QJsonObject& entry);
    void LoadEndpoints(const QJsonObject& entry);
    void LoadCommands(const QJsonObject& entry);

    static constexpr int kConfigureWaitMs = 30000;

    // Standard command sequences; single send results are ignored.
    void Configure();
    // ApplyConfiguration(entry) then Configure(), queued on the board's worker without
    // waiting for it (a configuration file changed while clients are served): the two run
    // there back to back, so no read comes between them. Without a worker, at once.
    void Reconfigure(const QJsonObject& entry);
    void StopEndpoints();
    void StartEndpoints();

    // Parses one parameter entry of "configs"/"elements".
    static BoardParameter ParseParameter(const QJsonObject& element);
    // path with "\ChannelN\" in place of every backslash.
    static QString ChannelPath(const QString& path, int channel);

private:
    // False (logged) when `value` may not be written to `path` (high-voltage set-points).
    bool SetPointAllowed(const QString& path, const QString& value);
    QFunctionPointer Resolve(const char* symbol) const;
    // Runs `calls` on the worker when there is one (see ApplyConfiguration), else here;
    // without `wait` it is only queued there.
    void OnWorker(const std::function<void()>& calls, bool wait);
    void ApplyConfiguration(const QJsonObject& entry, bool wait);
    void SendAll(const QList<BoardCommand>& commands);
    void SendConfiguration();

    uint32_t handle_ = 0;
    int32_t id_ = 0;
    QString name_;
    std::atomic<quint64> lost_words_{0};
    LogThrottle lost_reports_;
    QString type_;
    QString family_;
    QString plugin_;
    QLibrary* library_ = nullptr;
    QString plugin_base_name_;
    QList<BoardParameter> parameters_;
    QList<BoardEndpoint> endpoints_;
    QList<BoardCommand> commands_;
    bool open_ = false;
    std::unique_ptr<DeviceWorker> worker_;
};
