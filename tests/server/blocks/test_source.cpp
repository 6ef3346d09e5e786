// The plugin header comes first: it names a field "slots", which Qt turns into a macro.
#include "varkos2/varkos2_plugin.h"

namespace {
// The Qt headers included below turn the token `slots` into a macro, so this helper is the only
// place in the file that can still assign the field by name. RateCounterSnapshots sets its channel
// count through it.
void SetRateSlots(RateCounterSet& set, int32_t n)
{
    set.slots = n;
}
} // namespace

#include "blocks/source.h"

#include "captured_log.h"
#include "devices/board.h"
#include "fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Parse failures are recorded as a non-fatal expectation that prints the offending text. Parsing
// then carries on, and an unparsable text yields an empty object.
QJsonObject Json(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return doc.object();
}

// Builds a source block config named "src" with exactly one element in "sources", which pairs the
// board name with the pin path. The default board "qdc0" is the name given to the fixture's board,
// so only the "unknown board" case overrides it.
QJsonObject SourceConfig(const QString& data_type, const QString& pin,
                         const QJsonArray& parameters = QJsonArray(),
                         const QString& board = QStringLiteral("qdc0"))
{
    QJsonObject cfg;
    cfg.insert(QStringLiteral("name"), QStringLiteral("src"));
    cfg.insert(QStringLiteral("block_type"), QStringLiteral("source"));
    cfg.insert(QStringLiteral("data_type"), data_type);
    QJsonObject s;
    s.insert(QStringLiteral("source"), board);
    s.insert(QStringLiteral("pin"), pin);
    cfg.insert(QStringLiteral("sources"), QJsonArray{s});
    cfg.insert(QStringLiteral("parameters"), parameters);
    return cfg;
}

// The value keeps its JSON type, which lets ParametersAndDefaults pass a string where a number or
// bool is expected.
QJsonObject Param(const char* name, const QJsonValue& value)
{
    QJsonObject p;
    p.insert(QStringLiteral("param_name"), QLatin1String(name));
    p.insert(QStringLiteral("param_value"), value);
    return p;
}

// A board model without a plugin: enough for binding and for decoding hand-made reads.
struct SourceFixture : ::testing::Test
{
    // The last constructor argument, "qdc0", is the board name that SourceConfig's default board
    // matches and that appears in the missing-endpoint log line.
    Board board{0, QStringLiteral("M4410"), QStringLiteral("qdc"), QStringLiteral("x"), QStringLiteral("qdc0")};
    QList<Board*> boards{&board};
    QList<OrvaneBlock*> blocks;
    BlockContext ctx;

    void SetUp() override
    {
        // Endpoint order sets EndpointIndex: energy_pair is 0, energy 1, waveform 2 and
        // rate_counters 3. The binding test checks that index 3 for its second source.
        board.LoadEndpoints(Json(R"({"endpoints": [
            {"name": "energy_pair", "path": "endpoints\\energy_pair", "enable": true},
            {"name": "energy", "path": "endpoints\\energy", "enable": true},
            {"name": "waveform", "path": "endpoints\\waveform", "enable": true},
            {"name": "rate_counters", "path": "endpoints\\rate_counters", "enable": true}]})"));
        // The context stores pointers only. Keeping the lists as fixture members ties their
        // lifetime to the test that creates blocks from them.
        ctx.boards = &boards;
        ctx.blocks = &blocks;
        ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/src");
    }

    std::unique_ptr<Source> Make(const QJsonObject& cfg)
    {
        // The block is built with a null parent, so the returned unique_ptr is its only owner.
        return std::make_unique<Source>(nullptr, ctx, cfg);
    }
};

// ---- binding ----------------------------------------------------------------------------

TEST_F(SourceFixture, BindingAcceptsOnlyEndpointsOfKnownBoards)
{
    // Expected warnings must match character for character, including the doubled spaces around
    // the quoted block and board names.
    const QString invalid = QStringLiteral("Warning: source block  \"src\"  Invalid endpoint config parameter");
    const QString noBoard = QStringLiteral(
        "Warning: a source block  \"src\"  has been detected but the related board has not been found");
    const QString noEndpoint = QStringLiteral(
        "Warning: a source block  \"src\"  has been detected but related endpoint can not be found on board  \"qdc0\"");
    struct Case
    {
        const char* name;
        QJsonObject cfg;
        bool bound;
        QString log; // empty: no line expected
    };
    // A config with no "sources" key at all must leave the block unbound without writing any log
    // line.
    QJsonObject noSources = SourceConfig(QStringLiteral("energy_pair"), QString());
    noSources.remove(QStringLiteral("sources"));
    // The first element points at energy_pair and the second at rate_counters. The block binds to
    // the later one, as the checks after the case loop show.
    QJsonObject twoSources = SourceConfig(QStringLiteral("rate_counters"), QStringLiteral("endpoints\\energy_pair"));
    twoSources.insert(QStringLiteral("sources"),
                      QJsonArray{Json(R"({"source": "qdc0", "pin": "endpoints\\energy_pair"})"),
                                 Json(R"({"source": "qdc0", "pin": "endpoints\\rate_counters"})")});
    // A pin binds only when it has exactly one backslash, the part before it is "endpoints", the
    // board is known and the endpoint name exists on that board. Each failing case breaks exactly
    // one of these conditions.
    const std::vector<Case> cases = {
        {"valid", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair")), true, {}},
        {"no backslash", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints")), false, invalid},
        {"two backslashes", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\a\\b")), false, invalid},
        {"not endpoints", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("commands\\energy_pair")), false, invalid},
        {"unknown board", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"), {}, QStringLiteral("nope")), false, noBoard},
        {"unknown endpoint", SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\nope")), false, noEndpoint},
        {"no sources", noSources, false, {}},
        {"second element wins", twoSources, true, {}},
    };
    // Each case gets its own CapturedLog, created before Make, so only the warnings from that
    // construction are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        auto src = Make(c.cfg);
        EXPECT_EQ(src->BlockType(), QStringLiteral("source"));
        EXPECT_EQ(src->Name(), QStringLiteral("src"));
        EXPECT_EQ(src->FullPath(), ctx.full_path);
        ASSERT_EQ(src->OutputPins().size(), 1); // also when unbound
        EXPECT_EQ(src->OutputPins()[0]->Name(), c.cfg.value(QStringLiteral("data_type")).toString());
        // SourceWorker and Worker must both be set when the block is bound and both be null when
        // it is not.
        EXPECT_EQ(src->SourceWorker() != nullptr, c.bound);
        EXPECT_EQ(src->Worker() != nullptr, c.bound);
        // An empty log string in a case means no line at all is expected, not one empty line.
        const QStringList expected = c.log.isEmpty() ? QStringList() : QStringList{c.log};
        EXPECT_EQ(log.Lines(), expected) << log.Lines().join(QLatin1Char('|')).toStdString();
        // Slots of an unbound block do nothing (and must not crash).
        src->Start();
        src->Stop();
        src->Flush();
    }
    // A separate instance is built to inspect which endpoint the two-element config finally chose.
    auto second = Make(twoSources);
    EXPECT_EQ(second->EndpointPath(), QStringLiteral("endpoints\\rate_counters"));
    // Index 3 is the zero-based position of rate_counters in the endpoint list loaded in SetUp.
    EXPECT_EQ(second->EndpointIndex(), 3);
}

// Without parameters, the interval defaults to 10.0, the calibration expression is empty and board
// keV is off.
TEST_F(SourceFixture, ParametersAndDefaults)
{
    auto plain = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair")));
    EXPECT_DOUBLE_EQ(plain->DownloadInterval(), 10.0);
    EXPECT_TRUE(plain->CalibrationExpression().isEmpty());
    EXPECT_FALSE(plain->UseBoardKev());

    // A repeated parameter name is applied in order, so the second expression "2*x" replaces "x".
    // An unknown name is ignored without affecting the others.
    auto set = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"),
                                 QJsonArray{Param("download_interval", 2.5), Param("use_board_kev", true),
                                            Param("energy_calibration_expression", QStringLiteral("x")),
                                            Param("energy_calibration_expression", QStringLiteral("2*x")),
                                            Param("unknown", 3)}));
    EXPECT_DOUBLE_EQ(set->DownloadInterval(), 2.5);
    EXPECT_TRUE(set->UseBoardKev());
    EXPECT_EQ(set->CalibrationExpression(), QStringLiteral("2*x"));

    // A parameter of the wrong JSON type does not fall back to the default: the string "5" reads
    // as 0.0 rather than 10.0, and the string "true" reads as false.
    auto wrong = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"),
                                   QJsonArray{Param("download_interval", QStringLiteral("5")),
                                              Param("use_board_kev", QStringLiteral("true"))}));
    EXPECT_DOUBLE_EQ(wrong->DownloadInterval(), 0.0);
    EXPECT_FALSE(wrong->UseBoardKev());
}

// ---- decoding of hand-made reads -------------------------------------------------------

struct ReadBuilder
{
    // The records are owned here. Block returns pointers into this vector, so a block is valid
    // only until the next Add reallocates it.
    std::vector<PluginDataRecord> records;
    PluginDataBlock Block()
    {
        PluginDataBlock b;
        // Zeroing first leaves every field the test does not set at zero.
        std::memset(&b, 0, sizeof b);
        b.records = records.data();
        // allocated and count are both the record count. MalformedReadsAreSkipped raises count
        // alone afterwards.
        b.allocated = b.count = int32_t(records.size());
        return b;
    }
    // Only the payload pointer is stored. The pointee must outlive the Decode call that reads it.
    void Add(void* payload, quint64 timestamp, quint64 reserved)
    {
        PluginDataRecord r;
        std::memset(&r, 0, sizeof r);
        r.timestamp = timestamp;
        r.reserved = reserved;
        r.payload = payload;
        records.push_back(r);
    }
};

// The flags and aux word are fixed at 1, 2 and 0xABCD so the tests can check they are copied into
// both payloads of the pair.
EnergyPairEvent Pair(quint64 time, quint32 pair, quint32 a, quint32 b, double ka, double kb)
{
    EnergyPairEvent e;
    std::memset(&e, 0, sizeof e);
    e.time = time;
    e.channel = pair;
    e.energy_a = a;
    e.energy_b = b;
    e.value_a = ka;
    e.value_b = kb;
    e.flag_a = 1;
    e.flag_b = 2;
    e.aux_word = 0xABCD;
    return e;
}

TEST_F(SourceFixture, EnergyPairsBecomeOnePacketPerPairWithCalibration)
{
    struct Case
    {
        const char* name;
        QJsonArray params;
        double expect_a; // raw 1000, board 111.0
        double expect_b; // raw 30, board 3.5
    };
    // The expected values are traced from raw 1000 and 30. With board keV the energies are the
    // board values 111.0 and 3.5, even when an expression is given. With no expression, or one
    // that fails to compile ("x+*"), both are 0. With "x/10+1" the results are 1000/10+1 = 101 and
    // 30/10+1 = 4.
    const std::vector<Case> cases = {
        {"board keV ignores the expression",
         {Param("use_board_kev", true), Param("energy_calibration_expression", QStringLiteral("x*2"))}, 111.0, 3.5},
        {"no expression gives zero", {}, 0.0, 0.0},
        {"expression of the raw value", {Param("energy_calibration_expression", QStringLiteral("x/10+1"))}, 101.0, 4.0},
        {"expression that does not compile", {Param("energy_calibration_expression", QStringLiteral("x+*"))}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh block is made per case, so calibration settings never carry over from one case
        // to the next.
        auto src = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"), c.params));
        orvane_test::FixtureSink sink(src->OutputPins()[0]);
        // The pair index maps to two channels, 2·pair and 2·pair+1. Pair 3 gives channels 6 and 7,
        // and pair 0 gives channels 0 and 1.
        EnergyPairEvent e1 = Pair(5000, 3, 1000, 30, 111.0, 3.5);
        EnergyPairEvent e2 = Pair(6000, 0, 1000, 30, 111.0, 3.5);
        ReadBuilder read;
        // The reserved words 88 and 11 differ, so the check on the second entry can tell which
        // record supplied its tag2.
        read.Add(&e1, 77, 88);
        read.Add(&e2, 99, 11);
        src->SourceWorker()->Decode(read.Block());
        // One entry is expected per pair event, so two records give two entries.
        ASSERT_EQ(sink.Collect(), 2);
        const PinEntry& first = sink.Entries()[0];
        EXPECT_EQ(first.data_type, QStringLiteral("energy"));
        EXPECT_EQ(first.source, QStringLiteral("endpoints\\energy_pair"));
        // tag1 comes from the event's own time, 5000, not from the record timestamp 77.
        EXPECT_EQ(first.tag1, 5000u);
        EXPECT_EQ(first.tag2, 88u);
        EXPECT_EQ(sink.Entries()[1].tag1, 6000u);
        EXPECT_EQ(sink.Entries()[1].tag2, 88u); // the first record's reserved word
        EXPECT_EQ(first.packet->data_type, QStringLiteral("energy"));
        EXPECT_EQ(first.packet->timestamp, 5000u);
        ASSERT_EQ(first.packet->payloads.size(), 2u);
        // Payload indices run across all collected entries in order: indices 0 and 1 belong to the
        // first pair, and indices 2 and 3 to the second.
        auto* a = sink.Payload<OrvanePayload_Energy>(0);
        auto* b = sink.Payload<OrvanePayload_Energy>(1);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->channel, 6u);
        EXPECT_EQ(b->channel, 7u);
        EXPECT_EQ(a->energy_raw, 1000u);
        EXPECT_EQ(b->energy_raw, 30u);
        EXPECT_DOUBLE_EQ(a->energy, c.expect_a);
        EXPECT_DOUBLE_EQ(b->energy, c.expect_b);
        for (auto* p : {a, b}) {
            EXPECT_EQ(p->timestamp, 5000u);
            EXPECT_EQ(p->flag_a, 1u);
            EXPECT_EQ(p->flag_b, 2u);
            EXPECT_EQ(p->aux_word, 0xABCDu);
            // Each payload of a pair counts as a single event.
            EXPECT_EQ(p->event_count, 1);
        }
        EXPECT_EQ(sink.Payload<OrvanePayload_Energy>(2)->channel, 0u);
        EXPECT_EQ(sink.Payload<OrvanePayload_Energy>(3)->channel, 1u);
    }
}

// LoadParameters on a block that is already bound must reach its worker. With "x*0.5", raw 40
// becomes 20 and raw 8 becomes 4.
TEST_F(SourceFixture, CalibrationChangeReachesTheWorker)
{
    auto src = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair")));
    orvane_test::FixtureSink sink(src->OutputPins()[0]);
    src->LoadParameters(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"),
                                     {Param("energy_calibration_expression", QStringLiteral("x*0.5"))}));
    EnergyPairEvent e = Pair(1, 0, 40, 8, 0, 0);
    ReadBuilder read;
    read.Add(&e, 0, 0);
    src->SourceWorker()->Decode(read.Block());
    ASSERT_EQ(sink.Collect(), 1);
    EXPECT_DOUBLE_EQ(sink.Payload<OrvanePayload_Energy>(0)->energy, 20.0);
    EXPECT_DOUBLE_EQ(sink.Payload<OrvanePayload_Energy>(1)->energy, 4.0);
}

TEST_F(SourceFixture, MalformedReadsAreSkipped)
{
    auto src = Make(SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair")));
    orvane_test::FixtureSink sink(src->OutputPins()[0]);
    EnergyPairEvent e = Pair(1, 2, 40, 8, 0, 0);
    ReadBuilder read;
    // A record with a null payload is skipped, and decoding still continues with the next record.
    read.Add(nullptr, 0, 0); // a record without payload
    read.Add(&e, 0, 0);
    PluginDataBlock block = read.Block();
    // Only two records exist, so a count of 5 must not cause reads past them. Pair 2 in the one
    // valid record gives channel 4.
    block.count = 5; // more than allocated: only the allocated records are read
    src->SourceWorker()->Decode(block);
    ASSERT_EQ(sink.Collect(), 1);
    EXPECT_EQ(sink.Payload<OrvanePayload_Energy>(0)->channel, 4u);
    PluginDataBlock empty;
    std::memset(&empty, 0, sizeof empty);
    // A block with a null record pointer but a non-zero count must produce nothing.
    empty.count = 3; // count without records
    src->SourceWorker()->Decode(empty);
    EXPECT_EQ(sink.Collect(), 0);
}

// A test-side copy of the 32-byte energy record: 8 + 4 + 4 + 8 + 1 + 1 + 2 + 4 bytes. The
// static_assert catches any change in padding.
struct EnergyEvent32
{
    quint64 timestamp;
    quint32 channel;
    quint32 energy_raw;
    double kev;
    quint8 flag_a;
    quint8 flag_b;
    quint8 unused[2];
    quint32 aux_word;
};
static_assert(sizeof(EnergyEvent32) == 32, "layout");

// Unlike pairs, plain energy events from one read are gathered into a single packet. Its tags come
// from the first record (11, 12), while the packet timestamp comes from the last event (200).
TEST_F(SourceFixture, EnergyEventsShareOnePacket)
{
    auto src = Make(SourceConfig(QStringLiteral("energy"), QStringLiteral("endpoints\\energy"),
                                 {Param("use_board_kev", true)}));
    orvane_test::FixtureSink sink(src->OutputPins()[0]);
    EnergyEvent32 a{100, 4, 500, 50.5, 1, 0, {0, 0}, 9};
    EnergyEvent32 b{200, 5, 600, 60.5, 0, 1, {0, 0}, 8};
    ReadBuilder read;
    read.Add(&a, 11, 12);
    read.Add(&b, 13, 14);
    src->SourceWorker()->Decode(read.Block());
    ASSERT_EQ(sink.Collect(), 1);
    const PinEntry& e = sink.Entries()[0];
    EXPECT_EQ(e.data_type, QStringLiteral("energy"));
    EXPECT_EQ(e.tag1, 11u);
    EXPECT_EQ(e.tag2, 12u);
    EXPECT_EQ(e.packet->timestamp, 200u);
    ASSERT_EQ(e.packet->payloads.size(), 2u);
    auto* p = sink.Payload<OrvanePayload_Energy>(1);
    EXPECT_EQ(p->channel, 5u);
    EXPECT_EQ(p->energy_raw, 600u);
    EXPECT_DOUBLE_EQ(p->energy, 60.5);
    EXPECT_EQ(p->flag_b, 1u);
    EXPECT_EQ(p->aux_word, 8u);
}

TEST_F(SourceFixture, WaveformFramesBecomeOnePayload)
{
    auto src = Make(SourceConfig(QStringLiteral("waveform"), QStringLiteral("endpoints\\waveform")));
    orvane_test::FixtureSink sink(src->OutputPins()[0]);
    // Each frame has S samples in each of its T tracks, and there are two frames.
    constexpr int S = 4, T = 3;
    // One descriptor per track, each with S samples of its own.
    std::vector<int32_t> analog[2][T];
    std::vector<uint32_t> digital[2][T];
    WaveformTrack desc[2][T];
    WaveformFrame frame[2];
    ReadBuilder read;
    for (int f = 0; f < 2; ++f) {
        for (int t = 0; t < T; ++t) {
            for (int k = 0; k < S; ++k) {
                // Values encode frame, track and sample. For frame 1, track 1 the analog samples
                // are -(100 + 4 + k) = -104 to -107, and the digital samples are (4 + k) % 16 = 4
                // to 7.
                analog[f][t].push_back(-(f * 100 + S * t + k));
                digital[f][t].push_back(uint32_t((S * t + k) % 16));
            }
            std::memset(&desc[f][t], 0, sizeof desc[f][t]);
            // Channel 10+f and gain 1.5+f make the second frame's tracks recognizable: channel 11,
            // gain 2.5.
            desc[f][t].channel = uint32_t(10 + f);
            desc[f][t].gain = 1.5 + f;
            desc[f][t].digital_probes = 4;
            // These pointers refer into the vectors above, which are fully filled before this
            // point and are not resized afterwards.
            desc[f][t].analog = analog[f][t].data();
            desc[f][t].digital = digital[f][t].data();
        }
        std::memset(&frame[f], 0, sizeof frame[f]);
        frame[f].time = 1000u + unsigned(f);
        frame[f].sample_period = 8.0 * (f + 1);
        frame[f].samples = S;
        frame[f].trigger_position = 2u + unsigned(f);
        frame[f].reserved = 5u + unsigned(f);
        frame[f].tracks = T;
        frame[f].track = desc[f];
        // Record tags 70/80 and 71/81 differ per frame, so the checks below can tell which frame
        // supplied the tags.
        read.Add(&frame[f], 70u + unsigned(f), 80u + unsigned(f));
    }
    // Both frames merge into one payload with six concatenated tracks. The tags, timestamp, sample
    // period, trigger position and reserved word all come from the last frame: 71, 81, 1001, 16.0,
    // 3 and 6.
    src->SourceWorker()->Decode(read.Block());
    ASSERT_EQ(sink.Collect(), 1);
    const PinEntry& e = sink.Entries()[0];
    EXPECT_EQ(e.data_type, QStringLiteral("waveform"));
    EXPECT_EQ(e.tag1, 71u);
    EXPECT_EQ(e.tag2, 81u);
    EXPECT_EQ(e.packet->timestamp, 1001u);
    auto* w = sink.Payload<OrvanePayload_Waves>(0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type_name, QStringLiteral("waveform"));
    EXPECT_EQ(w->timestamp, 1001u);
    EXPECT_DOUBLE_EQ(w->sample_period, 16.0);
    EXPECT_EQ(w->sample_count, quint32(S));
    EXPECT_EQ(w->trigger_position, 3u);
    EXPECT_EQ(w->reserved, 6u);
    ASSERT_EQ(w->tracks.size(), 6u);
    // Track 4 is the second frame's track 1, read from its own descriptor.
    const auto& t4 = *w->tracks[4];
    EXPECT_EQ(t4.channel, 11u);
    EXPECT_DOUBLE_EQ(t4.gain, 2.5);
    EXPECT_EQ(t4.probe_count, 4u);
    // Integer analog samples arrive converted to doubles.
    EXPECT_EQ(t4.analog, (std::vector<double>{-104, -105, -106, -107}));
    EXPECT_EQ(t4.digital, (std::vector<quint32>{4, 5, 6, 7}));
}

TEST_F(SourceFixture, RateCounterSnapshots)
{
    auto src = Make(SourceConfig(QStringLiteral("rate_counters"), QStringLiteral("endpoints\\rate_counters")));
    orvane_test::FixtureSink sink(src->OutputPins()[0]);
    // The second count is the largest uint64 value, used to check that it converts to double as an
    // unsigned quantity.
    uint64_t rates[2] = {10, 20}, counts[2] = {100, 18446744073709551615ull}, ecounts[2] = {7, 8};
    RateCounterSet empty;
    std::memset(&empty, 0, sizeof empty);
    RateCounterSet set;
    std::memset(&set, 0, sizeof set);
    SetRateSlots(set, 2);
    set.rates = rates;
    set.counts = counts;
    // With event_rates left null, rates_out comes out as all zeros, while the other three arrays
    // are still copied.
    set.event_counts = ecounts; // event_rates missing: skipped
    ReadBuilder read;
    // The zeroed set has 0 slots and yields no entry, so the single collected entry belongs to the
    // second record.
    read.Add(&empty, 1, 2);
    read.Add(&set, 3, 4);
    src->SourceWorker()->Decode(read.Block());
    ASSERT_EQ(sink.Collect(), 1); // the N = 0 record yields nothing
    const PinEntry& e = sink.Entries()[0];
    EXPECT_EQ(e.tag1, 3u);
    EXPECT_EQ(e.tag2, 4u);
    auto* p = sink.Payload<OrvanePayload_RateCounters>(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nchannels, 2);
    // The payload timestamp is the record timestamp 3.
    EXPECT_EQ(p->timestamp, 3u);
    // The only requirement on elapsed_s is a lower bound of 0.001 s, which keeps the start-rate
    // divisions below finite.
    EXPECT_GE(p->elapsed_s, 0.001);
    EXPECT_EQ(p->rates_in, (std::vector<double>{10.0, 20.0}));
    EXPECT_EQ(p->rates_out, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(p->counts_in[1], 18446744073709551615ull);
    EXPECT_EQ(p->counts_out, (std::vector<quint64>{7, 8}));
    // Start rates are count divided by elapsed time. The input side uses counts and the output
    // side uses event_counts.
    EXPECT_DOUBLE_EQ(p->rates_in_start[0], 100.0 / p->elapsed_s);
    EXPECT_DOUBLE_EQ(p->rates_in_start[1], 18446744073709551615.0 / p->elapsed_s); // unsigned conversion
    EXPECT_DOUBLE_EQ(p->rates_out_start[1], 8.0 / p->elapsed_s);
}

// ---- against the simulated QDC board -----------------------------------------------------

class SimulatedBoard : public ::testing::Test
{
protected:
    // These statics are shared by every test in the suite. The plugin is loaded and the board
    // opened once, in SetUpTestSuite.
    static QLibrary* s_library;
    static Board* s_board; // lives until the process ends, like the server's boards

    // Each early return leaves s_board null: when the plugin file is absent, when the library
    // fails to load, or when Open fails. SetUp then skips every test.
    static void SetUpTestSuite()
    {
        const QString path = QStringLiteral(ORVANE_TEST_BOARDS_DIR "/Varkos2_M4410_POS_QDC.so");
        if (!QFileInfo::exists(path))
            return;
        // Both variables are set before the library is loaded and the board opened.
        qputenv("KELVRA_SIM_SEED", "1234");
        qputenv("KELVRA_SIM_RATE", "20000");
        s_library = new QLibrary(path);
        if (!s_library->load())
            return;
        s_board = new Board(0, QStringLiteral("M4410"), QStringLiteral("Varkos2_M4410_POS_QDC"),
                            QStringLiteral("Varkos2_M4410_POS_QDC"), QStringLiteral("qdc0"));
        s_board->SetLibrary(s_library, QStringLiteral("varkos2_m4410_pos_qdc"));
        // A non-zero result from Open means failure. Only the board is deleted; the library object
        // stays loaded.
        if (s_board->Open(QStringLiteral("M4410:sim:0")) != 0) {
            delete s_board;
            s_board = nullptr;
            return;
        }
        // This board has no plain energy endpoint, so here energy_pair is index 0, waveform 1 and
        // rate_counters 2.
        s_board->LoadEndpoints(Json(R"({"endpoints": [
            {"name": "energy_pair", "path": "endpoints\\energy_pair", "enable": true},
            {"name": "waveform", "path": "endpoints\\waveform", "enable": true},
            {"name": "rate_counters", "path": "endpoints\\rate_counters", "enable": true}]})"));
        s_board->LoadCommands(Json(R"({"commands": [
            {"name": "osc_cfg", "path": "commands\\send_waveform_configuration", "command_type": "config", "endpoint_type": "waveform"},
            {"name": "osc_run", "path": "commands\\run_waveform", "command_type": "start", "endpoint_type": "waveform"}]})"));
        // Both gains of each of the 16 inputs are set to 1.0.
        for (int i = 0; i < 16; ++i) {
            s_board->SetValue(QStringLiteral("general_config\\int_gain_a_%1").arg(i), QStringLiteral("1.0"));
            s_board->SetValue(QStringLiteral("general_config\\int_gain_b_%1").arg(i), QStringLiteral("1.0"));
        }
        for (int i = 0; i < 16; ++i)
            s_board->SetValue(QStringLiteral("general_config\\trigger_threshold_%1").arg(i), QStringLiteral("100"));
        // Every input enabled: the veto register gets the complement of the mask.
        s_board->SetValue(QStringLiteral("general_config\\trigger_mask"), QStringLiteral("-1"));
        // All values are set before send_configuration is issued. The FIFO is then flushed before
        // acquisition is started.
        s_board->SetValue(QStringLiteral("general_config\\gate_width"), QStringLiteral("200"));
        s_board->SetValue(QStringLiteral("general_config\\software_trigger"), QStringLiteral("1"));
        s_board->SendCommand(QStringLiteral("commands\\send_configuration"));
        s_board->SendCommand(QStringLiteral("commands\\fifo_flush"));
        s_board->SendCommand(QStringLiteral("commands\\run_acquisition"));
    }

    void SetUp() override
    {
        if (s_board == nullptr)
            GTEST_SKIP() << "simulated QDC plugin not built";
        // Each test gets a fresh list holding the one shared board.
        boards = {s_board};
        ctx.boards = &boards;
        ctx.blocks = &blocks;
        ctx.full_path = QStringLiteral("processing/0/filter_chain/main/chain/src");
    }

    QList<Board*> boards;
    QList<OrvaneBlock*> blocks;
    BlockContext ctx;
};

QLibrary* SimulatedBoard::s_library = nullptr;
Board* SimulatedBoard::s_board = nullptr;

// Run starts the worker against the simulated board. The worker is stopped before Collect, so no
// further entries arrive while they are inspected.
TEST_F(SimulatedBoard, EnergyPairSourceProducesCalibratedPairs)
{
    Source src(nullptr, ctx, SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"),
                                          {Param("download_interval", 2.0),
                                           Param("energy_calibration_expression", QStringLiteral("x/10"))}));
    orvane_test::FixtureSink sink(src.OutputPins()[0]);
    src.Run();
    ASSERT_TRUE(sink.WaitForPayloads(400, 10000));
    src.SourceWorker()->Stop();
    sink.Collect();
    size_t nonzero = 0;
    // Every entry must be one pair: an even channel and the next channel, both below 32. Both
    // halves share a timestamp that is also the packet timestamp and tag1, and each energy equals
    // raw / 10 from the "x/10" expression.
    for (const PinEntry& e : sink.Entries()) {
        ASSERT_EQ(e.packet->payloads.size(), 2u);
        auto* a = static_cast<OrvanePayload_Energy*>(e.packet->payloads[0].get());
        auto* b = static_cast<OrvanePayload_Energy*>(e.packet->payloads[1].get());
        EXPECT_EQ(a->channel % 2, 0u);
        EXPECT_EQ(b->channel, a->channel + 1);
        EXPECT_LT(b->channel, 32u);
        EXPECT_EQ(a->timestamp, b->timestamp);
        EXPECT_EQ(e.packet->timestamp, a->timestamp);
        EXPECT_EQ(e.tag1, a->timestamp);
        EXPECT_DOUBLE_EQ(a->energy, a->energy_raw / 10.0);
        EXPECT_DOUBLE_EQ(b->energy, b->energy_raw / 10.0);
        nonzero += (a->energy_raw + b->energy_raw) != 0 ? 1 : 0;
    }
    // More than half of the pairs must carry a non-zero raw sum, so the calibration checks above
    // are not satisfied trivially by zeros.
    EXPECT_GT(nonzero, sink.Entries().size() / 2);
    // Every block read went back to the plugin.
    EXPECT_GT(src.SourceWorker()->ReadCount(), 0u);
    EXPECT_GE(src.SourceWorker()->FreeCount(), src.SourceWorker()->ReadCount());
}

TEST_F(SimulatedBoard, BoardKevMatchesTheRawScale)
{
    Source src(nullptr, ctx, SourceConfig(QStringLiteral("energy_pair"), QStringLiteral("endpoints\\energy_pair"),
                                          {Param("download_interval", 2.0), Param("use_board_kev", true)}));
    orvane_test::FixtureSink sink(src.OutputPins()[0]);
    src.Run();
    ASSERT_TRUE(sink.WaitForPayloads(100, 10000));
    src.SourceWorker()->Stop();
    // Payload indices are flattened across entries, so these 100 payloads cover 50 pairs.
    for (size_t i = 0; i < 100; ++i) {
        auto* p = sink.Payload<OrvanePayload_Energy>(i);
        ASSERT_NE(p, nullptr);
        // With board keV on, energy is the board's own value, and it must stay within 0.5 of raw /
        // 10.
        EXPECT_NEAR(p->energy, p->energy_raw / 10.0, 0.5) << "payload " << i;
    }
}

// A single waveform payload must hold 32 tracks, with each track's channel equal to its index and
// 1024 analog and 1024 digital samples.
TEST_F(SimulatedBoard, WaveformSourceProducesThirtyTwoTracks)
{
    Source src(nullptr, ctx, SourceConfig(QStringLiteral("waveform"), QStringLiteral("endpoints\\waveform"),
                                          {Param("download_interval", 5.0)}));
    orvane_test::FixtureSink sink(src.OutputPins()[0]);
    src.Run();
    ASSERT_TRUE(sink.WaitForEntries(1, 10000));
    src.SourceWorker()->Stop();
    auto* w = sink.Payload<OrvanePayload_Waves>(0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->tracks.size(), 32u);
    EXPECT_EQ(w->sample_count, 1024u);
    for (size_t c = 0; c < 32; ++c) {
        EXPECT_EQ(w->tracks[c]->channel, c);
        EXPECT_EQ(w->tracks[c]->analog.size(), 1024u);
        EXPECT_EQ(w->tracks[c]->digital.size(), 1024u);
    }
}

// The rate snapshot from the simulated board has 33 channels, and counts_out has the same length.
TEST_F(SimulatedBoard, RateSourceProducesThirtyThreeChannelSnapshots)
{
    Source src(nullptr, ctx, SourceConfig(QStringLiteral("rate_counters"), QStringLiteral("endpoints\\rate_counters"),
                                          {Param("download_interval", 1.0)}));
    orvane_test::FixtureSink sink(src.OutputPins()[0]);
    src.Run();
    ASSERT_TRUE(sink.WaitForEntries(1, 10000));
    src.SourceWorker()->Stop();
    auto* r = sink.Payload<OrvanePayload_RateCounters>(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nchannels, 33);
    EXPECT_EQ(r->counts_out.size(), 33u);
    // elapsed_s must be positive, since the start rates are divided by it.
    EXPECT_GT(r->elapsed_s, 0.0);
}

} // namespace
