#pragma once

#include "framework/orvane_block.h"
#include "histogram_toolkit.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <limits>
#include <vector>

class PinInput;

// Counts, per detector p (inputs 2p and 2p+1 read at its two ends), the sum of both
// calibrated energies when both inputs fire in the same packet.
class PairSpectrum_Thread : public analysis::CountingWorker
{
    Q_OBJECT

public:
    struct Settings
    {
        qint32 bin_number = 0;
        qint32 ch_number = 0;          // detectors
        double gain = 1.0;             // bins per keV
        double energy_cut_min = 0.0;   // keV, on the sum
        double energy_cut_max = 4294967295.0;
        bool ratio_gate = false;       // count only A / (A + B) within [ratio_min, ratio_max]
        double ratio_min = 0.0;
        double ratio_max = 1.0;
        bool enabled = true; // false: take and free packets, count nothing
    };

    PairSpectrum_Thread(const QList<PinInput*>& inputs, const QString& name, const Settings& settings);
    ~PairSpectrum_Thread() override;

    // Read from the message thread while the worker counts.
    analysis::CounterGrid& Counts() { return m_counts; } // ch_number rows of bin_number
    const Settings& Config() const { return m_settings; }

    void Count(const PinEntry& entry) override;

private:
    // One input of a pair waiting in the current packet for the other one. Slots are
    // valid only while `packet` matches, so nothing is cleared or allocated per packet.
    struct Pending
    {
        quint64 packet = 0;
        int side = 0; // 0: input 2p (A), 1: input 2p+1 (B)
        double energy = 0.0;
    };

    void CountPair(qint32 pair, double a, double b);

    const Settings m_settings; // fixed before the thread starts
    analysis::CounterGrid m_counts;
    std::vector<Pending> m_pending; // one per detector; worker thread only
    quint64 m_packet = 0;
};

// Sink: sum-energy spectrum per detector, with an optional position gate.
class PairSpectrum : public OrvaneBlock, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    PairSpectrum(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~PairSpectrum() override;

    bool LoadParameters(QJsonObject configuration) override;

    PairSpectrum_Thread* Thread() const { return m_thread; }

    // analysis::RunAnalysis: saved while in freerun, as get_data of every detector.
    bool SavesWithRun() const override;
    QString RunData() override;
    void ResetForRun() override;

public slots:

private:
    void DeclareCommands();
    QString m_dataType;
    qint32 m_binNumber = 0;
    qint32 m_chNumber = 16;
    double m_gain = 1.0;
    double m_energyCutMin = 0.0;
    double m_energyCutMax = 4294967295.0;
    bool m_ratioGate = false;
    double m_ratioMin = 0.0;
    double m_ratioMax = 1.0;
    QStringList m_invalid; // parameters of the wrong type or out of range
    PairSpectrum_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
    analysis::ReplyBuffer m_reply; // kept so large replies reuse their memory (message thread)
};
