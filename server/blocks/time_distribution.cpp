/*
 * Builds a per-channel histogram of event timestamps. The block reads bin_number and ch_number
 * once at construction and binning through LoadParameters, then hands these as one Settings value
 * to a counting worker that it starts on its single input pin. The worker's Count rounds each
 * energy payload's timestamp divided by binning to a bin, clamps bin and channel into the grid and
 * adds one count. The block's commands, run data and run reset all reach that same CounterGrid
 * through m_thread, and each of them gives nothing or does nothing when no worker exists.
 */
#include "time_distribution.h"

#include "framework/pin_input.h"
#include "logging.h"

#include <QDebug>

#include <cmath>
#include <limits>

time_distribution_Thread::time_distribution_Thread(const QList<PinInput*>& inputs,
                                                   const QString& name, const Settings& settings)
    : CountingWorker(inputs, name),
      m_settings(settings),
      m_counts(settings.ch_number, settings.bin_number)
{
}

time_distribution_Thread::~time_distribution_Thread()
{
    Stop();
}

void time_distribution_Thread::Count(const PinEntry& entry)
{
    // Disabled settings still let the worker take entries off the pin, so upstream is drained;
    // only the counting is skipped.
    if (!m_settings.enabled || entry.packet == nullptr || !Running())
        return;
    // Bins and channels past the grid are clamped into the last row or column rather than dropped.
    // For example, binning 10 and bin_number 100: timestamp 24 gives 2.4, rounded to bin 2;
    // timestamp 25 gives 2.5, rounded to bin 3; timestamp 5000 gives bin 500, stored in bin 99.
    const qint32 lastBin = m_settings.bin_number - 1;
    const qint32 lastChannel = m_settings.ch_number - 1;
    for (const PayloadPtr& payload : entry.packet->payloads) {
        // Payloads of any other type are passed over without counting.
        const auto* event = PayloadAs<OrvanePayload_Energy>(payload.get());
        if (event == nullptr)
            continue;
        // Halves away from zero; a bin that a signed 32-bit index cannot hold is skipped.
        const double q = std::round(double(event->timestamp) / m_settings.binning);
        // Written as a negated range test so that NaN and infinities fail it as well; negative
        // bins are skipped here, not clamped to 0.
        if (!(q >= 0.0 && q <= double(std::numeric_limits<qint32>::max())))
            continue;
        qint32 bin = qint32(q);
        if (bin > lastBin)
            bin = lastBin;
        // A negative channel lands in row 0 and one beyond ch_number - 1 in the last row, so stray
        // channels pile up at the edges.
        qint32 ch = qint32(event->channel);
        if (ch < 0)
            ch = 0;
        if (ch > lastChannel)
            ch = lastChannel;
        m_counts.Add(ch, bin);
    }
}

time_distribution::time_distribution(QObject* parent, const BlockContext& context,
                                     const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("tof_histogram"));
    SetFullPath(context.full_path);
    SetRecords(false);
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    // bin_number and ch_number are read only here, not in LoadParameters, so the grid size is
    // fixed for the block's life; binning is the one parameter LoadParameters reads.
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("bin_number"))
            m_binNumber = analysis::ReadInt(value);
        if (name == QLatin1String("ch_number"))
            m_chNumber = analysis::ReadInt(value);
    });
    const bool ok = LoadParameters(configuration);
    // The input pin is added before the early return, so the block keeps its pin even without a
    // worker and chain wiring, which checks the input pin count, still succeeds.
    AddInputPin(m_dataType);
    if (!ok)
        return;

    time_distribution_Thread::Settings settings;
    settings.bin_number = m_binNumber;
    settings.ch_number = m_chNumber;
    settings.binning = m_binning;
    // Both counts must be at least 1 and their product must fit the counter limit; for example 8
    // channels by 1000 bins passes only if CounterGrid::Fits accepts 8000 counters.
    const bool dimensions = m_binNumber >= 1 && m_chNumber >= 1 &&
                            analysis::CounterGrid::Fits(m_chNumber, m_binNumber);
    // Invalid dimensions or a bin width <= 0: drain the pin but count nothing. With
    // usable dimensions the replies still show the (zero) histograms.
    settings.enabled = dimensions && m_binning > 0.0;
    // Unusable dimensions become a 0 by 0 grid, so no memory is sized from bad values.
    if (!dimensions)
        settings.bin_number = settings.ch_number = 0;
    if (!settings.enabled)
        qCWarning(lcChain) << "Time distribution" << Name()
                           << "needs bin_number and ch_number of at least 1 (and at most"
                           << analysis::kMaxCounters << "counters) and binning above 0; got bin_number"
                           << m_binNumber << "ch_number" << m_chNumber << "binning" << m_binning
                           << "- it counts nothing";
    // The worker takes the pins already added above; it is created even when counting is disabled,
    // so the pin is always drained.
    m_thread = new time_distribution_Thread(InputPins(), Name(), settings);
    SetWorker(m_thread);
    KeepRunCounts(m_thread, &m_thread->Counts(), analysis::GridLayout::Channels);
    m_thread->Start();
}

time_distribution::~time_distribution()
{
    // The worker is stopped before the pointer is cleared, so no command lambda reaches a worker
    // that is going away.
    StopWorker();
    m_thread = nullptr;
}

bool time_distribution::LoadParameters(QJsonObject configuration)
{
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("binning"))
            m_binning = analysis::ReadDouble(value);
    });
    return true;
}

void time_distribution::DeclareCommands()
{
    analysis::DeclareChannelHistogram(DeclaredCommands(), [this] {
        analysis::ChannelHistogramParts parts;
        // Without a worker the parts stay empty.
        if (m_thread != nullptr)
            parts = {&m_thread->Counts(), &m_thread->Run(), &m_reply};
        return parts;
    });
}

bool time_distribution::SavesWithRun() const
{
    // True only while the worker's run is running.
    return m_thread != nullptr && m_thread->Run().Running();
}

QString time_distribution::RunData()
{
    if (m_thread == nullptr)
        return QString();
    return analysis::AllChannels(m_thread->Counts());
}

void time_distribution::ResetForRun()
{
    if (m_thread == nullptr)
        return;
    // Only the counts are cleared; settings and grid size stay as built.
    m_thread->Counts().Clear();
}
