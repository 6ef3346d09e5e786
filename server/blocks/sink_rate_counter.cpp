/*
 * Implements a sink for rate-counter snapshots. Its worker takes each snapshot off the input pin,
 * stores it as the latest and in a bounded history, adds one point per second to a rate history
 * that is later thinned into longer periods, and, while a run is running, writes the snapshot as a
 * record to a dump file in BIN, CSV or JSON. Snapshots, history and rate points are shared with
 * command handlers under m_dataMutex; handlers copy under the lock and build the text without it.
 * The block reads the configuration, starts the worker, and declares the commands that answer data
 * and history or drive the recording through RecordingWorker's run states.
 */
#include "sink_rate_counter.h"

#include "framework/pin_input.h"
#include "histogram_toolkit.h"
#include "logging.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

const char* ExtensionOf(const QString& type)
{
    // An unknown type gets ".dat". For such a type WriteRecord writes no records, so the file
    // holds nothing.
    if (type == QLatin1String("BIN"))
        return ".bin";
    if (type == QLatin1String("CSV"))
        return ".csv";
    if (type == QLatin1String("JSON"))
        return ".json";
    return ".dat";
}

template <typename T>
void AppendLE(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

void AppendFloatLE(QByteArray& out, double value)
{
    // The double is narrowed to float and stored as the four bytes of its bit pattern, so
    // precision beyond about seven digits is lost.
    const float f = float(value);
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    AppendLE<quint32>(out, bits);
}

template <typename T>
void AppendDecimal(QByteArray& out, T value)
{
    // Twenty-four bytes fit any 64-bit integer, which needs at most 20 characters.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, int(result.ptr - digits));
}

// Doubles in the dump texts as printf's "%f", whatever the process locale.
void AppendFixed(QByteArray& out, double value)
{
    // Four hundred bytes fit the largest double in fixed notation: 309 integer digits, a sign, a
    // point and six decimals.
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    out.append(digits, int(result.ptr - digits));
}

// The channel count a snapshot can be read with: never past any of its vectors.
int ChannelsOf(const OrvanePayload_RateCounters& s)
{
    // A negative nchannels gives 0. For example nchannels 33 with a rates_out of 32 entries gives
    // 32, so every loop indexes within all six vectors.
    std::size_t n = s.nchannels > 0 ? std::size_t(s.nchannels) : 0;
    n = std::min({n, s.rates_in.size(), s.counts_in.size(), s.rates_out.size(), s.counts_out.size(),
                  s.rates_in_start.size(), s.rates_out_start.size()});
    return int(n);
}

QByteArray CsvHeader()
{
    // The header always has 32 channel columns per list plus two T0 columns: 1 + 32 + 1 + 32 + 32
    // + 1 + 32 = 131 columns. A record of n channels fills n input columns and n - 1 output
    // columns.
    QByteArray h("timestamp");
    for (int i = 0; i < 32; ++i)
        h += ",rate_in_ch" + QByteArray::number(i);
    h += ",rate_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",rate_out_ch" + QByteArray::number(i);
    for (int i = 0; i < 32; ++i)
        h += ",counts_in_ch" + QByteArray::number(i);
    h += ",counts_in_T0";
    for (int i = 0; i < 32; ++i)
        h += ",counts_out_ch" + QByteArray::number(i);
    h += '\n';
    return h;
}

void AppendU64(analysis::ReplyBuffer& out, quint64 value)
{
    char digits[24];
    // One byte is kept back for the terminating zero, because Append takes a C string.
    const auto result = std::to_chars(digits, digits + sizeof digits - 1, value);
    *result.ptr = '\0';
    out.Append(digits);
}

void AppendDoubles(analysis::ReplyBuffer& out, const char* key, const std::vector<double>& v, int n)
{
    // The key carries the opening bracket; the closing one is added after the n values.
    out.Append(key);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.Append(',');
        out.AppendGeneral(v[std::size_t(i)]);
    }
    out.Append(']');
}

void AppendCounts(analysis::ReplyBuffer& out, const char* key, const std::vector<quint64>& v, int n)
{
    out.Append(key);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.Append(',');
        AppendU64(out, v[std::size_t(i)]);
    }
    out.Append(']');
}

// The six arrays of a reply object, in reply order, preceded by ",".
void AppendArrays(analysis::ReplyBuffer& out, const OrvanePayload_RateCounters& s)
{
    const int n = ChannelsOf(s);
    AppendDoubles(out, ",\"rates_in\":[", s.rates_in, n);
    AppendCounts(out, ",\"counts_in\":[", s.counts_in, n);
    AppendDoubles(out, ",\"rates_out\":[", s.rates_out, n);
    AppendCounts(out, ",\"counts_out\":[", s.counts_out, n);
    AppendDoubles(out, ",\"rates_in_start\":[", s.rates_in_start, n);
    AppendDoubles(out, ",\"rates_out_start\":[", s.rates_out_start, n);
}

} // namespace

// ---- worker -----------------------------------------------------------------------------

SinkRateCounter_Thread::SinkRateCounter_Thread(const QList<PinInput*>& inputs, const QString& name,
                                               const QStringList& channel_map)
    : RecordingWorker(name, QStringLiteral("BIN"), QStringLiteral("/tmp"), QStringLiteral("run_0")),
      m_inputs(inputs),
      m_channelMap(channel_map)
{
    SetPassive(true);
}

SinkRateCounter_Thread::~SinkRateCounter_Thread()
{
    Stop();
    // Leave a complete file behind when the block goes away.
    FinishFile();
}

RateSnapshot SinkRateCounter_Thread::Latest() const
{
    QMutexLocker lock(&m_dataMutex);
    return m_latest;
}

std::vector<RateSnapshot> SinkRateCounter_Thread::History() const
{
    QMutexLocker lock(&m_dataMutex);
    return std::vector<RateSnapshot>(m_history.begin(), m_history.end());
}

void SinkRateCounter_Thread::ClearHistory()
{
    std::deque<RateSnapshot> old;
    {
        QMutexLocker lock(&m_dataMutex);
        old.swap(m_history);
    }
    // Destroyed here, outside the lock.
}

namespace {

using RatePoint = SinkRateCounter_Thread::RatePoint;

// Start of the thinned period (of the clock, not of the history) that ms falls in.
qint64 PeriodStart(qint64 ms)
{
    // The remainder is made non-negative, so times before 1970 round down as well. With period p,
    // ms = -1 gives ((-1 % p) + p) % p = p - 1, so the start is -p rather than 0.
    const qint64 p = SinkRateCounter_Thread::kRateThinnedMs;
    return ms - ((ms % p) + p) % p;
}

void AppendRatePoints(analysis::ReplyBuffer& out, const std::vector<RatePoint>& points, qint64 after_ms)
{
    bool first = true;
    for (const RatePoint& p : points) {
        // Only points newer than after_ms are written, each as [epoch_ms, total_in, total_out,
        // t0].
        if (p.epoch_ms <= after_ms)
            continue;
        if (!first)
            out.Append(',');
        first = false;
        out.Append('[');
        out.AppendInt(p.epoch_ms);
        out.Append(',');
        out.AppendGeneral(p.total_in);
        out.Append(',');
        out.AppendGeneral(p.total_out);
        out.Append(',');
        out.AppendGeneral(p.t0);
        out.Append(']');
    }
}

} // namespace

void SinkRateCounter_Thread::AddRatePoint(const OrvanePayload_RateCounters& s, qint64 epoch_ms)
{
    const int n = ChannelsOf(s);
    // A snapshot with no readable channel adds no point.
    if (n <= 0)
        return;
    RatePoint point;
    point.epoch_ms = epoch_ms;
    // The last channel is the trigger and is kept apart as t0; the others are summed. For example
    // with n = 33, channels 0 to 31 are summed and channel 32 is t0.
    for (int i = 0; i + 1 < n; ++i) {
        point.total_in += s.rates_in[std::size_t(i)];
        point.total_out += s.rates_out[std::size_t(i)];
    }
    point.t0 = s.rates_in[std::size_t(n - 1)];
    QMutexLocker lock(&m_dataMutex);
    // The channel used as t0 is stored as well.
    m_t0Channel = n - 1;
    // A clock set back: what lies after the new time goes, so the history stays in order
    // and "since" keeps its meaning.
    while (!m_ratePoints.empty() && m_ratePoints.back().epoch_ms / 1000 > epoch_ms / 1000)
        m_ratePoints.pop_back();
    // Thinned points whose period starts at or after the new time's period are dropped too, so a
    // thinned point never overlaps a fine one.
    while (!m_thinnedPoints.empty() && PeriodStart(m_thinnedPoints.back().epoch_ms) >= PeriodStart(epoch_ms))
        m_thinnedPoints.pop_back();
    // Points are compared by whole seconds: a second snapshot within the same second replaces that
    // second's point instead of adding one.
    if (!m_ratePoints.empty() && m_ratePoints.back().epoch_ms / 1000 == epoch_ms / 1000)
        m_ratePoints.back() = point;
    else
        m_ratePoints.push_back(point);

    // A period is thinned once all of it is older than the 600 s: one point, the mean of
    // the seconds it had (a second without a snapshot does not pull it to 0), at the time
    // of its newest second, so that a client that had those seconds can thin them alike
    // and "since" never answers a point twice. The mean is summed oldest first.
    while (!m_ratePoints.empty()) {
        const qint64 start = PeriodStart(m_ratePoints.front().epoch_ms);
        // Thinning stops at the first period that still reaches into the fine window. For example
        // a front period [s, s + p) is thinned only once s + p <= epoch_ms - kRateHistoryMs.
        if (start + kRateThinnedMs > epoch_ms - kRateHistoryMs)
            break;
        RatePoint sum;
        int count = 0;
        while (!m_ratePoints.empty() && m_ratePoints.front().epoch_ms < start + kRateThinnedMs) {
            const RatePoint& p = m_ratePoints.front();
            sum.epoch_ms = p.epoch_ms;
            sum.total_in += p.total_in;
            sum.total_out += p.total_out;
            sum.t0 += p.t0;
            ++count;
            m_ratePoints.pop_front();
        }
        // count is at least 1, since the front point lies inside its own period, so the division
        // is never by zero.
        sum.total_in /= count;
        sum.total_out /= count;
        sum.t0 /= count;
        m_thinnedPoints.push_back(sum);
    }
    // Thinned points are kept only for kRateKeepMs.
    while (!m_thinnedPoints.empty() && m_thinnedPoints.front().epoch_ms <= epoch_ms - kRateKeepMs)
        m_thinnedPoints.pop_front();
}

QString SinkRateCounter_Thread::RateHistory(qint64 now_ms) const
{
    std::vector<RatePoint> points;
    qint32 t0 = -1;
    {
        QMutexLocker lock(&m_dataMutex);
        // Only the fine points are copied, so this reply never holds thinned periods.
        points.assign(m_ratePoints.begin(), m_ratePoints.end());
        t0 = m_t0Channel;
    }
    analysis::ReplyBuffer out;
    out.Append("{\"period_s\": 1, \"t0_channel\": ");
    out.AppendInt(t0);
    out.Append(", \"points\": [");
    AppendRatePoints(out, points, now_ms - kRateHistoryMs);
    out.Append("]}");
    QString text;
    out.AppendTo(&text);
    return text;
}

QString SinkRateCounter_Thread::RateHistorySince(qint64 now_ms, qint64 since_ms) const
{
    std::vector<RatePoint> points;
    qint32 t0 = -1;
    {
        QMutexLocker lock(&m_dataMutex);
        // Only the points after since_ms are copied: an increment costs what it answers.
        const auto notNewer = [since_ms](const RatePoint& p) { return p.epoch_ms <= since_ms; };
        // partition_point needs both containers ordered by time, which AddRatePoint keeps. Every
        // thinned point is older than every fine point, so appending fine after thinned keeps the
        // copy in order.
        const auto thinned = std::partition_point(m_thinnedPoints.begin(), m_thinnedPoints.end(), notNewer);
        const auto fine = std::partition_point(m_ratePoints.begin(), m_ratePoints.end(), notNewer);
        points.reserve(std::size_t(std::distance(thinned, m_thinnedPoints.end()) +
                                   std::distance(fine, m_ratePoints.end())));
        points.insert(points.end(), thinned, m_thinnedPoints.end());
        points.insert(points.end(), fine, m_ratePoints.end());
        t0 = m_t0Channel;
    }
    analysis::ReplyBuffer out;
    out.Append("{\"period_s\": 1, \"thinned_period_s\": ");
    out.AppendInt(kRateThinnedMs / 1000);
    out.Append(", \"fine_s\": ");
    out.AppendInt(kRateHistoryMs / 1000);
    out.Append(", \"keep_s\": ");
    out.AppendInt(kRateKeepMs / 1000);
    out.Append(", \"t0_channel\": ");
    out.AppendInt(t0);
    out.Append(", \"points\": [");
    // The lower bound is the later of since_ms and the keep window, so a very old since_ms cannot
    // bring back points that have already been dropped.
    AppendRatePoints(out, points, std::max(since_ms, now_ms - kRateKeepMs));
    out.Append("]}");
    QString text;
    out.AppendTo(&text);
    return text;
}

qint64 SinkRateCounter_Thread::Process()
{
    // Control is applied before draining, so a stop completes the file even when no input arrives.
    ApplyControl();
    if (!m_inputs.isEmpty())
        Drain(m_inputs.first(), [this](PinEntry& entry) { Handle(entry); });
    return -1;
}

void SinkRateCounter_Thread::FinishFile()
{
    CloseFile();
    // The next snapshot taken while running opens a new file, and its record count starts again.
    m_needsOpen = true;
    m_recordCount = 0;
}

void SinkRateCounter_Thread::Keep(const RateSnapshot& snapshot)
{
    RateSnapshot dropped;
    {
        QMutexLocker lock(&m_dataMutex);
        m_latest = snapshot;
        // The oldest snapshot is dropped before the push, so the history holds at most
        // kHistoryLimit + 1 snapshots, newest first.
        if (int(m_history.size()) > kHistoryLimit) {
            dropped = std::move(m_history.back());
            m_history.pop_back();
        }
        m_history.push_front(snapshot);
        // Threads waiting on m_dataCondition are woken while the new snapshot is already in place.
        m_dataCondition.wakeAll();
    }
    // m_snapshots grows only after the snapshot is readable through Latest and History.
    m_snapshots.fetch_add(1, std::memory_order_release);
    // `dropped` is destroyed here, outside the lock.
}

void SinkRateCounter_Thread::Handle(PinEntry& entry)
{
    // An entry without a packet is ignored.
    if (entry.packet == nullptr)
        return;
    DataPacket* packet = entry.packet.Mutable();
    for (PayloadPtr& payload : packet->payloads) {
        // Anything but a rate snapshot reaching this sink is a wiring mistake; skipped.
        if (dynamic_cast<OrvanePayload_RateCounters*>(payload.get()) == nullptr)
            continue;
        // The snapshot is taken over from the packet: Mutable() made the packet this entry's own.
        const RateSnapshot snapshot(static_cast<OrvanePayload_RateCounters*>(payload.release()));
        // The point first: once a snapshot counts as taken, its point is in the history.
        AddRatePoint(*snapshot, QDateTime::currentMSecsSinceEpoch());
        Keep(snapshot);

        // Paused: the file stays open; stopped: ApplyControl has completed it.
        if (ApplyControl() != RunState::Running)
            continue;
        if (m_needsOpen) {
            m_recordCount = 0;
            OpenDumpFile();
            // Record timestamps are milliseconds since this file was opened.
            m_dumpTimer.start();
            // After a failed open, StopAfterFailure has left the run not running, so no further
            // open is tried until the next start.
            m_needsOpen = !HasFile();
        }
        if (HasFile()) {
            // The count rises before the write, so the first record sees 1 and the JSON comma
            // starts with the second record.
            ++m_recordCount;
            WriteRecord(*snapshot);
        }
    }
}

void SinkRateCounter_Thread::OpenDumpFile()
{
    QString type;
    QString path;
    FileSettings(&type, &path);
    // Only a JSON file gets a trailer, the "]" that closes its array.
    const QByteArray trailer = type == QLatin1String("JSON") ? QByteArray("]") : QByteArray();
    const OpenResult opened = OpenFile(path, ExtensionOf(type), trailer);
    switch (opened.error) {
    case OpenError::None:
        break;
    case OpenError::NotAFolderName:
        qCWarning(lcRecording) << "Cannot open file:" << opened.file_name << "- the run id is not a folder name";
        break;
    case OpenError::OutsideStorage:
        qCWarning(lcRecording) << "Cannot open file:" << opened.file_name << "- not inside the storage folder";
        break;
    case OpenError::System:
        qCInfo(lcRecording) << "Opening RATE dumper: " << opened.file_name;
        qCWarning(lcRecording) << "Cannot open file:" << opened.file_name << opened.reason;
        break;
    }
    if (opened.error != OpenError::None) {
        // Recording stops until the next start.
        StopAfterFailure(opened.file_name + QStringLiteral(": ") + opened.reason);
        return;
    }
    qCInfo(lcRecording) << "Opening RATE dumper: " << opened.file_name;
    m_fileType = type; // the whole file keeps the type it was started with

    m_record.resize(0);
    if (type == QLatin1String("JSON")) {
        m_record.append('[');
    } else if (type == QLatin1String("BIN")) {
        // The BIN header is 16 bytes: "ORVR", a 32-bit zero and the 64-bit seconds since 1970 at
        // opening.
        m_record.append("ORVR", 4);
        AppendLE<quint32>(m_record, 0);
        AppendLE<qint64>(m_record, QDateTime::currentSecsSinceEpoch());
    } else if (type == QLatin1String("CSV")) {
        m_record.append(CsvHeader());
    }
    // For a type without a header this writes nothing. A failed write is handled by Write, which
    // leaves the run failed.
    Write(m_record);
}

void SinkRateCounter_Thread::WriteRecord(const OrvanePayload_RateCounters& s)
{
    const qint64 e = m_dumpTimer.elapsed();
    const int n = ChannelsOf(s);
    // m_record is reused, so its allocation carries over from one record to the next.
    QByteArray& out = m_record;
    out.resize(0);
    if (m_fileType == QLatin1String("BIN")) {
        // A BIN record is 12 + 24n bytes: ms, n, then n floats in, n floats out, n counts in and n
        // counts out. For example n = 33 gives 804 bytes.
        AppendLE<qint64>(out, e);
        AppendLE<qint32>(out, n);
        for (int i = 0; i < n; ++i)
            AppendFloatLE(out, s.rates_in[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendFloatLE(out, s.rates_out[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendLE<quint64>(out, s.counts_in[std::size_t(i)]);
        for (int i = 0; i < n; ++i)
            AppendLE<quint64>(out, s.counts_out[std::size_t(i)]);
    } else if (m_fileType == QLatin1String("CSV")) {
        // Output values stop one short of the input values: the last input channel is
        // the trigger, which has no output counter (the header's T0 columns).
        AppendDecimal(out, e);
        out.append(',');
        // Every value is followed by a comma, the last one included, so each line ends in ",\n".
        for (int i = 0; i < n; ++i) {
            AppendFixed(out, s.rates_in[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i + 1 < n; ++i) {
            AppendFixed(out, s.rates_out[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i < n; ++i) {
            AppendDecimal(out, s.counts_in[std::size_t(i)]);
            out.append(',');
        }
        for (int i = 0; i + 1 < n; ++i) {
            AppendDecimal(out, s.counts_out[std::size_t(i)]);
            out.append(',');
        }
        out.append('\n');
    } else if (m_fileType == QLatin1String("JSON")) {
        // Records after the first are preceded by a comma, so the array closed by the trailer
        // stays valid JSON.
        if (m_recordCount > 1)
            out.append(',');
        out.append("{\"timestamp\":");
        AppendDecimal(out, e);
        const struct
        {
            const char* key;
            const std::vector<double>* rates;
            const std::vector<quint64>* counts;
        } lists[] = {
            {",\"rate_in\":[", &s.rates_in, nullptr},
            {",\"rate_out\":[", &s.rates_out, nullptr},
            {",\"counts_in\":[", nullptr, &s.counts_in},
            {",\"counts_out\":[", nullptr, &s.counts_out},
        };
        for (const auto& list : lists) {
            out.append(list.key);
            for (int i = 0; i < n; ++i) {
                if (i > 0)
                    out.append(',');
                if (list.rates != nullptr)
                    AppendFixed(out, (*list.rates)[std::size_t(i)]);
                else
                    AppendDecimal(out, (*list.counts)[std::size_t(i)]);
            }
            out.append(']');
        }
        out.append('}');
    } else {
        return; // a type without records: the file stays empty
    }
    // Only records that went through whole are counted in m_records.
    if (Write(out))
        m_records.fetch_add(1, std::memory_order_release);
}

// ---- block ------------------------------------------------------------------------------

SinkRateCounter::SinkRateCounter(QObject* parent, const BlockContext& context,
                                 const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("rate_counters_sink"));
    SetFullPath(context.full_path);
    SetRecords(true);
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    SetConfigFile(context.config_file);
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    // channel_map is read only when its typed parameter is "array_string", and that happens before
    // LoadParameters.
    ForEachTypedParameter(configuration, [this](const QString& name, const QJsonValue& value, const QString& type) {
        if (name != QLatin1String("channel_map") || type != QLatin1String("array_string"))
            return;
        m_channelMap.clear();
        for (const QJsonValue& label : value.toArray())
            m_channelMap << label.toVariant().toString();
    });
    const bool ok = LoadParameters(configuration);
    // The input pin exists even when the parameters fail to load. Without a worker, Start does
    // nothing and every command answers an empty string.
    AddInputPin(m_dataType);
    if (!ok)
        return;
    m_thread = new SinkRateCounter_Thread(InputPins(), Name(), m_channelMap);
    SetWorker(m_thread);
    m_thread->Start();
}

SinkRateCounter::~SinkRateCounter()
{
    // The worker is stopped before the pointer is cleared.
    StopWorker();
    m_thread = nullptr;
}

void SinkRateCounter::ConfigureDump(int events_per_file, QString dump_type, QString dump_path)
{
    // The dump type and path become the settings' format and file path.
    RecordingSettings settings;
    settings.events_per_file = events_per_file;
    settings.format = dump_type;
    settings.file_path = dump_path;
    Configure(settings);
}

void SinkRateCounter::StartDump(QString run_id)
{
    Start(run_id);
}

void SinkRateCounter::Start(const QString& run_id)
{
    if (m_thread == nullptr)
        return;
    Recorder::Start(run_id);
    qCInfo(lcRecording) << "Starting RATE dumper";
}

void SinkRateCounter::StopDump()
{
    Stop();
}

void SinkRateCounter::PauseDump()
{
    Pause();
}

void SinkRateCounter::ReStartDump()
{
    Resume();
}

int SinkRateCounter::DumpState() const
{
    return RunStatus();
}

QString SinkRateCounter::RunData()
{
    // A since of 0 leaves only the keep window as the lower bound, so the answer holds every point
    // still kept.
    return m_thread != nullptr ? m_thread->RateHistorySince(QDateTime::currentMSecsSinceEpoch(), 0) : QString();
}

void SinkRateCounter::DeclareCommands()
{
    using protocol::Access;
    using protocol::Message;
    using protocol::Shape;
    protocol::CommandTable& t = DeclaredCommands();
    // The command in "args"; file_path, file_type and run_id at the top level. Every
    // handler answers nothing while the block has no worker.
    const auto add = [this, &t](const char* name, Access access, std::function<QString(const Message&)> answer) {
        // Every command is declared with the RateSinkMix shape and answers an empty string while
        // m_thread is null.
        t.DeclareAnswer(QLatin1String(name), Shape::RateSinkMix, access,
                        [this, answer](const Message& m) { return m_thread != nullptr ? answer(m) : QString(); });
    };
    add("set_dump_type", Access::Control, [this](const Message& m) {
        m_thread->SetFileType(m.Value(QStringLiteral("file_type")).toString());
        return protocol::Ack();
    });
    add("set_dump_path", Access::Control,
        [this](const Message& m) { return RouteSetPath(m.Value(QStringLiteral("file_path"))); });
    add("start_dump", Access::Control,
        [this](const Message& m) { return RouteStart(m.Value(QStringLiteral("run_id")).toString()); });
    add("stop_dump", Access::Control, [this](const Message&) { return RouteStop(); });
    add("pause_dump", Access::Control, [this](const Message&) { return RoutePause(); });
    add("get_rate_history", Access::Read, [this](const Message& m) {
        // At the top level or in "args"; an element that has it overrides.
        QJsonValue since = m.Value(QStringLiteral("since"));
        const QJsonValue given = m.Arg(QStringLiteral("since"));
        if (!given.isUndefined())
            since = given;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A missing or null since gives the fine window only, without thinned periods.
        if (since.isUndefined() || since.isNull())
            return m_thread->RateHistory(now);
        if (!since.isDouble() || !std::isfinite(since.toDouble()))
            return recording::Refusal(QStringLiteral("since must be a number: ms since 1970"));
        // Clamped: a double beyond qint64 must not overflow the conversion.
        const double ms = std::clamp(since.toDouble(), -9.0e15, 9.0e15);
        return m_thread->RateHistorySince(now, qint64(std::floor(ms)));
    });
    add("reset", Access::Control, [this](const Message&) {
        m_thread->ClearHistory();
        return protocol::Ack();
    });
    add("get_data", Access::Read, [this](const Message& m) {
        const QString source = m.Arg(QStringLiteral("source")).toString();
        analysis::ReplyBuffer out;
        // "immediate" answers the latest snapshot or a "nodata" status; "data" answers the whole
        // history, newest first; any other source gets an empty string.
        if (source == QLatin1String("immediate")) {
            const RateSnapshot latest = m_thread->Latest();
            if (latest == nullptr) {
                out.Append("{\"status\": \"nodata\"}");
            } else {
                out.Append("{\"status\": \"ok\", \"timestamp\":");
                AppendU64(out, latest->timestamp);
                AppendArrays(out, *latest);
                out.Append('}');
            }
        } else if (source == QLatin1String("data")) {
            // Pointers are copied under the lock; the text is built without it.
            const std::vector<RateSnapshot> history = m_thread->History();
            out.Append("{\"data\":[");
            bool first = true;
            for (const RateSnapshot& s : history) {
                if (!first)
                    out.Append(',');
                first = false;
                out.Append("{\"timestamp\":");
                AppendU64(out, s->timestamp);
                AppendArrays(out, *s);
                out.Append('}');
            }
            out.Append("]}");
        } else {
            return QString();
        }
        QString text;
        out.AppendTo(&text);
        return text;
    });
}
