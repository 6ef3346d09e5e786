#pragma once

// Pieces shared by the histogramming sinks (spectrum, time distribution, position,
// image): client request parsing (protocol/request.h), the run flag with its three
// commands, counter grids that a worker fills while the message thread reads them, a
// reply buffer that builds large JSON texts by appending, and the counting worker they
// all run.
//
// Threads: a worker adds to a CounterGrid and reads the RunFlag; the main thread parses
// requests, reads and clears grids and flips the flag. Grid counters are relaxed atomics
// (no counter is ever torn and nothing waits on a lock); a reply may mix counts from
// before and after an event, as a snapshot of a running histogram does.

#include "analysis/fit_request.h"
#include "framework/orvane_worker.h"
#include "protocol/command_table.h"
#include "protocol/request.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace analysis {

// Client texts of the shared commands.
using protocol::kAck;                   // [{"response": true}]
extern const char* const kStatusFree;   // [{"response": true, "status":"freerun"}]
extern const char* const kStatusIdle;   // [{"response": true, "status":"idle"}]

// Largest counter grid a block accepts (rows x columns); 256 MiB of counters. A larger
// configuration is refused like a missing dimension, instead of exhausting memory.
constexpr qint64 kMaxCounters = qint64(1) << 26;

// A configuration integer: a JSON number with an integral value that fits a signed
// 32-bit integer; anything else reads as 0.
qint32 ReadInt(const QJsonValue& value);
// A configuration number: non-numbers read as 0.0.
double ReadDouble(const QJsonValue& value);

// Client request parsing lives in the protocol unit, which the network front shares.
using protocol::HasDuplicateKeys;
using protocol::ParseRequest;
using protocol::Request;

// Run flag: idle at creation, "freerun" while counting.
class RunFlag
{
public:
    bool Running() const { return m_running.load(std::memory_order_acquire); }
    void Set(bool running) { m_running.store(running, std::memory_order_release); }

private:
    std::atomic<bool> m_running{false};
};

// Builds a reply text; every character is ASCII.
class ReplyBuffer
{
public:
    void Reserve(std::size_t bytes);
    void Append(const char* literal);
    void Append(char c) { *Room(1) = c; ++m_size; }
    void AppendInt(qint64 value);
    // printf's "%g" (precision 6), independent of the process locale.
    void AppendGeneral(double value);
    std::size_t Size() const { return m_size; }
    // Starts a new text; the memory of the last one stays for reuse.
    void Clear() { m_size = 0; }
    // Appends the text to *out. Into an empty *out the text goes as a QString shared
    // with this buffer, whose memory is reused by the next reply once the last one has
    // been sent: a block that keeps its buffer builds a large reply into memory that is
    // already mapped, which costs far less than fresh pages for every reply.
    void AppendTo(QString* out);

    // For bulk writers: room for `bytes` more characters at the end of the text; write
    // through the pointer, then Commit the end of what was written. Any other call on
    // the buffer invalidates the pointer.
    char* Room(std::size_t bytes);
    void Commit(const char* end) { m_size = std::size_t(end - m_data.get()); }

private:
    // Not a std::string: growing one zero-fills, and large replies are written in bulk.
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    QString m_published;
};

// rows x columns signed 32-bit counters, all zero at creation. Counters wrap like
// plain 32-bit integers. Add/Exchange from any thread; every call is lock-free.
class CounterGrid
{
public:
    CounterGrid() = default;
    // Both dimensions >= 0 and their product within kMaxCounters (else an empty grid).
    CounterGrid(qint32 rows, qint32 columns);
    CounterGrid(const CounterGrid&) = delete;
    CounterGrid& operator=(const CounterGrid&) = delete;

    static bool Fits(qint64 rows, qint64 columns);

    qint32 Rows() const { return m_rows; }
    qint32 Columns() const { return m_columns; }

    void Add(qint32 row, qint32 column)
    {
        m_counts[Index(row, column)].fetch_add(1, std::memory_order_relaxed);
    }
    void Store(qint32 row, qint32 column, qint32 value)
    {
        m_counts[Index(row, column)].store(value, std::memory_order_relaxed);
    }
    qint32 Value(qint32 row, qint32 column) const
    {
        return m_counts[Index(row, column)].load(std::memory_order_relaxed);
    }
    void Clear();
    // How often Clear() ran: counts taken before a clear are no longer in the grid.
    quint64 Clears() const { return m_clears.load(std::memory_order_acquire); }

    // Every counter, row by row (the writer may go on meanwhile).
    std::vector<qint32> Copy() const;

    // "[" c0 "," c1 ... "]" for one row; with take, every counter is read and zeroed
    // in one step, so no event is lost between the read and the clear.
    void AppendRow(ReplyBuffer& out, qint32 row, bool take = false);
    // "{\"data\":[" row0 "," row1 ... "]}" (the image and heatmap layout).
    void AppendImage(ReplyBuffer& out, bool take = false);

private:
    std::size_t Index(qint32 row, qint32 column) const
    {
        return std::size_t(row) * std::size_t(m_columns) + std::size_t(column);
    }

    qint32 m_rows = 0;
    qint32 m_columns = 0;
    std::vector<std::atomic<qint32>> m_counts;
    std::atomic<quint64> m_clears{0};
};

// The counts of a grid at one instant, with the clears seen by then.
struct GridSnapshot
{
    bool taken = false;
    quint64 clears = 0;
    std::vector<qint32> counts;
};

// How a saved grid is written: one {"data":[...]} per channel (spectra), or one
// {"data":[[...],...]} image (image, position heat map).
enum class GridLayout { Channels, Image };

// The "get_data" reply of a per-channel histogram: "[" + one "{\"data\":[...]}" per
// channel whose mask entry is set, ascending, separated by "," + "]". The grid holds
// one row per channel.
void AppendChannels(ReplyBuffer& out, CounterGrid& grid, const std::vector<char>& mask);

// Runs "reset", "data_get_status" or "run_control" and appends its reply. Returns
// false, touching nothing, for any other command. reset() clears the block's data.
template <typename ResetFn>
bool HandleRunControl(const Request& request, RunFlag& flag, ResetFn&& reset, QString* out)
{
    if (request.cmd == QLatin1String("reset")) {
        reset();
        out->append(QLatin1String(kAck));
        return true;
    }
    if (request.cmd == QLatin1String("data_get_status")) {
        out->append(QLatin1String(flag.Running() ? kStatusFree : kStatusIdle));
        return true;
    }
    if (request.cmd == QLatin1String("run_control")) {
        flag.Set(request.status == QLatin1String("freerun"));
        out->append(QLatin1String(kAck));
        return true;
    }
    return false;
}

// Declares "reset" (clears the block's data), "data_get_status" and "run_control" on the
// flag that `flag` gives; a null flag (a block without a worker) answers nothing.
void DeclareRunControl(protocol::CommandTable& table, std::function<RunFlag*()> flag,
                       std::function<void()> clear);

// Declares "get_data" (the requested channels of the grid, in the block's kept reply
// buffer) and the run-control commands of a one-dimensional histogram sink; "reset"
// clears the grid. A null grid or flag answers nothing.
struct ChannelHistogramParts
{
    CounterGrid* counts = nullptr;
    RunFlag* flag = nullptr;
    ReplyBuffer* reply = nullptr;
};
void DeclareChannelHistogram(protocol::CommandTable& table, std::function<ChannelHistogramParts()> parts);

// "fit" and the channel histogram's commands of a spectrum block whose worker is
// `*thread` (read at each message; null until the block has one).
template <typename Thread>
void DeclareSpectrumCommands(protocol::CommandTable& table, Thread* const* thread, ReplyBuffer* reply)
{
    table.DeclareAnswer(QStringLiteral("fit"), protocol::Shape::Args, protocol::Access::Read,
                        [thread](const protocol::Message& message) {
                            if (*thread == nullptr)
                                return QString();
                            return FitAnswer(message, (*thread)->Counts(), (*thread)->Config().gain);
                        });
    DeclareChannelHistogram(table, [thread, reply] {
        ChannelHistogramParts parts;
        if (*thread != nullptr)
            parts = {&(*thread)->Counts(), &(*thread)->Run(), reply};
        return parts;
    });
}

// "get_data" of a one-dimensional histogram sink (spectrum, time distribution): the
// requested channels of `counts`, in the block's kept reply buffer. The run-control
// commands act on `flag`, and "reset" clears `counts`. Main thread.
void AnswerChannelHistogram(const QString& data_in, CounterGrid& counts, RunFlag& flag,
                            ReplyBuffer& reply, QString* data_out);

// A block whose analysis is kept with every recording run: at each stop the commands
// block writes histograms/<block name>.json into the run folder,
//   {"path": FullPath, "type": block type, "parameters": the configuration's
//    "parameters" array, "data": the block's data as its get_data reply gives it},
// and with the storage option "reset_histograms_on_run" clears it when a run starts.
// Main thread.
class CountingWorker;

class RunAnalysis
{
public:
    virtual ~RunAnalysis();

    // Run boundaries. The counts kept with a run are those taken between its start and
    // its stop, whatever the live view held before: the counting worker copies its grid
    // when the first drain marker after `after` (OrvaneWorker::NextMarkerSequence) passes
    // it, which puts the copy exactly between the events read before the drain and those
    // read after. Arm, then drain, then await (false when the marker did not come in time).
    void ArmRunBoundary(bool start, quint64 after);
    bool AwaitRunBoundary(bool start, int wait_ms);
    // The "data" saved with the run: the kept grid's counts from the start copy to the
    // stop copy (all of it since a clear when the grid was cleared during the run); a
    // block with no kept grid gives RunData().
    QString RunCounts();

    // Whether there is something to keep now (a histogram counts only in freerun).
    virtual bool SavesWithRun() const = 0;
    // The "data" of the saved file: a JSON text, as the block's get_data reply.
    virtual QString RunData() = 0;
    // Clears the data as the block's "reset" does.
    virtual void ResetForRun() = 0;
    // The configuration's "parameters" array, as it stood.
    const QJsonArray& Parameters() const { return m_parameters; }

protected:
    // Also reads the parameter "run_control": "freerun" (counting from start-up).
    void KeepParameters(const QJsonObject& configuration);
    // The grid that `worker` fills and that runs keep, written as `layout`; sets the
    // worker's run flag when the configuration asks for freerun from the start.
    void KeepRunCounts(CountingWorker* worker, CounterGrid* grid, GridLayout layout);

private:
    QJsonArray m_parameters;
    bool m_freerunAtStart = false;
    CountingWorker* m_counter = nullptr; // the block's worker, owned by the block
    CounterGrid* m_grid = nullptr;       // the worker's
    GridLayout m_layout = GridLayout::Channels;
};

// Writes histograms/<name>.json of one block into run_folder, whole or not at all; false
// (logged, and the reason in `error`) when the name is no file name or the file cannot
// be written.
bool SaveWithRun(RunAnalysis& analysis, const QString& name, const QString& path,
                 const QString& type, const QString& run_folder, QString* error = nullptr);

// Every channel of a per-channel histogram in its get_data form (spectrum, time
// distribution).
QString AllChannels(CounterGrid& grid);

// Worker of a histogramming sink: takes every entry of the block's input pins, hands it
// to Count() and frees it. Passive: it runs on the chain runtime's pool. Count() reads
// the run flag, which the message thread flips. A derived worker calls Stop() in its own
// destructor, before its members go.
class CountingWorker : public OrvaneWorker
{
    Q_OBJECT

public:
    CountingWorker(const QList<PinInput*>& inputs, const QString& name);
    ~CountingWorker() override;

    RunFlag& Run() { return m_run; }
    // Packets taken and freed so far (statistics; tests wait on it).
    quint64 PacketsTaken() const { return m_packets.load(std::memory_order_acquire); }

    // Worker thread; public so each counting rule can be tested without threads.
    virtual void Count(const PinEntry& entry) = 0;

    // Run boundaries (RunAnalysis): the grid copied at a marker. Main thread.
    void KeepGrid(CounterGrid* grid) { m_kept = grid; }
    void ArmSnapshot(int which, quint64 after);
    bool AwaitSnapshot(int which, int wait_ms);
    // The copy once taken (else `taken` is false). Main thread, after AwaitSnapshot.
    GridSnapshot TakeSnapshot(int which);

protected:
    void OnEntry(PinEntry& entry) override;
    void OnMarker(PinEntry& marker) override;
    bool Running() const { return m_run.Running(); }

private:
    CounterGrid* m_kept = nullptr;
    // [0] start, [1] stop; guarded by m_snapMutex. A copy is taken while armed.
    std::mutex m_snapMutex;
    std::condition_variable m_snapTaken;
    bool m_armed[2] = {false, false};
    quint64 m_after[2] = {0, 0};
    GridSnapshot m_snap[2];
    RunFlag m_run;
    std::atomic<quint64> m_packets{0};
};

} // namespace analysis
