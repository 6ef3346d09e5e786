#pragma once

#include "framework/acquisition.h"
#include "framework/orvane_block.h"
#include "framework/log_throttle.h"
#include "framework/orvane_worker.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class Board;
class Source;
struct BoardCommand;
struct PluginDataBlock;
struct SourceCalibration;

// Polls one board endpoint, turns each read into payloads and pushes them into the
// block's first output pin; every block read goes back to the plugin through
// FreePointer, whatever its content.
//
// Threads: constructed and destroyed on the main thread, run() on its own thread.
// The settings the block may change later (interval, calibration, run timer) are
// atomics or copied under a short lock, so the worker never sees a torn value.
class Source_Thread : public OrvaneWorker
{
    Q_OBJECT

public:
    Source_Thread(const QString& name, Board* board, const QString& endpoint_path,
                  int endpoint_index, const QString& data_type, QList<PinOutput*>& outputs,
                  const std::atomic<double>& download_interval);

    // Any thread.
    void SetCalibration(const QString& expression, bool use_board_kev);
    void RestartRunTimer();
    // Any thread: read what the board still holds, then push drain marker `sequence`
    // behind it. The marker reaches every block downstream after those events.
    void RequestMarker(quint64 sequence);

    // Decodes one block read from the endpoint and pushes what it yields; does not free
    // the block. Worker thread (public so that tests can feed hand-made blocks).
    void Decode(const PluginDataBlock& block);

    // Blocks read with a result of 0 and records / handed back through FreePointer.
    quint64 ReadCount() const { return m_reads.load(std::memory_order_relaxed); }
    quint64 FreeCount() const { return m_frees.load(std::memory_order_relaxed); }

protected:
    void run() override;

private:
    enum class Kind { Energy, EnergyPair, Waveform, RateCounters, Other };

    void DecodeEnergy(const PluginDataBlock& block, bool board_kev, SourceCalibration& cal);
    void DecodeEnergyPair(const PluginDataBlock& block, bool board_kev, SourceCalibration& cal);
    void DecodeWaveform(const PluginDataBlock& block);
    void DecodeRateCounters(const PluginDataBlock& block);
    // One entry into the output; a drain marker is an entry with `marker` and no packet.
    // Queues an entry for the output; Flush() pushes the queue as one batch.
    void Push(DataPacketPtr packet, quint64 tag1, quint64 tag2, quint64 marker = 0);
    void Flush();
    static constexpr size_t kPushBatch = 256;
    std::vector<PinEntry> m_pending; // reader thread only
    // One read of the endpoint, decoded and handed back; true when it carried records.
    bool ReadOnce();
    // Sleeps up to ms, less when a marker is requested; false on stop.
    bool SleepUntilMarkerRequest(int ms);
    int IntervalMs() const;
    double RunSeconds() const;

    const QString m_name;
    Board* const m_board;
    const QString m_endpointPath;
    const int m_endpointIndex;
    const QString m_dataType;
    const QString m_entryType; // "energy" for energy pairs, else the data type
    const Kind m_kind;
    QList<PinOutput*>& m_outputs;
    const std::atomic<double>& m_downloadInterval;

    mutable QMutex m_calibrationMutex; // guards the two fields below, never held while decoding
    QString m_expression;
    bool m_useBoardKev = false;

    std::atomic<qint64> m_runStartNs;
    std::atomic<quint64> m_reads{0};
    std::atomic<quint64> m_frees{0};
    std::atomic<quint64> m_markerRequest{0};
    LogThrottle m_waveReads;  // "W OK", per waveform read
    LogThrottle m_waveErrors; // "W ERR"
};

class Source : public OrvaneBlock, public Acquisition
{
    Q_OBJECT

public:
    Source(QObject* parent, const BlockContext& context, const QJsonObject& configuration);
    ~Source() override;

    bool LoadParameters(QJsonObject configuration) override;

    const QString& DataType() const override { return m_dataType; }
    const QString& EndpointPath() const { return m_endpointPath; }
    Board* BoundBoard() const override { return m_board; }
    int EndpointIndex() const { return m_endpointIndex; }
    double DownloadInterval() const { return m_downloadInterval.load(std::memory_order_relaxed); }
    const QString& CalibrationExpression() const { return m_expression; }
    bool UseBoardKev() const { return m_useBoardKev; }
    Source_Thread* SourceWorker() const { return m_thread; }

    // Events read from the board (all it made payloads of), pushed, and refused.
    BlockCounters Counters() const override;

    // Main thread: see Source_Thread::RequestMarker. False when the block has no
    // running worker, so no marker will come.
    bool RequestMarker(quint64 sequence) override;
    bool WorkerRunning() const override { return m_thread != nullptr && m_thread->isRunning(); }

public slots:
    void Run() override;
    void Stop() override;
    void Flush() override;
    void Start() override;

private:
    bool Bind(const QJsonObject& configuration);
    void SendCommands(const QList<BoardCommand>& commands);

    QString m_dataType;
    QString m_endpointPath;
    Board* m_board = nullptr;
    QList<Board*>* m_boards = nullptr;
    QList<OrvaneBlock*>* m_blocks = nullptr;
    int m_endpointIndex = -1;
    std::atomic<double> m_downloadInterval{10.0};
    QString m_expression;
    bool m_useBoardKev = false;
    Source_Thread* m_thread = nullptr; // owned through SetWorker
};

// Start-up: calls Run() of every source block in the list, which starts its worker.
void RunSourceBlocks(const QList<OrvaneBlock*>& blocks);
