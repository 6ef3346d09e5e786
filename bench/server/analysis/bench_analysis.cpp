// Spectrum analysis costs, measured in-process.
//
//   bench_server_analysis [fits] [rounds]      (defaults 50 and 7)
//
// 1. Peak fit of a 4096-bin range (Gaussian on a linear background, Poisson counts):
//    FitPeak alone, and the block's whole "fit" command (copy of the counts, fit, reply).
// 2. Counting cost per event (one pair A + B, two payloads) of "pair_spectrum" against
//    "spectrum", both counting the same prebuilt packets in turn within each round,
//    called on the counting worker's Count as its thread does (no pin, no wake-up).
// Prints medians; the counting ratio is the median of the per-round ratios.

#include "analysis/peak_fit.h"
#include "blocks/histogram.h"
#include "blocks/pair_spectrum.h"
#include "framework/block_context.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QJsonObject Param(const char* name, const QJsonValue& value)
{
    return QJsonObject{{"param_name", name}, {"param_value", value}};
}

QJsonObject Config(const QJsonArray& params)
{
    return QJsonObject{{"name", "bench"}, {"data_type", "energy"}, {"parameters", params}};
}

QString Message(const QJsonObject& arg)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"args", QJsonArray{arg}}}).toJson(QJsonDocument::Compact));
}

QString Ask(OrvaneBlock& block, const QString& message)
{
    QString reply;
    block.InterpretMessage(message, &reply);
    return reply;
}

// 4096 bins of a line (sigma 12 bins, 10^6 counts) on a falling background, Poisson-sampled.
analysis::FitRange FitSpectrum(std::mt19937& rng)
{
    analysis::FitRange r;
    r.first_edge = 0.0;
    r.width = 1.0;
    for (int i = 0; i < 4096; ++i) {
        const double x = i + 0.5;
        const double expected = 1e6 / (12.0 * std::sqrt(2.0 * M_PI)) * std::exp(-0.5 * std::pow((x - 2048.0) / 12.0, 2)) +
                                80.0 - 0.01 * x;
        r.counts.push_back(double(std::poisson_distribution<long>(expected)(rng)));
    }
    return r;
}

// Packets of `per_packet` pair events (A and B of one detector, adjacent, as sorted
// packets hold them), 661.66 keV lines split at random positions; raw = 10 x keV.
std::vector<PinEntry> PairPackets(int packets, int per_packet, std::mt19937& rng)
{
    std::uniform_int_distribution<quint32> detector(0, 15);
    std::uniform_real_distribution<double> share(0.05, 0.95);
    std::normal_distribution<double> line(661.66, 20.0);
    std::vector<PinEntry> out;
    for (int k = 0; k < packets; ++k) {
        PinEntry entry;
        entry.packet = std::make_unique<DataPacket>();
        entry.packet.Mutable()->payloads.reserve(size_t(2 * per_packet));
        for (int i = 0; i < per_packet; ++i) {
            const quint32 d = detector(rng);
            const double e = line(rng);
            const double u = share(rng);
            for (int side = 0; side < 2; ++side) {
                auto p = std::make_unique<OrvanePayload_Energy>();
                p->channel = 2 * d + quint32(side);
                p->energy = side == 0 ? e * u : e * (1 - u);
                p->energy_raw = quint32(p->energy * 10.0);
                entry.packet.Mutable()->payloads.push_back(std::move(p));
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

template <class Worker>
double NsPerEvent(Worker* worker, const std::vector<PinEntry>& packets, double events)
{
    const auto t0 = Clock::now();
    for (const PinEntry& entry : packets)
        worker->Count(entry);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / events;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int fits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::mt19937 rng(4096);

    // ---- fit ----
    const analysis::FitRange range = FitSpectrum(rng);
    std::vector<double> fitUs;
    analysis::PeakFitResult result;
    for (int i = 0; i < fits; ++i) {
        const auto t0 = Clock::now();
        result = analysis::FitPeak(range);
        fitUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("FitPeak, 4096 bins                 median %9.1f us  (centroid %.2f, fwhm %.2f, %s)\n",
                Median(fitUs), result.centroid, result.fwhm, result.ok ? "ok" : result.error.c_str());

    BlockContext context;
    context.full_path = QStringLiteral("bench/pair");
    PairSpectrum pair(nullptr, context,
                      Config(QJsonArray{Param("bin_number", 8192), Param("ch_number", 16), Param("gain", 1.0)}));
    Histogram spectrum(nullptr, context,
                       Config(QJsonArray{Param("bin_number", 8192), Param("ch_number", 32), Param("gain", 1.0)}));
    const QString freerun = Message(QJsonObject{{"cmd", "run_control"}, {"status", "freerun"}});
    Ask(pair, freerun);
    Ask(spectrum, freerun);
    // Detector 0 of the block holds the fit spectrum from bin 1000 on.
    for (int b = 0; b < 4096; ++b)
        for (long c = 0; c < long(range.counts[size_t(b)]); ++c)
            pair.Thread()->Counts().Add(0, 1000 + b);
    const QString fitMessage =
        Message(QJsonObject{{"cmd", "fit"}, {"channel", 0}, {"from", 1000.0}, {"to", 5096.0}});
    std::vector<double> commandUs;
    QString reply;
    for (int i = 0; i < fits; ++i) {
        const auto t0 = Clock::now();
        reply = Ask(pair, fitMessage);
        commandUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("\"fit\" command, 4096 bins           median %9.1f us  %s\n", Median(commandUs),
                qPrintable(reply.left(60)));

    // ---- counting ----
    const int packets = 2000, perPacket = 500;
    const double events = double(packets) * perPacket;
    const std::vector<PinEntry> data = PairPackets(packets, perPacket, rng);
    std::vector<double> pairNs, spectrumNs, ratios;
    for (int r = 0; r < rounds; ++r) {
        const double p = NsPerEvent(pair.Thread(), data, events);
        const double s = NsPerEvent(spectrum.Thread(), data, events);
        pairNs.push_back(p);
        spectrumNs.push_back(s);
        ratios.push_back(p / s);
    }
    std::printf("counting, per pair event (A + B)   pair_spectrum %6.1f ns   spectrum %6.1f ns   ratio %.2f  (%d rounds of %.0f events)\n",
                Median(pairNs), Median(spectrumNs), Median(ratios), rounds, events);
    return 0;
}
