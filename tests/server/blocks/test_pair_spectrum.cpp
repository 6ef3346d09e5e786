/*
 * Exercises the pair-spectrum block. It takes the calibrated energies of a detector's two ends,
 * channels 2d and 2d+1, when both are in one packet, and counts their sum times gain into that
 * detector's histogram. Each test builds a block through Rig from a JSON parameter array and
 * starts it with a freerun run control. It then feeds packets built from EnergyFields and compares
 * the reply to a command against an expected string. The fit command reads the same histograms on
 * a keV axis, while a plain Histogram fits on its raw-value axis.
 */
#include "analysis_test_util.h"

#include "blocks/histogram.h"
#include "blocks/pair_spectrum.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <random>

using namespace analysis_test;

namespace {

QJsonObject PairConfig(const QJsonArray& params)
{
    return Config(params);
}

// An input's calibrated energy in keV; the raw value is not read by the block.
orvane_test::EnergyFields In(quint32 channel, double kev)
{
    orvane_test::EnergyFields f;
    f.channel = channel;
    f.energy = kev;
    return f;
}

// Wraps all events in one entry tagged "energy", so events of one call share a packet and may
// pair; events from separate calls never pair, as the two-packet case shows.
PinEntry Packet(const std::vector<orvane_test::EnergyFields>& events)
{
    std::vector<PayloadPtr> payloads;
    for (const auto& e : events)
        payloads.push_back(orvane_test::MakeEnergy(e));
    return orvane_test::MakeEntry(std::move(payloads), "energy");
}

// One table row: the block's parameters, the packets fed in order, the histogram size, and the
// bins and counts expected in the single detector read back.
struct PairCase
{
    const char* name;
    QJsonArray params;
    std::vector<std::vector<orvane_test::EnergyFields>> packets;
    int bins;
    int detector; // the one detector read back
    std::map<int, int> expected;
};

// Every case sets bin_number and ch_number first; extra parameters such as gain, cuts or ratios
// follow in the given order.
QJsonArray Dims(int bins, int detectors, const QJsonArray& extra = {})
{
    QJsonArray params{Param("bin_number", bins), Param("ch_number", detectors)};
    for (const QJsonValue& p : extra)
        params.append(p);
    return params;
}

} // namespace

TEST(PairSpectrum, CountsTheSumOfBothEndsOfADetector)
{
    // Detector d pairs channels 2d and 2d+1, and with the default gain of one bin per keV a sum
    // lands in its own keV bin: 300.5 + 361.5 = 662. Other rows trace the rules. Gain 0.5 turns
    // 331 + 331 = 662 keV into bin 331. With 16 bins, 800 keV clamps to bin 15. A share of 100 or
    // 562 out of 662 (about 0.15 or 0.85) fails the 0.4 to 0.6 ratio gate. Channels 0, 2, 1, 3
    // give detector 1 the sum 200 + 300 = 500. Channels 30 and 31 reach detector 15 only because
    // ch_number defaults to 16.
    const std::vector<PairCase> cases = {
        {"A + B of detector 1", Dims(2048, 4), {{In(2, 300.5), In(3, 361.5)}}, 2048, 1, {{662, 1}}},
        {"B before A", Dims(2048, 4), {{In(3, 361.5), In(2, 300.5)}}, 2048, 1, {{662, 1}}},
        {"one end alone is not counted", Dims(2048, 4), {{In(2, 662)}}, 2048, 1, {}},
        {"ends in two packets are not counted", Dims(2048, 4), {{In(2, 300)}, {In(3, 362)}}, 2048, 1,
         {}},
        {"ends of two detectors do not pair", Dims(2048, 4), {{In(1, 300), In(2, 362)}}, 2048, 0, {}},
        {"gain is bins per keV", Dims(2048, 4, {Param("gain", 0.5)}), {{In(0, 331), In(1, 331)}}, 2048,
         0, {{331, 1}}},
        {"a sum beyond the last bin piles into it", Dims(16, 1), {{In(0, 400), In(1, 400)}}, 16, 0,
         {{15, 1}}},
        {"cuts apply to the sum in keV",
         Dims(2048, 1, {Param("energy_cut_min", 600), Param("energy_cut_max", 700)}),
         {{In(0, 300), In(1, 362)}, {In(0, 250), In(1, 250)}, {In(0, 400), In(1, 400)}}, 2048, 0,
         {{662, 1}}},
        {"the ratio gate selects one slit",
         Dims(2048, 1, {Param("ratio_min", 0.4), Param("ratio_max", 0.6)}),
         {{In(0, 331), In(1, 331)}, {In(0, 100), In(1, 562)}, {In(0, 562), In(1, 100)}}, 2048, 0,
         {{662, 1}}},
        {"inputs beyond the last detector are not counted", Dims(64, 2), {{In(4, 10), In(5, 10)}}, 64,
         1, {}},
        {"several detectors interleaved in one sorted packet", Dims(2048, 4),
         {{In(0, 100), In(2, 200), In(1, 50), In(3, 300)}}, 2048, 1, {{500, 1}}},
        {"two events of one detector in one packet", Dims(2048, 1),
         {{In(0, 100), In(1, 100), In(0, 300), In(1, 300)}}, 2048, 0, {{200, 1}, {600, 1}}},
        {"ch_number defaults to 16 detectors", QJsonArray{Param("bin_number", 2048)},
         {{In(30, 100), In(31, 562)}}, 2048, 15, {{662, 1}}},
    };
    // A fresh rig per case keeps counts from one row out of the next.
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<PairSpectrum> rig(PairConfig(c.params));
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        for (const auto& packet : c.packets)
            ASSERT_TRUE(rig.Feed(Packet(packet)));
        EXPECT_EQ(rig.Ask(GetChannels({c.detector})), Channels(c.bins, {c.expected}));
    }
}

TEST(PairSpectrum, SharesTheRunControlOfTheSpectrum)
{
    // Before freerun the block is idle and drops what it is fed, so the first read is empty even
    // though a valid pair was sent.
    Rig<PairSpectrum> rig(PairConfig(Dims(8, 2)));
    EXPECT_EQ(rig.block->BlockType(), "pair_spectrum");
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
    ASSERT_TRUE(rig.Feed(Packet({In(0, 1), In(1, 2)})));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(8, {{}}));

    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    ASSERT_TRUE(rig.Feed(Packet({In(0, 1), In(1, 2)})));
    // Asking for 1, 0 and 5 yields two histograms: the first holds the 1 + 2 = 3 keV sum in bin 3,
    // the second is empty, and index 5 lies beyond the two detectors.
    EXPECT_EQ(rig.Ask(GetChannels({1, 0, 5})), Channels(8, {{{3, 1}}, {}}));

    // Reset clears the counts without leaving freerun; only stop returns the status to idle.
    EXPECT_EQ(rig.Ask(Cmd("reset")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(8, {{}}));
    EXPECT_EQ(rig.Ask(RunControl("stop")), kAck);
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kIdle);
}

TEST(PairSpectrum, InvalidParametersWarnOnceAndCountNothing)
{
    struct Bad
    {
        const char* name;
        QJsonArray params;
    };
    // Each row breaks one rule: gain given as text or zero, a ratio above 1 or min above max,
    // reversed cuts, a cut given as text, bin_number absent, or ch_number zero or fractional. The
    // block still acks run control and takes packets but holds no channels, so the read is an
    // empty array.
    const std::vector<Bad> cases = {
        {"gain as text", Dims(64, 1, {Param("gain", "2")})},
        {"gain zero", Dims(64, 1, {Param("gain", 0)})},
        {"ratio_min above 1", Dims(64, 1, {Param("ratio_min", 1.5)})},
        {"ratio_min above ratio_max", Dims(64, 1, {Param("ratio_min", 0.7), Param("ratio_max", 0.3)})},
        {"ratio_max as text", Dims(64, 1, {Param("ratio_max", "0.5")})},
        {"energy cuts reversed", Dims(64, 1, {Param("energy_cut_min", 50), Param("energy_cut_max", 10)})},
        {"energy_cut_max as text", Dims(64, 1, {Param("energy_cut_max", "all")})},
        {"no bin_number", QJsonArray{Param("ch_number", 1)}},
        {"ch_number zero", Dims(64, 0)},
        {"ch_number a fraction", QJsonArray{Param("bin_number", 64), Param("ch_number", 1.5)}},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture must exist before the block is built, because the warning is logged during
        // construction; the second count shows feeding and reading add no further warnings.
        LogCapture log;
        Rig<PairSpectrum> rig(PairConfig(c.params));
        EXPECT_EQ(log.Count("has invalid parameters"), 1);
        ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
        ASSERT_TRUE(rig.Feed(Packet({In(0, 10), In(1, 10)})));
        EXPECT_EQ(rig.Ask(GetChannels({0})).toStdString(), "[]");
        EXPECT_EQ(log.Count("has invalid parameters"), 1);
    }
}

namespace {

// An undefined value leaves its key out, letting the refusal tests send a fit command that lacks a
// field.
QJsonObject FitArgs(const QJsonValue& channel, const QJsonValue& from, const QJsonValue& to)
{
    QJsonObject o{{"cmd", "fit"}};
    if (!channel.isUndefined())
        o.insert("channel", channel);
    if (!from.isUndefined())
        o.insert("from", from);
    if (!to.isUndefined())
        o.insert("to", to);
    return o;
}

QString Fit(const QJsonValue& channel, const QJsonValue& from, const QJsonValue& to)
{
    return Message(QJsonArray{FitArgs(channel, from, to)});
}

// A reply that is not a JSON object parses to an empty object, which then fails the key check in
// ExpectLine.
QJsonObject FitReply(const QString& reply)
{
    return QJsonDocument::fromJson(reply.toUtf8()).object();
}

// A 662 keV line (sigma 3 keV) on a flat background, in keV.
std::vector<double> LineEnergies(int events, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> line(661.66, 3.0);
    std::uniform_real_distribution<double> flat(600.0, 720.0);
    std::vector<double> out;
    for (int i = 0; i < events; ++i)
        out.push_back(i % 4 == 3 ? flat(rng) : line(rng));
    return out;
}

void ExpectLine(const QString& reply, double centroid, double fwhm, double area)
{
    const QJsonObject fit = FitReply(reply);
    // Exactly the fit's keys, all numbers: a page reads them without a wrapper.
    ASSERT_EQ(fit.keys(), (QStringList{"area", "area_error", "background", "centroid", "centroid_error",
                                       "chi2_ndf", "fwhm", "fwhm_error"}))
        << reply.toStdString();
    // Each value must lie within three of its own reported errors, so an error that is too large
    // widens the tolerance and one too small fails here.
    EXPECT_NEAR(fit.value("centroid").toDouble(), centroid, 3 * fit.value("centroid_error").toDouble())
        << reply.toStdString();
    EXPECT_NEAR(fit.value("fwhm").toDouble(), fwhm, 3 * fit.value("fwhm_error").toDouble());
    EXPECT_NEAR(fit.value("area").toDouble(), area, 3 * fit.value("area_error").toDouble());
    EXPECT_EQ(fit.value("background").toArray().size(), 2);
    EXPECT_TRUE(fit.value("chi2_ndf").isDouble());
}

} // namespace

TEST(PairSpectrum, FitsALineOfTheSumSpectrum)
{
    // Gain 2.0 gives two bins per keV, yet the fit's range and results are in keV: the expected
    // centroid 661.66 and FWHM 2.3548 * 3 = 7.06 are keV values.
    Rig<PairSpectrum> rig(PairConfig(Dims(2048, 2, {Param("gain", 2.0)})));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<orvane_test::EnergyFields> events;
    const std::vector<double> energies = LineEnergies(8000, 3);
    for (std::size_t i = 0; i < energies.size(); ++i) {
        // i % 7 runs from 0 to 6, so the first end takes 0.2 to 0.8 of the energy; the two ends
        // always add back to the event's energy, so the spread of shares does not widen the line.
        const double share = 0.2 + 0.6 * double(i % 7) / 6.0; // where on the detector
        events.push_back(In(2, energies[i] * share));
        events.push_back(In(3, energies[i] * (1.0 - share)));
    }
    ASSERT_TRUE(rig.Feed(Packet(events)));
    ExpectLine(rig.Ask(Fit(1, 630, 695)), 661.66, 2.3548 * 3.0, 6000);
    // The line is in detector 1 only.
    EXPECT_EQ(rig.Ask(Fit(0, 630, 695)), "{\"error\": \"the range is empty\"}");
}

TEST(PairSpectrum, SpectrumFitsOnItsOwnAxis)
{
    // The spectrum counts energy_raw * gain, so its axis is the raw value (bin / gain).
    Rig<Histogram> rig(Config(QJsonArray{Param("bin_number", 2048), Param("ch_number", 1),
                                         Param("gain", 0.1)}));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    std::vector<orvane_test::EnergyFields> events;
    for (double kev : LineEnergies(8000, 4))
        events.push_back(Ev(0, quint32(kev * 10.0)));
    ASSERT_TRUE(rig.Feed(Packet(events)));
    ExpectLine(rig.Ask(Fit(0, 6300, 6950)), 6616.6, 23.548 * 3.0, 6000);
}

TEST(PairSpectrum, FitRefusesBadRequestsAndCountingGoesOn)
{
    struct Refusal
    {
        const char* name;
        QString message;
        const char* reason;
    };
    // An undefined value drops the key from the command, which differs from sending a JSON null.
    const QJsonValue none(QJsonValue::Undefined);
    // With one detector, gain 1 and 2048 bins: 600 to 603 covers three bins, 5000 to 6000 lies
    // past the last bin, and 100 to 200 holds no counts because nothing has been fed yet.
    const std::vector<Refusal> cases = {
        {"no range", Fit(0, none, none), "fit needs channel, from and to"},
        {"no channel", Fit(none, 600, 700), "fit needs channel, from and to"},
        {"from as text", Fit(0, "600", 700), "channel, from and to must be numbers"},
        {"channel as text", Fit("0", 600, 700), "channel, from and to must be numbers"},
        {"unknown channel", Fit(99, 600, 700), "unknown channel"},
        {"negative channel", Fit(-1, 600, 700), "unknown channel"},
        {"fractional channel", Fit(0.5, 600, 700), "unknown channel"},
        {"reversed range", Fit(0, 700, 600), "the range is reversed or empty"},
        {"empty range", Fit(0, 600, 600), "the range is reversed or empty"},
        {"range of three bins", Fit(0, 600, 603), "the range holds fewer than 6 bins"},
        {"range beyond the spectrum", Fit(0, 5000, 6000), "the range holds fewer than 6 bins"},
        {"range without counts", Fit(0, 100, 200), "the range is empty"},
    };
    Rig<PairSpectrum> rig(PairConfig(Dims(2048, 1)));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Ask(c.message).toStdString(),
                  std::string("{\"error\": \"") + c.reason + "\"}");
    }
    // Refused fits leave the run state alone: the block stays in freerun and the next pair, 10 +
    // 10 keV, still lands in bin 20.
    EXPECT_EQ(rig.Ask(Cmd("data_get_status")), kFreerun);
    ASSERT_TRUE(rig.Feed(Packet({In(0, 10), In(1, 10)})));
    EXPECT_EQ(rig.Ask(GetChannels({0})), Channels(2048, {{{20, 1}}}));
}
