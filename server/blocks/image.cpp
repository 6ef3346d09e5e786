/*
 * Builds the "image" sink, in which a worker counts every payload that carries a channel into one
 * pixel of a width x height grid: the x list sets the width and the y list the height. The worker
 * keeps two grids. The immediate one is read and zeroed by get_data with "source" "immediate". The
 * cumulative one is read by get_data "cumulative" and by RunData, and is cleared by ResetForRun
 * and by the clear handed to run control.
 */
#include "image.h"

#include "framework/pin_input.h"
#include "logging.h"

#include <QDebug>
#include <QJsonArray>

namespace {

// An image too large to hold is kept at 0 x 0 (nothing counted), not allocated.
bool Fits(const QStringList& x, const QStringList& y)
{
    // CounterGrid::Fits takes rows first, so the y count goes in as rows and the x count as
    // columns.
    return analysis::CounterGrid::Fits(y.size(), x.size());
}

} // namespace

// When the grid does not fit, width and height both fall to 0, so both grids are built 0 x 0. The
// grids can take m_height and m_width here only because those members are declared before the
// grids in the class.
Image_Thread::Image_Thread(const QList<PinInput*>& inputs, const QString& name,
                           const QStringList& x_positions, const QStringList& y_positions)
    : CountingWorker(inputs, name),
      m_xPositions(x_positions),
      m_yPositions(y_positions),
      m_width(Fits(x_positions, y_positions) ? qint32(x_positions.size()) : 0),
      m_height(Fits(x_positions, y_positions) ? qint32(y_positions.size()) : 0),
      m_immediate(m_height, m_width),
      m_cumulative(m_height, m_width)
{
}

Image_Thread::~Image_Thread()
{
    Stop();
}

void Image_Thread::Count(const PinEntry& entry)
{
    if (entry.packet == nullptr || m_width <= 0 || !Running())
        return;
    for (const PayloadPtr& payload : entry.packet->payloads) {
        // Only payloads that carry a channel (energy events, single waveform tracks) count.
        qint32 ch = 0;
        if (const auto* event = PayloadAs<OrvanePayload_Energy>(payload.get()))
            ch = qint32(event->channel);
        else if (const auto* wave = PayloadAs<OrvanePayload_Wave>(payload.get()))
            ch = qint32(wave->channel);
        else
            continue;
        // Channels fill row by row: with width 4 and height 3, channel 9 gives row 2 and column 1,
        // while channel 12 gives row 3, which is beyond the height, and is skipped. A channel that
        // reads negative once cast to qint32 also fails the bounds check.
        const qint32 row = ch / m_width;
        const qint32 column = ch - m_width * row;
        if (row < 0 || row >= m_height || column < 0 || column >= m_width)
            continue;
        // Every counted event goes into both grids, so the immediate image never holds counts that
        // the cumulative image lacks.
        m_immediate.Add(row, column);
        m_cumulative.Add(row, column);
    }
}

Image::Image(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("image"));
    SetFullPath(context.full_path);
    SetRecords(false);
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    const bool ok = LoadParameters(configuration);
    // The pin is added before the worker is made, so the InputPins() handed to it include this
    // pin.
    AddInputPin(m_dataType);
    if (!ok)
        return;
    // An oversize image still gets a worker and its commands; it only counts nothing.
    if (!Fits(m_xPositions, m_yPositions))
        qCWarning(lcChain) << "Image" << Name() << "of" << m_xPositions.size() << "x"
                           << m_yPositions.size() << "pixels exceeds" << analysis::kMaxCounters
                           << "pixels - it counts nothing";
    m_thread = new Image_Thread(InputPins(), Name(), m_xPositions, m_yPositions);
    SetWorker(m_thread);
    KeepRunCounts(m_thread, &m_thread->Cumulative(), analysis::GridLayout::Image);
    m_thread->Start();
}

Image::~Image()
{
    StopWorker();
    m_thread = nullptr;
}

bool Image::LoadParameters(QJsonObject configuration)
{
    ForEachTypedParameter(configuration, [this](const QString& name, const QJsonValue& value, const QString& type) {
        if (type != QLatin1String("array"))
            return;
        QStringList* target = nullptr;
        if (name == QLatin1String("x_positions"))
            target = &m_xPositions;
        else if (name == QLatin1String("y_positions"))
            target = &m_yPositions;
        if (target == nullptr)
            return;
        // Entries are appended, not replaced, and each one is taken with QJsonValue::toString, so
        // an entry that is not a string adds an empty string. Only the sizes of the lists shape
        // the grid.
        for (const QJsonValue& v : value.toArray())
            target->append(v.toString());
    });
    return true;
}

void Image::DeclareCommands()
{
    // A read of the immediate image zeroes it for every client: a read that changes data.
    DeclaredCommands().DeclareAnswer(
        QStringLiteral("get_data"), protocol::Shape::Args, protocol::Access::ReadThatChanges,
        [this](const protocol::Message& message) {
            QString out;
            // Before the worker exists, get_data replies with an empty string.
            if (m_thread == nullptr)
                return out;
            const QString source = message.Arg(QStringLiteral("source")).toString();
            analysis::ReplyBuffer& reply = m_reply;
            reply.Clear();
            // A "source" other than "immediate" or "cumulative" leaves the reply empty.
            if (source == QLatin1String("immediate")) {
                // Each counter is read and zeroed in one step: no event is lost in between.
                m_thread->Immediate().AppendImage(reply, true);
                reply.AppendTo(&out);
            } else if (source == QLatin1String("cumulative")) {
                m_thread->Cumulative().AppendImage(reply);
                reply.AppendTo(&out);
            }
            return out;
        });
    analysis::DeclareRunControl(
        DeclaredCommands(), [this] { return m_thread != nullptr ? &m_thread->Run() : nullptr; },
        [this] { m_thread->Cumulative().Clear(); });
}

bool Image::SavesWithRun() const
{
    // The image is saved with a run only while the worker's run reports that it is running.
    return m_thread != nullptr && m_thread->Run().Running();
}

QString Image::RunData()
{
    if (m_thread == nullptr)
        return QString();
    // The cumulative image is the run's; the immediate one is emptied by every client read.
    analysis::ReplyBuffer reply;
    m_thread->Cumulative().AppendImage(reply);
    QString text;
    reply.AppendTo(&text);
    return text;
}

void Image::ResetForRun()
{
    if (m_thread == nullptr)
        return;
    m_thread->Cumulative().Clear();
}
