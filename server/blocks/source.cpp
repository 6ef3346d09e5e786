// The plugin header names a field "slots", which Qt defines as a keyword macro: it has
// to be seen before any Qt header.
#include "varkos2/varkos2_plugin.h"

namespace {
// Every later access to the set's "slots" field goes through this helper, which sits above the Qt
// includes; a count of zero or less makes the decoder skip the record.
int32_t RateSlotCount(const RateCounterSet& set)
{
    return set.slots;
}
} // namespace

#include "source.h"

#include "block_roles.h"
#include "logging.h"

#include "devices/board.h"
#include "expr/expression.h"
#include "logging.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QMutexLocker>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Reads made after a marker request before the marker goes out.
constexpr int kMarkerReads = 64;

// Event of an "energy" endpoint (32 bytes), as the source expects it from such a board.
struct SourceEnergyEvent
{
    // The fields sit at byte offsets 0, 8, 12, 16, 24, 25, 26 and 28, which fills exactly 32
    // bytes. The static_assert below catches any padding change that would shift a field against
    // the board's records.
    quint64 timestamp;
    quint32 channel;
    quint32 energy_raw;
    double kev;
    quint8 flag_a;
    quint8 flag_b;
    quint8 unused[2];
    quint32 aux_word;
};
static_assert(sizeof(SourceEnergyEvent) == 32, "energy event layout");

// A monotonic clock, so run-time arithmetic is not disturbed by wall-clock changes.
qint64 SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Records [0, n) that the block really holds: never more than the plugin allocated.
int ValidRecords(const PluginDataBlock& block)
{
    // Example: count 10 with allocated 8 gives 8. When allocated is 0 or less, the count is taken
    // as it is. A negative count, or missing records, gives 0, so decoders can loop over [0, n)
    // without further checks.
    if (block.records == nullptr || block.count <= 0)
        return 0;
    int n = block.count;
    if (block.allocated > 0 && block.allocated < n)
        n = block.allocated;
    return n;
}

} // namespace

// Calibration of one block read: the expression compiled once with x bound.
struct SourceCalibration
{
    double x = 0.0;
    expr::Tree tree;

    // Empty text leaves the tree empty, and Energy then yields 0.0 for raw values. The compile
    // error code is not looked at.
    void Compile(const QString& text)
    {
        if (text.isEmpty())
            return;
        const QByteArray utf8 = text.toUtf8();
        expr::Variable var;
        var.name = "x";
        // The tree reads x through this address. The object must therefore stay where it is while
        // the tree is used, which is why Decode keeps it as a local and passes it by reference.
        var.address = &x;
        var.kind = expr::KindVariable;
        int error = 0;
        tree.reset(expr::Compile(utf8.constData(), &var, 1, &error));
    }

    // With use_board_kev the board's own value is returned unchanged. Otherwise the raw value is
    // run through the compiled expression.
    double Energy(bool use_board_kev, quint32 raw, double board_kev)
    {
        if (use_board_kev)
            return board_kev;
        if (!tree)
            return 0.0;
        // Set before evaluating, because the tree reads the variable only through the address
        // bound in Compile.
        x = double(raw);
        return expr::Evaluate(tree.get());
    }
};

// ---- worker -------------------------------------------------------------------------

Source_Thread::Source_Thread(const QString& name, Board* board, const QString& endpoint_path,
                             int endpoint_index, const QString& data_type,
                             QList<PinOutput*>& outputs, const std::atomic<double>& download_interval)
    : OrvaneWorker(nullptr)
    , m_name(name)
    , m_board(board)
    , m_endpointPath(endpoint_path)
    , m_endpointIndex(endpoint_index)
    , m_dataType(data_type)
    , m_entryType(data_type == QLatin1String("energy_pair") ? QStringLiteral("energy") : data_type)
    , m_kind(data_type == QLatin1String("energy")          ? Kind::Energy
             : data_type == QLatin1String("energy_pair")   ? Kind::EnergyPair
             : data_type == QLatin1String("waveform")      ? Kind::Waveform
             : data_type == QLatin1String("rate_counters") ? Kind::RateCounters
                                                           : Kind::Other)
    , m_outputs(outputs)
    , m_downloadInterval(download_interval)
    , m_runStartNs(SteadyNs())
{
    // The run clock started in the initializer list counts from construction until RestartRunTimer
    // resets it at Start or Flush.
    setObjectName(name + QStringLiteral("_Thread"));
}

void Source_Thread::SetCalibration(const QString& expression, bool use_board_kev)
{
    QMutexLocker lock(&m_calibrationMutex);
    m_expression = expression;
    m_useBoardKev = use_board_kev;
}

void Source_Thread::RestartRunTimer()
{
    // Relaxed ordering: only this one value is exchanged between the main thread and the worker.
    m_runStartNs.store(SteadyNs(), std::memory_order_relaxed);
}

double Source_Thread::RunSeconds() const
{
    // Truncated to whole milliseconds, then 0.001 s is added, so the start rates never divide by
    // zero. Example: 1500 ms gives 1.501 s, and 0 ms gives 0.001 s.
    const qint64 ms = (SteadyNs() - m_runStartNs.load(std::memory_order_relaxed)) / 1000000;
    return double(ms) / 1000.0 + 0.001;
}

int Source_Thread::IntervalMs() const
{
    // Truncated like the configured double; a negative or absurd value must not turn
    // into an endless (or negative) sleep.
    const double interval = m_downloadInterval.load(std::memory_order_relaxed);
    // Written as a negation so NaN also returns 0. Examples: 250.7 gives 250, -5 gives 0, and 1e12
    // gives INT_MAX.
    if (!(interval > 0.0))
        return 0;
    if (interval >= double(INT_MAX))
        return INT_MAX;
    return int(interval);
}

// Entries collect in m_pending and go out when kPushBatch is reached or when Decode flushes. A
// marker entry carries a null packet. Without output pins nothing is queued at all.
void Source_Thread::Push(DataPacketPtr packet, quint64 tag1, quint64 tag2, quint64 marker)
{
    if (m_outputs.isEmpty())
        return;
    PinEntry entry;
    entry.data_type = m_entryType;
    entry.source = m_endpointPath;
    entry.tag1 = tag1;
    entry.tag2 = tag2;
    entry.marker = marker;
    entry.packet = std::move(packet);
    m_pending.push_back(std::move(entry));
    if (m_pending.size() >= kPushBatch)
        Flush();
}

// Only the first output pin receives the batch. The pending list is emptied even when there is no
// pin, so it cannot grow.
void Source_Thread::Flush()
{
    // One lock and one wake per batch; waits while the chain is full, which holds the
    // reads back and leaves the rest in the board's buffer.
    if (!m_outputs.isEmpty())
        m_outputs.first()->PushMany(m_pending);
    m_pending.clear();
}

void Source_Thread::run()
{
    const QList<BoardEndpoint>& endpoints = m_board->Endpoints();
    const bool haveEndpoint = m_endpointIndex >= 0 && m_endpointIndex < endpoints.size();

    // Waveform endpoints are configured once, when the thread starts. Their start commands are
    // sent only if the endpoint is enabled.
    if (m_kind == Kind::Waveform && haveEndpoint) {
        const BoardEndpoint& ep = endpoints.at(m_endpointIndex);
        for (const BoardCommand& c : ep.config_commands)
            m_board->SendCommand(c.path);
        if (ep.enable) {
            for (const BoardCommand& c : ep.start_commands)
                m_board->SendCommand(c.path);
        }
    }

    while (!StopRequested()) {
        // The read comes before the marker check, so data taken in this pass is always ahead of
        // the marker.
        const bool ok = ReadOnce(); // Decode pushed what it read as one batch
        // exchange(0) takes the request and clears it in one step, so each request yields one
        // marker. A request stored during the drain is picked up on the next pass.
        if (const quint64 marker = m_markerRequest.exchange(0, std::memory_order_acq_rel)) {
            // Everything the board holds now belongs before the marker; bounded, so a
            // board that keeps producing cannot hold the marker back for ever.
            for (int i = 0; i < kMarkerReads && ReadOnce(); ++i) {
            }
            // Tags are 0 for a marker. The Flush sends it out at once instead of waiting for a
            // full batch.
            Push(nullptr, 0, 0, marker);
            Flush();
        }
        // Rates are read at a steady pace, but a marker request (a run boundary, a stop)
        // ends the wait: a drain must not sit behind it.
        if (ok && m_kind == Kind::RateCounters) {
            // Returns false only when the thread should stop. On success the loop goes on to the
            // interval sleep below, unless a marker is pending.
            if (!SleepUntilMarkerRequest(500))
                break;
            // With a marker pending, the interval sleep is skipped and the next pass handles the
            // drain straight away.
            if (m_markerRequest.load(std::memory_order_acquire) != 0)
                continue;
        }
        if (m_kind == Kind::Waveform && !ok) {
            // A message is logged only when Note returns a nonzero count.
            if (const quint64 n = m_waveErrors.Note())
                qCWarning(lcBoards) << "W ERR" << n;
        }
        // A false return ends the thread. An interval of 0 from IntervalMs goes straight to the
        // next read.
        if (!SleepUnlessWoken(IntervalMs()))
            break;
        if (m_kind == Kind::Waveform && ok) {
            if (const quint64 n = m_waveReads.Note())
                qCInfo(lcBoards) << "W OK" << n;
        }
    }
}

bool Source_Thread::ReadOnce()
{
    PluginDataBlock block;
    // Zeroed, so records stays null unless the plugin set it. That is what lets the free check
    // below tell whether anything is owed back.
    std::memset(&block, 0, sizeof block);
    const int32_t result = m_board->ReadData(m_endpointPath, &block);
    // A negative count still counts as a read here, but ValidRecords then yields no records.
    const bool ok = result == 0 && block.count != 0;
    if (ok) {
        m_reads.fetch_add(1, std::memory_order_relaxed);
        Decode(block);
    }
    // Whatever the plugin hung off the block goes back to it, also after a failed or
    // empty read, so that no reader can leak through the error path.
    if (ok || block.records != nullptr) {
        // m_reads and m_frees count separately, so a free after a failed read raises only m_frees.
        m_board->FreePointer(m_endpointPath, &block);
        m_frees.fetch_add(1, std::memory_order_relaxed);
    }
    return ok;
}

bool Source_Thread::SleepUntilMarkerRequest(int ms)
{
    // Example: ms 500, woken at 200 ms with no marker, then sleeps the remaining ~300 ms. It
    // returns true on the deadline or on a marker, and false when a stop is requested.
    QDeadlineTimer deadline(ms);
    while (m_markerRequest.load(std::memory_order_acquire) == 0) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        if (!SleepUnlessWoken(int(left)))
            return false;
    }
    return !StopRequested();
}

void Source_Thread::RequestMarker(quint64 sequence)
{
    // A second request made before the worker takes the first one overwrites it, so only the last
    // sequence is sent. The store comes before Wake, so the woken worker sees it.
    m_markerRequest.store(sequence, std::memory_order_release);
    Wake();
}

void Source_Thread::Decode(const PluginDataBlock& block)
{
    QString expression;
    bool boardKev = false;
    {
        // Copied under the lock, because SetCalibration may change these from the main thread
        // between reads. The expression is compiled again for each block read.
        QMutexLocker lock(&m_calibrationMutex);
        expression = m_expression;
        boardKev = m_useBoardKev;
    }

    switch (m_kind) {
    case Kind::Energy: {
        SourceCalibration cal;
        // With board keV the expression is not compiled at all, since Energy never consults it.
        if (!boardKev)
            cal.Compile(expression);
        DecodeEnergy(block, boardKev, cal);
        break;
    }
    case Kind::EnergyPair: {
        SourceCalibration cal;
        if (!boardKev)
            cal.Compile(expression);
        DecodeEnergyPair(block, boardKev, cal);
        break;
    }
    case Kind::Waveform:
        DecodeWaveform(block);
        break;
    case Kind::RateCounters:
        DecodeRateCounters(block);
        break;
    case Kind::Other:
        break;
    }
    Flush(); // one batch per block read
}

void Source_Thread::DecodeEnergy(const PluginDataBlock& block, bool board_kev, SourceCalibration& cal)
{
    const int n = ValidRecords(block);
    if (n == 0)
        return;
    // All records of the read go into one packet. Its timestamp ends up as the last decoded
    // event's.
    auto packet = std::make_unique<DataPacket>();
    packet->data_type = m_dataType;
    packet->payloads.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const auto* ev = static_cast<const SourceEnergyEvent*>(block.records[i].payload);
        // Records with a null payload are skipped but still count towards n.
        if (ev == nullptr)
            continue;
        auto p = std::make_unique<OrvanePayload_Energy>();
        p->timestamp = ev->timestamp;
        p->channel = ev->channel;
        p->energy_raw = ev->energy_raw;
        p->flag_a = ev->flag_a;
        p->flag_b = ev->flag_b;
        p->aux_word = ev->aux_word;
        p->energy = cal.Energy(board_kev, ev->energy_raw, ev->kev);
        packet->timestamp = ev->timestamp;
        packet->payloads.push_back(std::move(p));
    }
    // The entry tags come from the first record, whatever its payload.
    Push(std::move(packet), block.records[0].timestamp, block.records[0].reserved);
}

void Source_Thread::DecodeEnergyPair(const PluginDataBlock& block, bool board_kev, SourceCalibration& cal)
{
    const int n = ValidRecords(block);
    if (n == 0)
        return;
    // Every pair packet carries the first record's reserved word as tag2.
    const quint64 tag2 = block.records[0].reserved;
    for (int i = 0; i < n; ++i) {
        const auto* ev = static_cast<const EnergyPairEvent*>(block.records[i].payload);
        if (ev == nullptr)
            continue;
        auto packet = std::make_unique<DataPacket>();
        packet->data_type = m_entryType;
        packet->timestamp = ev->time;
        packet->payloads.reserve(2);
        for (int side = 0; side < 2; ++side) {
            auto p = std::make_unique<OrvanePayload_Energy>();
            p->timestamp = ev->time;
            // Each side gets its own channel: channel 3 gives 6 for side a and 7 for side b.
            p->channel = 2u * ev->channel + quint32(side);
            p->energy_raw = side == 0 ? ev->energy_a : ev->energy_b;
            p->energy = cal.Energy(board_kev, p->energy_raw, side == 0 ? ev->value_a : ev->value_b);
            p->flag_a = ev->flag_a;
            p->flag_b = ev->flag_b;
            p->aux_word = ev->aux_word;
            packet->payloads.push_back(std::move(p));
        }
        Push(std::move(packet), ev->time, tag2);
    }
}

void Source_Thread::DecodeWaveform(const PluginDataBlock& block)
{
    const int n = ValidRecords(block);
    if (n == 0)
        return;
    // All frames of the read go into one waves payload. The header fields are overwritten frame by
    // frame, so the last frame with a payload sets them, while the tracks of every frame are
    // appended.
    auto waves = std::make_unique<OrvanePayload_Waves>();
    quint64 tag1 = 0;
    quint64 tag2 = 0;
    for (int i = 0; i < n; ++i) {
        const PluginDataRecord& rec = block.records[i];
        // The tags, too, end as the last record's. Lost words are noted for every record,
        // including those without a payload.
        tag1 = rec.timestamp;
        tag2 = rec.reserved;
        m_board->NoteLostWords(rec.reserved);
        const auto* frame = static_cast<const WaveformFrame*>(rec.payload);
        if (frame == nullptr)
            continue;
        waves->timestamp = frame->time;
        waves->sample_period = frame->sample_period;
        waves->sample_count = quint32(frame->samples);
        waves->trigger_position = frame->trigger_position;
        waves->reserved = frame->reserved;
        // One descriptor per track, each with `samples` values of its own.
        if (frame->track == nullptr || frame->samples < 0 || frame->tracks <= 0)
            continue;
        const size_t samples = size_t(frame->samples);
        for (int t = 0; t < frame->tracks; ++t) {
            const WaveformTrack* desc = frame->track + t;
            auto wave = std::make_unique<OrvanePayload_Wave>();
            wave->timestamp = frame->time;
            wave->channel = desc->channel;
            wave->gain = desc->gain;
            wave->probe_count = desc->digital_probes;
            // Filled with zeros first, so a missing analog or digital array leaves zeros of the
            // right length.
            wave->analog.assign(samples, 0.0);
            wave->digital.assign(samples, 0u);
            if (desc->analog != nullptr) {
                for (size_t k = 0; k < samples; ++k)
                    wave->analog[k] = double(desc->analog[k]);
            }
            if (desc->digital != nullptr)
                std::memcpy(wave->digital.data(), desc->digital, samples * sizeof(quint32));
            waves->tracks.push_back(std::move(wave));
        }
    }
    // Pushed whenever n > 0, even if no frame had a payload.
    auto packet = std::make_unique<DataPacket>();
    packet->data_type = m_dataType;
    packet->timestamp = waves->timestamp;
    packet->payloads.push_back(std::move(waves));
    Push(std::move(packet), tag1, tag2);
}

void Source_Thread::DecodeRateCounters(const PluginDataBlock& block)
{
    const int n = ValidRecords(block);
    for (int i = 0; i < n; ++i) {
        const PluginDataRecord& rec = block.records[i];
        const auto* set = static_cast<const RateCounterSet*>(rec.payload);
        if (set == nullptr || RateSlotCount(*set) <= 0)
            continue;
        m_board->NoteLostWords(rec.reserved);
        // One timestamp per record, so the start rates and elapsed_s of a snapshot agree.
        const double t = RunSeconds();
        auto p = std::make_unique<OrvanePayload_RateCounters>(RateSlotCount(*set));
        p->timestamp = rec.timestamp;
        p->elapsed_s = t;
        for (size_t c = 0; c < size_t(RateSlotCount(*set)); ++c) {
            if (set->rates != nullptr)
                p->rates_in[c] = double(set->rates[c]);
            if (set->event_rates != nullptr)
                p->rates_out[c] = double(set->event_rates[c]);
            if (set->counts != nullptr) {
                p->counts_in[c] = set->counts[c];
                // The rate since the run start is the count over run seconds. Example: 3000 counts
                // at t = 1.501 gives about 1998.7.
                p->rates_in_start[c] = double(set->counts[c]) / t;
            }
            if (set->event_counts != nullptr) {
                p->counts_out[c] = set->event_counts[c];
                p->rates_out_start[c] = double(set->event_counts[c]) / t;
            }
        }
        // Each counter set becomes its own packet and entry.
        auto packet = std::make_unique<DataPacket>();
        packet->data_type = m_dataType;
        packet->timestamp = p->timestamp;
        packet->payloads.push_back(std::move(p));
        Push(std::move(packet), rec.timestamp, rec.reserved);
    }
}

// ---- block --------------------------------------------------------------------------

Source::Source(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("source"));
    m_boards = context.boards;
    m_blocks = context.blocks;
    SetFullPath(context.full_path);

    // The output pin is added even when binding fails. The worker is created only on success, so
    // m_thread is non-null only for a bound block.
    const bool bound = Bind(configuration);
    AddOutputPin(m_dataType);

    if (bound) {
        m_thread = new Source_Thread(Name(), m_board, m_endpointPath, m_endpointIndex, m_dataType,
                                     m_outputPins, m_downloadInterval);
        // The calibration is handed over here because LoadParameters ran inside Bind, before the
        // worker existed.
        m_thread->SetCalibration(m_expression, m_useBoardKev);
        SetWorker(m_thread); // started by Run()
    }
}

Source::~Source()
{
    StopWorker(); // the worker reads our interval and pins
    m_thread = nullptr;
}

bool Source::Bind(const QJsonObject& configuration)
{
    SetName(configuration.value(QStringLiteral("name")).toString());
    m_dataType = configuration.value(QStringLiteral("data_type")).toString();

    const QJsonArray sources = configuration.value(QStringLiteral("sources")).toArray();
    for (const QJsonValue& element : sources) {
        const QJsonObject source = element.toObject();
        const QString pin = source.value(QStringLiteral("pin")).toString();
        // The pin must read "endpoints\\<name>". The whole string is kept as the endpoint path
        // that reads and frees use.
        const QStringList parts = pin.split(QLatin1Char('\\'));
        if (parts.size() != 2 || parts.at(0) != QLatin1String("endpoints")) {
            qCWarning(lcChain) << "Warning: source block " << Name() << " Invalid endpoint config parameter";
            m_board = nullptr;
            // Any failure clears the board and returns without loading parameters. With several
            // entries, the last one wins.
            return false;
        }
        const QString boardName = source.value(QStringLiteral("source")).toString();
        Board* board = nullptr;
        if (m_boards != nullptr) {
            for (Board* b : *m_boards) {
                if (b != nullptr && b->Name() == boardName) {
                    board = b;
                    break;
                }
            }
        }
        if (board == nullptr) {
            qCWarning(lcChain) << "Warning: a source block " << Name()
                    << " has been detected but the related board has not been found";
            m_board = nullptr;
            return false;
        }
        const int index = board->FindEndpoint(parts.at(1));
        if (index < 0) {
            qCWarning(lcChain) << "Warning: a source block " << Name()
                    << " has been detected but related endpoint can not be found on board "
                    << board->Name();
            m_board = nullptr;
            return false;
        }
        m_board = board;
        m_endpointIndex = index;
        m_endpointPath = pin;
    }

    LoadParameters(configuration);
    // With no "sources" entry at all, the result depends only on the board already held.
    return m_board != nullptr;
}

bool Source::LoadParameters(QJsonObject configuration)
{
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("download_interval")) {
            m_downloadInterval.store(value.toDouble(), std::memory_order_relaxed);
        } else if (name == QLatin1String("energy_calibration_expression")) {
            m_expression = value.toString();
        } else if (name == QLatin1String("use_board_kev")) {
            m_useBoardKev = value.toBool();
        }
    });
    // Later reloads reach the running worker through its lock. During construction there is no
    // worker yet.
    if (m_thread != nullptr)
        m_thread->SetCalibration(m_expression, m_useBoardKev);
    return true;
}

void Source::SendCommands(const QList<BoardCommand>& commands)
{
    for (const BoardCommand& c : commands)
        m_board->SendCommand(c.path);
}

void Source::Run()
{
    // Starting twice is avoided. A block without a worker does nothing.
    if (m_thread != nullptr && !m_thread->isRunning())
        m_thread->Start(QThread::InheritPriority);
}

void Source::Start()
{
    if (m_thread == nullptr)
        return;
    // Reset first, so the start rates count from this run's start.
    m_thread->RestartRunTimer();
    // Safe to index: a worker exists only after Bind found the board and the endpoint.
    const BoardEndpoint& ep = m_board->Endpoints().at(m_endpointIndex);
    if (ep.enable)
        SendCommands(ep.start_commands);
}

void Source::Stop()
{
    if (m_thread == nullptr)
        return;
    // The stop commands go out before the marker is requested.
    SendCommands(m_board->Endpoints().at(m_endpointIndex).stop_commands);
    // What was read before the stop leaves the chain now instead of waiting in it.
    RequestMarker(OrvaneWorker::NextMarkerSequence());
}

BlockCounters Source::Counters() const
{
    BlockCounters c = OrvaneBlock::Counters();
    // received is reported as delivered plus lost.
    c.received = c.delivered + c.lost;
    return c;
}

bool Source::RequestMarker(quint64 sequence)
{
    // False tells the caller that no marker will come through this block.
    if (m_thread == nullptr || !m_thread->isRunning())
        return false;
    m_thread->RequestMarker(sequence);
    return true;
}

void Source::Flush()
{
    if (m_thread == nullptr)
        return;
    // Restarts the run clock alongside the board's reset commands, so the start rates begin again
    // from zero time.
    m_thread->RestartRunTimer();
    SendCommands(m_board->Endpoints().at(m_endpointIndex).reset_commands);
}

void RunSourceBlocks(const QList<OrvaneBlock*>& blocks)
{
    for (OrvaneBlock* block : blocks) {
        // Blocks without an acquisition role are skipped. Each source starts its worker only if it
        // has one that is not already running.
        if (Acquisition* source = roles::AcquisitionSource(block))
            source->Run();
    }
}
