#pragma once

#include "framework/orvane_block.h"
#include "framework/orvane_worker.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <vector>

class Process_Tee;

// The tee's worker: takes every entry from the input and gives each output an entry of
// its own that shares the one packet (packets are immutable once pushed; a consumer
// that changes one gets its own copy). Drain markers are passed to every output.
// Passive: it runs on the chain runtime's pool.
class Tee_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    Tee_Thread(const QString& name, QList<PinInput*>& inputs, QList<PinOutput*>& outputs);

    // Entries taken from the input, any thread.
    quint64 EntriesHandled() const { return m_handled.load(std::memory_order_relaxed); }

protected:
    qint64 Process() override;

private:
    static constexpr int kBatch = 256;
    static constexpr int kRounds = 8; // batches per run before the pool thread is handed back

    QList<PinInput*>& m_inputs;
    std::vector<PinEntry> m_in;  // pool thread only
    std::vector<PinEntry> m_out; // pool thread only
    QList<PinOutput*>& m_outputs;
    std::atomic<quint64> m_handled{0};
};

// Fans one stream out (block type "tee"): every entry reaching the input goes to each
// of the "output_count" outputs (a top-level configuration key), in order, all sharing
// one packet. The work runs on the block's worker, off the main thread; a full output
// holds the tee back, and so its producer, instead of dropping.
//
// Pins: one input and output_count outputs, all named with "data_type".
// Counters: an event counts as delivered once every output has taken it, and as lost
// when some output refused it.
class Process_Tee : public OrvaneBlock
{
    Q_OBJECT

public:
    Process_Tee(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Process_Tee() override;

    int OutputCount() const { return m_outputCount; }

    // Entries taken from the input, for statistics.
    quint64 EntriesHandled() const { return m_thread != nullptr ? m_thread->EntriesHandled() : 0; }

    BlockCounters Counters() const override;

private:
    QString m_dataType;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    int m_outputCount = 0;
    Tee_Thread* m_thread = nullptr; // owned through SetWorker
};
