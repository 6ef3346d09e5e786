#pragma once

// High-voltage block (block type "hv"): the client's handle on a high-voltage board.
//
// No pins, no worker. Bound at construction to the board named by the last "source" of
// its "sources" array (FullPath "Hardware/" + that name); unbound when no such board is
// open, in which case it warns once and answers value requests with an error.
//
// Parameters: "n_channels" (integer, default 0): channels read for array parameters.
//
// Messages ("args" objects, later keys override earlier ones), main thread:
//   "hv_global_on" / "hv_global_off": send commands\global_on|off, then Configure();
//       no reply text.
//   "get_all_ch_values" + "param" "all": {"response":"ok","<name>":v,"<array>":[v,...]}
//   "get_all_ch_values" + "param" "read_only": {"data":[{"<name>":v},...]} for the
//       parameters configured "read_only".
//   Values come from the block's snapshot of the board; one that is not a number reads
//   as null so the reply stays valid JSON.
//
// Threads: the block never calls the plugin itself. Every call goes through the board's
// worker (devices/device_worker.h): the snapshot is read there once a second and at once
// after each change, and commands run there. A message answered later gets reads from the
// snapshot at once and commands when the board has done them (with the snapshot already
// read again, so a read after the reply sees the change); a read before the first
// snapshot is in waits for it; a block destroyed before the board has answered gives
// no reply. The synchronous InterpretMessage, for callers
// that need the answer before they return, waits for the worker (at most kWaitMs): it
// reads the snapshot again before a read, so it answers what the board has now.
//
// Per-channel commands, each with "channel" (a number, 0-based), answered
// [{"response": true}] or [{"response": false, "reason": "..."}] and checked in full
// before anything changes:
//   "hv_channel_on" / "hv_channel_off": the channel's own switch (its "enable"), sent with
//       the channel configuration. Switching on while the board is globally off opens the
//       global gate for this channel alone: the other channels are off then and their
//       enable is cleared, so nothing else comes on.
//   "hv_channel_set" + "param" + "value" (a number): one set-point through the plugin's
//       channel node: v_set and i_set (0 up to the board's maximum), ramp_up, ramp_down
//       (above 0), trip (0 or more), i_monitor_range and power_down (0 or 1).
//   "hv_channel_reset_trip": the board clears a trip only when the channel is switched on
//       again (there is no reset of its own), so this switches a tripped channel on and
//       refuses a channel that is not tripped.
// While the gate is open every channel command first clears the enable of tripped
// channels: re-sending the channel configuration would otherwise switch them back on.
//
// "hv_all_channels_on" (no "channel"): every channel of the board on, whatever its enable
// was (a tripped one too: switching on is its reset), answered as the per-channel
// commands. "hv_global_on" powers only the channels whose enable is set, and switching
// one channel on while the gate is closed clears the others' enables: a page's "all on"
// must not depend on what was switched alone before.

#include <QHash>
#include <QJsonValue>
#include <QVector>

#include <memory>

#include "framework/orvane_block.h"

class Board;
class QTimer;

class HV : public OrvaneBlock
{
    Q_OBJECT

public:
    HV(QObject* parent, const BlockContext& context, const QJsonObject& configuration);

    bool LoadParameters(QJsonObject configuration) override;
    Board* BoundBoard() const { return m_board; }
    qint32 Channels() const { return m_channels; }

    // How long InterpretMessage and ReadChannels wait for the board's worker.
    static constexpr int kWaitMs = 5000;

    // One channel's monitored values as get_all_ch_values reads them; NaN when the board
    // gives no number.
    struct ChannelReading
    {
        int channel = 0;
        QString name;
        double volts = 0.0;     // v_mon
        double microamps = 0.0; // i_mon
        double on = 0.0;        // enable
        double tripped = 0.0;   // 1 when the status says tripped
        double over_current = 0.0; // 1 when the status says over current
    };
    // Main thread: the first "n_channels" channels that the board has; none when unbound.
    // Reads the board again through the worker (waits at most kWaitMs; the snapshot
    // when the board does not answer in time).
    QVector<ChannelReading> ReadChannels() const;
    // The same from the snapshot as it is: never waits.
    QVector<ChannelReading> SnapshotChannels() const;

    // One value read from the board: the plugin's status and text.
    struct Read
    {
        int32_t status = 0;
        QString text;
    };
    using Values = QHash<QString, Read>;

private:
    struct Message;
    struct Outcome;

    // The commands, through the table: reads answered from the snapshot, commands on
    // the board's worker; AnswerNow for a caller that needs the reply before it returns.
    void DeclareCommands();
    void AnswerLater(const Message& message, Reply reply);
    QString AnswerNow(const Message& message);

    // What a refresh reads: every reported value and every channel reading's node.
    QStringList SnapshotPaths() const;
    // Posts a refresh unless one is queued already.
    void RefreshLater();
    // Reads the snapshot again and waits for it (at most kWaitMs).
    void RefreshNow();
    // Takes values read by the job numbered `sequence`, unless a later job's are in.
    void Install(quint64 sequence, const Values& values);
    // The job for a command: runs on the worker, fills `outcome`.
    std::function<void()> CommandJob(const Message& message, const std::shared_ptr<Outcome>& outcome);
    // Main thread, once the job has run: notes the changes and takes the values.
    QString Finish(const Outcome& outcome, const QString& client);
    // A read's reply or a refusal that needs no board; false when the message goes to the board.
    bool AnswerAtOnce(const Message& message, QString* reply) const;

    QVector<ChannelReading> Channels(const Values& values) const;
    QString ReadValue(const QString& path) const;
    QString ReportAll() const;
    QString ReportReadOnly() const;

    QString m_dataType;
    Board* m_board = nullptr;
    qint32 m_channels = 0;
    QTimer* m_refresh = nullptr;
    Values m_snapshot;
    quint64 m_posted = 0;    // jobs numbered in posting order (the worker keeps it)
    quint64 m_installed = 0; // the job whose values the snapshot holds
    bool m_refreshQueued = false;
};
