#pragma once

#include "framework/orvane_block.h"
#include "histogram_toolkit.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>

class PinInput;

// Counts event timestamps per channel, in bins of a fixed width.
class time_distribution_Thread : public analysis::CountingWorker
{
    Q_OBJECT

public:
    struct Settings
    {
        qint32 bin_number = 0;
        qint32 ch_number = 0;
        double binning = 0.0;
        bool enabled = true; // false: take and free packets, count nothing
    };

    time_distribution_Thread(const QList<PinInput*>& inputs, const QString& name,
                             const Settings& settings);
    ~time_distribution_Thread() override;

    analysis::CounterGrid& Counts() { return m_counts; } // ch_number rows of bin_number
    const Settings& Config() const { return m_settings; }

    void Count(const PinEntry& entry) override;

private:
    const Settings m_settings;
    analysis::CounterGrid m_counts;
};

// Sink: time-of-flight histogram per channel ("tof_histogram").
class time_distribution : public OrvaneBlock, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    time_distribution(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~time_distribution() override;

    bool LoadParameters(QJsonObject configuration) override;

    time_distribution_Thread* Thread() const { return m_thread; }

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
    double m_binning = 0.0;
    time_distribution_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
    analysis::ReplyBuffer m_reply; // kept so large replies reuse their memory (message thread)
};
