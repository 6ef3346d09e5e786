#pragma once

#include "framework/orvane_block.h"
#include "histogram_toolkit.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>

class PinInput;

// Counts raw energies per channel into a fixed bins x channels grid.
class Histogram_Thread : public analysis::CountingWorker
{
    Q_OBJECT

public:
    struct Settings
    {
        qint32 bin_number = 0;
        qint32 ch_number = 0;
        double gain = 1.0;
        double energy_cut_min = 0.0;
        double energy_cut_max = 4294967295.0;
        bool enabled = true; // false: take and free packets, count nothing
    };

    Histogram_Thread(const QList<PinInput*>& inputs, const QString& name, const Settings& settings);
    ~Histogram_Thread() override;

    // Read from the message thread while the worker counts.
    analysis::CounterGrid& Counts() { return m_counts; } // ch_number rows of bin_number
    const Settings& Config() const { return m_settings; }

    void Count(const PinEntry& entry) override;

private:
    const Settings m_settings; // fixed before the thread starts
    analysis::CounterGrid m_counts;
};

// Sink: energy spectrum per channel, answered to clients on request.
class Histogram : public OrvaneBlock, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    Histogram(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Histogram() override;

    bool LoadParameters(QJsonObject configuration) override;

    Histogram_Thread* Thread() const { return m_thread; }

    // analysis::RunAnalysis: saved while in freerun, as get_data of every channel.
    bool SavesWithRun() const override;
    QString RunData() override;
    void ResetForRun() override;

public slots:

private:
    void DeclareCommands();
    QString m_dataType;
    qint32 m_binNumber = 0;
    qint32 m_chNumber = 0;
    double m_gain = 1.0;
    double m_energyCutMin = 0.0;
    double m_energyCutMax = 4294967295.0;
    Histogram_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
    analysis::ReplyBuffer m_reply; // kept so large replies reuse their memory (message thread)
};
