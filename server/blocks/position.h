#pragma once

#include "framework/log_throttle.h"
#include "framework/orvane_block.h"
#include "histogram_toolkit.h"

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <deque>
#include <vector>

class PinInput;

// Pairs the two ends of each position-sensitive detector within a packet and keeps a
// heatmap (y row x detector column) and a short history of the points found.
class Position_Thread : public analysis::CountingWorker
{
    Q_OBJECT

public:
    struct Settings
    {
        std::vector<qint32> positions;           // per channel: x column of its detector
        std::vector<qint32> correlated_channels; // per channel: the other end's channel
        double energy_cut_min = 0.0;
        double energy_cut_max = 4294967295.0;
        qint32 y_positions = 256;
        bool enabled = true; // false: take and free packets, count nothing
    };

    struct Point
    {
        double x = 0.0;
        double ratio = 0.0;
    };
    using PacketPoints = std::vector<Point>;

    // Entries kept beyond the newest one; the history never holds more than this + 1.
    static constexpr int kHistoryLimit = 100;

    Position_Thread(const QList<PinInput*>& inputs, const QString& name, const Settings& settings);
    ~Position_Thread() override;

    analysis::CounterGrid& Heatmap() { return m_heatmap; } // y_positions rows
    const Settings& Config() const { return m_settings; }

    // Any thread: hands over the history, newest packet first, and empties it.
    std::deque<PacketPoints> TakeHistory();
    void ClearHistory();

    void Count(const PinEntry& entry) override;

private:
    const Settings m_settings;
    LogThrottle m_discards; // "Discrding energy", per pair outside the energy cut
    const qint32 m_columns;
    analysis::CounterGrid m_heatmap;
    std::vector<const OrvanePayload_Energy*> m_events; // worker only; reused per packet

    QMutex m_historyMutex; // guards m_history only, never held while a reply is built
    std::deque<PacketPoints> m_history;
};

// Sink: position reconstruction by charge division ("position").
class Position : public OrvaneBlock, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    Position(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Position() override;

    bool LoadParameters(QJsonObject configuration) override;

    Position_Thread* Thread() const { return m_thread; }

    // analysis::RunAnalysis: saved while in freerun, as get_data with "source": "heatmap".
    bool SavesWithRun() const override;
    QString RunData() override;
    void ResetForRun() override;

public slots:

private:
    void DeclareCommands();
    QString m_dataType;
    Position_Thread::Settings m_settings;
    Position_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
    analysis::ReplyBuffer m_reply; // kept so large replies reuse their memory (message thread)
};
