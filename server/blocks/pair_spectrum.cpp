/*
 * Builds a sum-energy spectrum per detector from pairs of energy events. The block reads its
 * parameters, gathers every problem in m_invalid, and hands a fixed Settings copy to a worker it
 * starts. The worker's Count matches inputs 2p and 2p+1 that fire in the same packet. CountPair
 * then applies the sum cut, the optional ratio gate and the gain to pick a bin in the CounterGrid.
 * That grid is shared: the worker adds to it while the message thread reads it for replies and run
 * saves and clears it for a new run.
 */
#include "pair_spectrum.h"

#include "analysis/fit_request.h"
#include "framework/pin_input.h"
#include "logging.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

PairSpectrum_Thread::PairSpectrum_Thread(const QList<PinInput*>& inputs, const QString& name,
                                         const Settings& settings)
    : CountingWorker(inputs, name),
      m_settings(settings),
      m_counts(settings.ch_number, settings.bin_number),
      m_pending(std::size_t(std::max(settings.ch_number, 0)))
{
}

PairSpectrum_Thread::~PairSpectrum_Thread()
{
    Stop();
}

void PairSpectrum_Thread::Count(const PinEntry& entry)
{
    if (!m_settings.enabled || entry.packet == nullptr || !Running())
        return;
    // Raised before use, so the first packet is 1, and a slot's default or consumed stamp of 0
    // never matches a live packet.
    ++m_packet;
    const quint32 pairs = quint32(m_settings.ch_number);
    for (const PayloadPtr& payload : entry.packet->payloads) {
        const auto* event = PayloadAs<OrvanePayload_Energy>(payload.get());
        if (event == nullptr)
            continue;
        // Inputs beyond the last detector belong to no pair here and are not counted.
        const quint32 pair = event->channel / 2;
        if (pair >= pairs)
            continue;
        // Example: channel 5 gives pair 2, side 1 (B); its partner is channel 4 in the same
        // packet.
        const int side = int(event->channel & 1u);
        Pending& slot = m_pending[pair];
        // Counts only when the slot holds the other side from this same packet; a and b are put in
        // A, B order whichever of the two arrived first.
        if (slot.packet == m_packet && slot.side != side) {
            const double a = side == 0 ? event->energy : slot.energy;
            const double b = side == 0 ? slot.energy : event->energy;
            // Stamp 0 consumes the slot, so a third event of the pair starts a new wait: A, B, A,
            // B in one packet counts two pairs.
            slot.packet = 0;
            CountPair(qint32(pair), a, b);
        } else {
            // A second A (or B) before its partner replaces the first.
            slot.packet = m_packet;
            slot.side = side;
            slot.energy = event->energy;
        }
    }
}

void PairSpectrum_Thread::CountPair(qint32 pair, double a, double b)
{
    const double sum = a + b;
    // NaN energies fail every comparison and are not counted.
    if (!(m_settings.energy_cut_min <= sum && sum <= m_settings.energy_cut_max))
        return;
    if (m_settings.ratio_gate) {
        // The gate divides by the sum, so a zero or negative sum is dropped before the ratio is
        // taken.
        if (!(sum > 0.0))
            return;
        // Example: A = 300 and B = 700 keV give ratio 0.3.
        const double ratio = a / sum;
        if (!(m_settings.ratio_min <= ratio && ratio <= m_settings.ratio_max))
            return;
    }
    const qint32 lastBin = m_settings.bin_number - 1;
    // Example: sum 1000.7 keV at gain 0.5 gives 500, which clamps to bin 255 when bin_number is
    // 256; a negative product, possible when energy_cut_min is negative, lands in bin 0.
    const double scaled = std::trunc(sum * m_settings.gain);
    qint32 bin = 0;
    // Compared as a double before the cast, so a product too large for qint32 is never converted.
    if (scaled > double(lastBin))
        bin = lastBin;
    else if (scaled > 0.0)
        bin = qint32(scaled);
    m_counts.Add(pair, bin);
}

PairSpectrum::PairSpectrum(QObject* parent, const BlockContext& context, const QJsonObject& configuration)
    : OrvaneBlock(parent)
{
    SetBlockType(QStringLiteral("pair_spectrum"));
    SetFullPath(context.full_path);
    SetRecords(false);
    SetName(configuration.value(QLatin1String("name")).toString());
    // Declared before m_thread exists; the commands receive the address of m_thread, so they see
    // the worker once it is created.
    DeclareCommands();
    KeepParameters(configuration);
    m_dataType = configuration.value(QLatin1String("data_type")).toString();
    // bin_number has no usable default, so it is invalid unless given; ch_number keeps its default
    // of 16 when absent.
    bool binGiven = false;
    ForEachParameter(configuration, [&](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("bin_number")) {
            m_binNumber = analysis::ReadInt(value);
            binGiven = true;
        }
        if (name == QLatin1String("ch_number"))
            m_chNumber = analysis::ReadInt(value);
    });
    if (!binGiven || m_binNumber < 1)
        m_invalid << QStringLiteral("bin_number");
    if (m_chNumber < 1)
        m_invalid << QStringLiteral("ch_number");
    if (!analysis::CounterGrid::Fits(m_chNumber, m_binNumber))
        m_invalid << QStringLiteral("bin_number x ch_number");
    // Adds its own problems after the ones found above; its return value is not needed, because
    // enabled is derived from the whole list below.
    LoadParameters(configuration);
    // Added before the worker is built, so the InputPins() passed to it includes this pin.
    AddInputPin(m_dataType);

    PairSpectrum_Thread::Settings settings;
    settings.bin_number = m_binNumber;
    settings.ch_number = m_chNumber;
    settings.gain = m_gain;
    settings.energy_cut_min = m_energyCutMin;
    settings.energy_cut_max = m_energyCutMax;
    settings.ratio_gate = m_ratioGate;
    settings.ratio_min = m_ratioMin;
    settings.ratio_max = m_ratioMax;
    // A block with a bad parameter still drains its pin, so upstream never fills up,
    // but counts nothing; the bad parameters are named once here.
    settings.enabled = m_invalid.isEmpty();
    if (!settings.enabled) {
        // A disabled worker gets a 0 x 0 grid and no pending slots, so nothing sized by a bad
        // value is allocated.
        settings.bin_number = settings.ch_number = 0;
        qCWarning(lcChain) << "Pair spectrum" << Name() << "has invalid parameters:"
                           << m_invalid.join(QStringLiteral(", ")) << "- it counts nothing";
    }
    // The worker copies the settings and keeps them fixed; later changes to the block's members do
    // not reach it.
    m_thread = new PairSpectrum_Thread(InputPins(), Name(), settings);
    SetWorker(m_thread);
    KeepRunCounts(m_thread, &m_thread->Counts(), analysis::GridLayout::Channels);
    m_thread->Start();
}

PairSpectrum::~PairSpectrum()
{
    StopWorker();
    // Once null, SavesWithRun, RunData and ResetForRun return early.
    m_thread = nullptr;
}

bool PairSpectrum::LoadParameters(QJsonObject configuration)
{
    // A given value must be a finite number; otherwise the parameter is invalid.
    auto number = [this](const QString& name, const QJsonValue& value, double& target) {
        // isDouble rejects strings and other JSON types; isfinite rejects infinities.
        if (value.isDouble() && std::isfinite(value.toDouble()))
            target = value.toDouble();
        else
            m_invalid << name;
    };
    ForEachParameter(configuration, [&](const QString& name, const QJsonValue& value) {
        if (name == QLatin1String("gain"))
            number(name, value, m_gain);
        if (name == QLatin1String("energy_cut_min"))
            number(name, value, m_energyCutMin);
        if (name == QLatin1String("energy_cut_max"))
            number(name, value, m_energyCutMax);
        // Giving either ratio bound turns on the gate; the other bound keeps its default of 0 or
        // 1.
        if (name == QLatin1String("ratio_min")) {
            number(name, value, m_ratioMin);
            m_ratioGate = true;
        }
        if (name == QLatin1String("ratio_max")) {
            number(name, value, m_ratioMax);
            m_ratioGate = true;
        }
    });
    if (!(m_gain > 0.0))
        m_invalid << QStringLiteral("gain (bins per keV, above 0)");
    // Example: min 500 with max 100 is reported; equal bounds are allowed.
    if (!(m_energyCutMin <= m_energyCutMax))
        m_invalid << QStringLiteral("energy_cut_min above energy_cut_max");
    if (m_ratioGate && !(0.0 <= m_ratioMin && m_ratioMin <= m_ratioMax && m_ratioMax <= 1.0))
        m_invalid << QStringLiteral("ratio_min and ratio_max (0 <= min <= max <= 1)");
    m_invalid.removeDuplicates();
    // Also false for problems the constructor recorded before this call.
    return m_invalid.isEmpty();
}

void PairSpectrum::DeclareCommands()
{
    analysis::DeclareSpectrumCommands(DeclaredCommands(), &m_thread, &m_reply);
}

bool PairSpectrum::SavesWithRun() const
{
    // Saved with a run only while the worker's run is running.
    return m_thread != nullptr && m_thread->Run().Running();
}

QString PairSpectrum::RunData()
{
    if (m_thread == nullptr)
        return QString();
    // Reads every detector's row from the grid the worker may still be adding to.
    return analysis::AllChannels(m_thread->Counts());
}

void PairSpectrum::ResetForRun()
{
    if (m_thread != nullptr)
        m_thread->Counts().Clear();
}
