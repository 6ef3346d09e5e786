/*
 * Builds per-channel energy spectra. The Histogram block reads the grid dimensions, gain and
 * energy cut from its configuration, starts a Histogram_Thread and registers the worker's counter
 * grid with the run-analysis base, so the spectra are reset and saved with runs. The worker's
 * Count scales each energy to a bin, clamps the bin and the channel into the grid and counts the
 * bin if it lies inside the cut. Client commands reach the grid through a pointer to m_thread,
 * which stays null when no worker was made.
 */
#include "histogram.h"

#include "analysis/fit_request.h"
#include "framework/pin_input.h"
#include "logging.h"

#include <QDebug>

#include <cmath>

Histogram_Thread::Histogram_Thread(const QList<PinInput*>& inputs, const QString& name,
                                   const Settings& settings)
    : CountingWorker(inputs, name),
      m_settings(settings),
      m_counts(settings.ch_number, settings.bin_number)
{
}

Histogram_Thread::~Histogram_Thread()
{
    Stop();
}

void Histogram_Thread::Count(const PinEntry& entry)
{
    // Counting also stops while the run flag is off, which run_control and a freerun parameter
    // set.
    if (!m_settings.enabled || entry.packet == nullptr || !Running())
        return;
    const qint32 lastBin = m_settings.bin_number - 1;
    const qint32 lastChannel = m_settings.ch_number - 1;
    for (const PayloadPtr& payload : entry.packet->payloads) {
        // Other payload kinds reaching a spectrum are a wiring mistake; they are skipped.
        const auto* event = PayloadAs<OrvanePayload_Energy>(payload.get());
        if (event == nullptr)
            continue;
        // Clamped in double so that no gain, however large or negative, overflows.
        const double scaled = std::trunc(double(event->energy_raw) * m_settings.gain);
        qint32 bin = 0;
        if (scaled > double(lastBin))
            bin = lastBin;
        else if (scaled > 0.0)
            bin = qint32(scaled);
        // Out-of-range channels are not dropped but land in the first or last row.
        qint32 ch = qint32(event->channel);
        if (ch < 0)
            ch = 0;
        if (ch > lastChannel)
            ch = lastChannel;
        // The cut compares the bin index, not the raw energy. With gain 0.5 and a cut of 100 to
        // 200, a raw energy of 300 lands in bin 150 and is counted.
        const double b = double(bin);
        if (m_settings.energy_cut_min <= b && b <= m_settings.energy_cut_max)
            m_counts.Add(ch, bin);
    }
}

Histogram::Histogram(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("spectrum"));
    SetFullPath(context.full_path);
    SetRecords(false);
    SetName(configuration.value(QLatin1String("name")).toString());
    DeclareCommands();
    // Must come before KeepRunCounts, which reads the "run_control" parameter kept here to start
    // the worker in freerun.
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    // The dimensions are read before LoadParameters; a missing or non-integer value stays or
    // becomes 0 and disables counting below.
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("bin_number"))
            m_binNumber = analysis::ReadInt(value);
        if (name == QLatin1String("ch_number"))
            m_chNumber = analysis::ReadInt(value);
    });
    const bool ok = LoadParameters(configuration);
    AddInputPin(m_dataType);
    if (!ok)
        return;

    Histogram_Thread::Settings settings;
    settings.bin_number = m_binNumber;
    settings.ch_number = m_chNumber;
    settings.gain = m_gain;
    settings.energy_cut_min = m_energyCutMin;
    settings.energy_cut_max = m_energyCutMax;
    // Without usable dimensions the block still drains its pin, so upstream never
    // fills up, but it counts nothing and answers every "get_data" with "[]".
    settings.enabled = m_binNumber >= 1 && m_chNumber >= 1 &&
                       analysis::CounterGrid::Fits(m_chNumber, m_binNumber);
    if (!settings.enabled) {
        settings.bin_number = settings.ch_number = 0;
        qCWarning(lcChain) << "Spectrum" << Name() << "needs bin_number and ch_number of at least 1"
                           << "(and at most" << analysis::kMaxCounters << "counters); got bin_number"
                           << m_binNumber << "ch_number" << m_chNumber << "- it counts nothing";
    }
    m_thread = new Histogram_Thread(InputPins(), Name(), settings);
    SetWorker(m_thread);
    // Registered after SetWorker and before Start, so the snapshot grid and the freerun flag are
    // in place before any entry is counted.
    KeepRunCounts(m_thread, &m_thread->Counts(), analysis::GridLayout::Channels);
    m_thread->Start();
}

Histogram::~Histogram()
{
    StopWorker();
    m_thread = nullptr;
}

// A non-numeric value reads as 0.0; a gain given as the string "2" therefore puts every event into
// bin 0.
bool Histogram::LoadParameters(QJsonObject configuration)
{
    ForEachParameter(configuration, [this](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("gain"))
            m_gain = analysis::ReadDouble(value);
        if (name == QLatin1String("energy_cut_min")) {
            m_energyCutMin = analysis::ReadDouble(value);
            qCInfo(lcChain) << "Spectrum energy_cut_min:" << m_energyCutMin;
        }
        if (name == QLatin1String("energy_cut_max")) {
            m_energyCutMax = analysis::ReadDouble(value);
            qCInfo(lcChain) << "Spectrum energy_cut_max:" << m_energyCutMax;
        }
    });
    return true;
}

void Histogram::DeclareCommands()
{
    // Handlers get the address of m_thread, so they see the worker created later in the
    // constructor and answer empty when none was made.
    analysis::DeclareSpectrumCommands(DeclaredCommands(), &m_thread, &m_reply);
}

bool Histogram::SavesWithRun() const
{
    // The spectrum is saved with a run only while its run flag is set, that is, in freerun.
    return m_thread != nullptr && m_thread->Run().Running();
}

QString Histogram::RunData()
{
    if (m_thread == nullptr)
        return QString();
    return analysis::AllChannels(m_thread->Counts());
}

void Histogram::ResetForRun()
{
    if (m_thread == nullptr)
        return;
    m_thread->Counts().Clear();
}
