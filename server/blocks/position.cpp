/*
 * Builds a position picture from pairs of correlated channels that fire in the same packet. The
 * ratio of the lower-numbered channel's raw energy to the pair's sum gives the position along the
 * detector, and the configured x gives its column. The block reads and checks its settings, then
 * hands a copy to a worker. The worker's Count adds each pair to a y_positions x columns heatmap
 * and keeps each packet's points in a bounded history. The message thread reads both through
 * get_data: a scatter read takes and empties the history under a mutex, while the heatmap stays
 * until a reset or a new run clears it.
 */
#include "position.h"

#include "framework/pin_input.h"
#include "logging.h"

#include <QDebug>
#include <QJsonArray>
#include <QMutexLocker>

#include <cmath>
#include <utility>

namespace {

// Heatmap columns: one per detector, two channels per detector.
qint32 ColumnsOf(const Position_Thread::Settings& settings)
{
    // Example: 8 positions give 4 columns; a disabled worker gets none.
    return settings.enabled ? qint32(settings.positions.size() / 2) : 0;
}

} // namespace

Position_Thread::Position_Thread(const QList<PinInput*>& inputs, const QString& name,
                                 const Settings& settings)
    : CountingWorker(inputs, name),
      m_settings(settings),
      m_columns(ColumnsOf(settings)),
      m_heatmap(settings.enabled ? settings.y_positions : 0, ColumnsOf(settings))
{
}

Position_Thread::~Position_Thread()
{
    Stop();
}

std::deque<Position_Thread::PacketPoints> Position_Thread::TakeHistory()
{
    std::deque<PacketPoints> taken;
    QMutexLocker lock(&m_historyMutex);
    // Swapping under the lock leaves the shared history empty and hands the whole deque to the
    // caller without copying any points.
    taken.swap(m_history);
    return taken;
}

void Position_Thread::ClearHistory()
{
    std::deque<PacketPoints> old = TakeHistory(); // freed outside the lock
}

void Position_Thread::Count(const PinEntry& entry)
{
    if (!m_settings.enabled || entry.packet == nullptr)
        return;
    // m_events is reused across packets so its storage is kept; it holds pointers into this
    // packet's payloads and is used only within this call.
    m_events.clear();
    for (const PayloadPtr& payload : entry.packet->payloads) {
        // Only energy events take part in pairing; anything else is skipped.
        if (const auto* event = PayloadAs<OrvanePayload_Energy>(payload.get()))
            m_events.push_back(event);
    }
    const std::size_t n = m_events.size();
    if (n == 0)
        return;
    // A channel seen twice makes the pairing ambiguous: the packet yields nothing.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (m_events[i]->channel == m_events[j]->channel)
                return;
    // A worker that is not running adds no heatmap count and no history entry for the packet.
    if (!Running())
        return;

    const std::vector<qint32>& correlated = m_settings.correlated_channels;
    const std::vector<qint32>& positions = m_settings.positions;
    const qint32 lastRow = m_settings.y_positions - 1;
    PacketPoints points;
    for (std::size_t i = 0; i < n; ++i) {
        const quint32 channel = m_events[i]->channel;
        // A channel without a partner or without an x column forms no pair.
        if (channel >= correlated.size() || channel >= positions.size())
            continue;
        // Only events after i are searched, so a pair is found from whichever of its two events
        // comes first in the packet, using that event's correlated entry and x. Channels are
        // unique by now, so at most one j matches.
        const quint32 partner = quint32(correlated[channel]);
        for (std::size_t j = i + 1; j < n; ++j) {
            if (m_events[j]->channel != partner)
                continue;
            // low is always the lower-numbered channel's energy, so the ratio refers to the same
            // end whatever order the events arrive in.
            const bool iLow = channel < partner;
            const double low = double(iLow ? m_events[i]->energy_raw : m_events[j]->energy_raw);
            const double high = double(iLow ? m_events[j]->energy_raw : m_events[i]->energy_raw);
            const double sum = low + high;
            // The cut is on the sum and inclusive at both ends; a discard is logged only when
            // m_discards.Note() returns nonzero.
            if (sum < m_settings.energy_cut_min || sum > m_settings.energy_cut_max) {
                if (const quint64 n = m_discards.Note())
                    qCInfo(lcChain) << "Discrding energy" << n;
                continue;
            }
            // Two empty ends carry no position: dropped, with no point and no count.
            if (sum <= 0.0)
                continue;
            const double ratio = low / sum;
            // x is a valid column because the constructor disables the block when any position
            // lies outside 0 .. columns - 1.
            const qint32 x = positions[channel];
            points.push_back(Point{double(x), ratio});
            // Example: y_positions 10, low 300 and high 700 give ratio 0.3 and row 3; ratio 1.0
            // gives 10, which clamps to row 9; a negative ratio clamps to row 0.
            const double scaled = std::round(double(m_settings.y_positions) * ratio);
            qint32 row = scaled > double(lastRow) ? lastRow : qint32(scaled);
            if (row < 0)
                row = 0;
            m_heatmap.Add(row, x);
        }
    }

    QMutexLocker lock(&m_historyMutex);
    // The oldest entries sit at the back; trimming one before the push keeps at most kHistoryLimit
    // + 1 packets. A packet with no valid pair still adds an empty entry.
    if (m_history.size() > std::size_t(kHistoryLimit))
        m_history.pop_back();
    m_history.push_front(std::move(points));
}

Position::Position(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("position"));
    SetFullPath(context.full_path);
    SetRecords(false);
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    const bool ok = LoadParameters(configuration);
    AddInputPin(m_dataType);
    // Returning here leaves m_thread null; get_data, the run getter, SavesWithRun, RunData and
    // ResetForRun check for that.
    if (!ok)
        return;

    // Every x must name a heatmap column; anything else would count outside the map.
    const qint64 columns = qint64(m_settings.positions.size() / 2);
    // At least two positions are needed for one column, and Fits must accept the y_positions x
    // columns grid.
    bool valid = m_settings.y_positions >= 1 && columns >= 1 &&
                 analysis::CounterGrid::Fits(m_settings.y_positions, columns);
    // Example: positions [0, 0, 1, 1] give 2 columns and pass; [0, 3] give 1 column and fail,
    // since 3 is not below 1.
    for (qint32 x : m_settings.positions)
        valid = valid && x >= 0 && x < columns;
    // An invalid block still gets a worker with enabled false, so its Count returns at once and
    // its heatmap is 0 x 0.
    m_settings.enabled = valid;
    if (!valid)
        qCWarning(lcChain) << "Position" << Name() << "needs y_positions of at least 1 and positions"
                           << "(two or more entries) whose values lie in 0 .. entries/2 - 1; got"
                           << m_settings.positions.size() << "positions and y_positions"
                           << m_settings.y_positions << "- it counts nothing";
    // The worker copies m_settings and keeps them fixed from here on.
    m_thread = new Position_Thread(InputPins(), Name(), m_settings);
    SetWorker(m_thread);
    KeepRunCounts(m_thread, &m_thread->Heatmap(), analysis::GridLayout::Image);
    m_thread->Start();
}

Position::~Position()
{
    StopWorker();
    // Null from here on, so get_data and the run hooks return early.
    m_thread = nullptr;
}

bool Position::LoadParameters(QJsonObject configuration)
{
    ForEachTypedParameter(configuration, [this](const QString& name, const QJsonValue& value, const QString& type) {
        // positions and correlated_channels are read only when typed as arrays, and their entries
        // are appended rather than replaced.
        const bool isArray = type == QLatin1String("array");
        if (name == QLatin1String("positions") && isArray) {
            for (const QJsonValue& x : value.toArray())
                m_settings.positions.push_back(analysis::ReadInt(x));
        }
        if (name == QLatin1String("correlated_channels") && isArray) {
            for (const QJsonValue& c : value.toArray())
                m_settings.correlated_channels.push_back(analysis::ReadInt(c));
        }
        if (name == QLatin1String("energy_cut_min"))
            m_settings.energy_cut_min = analysis::ReadDouble(value);
        if (name == QLatin1String("energy_cut_max"))
            m_settings.energy_cut_max = analysis::ReadDouble(value);
        if (name == QLatin1String("y_positions"))
            m_settings.y_positions = analysis::ReadInt(value);
    });
    return true;
}

void Position::DeclareCommands()
{
    // A read of the scatter takes the points it shows: a read that changes data.
    DeclaredCommands().DeclareAnswer(
        QStringLiteral("get_data"), protocol::Shape::Args, protocol::Access::ReadThatChanges,
        [this](const protocol::Message& message) {
            QString out;
            if (m_thread == nullptr)
                return out;
            // An unknown or missing source gives an empty reply.
            const QString source = message.Arg(QStringLiteral("source")).toString();
            analysis::ReplyBuffer& reply = m_reply;
            reply.Clear();
            if (source == QLatin1String("scatter")) {
                // Taken under the history lock, written out after it is released.
                const std::deque<Position_Thread::PacketPoints> history = m_thread->TakeHistory();
                std::size_t count = 0;
                for (const auto& points : history)
                    count += points.size();
                reply.Reserve(count * 16 + 40);
                // One coordinate of every point, comma-separated.
                const auto appendAll = [&](double Position_Thread::Point::*coordinate) {
                    bool first = true;
                    for (const auto& points : history)
                        for (const Position_Thread::Point& p : points) {
                            if (!first)
                                reply.Append(',');
                            first = false;
                            reply.AppendGeneral(p.*coordinate);
                        }
                };
                // Reply shape {"data":[{"x":[...]},{"y":[...]}]}: the k-th x and the k-th y form
                // one point, newest packet first, since the history grows at the front.
                reply.Append("{\"data\":[{\"x\":[");
                appendAll(&Position_Thread::Point::x);
                reply.Append("]},{\"y\":[");
                appendAll(&Position_Thread::Point::ratio);
                reply.Append("]}]}");
                reply.AppendTo(&out);
            } else if (source == QLatin1String("heatmap")) {
                // The heatmap is read without being emptied, so repeated reads show the counts as
                // they accumulate.
                m_thread->Heatmap().AppendImage(reply);
                reply.AppendTo(&out);
            }
            return out;
        });
    // The run control reads the worker's run state through the getter; the callback passed second
    // clears both the heatmap and the scatter history.
    analysis::DeclareRunControl(
        DeclaredCommands(), [this] { return m_thread != nullptr ? &m_thread->Run() : nullptr; },
        [this] {
            m_thread->Heatmap().Clear();
            m_thread->ClearHistory();
        });
}

bool Position::SavesWithRun() const
{
    // Saved with a run only while the worker's run is running.
    return m_thread != nullptr && m_thread->Run().Running();
}

QString Position::RunData()
{
    if (m_thread == nullptr)
        return QString();
    // The heatmap is the run's whole picture; the scatter is a short history that a read
    // empties, so it is left to the clients.
    analysis::ReplyBuffer reply;
    m_thread->Heatmap().AppendImage(reply);
    QString text;
    reply.AppendTo(&text);
    return text;
}

void Position::ResetForRun()
{
    if (m_thread == nullptr)
        return;
    // Both views are cleared, so a new run's scatter holds no points from before it.
    m_thread->Heatmap().Clear();
    m_thread->ClearHistory();
}
