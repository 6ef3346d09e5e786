/*
 * Shared machinery for counting analyses. It provides a fixed grid of atomic 32-bit counters that
 * a worker increments while the message thread reads, copies or takes them, and a growable byte
 * buffer that formats counters as JSON with few allocations. It also declares the handlers for
 * get_data, reset, data_get_status and run_control. The RunAnalysis base snapshots the grid at the
 * run's start and stop markers and saves the difference into the run folder. CountingWorker links
 * the two sides: at each marker it copies the grid for any armed snapshot and wakes AwaitSnapshot,
 * and it passes every data entry to the subclass's Count.
 */
#include "histogram_toolkit.h"

#include "blocks/recording_files.h"
#include "framework/pin_input.h"
#include "logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDebug>
#include <QDir>
#include <QLatin1String>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace analysis {

const char* const kStatusFree = "[{\"response\": true, \"status\":\"freerun\"}]";
const char* const kStatusIdle = "[{\"response\": true, \"status\":\"idle\"}]";

qint32 ReadInt(const QJsonValue& value)
{
    // Only whole JSON numbers within the qint32 range are accepted; anything else reads as 0. For
    // example, 12.0 gives 12, while 12.5, "12" and 3e9 give 0.
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // Written negated so that NaN, which fails both comparisons, is rejected as well.
    if (!(d >= double(std::numeric_limits<qint32>::min()) &&
          d <= double(std::numeric_limits<qint32>::max())))
        return 0;
    if (std::trunc(d) != d)
        return 0;
    return qint32(d);
}

double ReadDouble(const QJsonValue& value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

namespace {

// Most histogram bins hold a single digit; the rest go through to_chars.
inline char* WriteCount(char* p, qint32 value)
{
    // The unsigned cast turns negatives into huge values, so -3 goes to to_chars instead of the
    // single-digit path.
    if (quint32(value) < 10u) {
        *p = char('0' + value);
        return p + 1;
    }
    // Eleven characters hold the longest qint32, "-2147483648".
    return std::to_chars(p, p + 11, value).ptr;
}

} // namespace

void ReplyBuffer::Reserve(std::size_t bytes)
{
    // Grows to exactly the size asked for and copies only the used bytes; the buffer never
    // shrinks.
    if (bytes <= m_capacity)
        return;
    std::unique_ptr<char[]> grown(new char[bytes]);
    if (m_size > 0)
        std::memcpy(grown.get(), m_data.get(), m_size);
    m_data = std::move(grown);
    m_capacity = bytes;
}

char* ReplyBuffer::Room(std::size_t bytes)
{
    if (m_capacity - m_size < bytes)
        Reserve(std::max(m_size + bytes, m_capacity * 2));
    return m_data.get() + m_size;
}

void ReplyBuffer::Append(const char* literal)
{
    const std::size_t n = std::strlen(literal);
    if (n == 0)
        return;
    std::memcpy(Room(n), literal, n);
    m_size += n;
}

void ReplyBuffer::AppendInt(qint64 value)
{
    // Twenty characters hold any qint64, including "-9223372036854775808".
    char* p = Room(20);
    Commit(std::to_chars(p, p + 20, value).ptr);
}

void ReplyBuffer::AppendGeneral(double value)
{
    // The scatter never holds a non-finite value; keep the text JSON even if it did.
    if (!std::isfinite(value))
        value = 0.0;
    char* p = Room(32);
    Commit(std::to_chars(p, p + 32, value, std::chars_format::general, 6).ptr);
}

void ReplyBuffer::AppendTo(QString* out)
{
    // Text is appended to a non-empty output; an empty output receives a copy of m_published, so
    // the conversion buffer is reused across replies.
    if (m_size == 0)
        return;
    if (!out->isEmpty()) {
        out->append(QLatin1String(m_data.get(), int(m_size)));
        return;
    }
    // Emptying keeps the capacity and append converts into it; a reply still shared
    // (not yet sent) makes append detach, a copy, never a change to the text handed out.
    m_published.resize(0);
    m_published.append(QLatin1String(m_data.get(), int(m_size)));
    *out = m_published;
}

bool CounterGrid::Fits(qint64 rows, qint64 columns)
{
    // Negative sizes never fit, and an empty grid always does. Dividing instead of multiplying
    // keeps rows times columns from overflowing.
    if (rows < 0 || columns < 0)
        return false;
    if (rows == 0 || columns == 0)
        return true;
    return rows <= kMaxCounters / columns;
}

CounterGrid::CounterGrid(qint32 rows, qint32 columns)
{
    // Dimensions that do not fit leave the grid default-constructed, with no counters.
    if (!Fits(rows, columns))
        return;
    m_rows = rows;
    m_columns = columns;
    // Value-initialised: every counter starts at zero.
    m_counts = std::vector<std::atomic<qint32>>(std::size_t(rows) * std::size_t(columns));
}

void CounterGrid::Clear()
{
    for (std::atomic<qint32>& count : m_counts)
        count.store(0, std::memory_order_relaxed);
    // m_clears lets RunCounts tell that a clear happened between the start and stop snapshots.
    m_clears.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<qint32> CounterGrid::Copy() const
{
    // Counters are read one by one with relaxed loads while the worker may still be counting.
    std::vector<qint32> counts(m_counts.size());
    for (std::size_t i = 0; i < m_counts.size(); ++i)
        counts[i] = m_counts[i].load(std::memory_order_relaxed);
    return counts;
}

void CounterGrid::AppendRow(ReplyBuffer& out, qint32 row, bool take)
{
    // Every counter fits 11 characters and its comma; brackets at both ends.
    char* p = out.Room(std::size_t(m_columns) * 12 + 2);
    *p++ = '[';
    std::atomic<qint32>* count = m_counts.data() + Index(row, 0);
    for (qint32 c = 0; c < m_columns; ++c, ++count) {
        if (c > 0)
            *p++ = ',';
        // With take, each counter is read and zeroed in one exchange, so no count is lost between
        // the read and the reset.
        p = WriteCount(p, take ? count->exchange(0, std::memory_order_relaxed)
                               : count->load(std::memory_order_relaxed));
    }
    *p++ = ']';
    out.Commit(p);
}

void CounterGrid::AppendImage(ReplyBuffer& out, bool take)
{
    // The reservation estimates about two characters per counter; AppendRow's Room still
    // guarantees the worst case per row.
    out.Reserve(out.Size() + std::size_t(m_rows) * (std::size_t(m_columns) * 2 + 3) + 16);
    out.Append("{\"data\":[");
    for (qint32 r = 0; r < m_rows; ++r) {
        if (r > 0)
            out.Append(',');
        AppendRow(out, r, take);
    }
    out.Append("]}");
}

void AppendChannels(ReplyBuffer& out, CounterGrid& grid, const std::vector<char>& mask)
{
    // Only channels covered by both the grid and the mask are considered. With 8 rows and a
    // 4-entry mask, only channels 0 to 3 can appear.
    const qint32 rows = std::min<qint32>(grid.Rows(), qint32(mask.size()));
    std::size_t selected = 0;
    for (qint32 ch = 0; ch < rows; ++ch)
        selected += mask[std::size_t(ch)] ? 1 : 0;
    // Mostly small counts: about two characters per counter.
    out.Reserve(out.Size() + selected * (std::size_t(grid.Columns()) * 2 + 16) + 2);
    out.Append('[');
    bool first = true;
    for (qint32 ch = 0; ch < rows; ++ch) {
        if (!mask[std::size_t(ch)])
            continue;
        if (!first)
            out.Append(',');
        first = false;
        out.Append("{\"data\":");
        grid.AppendRow(out, ch);
        out.Append('}');
    }
    out.Append(']');
}

void AnswerChannelHistogram(const QString& data_in, CounterGrid& counts, RunFlag& flag,
                            ReplyBuffer& reply, QString* data_out)
{
    const Request request = ParseRequest(data_in, counts.Rows());
    // An invalid request gets no answer at all, and data_out is left unchanged.
    if (!request.valid)
        return;
    if (request.cmd == QLatin1String("get_data")) {
        reply.Clear();
        AppendChannels(reply, counts, request.channels);
        reply.AppendTo(data_out);
        return;
    }
    // Every command other than get_data goes to run control, with clearing the grid as its reset
    // action.
    HandleRunControl(request, flag, [&counts] { counts.Clear(); }, data_out);
}

void DeclareRunControl(protocol::CommandTable& table, std::function<RunFlag*()> flag,
                       std::function<void()> clear)
{
    using protocol::Access;
    using protocol::Message;
    using protocol::Shape;
    table.DeclareAnswer(QStringLiteral("reset"), Shape::Args, Access::Control, [flag, clear](const Message&) {
        // A null flag means the block has no worker, so every handler answers empty.
        if (flag() == nullptr)
            return QString();
        clear();
        return protocol::Ack();
    });
    table.DeclareAnswer(QStringLiteral("data_get_status"), Shape::Args, Access::Read, [flag](const Message&) {
        const RunFlag* f = flag();
        if (f == nullptr)
            return QString();
        return QString(QLatin1String(f->Running() ? kStatusFree : kStatusIdle));
    });
    table.DeclareAnswer(QStringLiteral("run_control"), Shape::Args, Access::Control, [flag](const Message& m) {
        RunFlag* f = flag();
        if (f == nullptr)
            return QString();
        // Any status other than "freerun" turns the run flag off.
        f->Set(m.Arg(QStringLiteral("status")).toString() == QLatin1String("freerun"));
        return protocol::Ack();
    });
}

void DeclareChannelHistogram(protocol::CommandTable& table, std::function<ChannelHistogramParts()> parts)
{
    table.Declare(QStringLiteral("get_data"), protocol::Shape::Args, protocol::Access::Read,
                  [parts](const protocol::Message& m, const protocol::Reply& reply) {
                      const ChannelHistogramParts p = parts();
                      if (p.counts == nullptr || p.reply == nullptr) {
                          reply(QString());
                          return;
                      }
                      // The channel mask is read against the current row count of the grid.
                      const Request request = protocol::ReadRequest(m, p.counts->Rows());
                      p.reply->Clear();
                      AppendChannels(*p.reply, *p.counts, request.channels);
                      QString out;
                      p.reply->AppendTo(&out);
                      reply(out);
                  });
    DeclareRunControl(
        table, [parts] { return parts().flag; },
        [parts] {
            if (CounterGrid* counts = parts().counts)
                counts->Clear();
        });
}

RunAnalysis::~RunAnalysis() = default;

void RunAnalysis::KeepParameters(const QJsonObject& configuration)
{
    m_parameters = configuration.value(QLatin1String("parameters")).toArray();
    for (const QJsonValue& p : qAsConst(m_parameters)) {
        const QJsonObject parameter = p.toObject();
        // If several run_control parameters are given, the last one decides the starting mode.
        if (parameter.value(QLatin1String("param_name")).toString() == QLatin1String("run_control"))
            m_freerunAtStart = parameter.value(QLatin1String("param_value")).toString() == QLatin1String("freerun");
    }
}

void RunAnalysis::KeepRunCounts(CountingWorker* worker, CounterGrid* grid, GridLayout layout)
{
    m_counter = worker;
    m_grid = grid;
    m_layout = layout;
    if (worker == nullptr)
        return;
    // The worker needs the grid to copy it when a marker passes; without a worker nothing is kept.
    worker->KeepGrid(grid);
    if (m_freerunAtStart)
        worker->Run().Set(true);
}

void RunAnalysis::ArmRunBoundary(bool start, quint64 after)
{
    // Slot 0 is the start snapshot and slot 1 the stop snapshot. The copy is made at the first
    // marker numbered above after.
    if (m_counter != nullptr && m_grid != nullptr)
        m_counter->ArmSnapshot(start ? 0 : 1, after);
}

bool RunAnalysis::AwaitRunBoundary(bool start, int wait_ms)
{
    // Without a kept grid there is nothing to wait for, so callers carry on at once.
    if (m_counter == nullptr || m_grid == nullptr)
        return true;
    return m_counter->AwaitSnapshot(start ? 0 : 1, wait_ms);
}

QString RunAnalysis::RunCounts()
{
    if (m_counter == nullptr || m_grid == nullptr)
        return RunData();
    // Reads copies of both snapshots under the lock; either may not have been taken.
    const GridSnapshot start = m_counter->TakeSnapshot(0);
    GridSnapshot stop = m_counter->TakeSnapshot(1);
    if (!stop.taken) {
        // The stop marker never came: the grid as it is now is the closest there is.
        stop.clears = m_grid->Clears();
        stop.counts = m_grid->Copy();
        stop.taken = true;
    }
    // Cleared during the run (a reset, or reset_histograms_on_run): everything left in
    // the grid was counted after the start.
    const bool fromStart = start.taken && start.clears == stop.clears && start.counts.size() == stop.counts.size();
    CounterGrid run(m_grid->Rows(), m_grid->Columns());
    const qint32 columns = m_grid->Columns();
    for (qint32 r = 0; r < m_grid->Rows(); ++r) {
        for (qint32 c = 0; c < columns; ++c) {
            const std::size_t i = std::size_t(r) * std::size_t(columns) + std::size_t(c);
            // Counters wrap as 32-bit integers; so does their difference.
            run.Store(r, c, fromStart ? qint32(quint32(stop.counts[i]) - quint32(start.counts[i])) : stop.counts[i]);
        }
    }
    // A channel layout is saved as per-channel objects, while any other layout is saved as a
    // single {"data": rows} image.
    if (m_layout == GridLayout::Channels)
        return AllChannels(run);
    ReplyBuffer reply;
    run.AppendImage(reply);
    QString text;
    reply.AppendTo(&text);
    return text;
}

bool SaveWithRun(RunAnalysis& analysis, const QString& name, const QString& path,
                 const QString& type, const QString& run_folder, QString* error)
{
    // The name becomes a file name inside the run folder and may not lead out of it.
    if (!recording::IsFolderName(name)) {
        qCWarning(lcRecording) << "Not saving the histograms of" << path << "with the run:" << name << "is no file name";
        if (error != nullptr)
            *error = name + QStringLiteral(" is no file name");
        return false;
    }
    // The file becomes <run_folder>/histograms/<name>.json, holding path, type, parameters and
    // data; a non-array counts text is stored as its object, which is empty if the text does not
    // parse.
    const QString folder = run_folder + QStringLiteral("/histograms");
    QJsonParseError parsed;
    const QJsonDocument data = QJsonDocument::fromJson(analysis.RunCounts().toUtf8(), &parsed);
    QJsonObject root;
    root.insert(QStringLiteral("path"), path);
    root.insert(QStringLiteral("type"), type);
    root.insert(QStringLiteral("parameters"), analysis.Parameters());
    root.insert(QStringLiteral("data"), data.isArray() ? QJsonValue(data.array()) : QJsonValue(data.object()));
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".json");
    QString reason;
    // errno is read right after mkpath fails, and both failure paths report through reason.
    if (!QDir().mkpath(folder))
        reason = recording::SystemError(errno);
    else
        recording::WriteFileAtomically(file, QJsonDocument(root).toJson(QJsonDocument::Compact), &reason);
    if (!reason.isEmpty()) {
        qCWarning(lcRecording) << "Cannot save the histograms of" << path << "in" << folder << reason;
        if (error != nullptr)
            *error = file + QStringLiteral(": ") + reason;
        return false;
    }
    return true;
}

QString AllChannels(CounterGrid& grid)
{
    ReplyBuffer reply;
    // A mask of all ones selects every row.
    AppendChannels(reply, grid, std::vector<char>(std::size_t(grid.Rows()), 1));
    QString text;
    reply.AppendTo(&text);
    return text;
}

CountingWorker::CountingWorker(const QList<PinInput*>&, const QString& name)
{
    // The input list is not used here; the worker is named after its block and runs passively.
    setObjectName(name + QStringLiteral("_Thread"));
    SetPassive(true);
}

CountingWorker::~CountingWorker()
{
    Stop();
}

void CountingWorker::ArmSnapshot(int which, quint64 after)
{
    std::lock_guard<std::mutex> lock(m_snapMutex);
    m_armed[which] = true;
    m_after[which] = after;
    m_snap[which] = GridSnapshot();
}

bool CountingWorker::AwaitSnapshot(int which, int wait_ms)
{
    std::unique_lock<std::mutex> lock(m_snapMutex);
    return m_snapTaken.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)),
                                [this, which] { return m_snap[which].taken; });
}

GridSnapshot CountingWorker::TakeSnapshot(int which)
{
    std::lock_guard<std::mutex> lock(m_snapMutex);
    return m_snap[which];
}

void CountingWorker::OnMarker(PinEntry& marker)
{
    // Before the marker is noted: whoever waits for it finds the copy made.
    if (m_kept != nullptr) {
        std::lock_guard<std::mutex> lock(m_snapMutex);
        for (int which = 0; which < 2; ++which) {
            // The comparison is strict, so a marker equal to after does not trigger the snapshot.
            if (!m_armed[which] || marker.marker <= m_after[which])
                continue;
            m_armed[which] = false;
            m_snap[which].clears = m_kept->Clears();
            m_snap[which].counts = m_kept->Copy();
            m_snap[which].taken = true;
            m_snapTaken.notify_all();
        }
    }
    // The base handling runs only after any snapshot is stored and waiters are notified.
    OrvaneWorker::OnMarker(marker);
}

void CountingWorker::OnEntry(PinEntry& entry)
{
    Count(entry);
    // Counted after Count returns, whether or not the entry added anything.
    m_packets.fetch_add(1, std::memory_order_release);
}

} // namespace analysis
