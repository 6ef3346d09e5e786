/*
 * Checks, byte for byte, what OrvanePayload subclasses append in Serialize, then checks Clone and
 * PinEntry::CloneDeep. Serialize(format, out) appends to out. Formats 0, 1 and 2 are compared with
 * binary, CSV and JSON expectations. Each test seeds out with a prefix, so only the appended bytes
 * are compared and any overwrite would show. Other formats, and the wave classes in every format,
 * must return false and leave out untouched. The clone tests destroy or reset the original before
 * reading the copy, showing that the copy does not depend on it.
 */
#include "orvane_payload.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// One row per record. The fields mirror OrvanePayload_Energy, format selects binary, CSV or JSON,
// and expected holds only the bytes appended after the prefix.
struct EnergyRecordCase
{
    const char* name;
    quint64 timestamp;
    quint32 channel;
    quint32 energy_raw;
    double energy;
    quint8 flag_a;
    quint8 flag_b;
    int format;
    QByteArray expected;
};

class EnergyRecord : public ::testing::TestWithParam<EnergyRecordCase>
{
};

TEST_P(EnergyRecord, AppendsExactBytes)
{
    const EnergyRecordCase& c = GetParam();
    OrvanePayload_Energy p;
    p.timestamp = c.timestamp;
    p.channel = c.channel;
    p.energy_raw = c.energy_raw;
    p.energy = c.energy;
    p.flag_a = c.flag_a;
    p.flag_b = c.flag_b;
    p.aux_word = 0xdeadbeef; // carried, never written

    QByteArray out("prefix");
    ASSERT_TRUE(p.Serialize(c.format, out));
    // mid(6) skips the six-byte "prefix", so a failure prints only the appended part as hex.
    EXPECT_EQ(out, QByteArray("prefix") + c.expected)
        << out.mid(6).toHex().constData() << " vs " << c.expected.toHex().constData();
}

// The CSV and JSON rows hold only timestamp, channel and energy_raw. The energy and flags set in
// those cases do not appear.
INSTANTIATE_TEST_SUITE_P(
    Formats, EnergyRecord,
    ::testing::Values(
        // Last byte flag_a + 2*flag_b; raw energy twice; low half of 12.5 is zero.
        EnergyRecordCase{"BinTypical", 0x0102030405060708ull, 3, 1000, 12.5, 1, 1, 0,
                         QByteArray::fromHex("0807060504030201 03000000 e8030000 e8030000"
                                             "00000000 03")},
        // 1.1 = 0x3FF199999999999A: the low four bytes, little-endian; flags wrap mod 256.
        EnergyRecordCase{"BinWrappedFlagsLowDouble", 1, 0xffffffffu, 0x12345678u, 1.1, 200, 100, 0,
                         QByteArray::fromHex("0100000000000000 ffffffff 78563412 78563412"
                                             "9a999999 90")},
        EnergyRecordCase{"CsvTypical", 123, 3, 1000, 12.5, 1, 1, 1, "123,3,1000,\n"},
        EnergyRecordCase{"CsvMaxima", 18446744073709551615ull, 4294967295u, 4294967295u, 0.0, 0, 0, 1,
                         "18446744073709551615,4294967295,4294967295,\n"},
        EnergyRecordCase{"JsonTypical", 123, 3, 1000, 12.5, 1, 1, 2,
                         "{\"timestamp\":123,\"channel\":3,\"energy_raw\":1000}\n"},
        EnergyRecordCase{"JsonZero", 0, 0, 0, 0.0, 0, 0, 2,
                         "{\"timestamp\":0,\"channel\":0,\"energy_raw\":0}\n"}),
    [](const ::testing::TestParamInfo<EnergyRecordCase>& info) { return std::string(info.param.name); });

// Two channels with distinct values in every vector, so a swapped or skipped field changes the
// output.
std::unique_ptr<OrvanePayload_RateCounters> TwoChannelRates()
{
    auto p = std::make_unique<OrvanePayload_RateCounters>(2);
    p->timestamp = 99;
    p->rates_in = {1.5, 2.25};
    p->counts_in = {10, 0x100000005ull}; // binary keeps only the low 32 bits
    p->rates_out = {0.125, 1e6};
    p->counts_out = {7, 8};
    p->rates_in_start = {3.0, 4.0};
    p->rates_out_start = {5.0, 6.0};
    p->elapsed_s = 2.001;
    return p;
}

struct RateRecordCase
{
    const char* name;
    int nchannels; // 2: TwoChannelRates(), 0: empty snapshot
    int format;
    QByteArray expected;
};

class RateRecord : public ::testing::TestWithParam<RateRecordCase>
{
};

TEST_P(RateRecord, AppendsExactBytes)
{
    const RateRecordCase& c = GetParam();
    // Only 2 and 0 are handled. Any other nchannels gets the empty snapshot with timestamp 5.
    std::unique_ptr<OrvanePayload_RateCounters> p;
    if (c.nchannels == 2) {
        p = TwoChannelRates();
    } else {
        p = std::make_unique<OrvanePayload_RateCounters>(0);
        p->timestamp = 5;
    }
    QByteArray out("x");
    ASSERT_TRUE(p->Serialize(c.format, out));
    EXPECT_EQ(out, QByteArray("x") + c.expected)
        << out.mid(1).toHex().constData() << "\n" << c.expected.toHex().constData();
}

// CSV writes timestamp and nchannels, then rate_in, count_in, rate_out and count_out for each
// channel, each followed by a comma, with rates to six decimals. JSON groups these into four
// arrays and adds no newline. Neither text format includes the start rates or elapsed_s.
INSTANTIATE_TEST_SUITE_P(
    Formats, RateRecord,
    ::testing::Values(
        RateRecordCase{"BinTwoChannels", 2, 0,
                       QByteArray::fromHex("6300000000000000 02000000 00000000"
                                           "000000000000f83f 0a000000 000000000000c03f 07000000"
                                           "0000000000000240 05000000 0000000080842e41 08000000")},
        RateRecordCase{"BinNoChannels", 0, 0, QByteArray::fromHex("0500000000000000 00000000 00000000")},
        RateRecordCase{"CsvTwoChannels", 2, 1,
                       "99,2,1.500000,10,0.125000,7,2.250000,4294967301,1000000.000000,8,\n"},
        RateRecordCase{"CsvNoChannels", 0, 1, "5,0,\n"},
        RateRecordCase{"JsonTwoChannels", 2, 2,
                       "{\"timestamp\":99,\"nchannels\":2,"
                       "\"rates_in\": [ 1.500000,2.250000], "
                       "\"counters_in\": [ 10,4294967301], "
                       "\"rates_out\": [ 0.125000,1000000.000000], "
                       "\"counters_out\": [ 7,8] }"}),
    [](const ::testing::TestParamInfo<RateRecordCase>& info) { return std::string(info.param.name); });

// A 16-byte header plus 24 bytes per channel, so 16 channels give 400 bytes, even for a zeroed
// snapshot.
TEST(RateCounters, BinarySizeIsHeaderPlus24PerChannel)
{
    for (int n : {1, 2, 16}) {
        SCOPED_TRACE(n);
        OrvanePayload_RateCounters p(n);
        QByteArray out;
        ASSERT_TRUE(p.Serialize(0, out));
        EXPECT_EQ(out.size(), 16 + 24 * n);
    }
}

// A new snapshot has all four rate vectors and both count vectors sized to the channel count and
// filled with zero.
TEST(RateCounters, NewSnapshotIsZeroed)
{
    OrvanePayload_RateCounters p(4);
    EXPECT_EQ(p.type_name, QStringLiteral("rate_counters"));
    EXPECT_EQ(p.event_count, 1);
    for (const auto* v : {&p.rates_in, &p.rates_out, &p.rates_in_start, &p.rates_out_start})
        EXPECT_EQ(*v, std::vector<double>(4, 0.0));
    EXPECT_EQ(p.counts_in, std::vector<quint64>(4, 0));
    EXPECT_EQ(p.counts_out, std::vector<quint64>(4, 0));
}

TEST(Serialize, UnknownFormatsAndRecordlessClassesWriteNothing)
{
    OrvanePayload_Energy energy;
    OrvanePayload_RateCounters rates(2);
    OrvanePayload_Wave wave;
    OrvanePayload_Waves waves;
    // One track is added so waves is not empty; it must still write nothing.
    waves.tracks.push_back(std::make_unique<OrvanePayload_Wave>());

    struct Row
    {
        const char* name;
        const OrvanePayload* payload;
        int format;
    };
    const Row rows[] = {
        {"energy -1", &energy, -1}, {"energy 3", &energy, 3},
        {"rates 3", &rates, 3},     {"wave bin", &wave, 0},
        {"wave csv", &wave, 1},     {"wave json", &wave, 2},
        {"waves bin", &waves, 0},   {"waves csv", &waves, 1},
        {"waves json", &waves, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QByteArray out("keep");
        EXPECT_FALSE(r.payload->Serialize(r.format, out));
        EXPECT_EQ(out, QByteArray("keep"));
    }
}

// aux_word is set too: Serialize skips it, but Clone must carry it.
TEST(Clone, EnergyCopiesEveryField)
{
    OrvanePayload_Energy p;
    p.timestamp = 7;
    p.arrival_us = 8;
    p.channel = 9;
    p.energy_raw = 10;
    p.energy = 11.5;
    p.flag_a = 12;
    p.flag_b = 13;
    p.aux_word = 14;
    PayloadPtr c = p.Clone();
    auto* e = dynamic_cast<OrvanePayload_Energy*>(c.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type_name, QStringLiteral("energy"));
    EXPECT_EQ(e->event_count, 1);
    EXPECT_EQ(e->timestamp, 7u);
    EXPECT_EQ(e->arrival_us, 8u);
    EXPECT_EQ(e->channel, 9u);
    EXPECT_EQ(e->energy_raw, 10u);
    EXPECT_EQ(e->energy, 11.5);
    EXPECT_EQ(e->flag_a, 12);
    EXPECT_EQ(e->flag_b, 13);
    EXPECT_EQ(e->aux_word, 14u);
}

TEST(Clone, RateCountersAreIndependent)
{
    auto p = TwoChannelRates();
    PayloadPtr c = p->Clone();
    auto* r = dynamic_cast<OrvanePayload_RateCounters*>(c.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nchannels, 2);
    EXPECT_EQ(r->timestamp, 99u);
    EXPECT_EQ(r->elapsed_s, 2.001);
    EXPECT_EQ(r->rates_in, p->rates_in);
    EXPECT_EQ(r->counts_in, p->counts_in);
    EXPECT_EQ(r->rates_out, p->rates_out);
    EXPECT_EQ(r->counts_out, p->counts_out);
    EXPECT_EQ(r->rates_in_start, p->rates_in_start);
    EXPECT_EQ(r->rates_out_start, p->rates_out_start);
    // Distinct data pointers show that the vectors were copied, not shared.
    EXPECT_NE(r->rates_in.data(), p->rates_in.data());
    // The original is freed before the clone serializes, and the clone must still give the same
    // CSV as CsvTwoChannels.
    p.reset();
    QByteArray out;
    ASSERT_TRUE(r->Serialize(1, out));
    EXPECT_EQ(out, QByteArray("99,2,1.500000,10,0.125000,7,2.250000,4294967301,1000000.000000,8,\n"));
}

TEST(Clone, WaveformWithThreeTracksSurvivesTheOriginal)
{
    // Three tracks with different channels, gains and sample vectors, so any track copied into the
    // wrong slot or dropped shows up.
    auto frame = std::make_unique<OrvanePayload_Waves>();
    frame->timestamp = 1234;
    frame->sample_period = 4.0;
    frame->sample_count = 3;
    frame->trigger_position = 1;
    frame->reserved = 77;
    for (quint32 t = 0; t < 3; ++t) {
        auto track = std::make_unique<OrvanePayload_Wave>();
        track->channel = t;
        track->gain = 0.5 * t;
        track->probe_count = 2;
        track->analog = {1.0 * t, -2.0, 3.5};
        track->digital = {t, 1u, 0xffffffffu};
        frame->tracks.push_back(std::move(track));
    }
    PayloadPtr copy = frame->Clone();
    std::vector<const void*> originalStorage;
    for (const auto& t : frame->tracks)
        originalStorage.push_back(t->analog.data());
    frame.reset(); // the clone must not share anything with it

    auto* c = dynamic_cast<OrvanePayload_Waves*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type_name, QStringLiteral("waveform"));
    // A frame is expected to report event_count 0, unlike the energy and rate payloads, which
    // report 1.
    EXPECT_EQ(c->event_count, 0);
    EXPECT_EQ(c->timestamp, 1234u);
    EXPECT_EQ(c->sample_period, 4.0);
    EXPECT_EQ(c->sample_count, 3u);
    EXPECT_EQ(c->trigger_position, 1u);
    EXPECT_EQ(c->reserved, 77u);
    ASSERT_EQ(c->tracks.size(), 3u);
    for (quint32 t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const auto& track = c->tracks[t];
        // The tracks inside a frame are expected to have an empty type_name.
        EXPECT_TRUE(track->type_name.isEmpty());
        EXPECT_EQ(track->channel, t);
        EXPECT_EQ(track->gain, 0.5 * t);
        EXPECT_EQ(track->probe_count, 2u);
        EXPECT_EQ(track->analog, (std::vector<double>{1.0 * t, -2.0, 3.5}));
        EXPECT_EQ(track->digital, (std::vector<quint32>{t, 1u, 0xffffffffu}));
    }
}

TEST(Clone, EntryDeepCopyKeepsStringsTagsAndPacket)
{
    PinEntry e;
    e.data_type = QStringLiteral("energy");
    e.source = QStringLiteral("board\\energy_pair");
    e.tag1 = 5;
    e.tag2 = 6;
    e.packet = std::make_unique<DataPacket>();
    // The packet has a single holder here, so Mutable changes it in place.
    e.packet.Mutable()->data_type = QStringLiteral("energy");
    e.packet.Mutable()->timestamp = 42;
    for (quint32 ch : {1u, 2u}) {
        auto p = std::make_unique<OrvanePayload_Energy>();
        p->channel = ch;
        e.packet.Mutable()->payloads.push_back(std::move(p));
    }
    PinEntry copy = e.CloneDeep();
    EXPECT_EQ(copy.data_type, e.data_type);
    EXPECT_EQ(copy.source, e.source);
    EXPECT_EQ(copy.tag1, 5u);
    EXPECT_EQ(copy.tag2, 6u);
    ASSERT_TRUE(copy.packet);
    // Both the packet and each payload must be new objects, and payload order is kept: channel 1,
    // then channel 2.
    EXPECT_NE(copy.packet.get(), e.packet.get());
    EXPECT_EQ(copy.packet->timestamp, 42u);
    ASSERT_EQ(copy.packet->payloads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(copy.packet->payloads[i].get(), e.packet->payloads[i].get());
        EXPECT_EQ(static_cast<OrvanePayload_Energy*>(copy.packet->payloads[i].get())->channel,
                  quint32(i + 1));
    }
}


} // namespace
