#pragma once

#include "framework/orvane_block.h"
#include "histogram_toolkit.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

class PinInput;

// Counts events per channel laid out row by row as an image (width x height pixels),
// once in an image emptied at every read and once in a cumulative image.
class Image_Thread : public analysis::CountingWorker
{
    Q_OBJECT

public:
    Image_Thread(const QList<PinInput*>& inputs, const QString& name,
                 const QStringList& x_positions, const QStringList& y_positions);
    ~Image_Thread() override;

    analysis::CounterGrid& Immediate() { return m_immediate; }
    analysis::CounterGrid& Cumulative() { return m_cumulative; }
    qint32 Width() const { return m_width; }
    qint32 Height() const { return m_height; }

    void Count(const PinEntry& entry) override;

private:
    const QStringList m_xPositions;
    const QStringList m_yPositions;
    const qint32 m_width;
    const qint32 m_height;
    analysis::CounterGrid m_immediate;
    analysis::CounterGrid m_cumulative;
};

// Sink: per-channel event image ("image").
class Image : public OrvaneBlock, public analysis::RunAnalysis
{
    Q_OBJECT

public:
    Image(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Image() override;

    bool LoadParameters(QJsonObject configuration) override;

    Image_Thread* Thread() const { return m_thread; }

    // analysis::RunAnalysis: saved while in freerun, as get_data with "source": "cumulative".
    bool SavesWithRun() const override;
    QString RunData() override;
    void ResetForRun() override;

public slots:

private:
    void DeclareCommands();
    QString m_dataType;
    QStringList m_xPositions;
    QStringList m_yPositions;
    Image_Thread* m_thread = nullptr; // owned through OrvaneBlock::SetWorker
    analysis::ReplyBuffer m_reply; // kept so large replies reuse their memory (message thread)
};
