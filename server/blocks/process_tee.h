#pragma once

#include "framework/orvane_block.h"

#include <QJsonObject>
#include <QString>

#include <vector>

// Fans one stream out: every entry reaching the input is deep-copied (payloads
// included) into each output, so that no two consumers share a payload; the entry
// that came in is then destroyed. No worker: the work runs in the input slot on the
// main thread, which drains the pin completely each time.
class Process_Tee : public OrvaneBlock
{
    Q_OBJECT

public:
    Process_Tee(QObject* parent, const BlockContext& context, const QJsonObject& configuration);

    int OutputCount() const { return m_outputCount; }

    // Entries taken from the input, for statistics.
    quint64 EntriesHandled() const { return m_handled; }

public slots:
    void NewDataInTheInputPin(int FifoLevel) override;

private:
    QString m_dataType;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    int m_outputCount = 0;
    quint64 m_handled = 0;
    std::vector<PinEntry> m_batch; // reused between calls
};
