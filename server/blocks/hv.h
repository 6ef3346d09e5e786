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
//   Values are read live through the board; one that is not a number reads as null so
//   the reply stays valid JSON.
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

#include <QJsonValue>
#include <QVector>

#include "framework/orvane_block.h"

class Board;

class HV : public OrvaneBlock
{
    Q_OBJECT

public:
    HV(QObject* parent, const BlockContext& context, const QJsonObject& configuration);

    bool LoadParameters(QJsonObject configuration) override;
    Board* BoundBoard() const { return m_board; }
    qint32 Channels() const { return m_channels; }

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
    QVector<ChannelReading> ReadChannels() const;

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;

private:
    QString ReadValue(const QString& path) const;
    QString ReportAll() const;
    QString ReportReadOnly() const;

    QString ChannelCommand(const QString& cmd, const QJsonValue& channel, const QString& param,
                           const QJsonValue& value);
    QString SwitchOn(int channel);
    QString SwitchOff(int channel);
    QString AllChannelsOn();
    QString SetPoint(int channel, const QString& param, const QJsonValue& value);
    int BoardChannels() const;
    bool HasNode(const QString& path) const;
    bool Tripped(int channel) const;
    void KeepTrippedOff();
    QString SendChannels();

    QString m_dataType;
    Board* m_board = nullptr;
    qint32 m_channels = 0;
};
