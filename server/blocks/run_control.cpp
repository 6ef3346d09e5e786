/*
 * Turns counter and analysis state into JSON reply text. ReadInt and ReadDouble read request
 * numbers and fall back to 0. ReplyBuffer is a growable byte buffer: writers ask Room for space,
 * write into it and Commit the end, and AppendTo hands the text out as a QString. CounterGrid is a
 * rows-by-columns table of atomic counters; AppendRow, AppendImage and AppendChannels print it as
 * nested arrays and can read each counter or take it, meaning read it and reset it to zero.
 * AnswerChannelHistogram sends "get_data" to the grid and every other valid command to run
 * control. SaveWithRun writes an analysis's run data, with its path, type and parameters, into the
 * run folder.
 */
#include "run_control.h"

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
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace analysis {

const char* const kAck = "[{\"response\": true}]";
const char* const kStatusFree = "[{\"response\": true, \"status\":\"freerun\"}]";
const char* const kStatusIdle = "[{\"response\": true, \"status\":\"idle\"}]";

// A value that is not a number, lies outside the qint32 range or has a fraction gives 0. The
// negated range test also turns NaN into 0, because every comparison with NaN is false. For
// example 7.0 gives 7, 3.5 gives 0 and 2147483648.0 gives 0.
qint32 ReadInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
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
    // The unsigned cast turns negative values into large numbers, so only 0 to 9 take the
    // one-digit path; -3 goes to to_chars. Eleven characters fit the longest value, "-2147483648".
    if (quint32(value) < 10u) {
        *p = char('0' + value);
        return p + 1;
    }
    return std::to_chars(p, p + 11, value).ptr;
}

} // namespace

// The buffer only grows. Bytes already written are copied into the new block, and the size stays
// the same.
void ReplyBuffer::Reserve(std::size_t bytes)
{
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
    // Growth at least doubles the capacity, so a run of small appends costs amortised constant
    // time. For example capacity 64 with 60 used and 20 asked grows to max(80, 128) = 128. The
    // caller writes at the returned pointer and passes the end to Commit.
    if (m_capacity - m_size < bytes)
        Reserve(std::max(m_size + bytes, m_capacity * 2));
    return m_data.get() + m_size;
}

void ReplyBuffer::Append(const char* literal)
{
    const std::size_t n = std::strlen(literal);
    // An empty literal appends nothing and does not touch the storage.
    if (n == 0)
        return;
    std::memcpy(Room(n), literal, n);
    m_size += n;
}

void ReplyBuffer::AppendInt(qint64 value)
{
    // Twenty characters fit every qint64, the longest being "-9223372036854775808".
    char* p = Room(20);
    Commit(std::to_chars(p, p + 20, value).ptr);
}

void ReplyBuffer::AppendGeneral(double value)
{
    // The scatter never holds a non-finite value; keep the text JSON even if it did.
    if (!std::isfinite(value))
        value = 0.0;
    // Six significant digits in general format fit in 32 characters even with a sign and a
    // three-digit exponent, as in "-1.23457e+308".
    char* p = Room(32);
    Commit(std::to_chars(p, p + 32, value, std::chars_format::general, 6).ptr);
}

void ReplyBuffer::AppendTo(QString* out)
{
    // An empty buffer leaves out as it was, including any text already in it.
    if (m_size == 0)
        return;
    // Text already in out is kept, and this reply is added after it.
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

// The bound is checked by division, so rows * columns is never computed and cannot overflow. A
// grid with zero rows or zero columns always fits.
bool CounterGrid::Fits(qint64 rows, qint64 columns)
{
    if (rows < 0 || columns < 0)
        return false;
    if (rows == 0 || columns == 0)
        return true;
    return rows <= kMaxCounters / columns;
}

CounterGrid::CounterGrid(qint32 rows, qint32 columns)
{
    // A size that does not fit allocates nothing; the dimensions keep their initial values.
    if (!Fits(rows, columns))
        return;
    m_rows = rows;
    m_columns = columns;
    // Value-initialised: every counter starts at zero.
    m_counts = std::vector<std::atomic<qint32>>(std::size_t(rows) * std::size_t(columns));
}

void CounterGrid::Clear()
{
    // Each counter is reset on its own, so an increment made during the loop may survive in a
    // counter not yet reached.
    for (std::atomic<qint32>& count : m_counts)
        count.store(0, std::memory_order_relaxed);
}

// With take set, exchange reads each counter and resets it in one step, so an increment made
// during the reply shows up in this reply or the next, never in both and never in neither. For
// example 4 columns need 4 * 12 + 2 = 50 bytes.
void CounterGrid::AppendRow(ReplyBuffer& out, qint32 row, bool take)
{
    // Every counter fits 11 characters and its comma; brackets at both ends.
    char* p = out.Room(std::size_t(m_columns) * 12 + 2);
    *p++ = '[';
    std::atomic<qint32>* count = m_counts.data() + Index(row, 0);
    for (qint32 c = 0; c < m_columns; ++c, ++count) {
        if (c > 0)
            *p++ = ',';
        p = WriteCount(p, take ? count->exchange(0, std::memory_order_relaxed)
                               : count->load(std::memory_order_relaxed));
    }
    *p++ = ']';
    out.Commit(p);
}

void CounterGrid::AppendImage(ReplyBuffer& out, bool take)
{
    // This is only an estimate of two characters per counter plus brackets and the wrapper;
    // AppendRow's own Room call grows the buffer further when counts are longer.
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
    // Only rows present in both the grid and the mask are looked at. Mask entries past the grid
    // are ignored, and grid rows past the mask are never reported.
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
    // An invalid request writes nothing to data_out.
    const Request request = ParseRequest(data_in, counts.Rows());
    if (!request.valid)
        return;
    if (request.cmd == QLatin1String("get_data")) {
        reply.Clear();
        AppendChannels(reply, counts, request.channels);
        reply.AppendTo(data_out);
        return;
    }
    // Run control receives a callback that zeroes the grid.
    HandleRunControl(request, flag, [&counts] { counts.Clear(); }, data_out);
}

RunAnalysis::~RunAnalysis() = default;

void RunAnalysis::KeepParameters(const QJsonObject& configuration)
{
    // A configuration without "parameters" keeps an empty array.
    m_parameters = configuration.value(QLatin1String("parameters")).toArray();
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
    // The file written is "<run_folder>/histograms/<name>.json", holding path, type, parameters
    // and data.
    const QString folder = run_folder + QStringLiteral("/histograms");
    QJsonParseError parsed;
    const QJsonDocument data = QJsonDocument::fromJson(analysis.RunData().toUtf8(), &parsed);
    QJsonObject root;
    root.insert(QStringLiteral("path"), path);
    root.insert(QStringLiteral("type"), type);
    root.insert(QStringLiteral("parameters"), analysis.Parameters());
    // Run data that does not parse as an array is stored as an object; text that is not JSON at
    // all gives an empty object.
    root.insert(QStringLiteral("data"), data.isArray() ? QJsonValue(data.array()) : QJsonValue(data.object()));
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".json");
    QString reason;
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
    // A mask of all ones selects every row of the grid.
    AppendChannels(reply, grid, std::vector<char>(std::size_t(grid.Rows()), 1));
    QString text;
    reply.AppendTo(&text);
    return text;
}

CountingWorker::CountingWorker(const QList<PinInput*>&, const QString& name)
{
    setObjectName(name + QStringLiteral("_Thread"));
    // The input list is not used; the worker is set passive.
    SetPassive(true);
}

CountingWorker::~CountingWorker()
{
    Stop();
}

void CountingWorker::OnEntry(PinEntry& entry)
{
    Count(entry);
    // The release increment publishes what Count stored to any thread that reads m_packets with
    // acquire.
    m_packets.fetch_add(1, std::memory_order_release);
}

} // namespace analysis
