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

public slots:
    void InterpretMessage(QString data_in, QString* data_out) override;

private:
    QString ReadValue(const QString& path) const;
    QString ReportAll() const;
    QString ReportReadOnly() const;

    QString m_dataType;
    Board* m_board = nullptr;
    qint32 m_channels = 0;
};
