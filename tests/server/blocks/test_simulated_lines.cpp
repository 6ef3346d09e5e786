// The simulated board's documented lines and resolution, measured as a user would: its
// events, calibrated as the demo's source does (raw / 10), fill a sum spectrum whose
// peaks are fitted.

// The board library's header comes first: it names a field "slots", which Qt turns into a macro.
#include "Kelvra_LIB.h"
#include "Kelvra_LIB_test.h"

#include "analysis_test_util.h"

#include "blocks/pair_spectrum.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <vector>

using namespace analysis_test;

namespace {

constexpr double kFwhmPerSigma = 2.3548200450309493;
constexpr quint32 kDetector = 7;

// FWHM of a line at `kev` in a sum spectrum, from the board's documented constants.
double DocumentedFwhm(double kev)
{
    const double scint = KELVRA_SIM_FWHM_AT_CS137 * std::sqrt(kev / KELVRA_SIM_CS137_KEV);
    const double noise = kFwhmPerSigma * KELVRA_SIM_NOISE_KEV;
    return std::sqrt(scint * scint + 2.0 * noise * noise);
}

// One simulated board with only one detector enabled, on a manual clock.
class SimulatedLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(R_ConnectDevice("sim", 0, &m_board), 0);
        ASSERT_EQ(KelvraSimTest_UseManualClock(&m_board), 0);
        ASSERT_EQ(KelvraSimTest_SetRate(&m_board, 2e6), 0);
        ASSERT_EQ(KelvraSimTest_Reseed(&m_board, 662), 0);
        ASSERT_EQ(KelvraSimTest_SetBacklogCap(&m_board, 1u << 28), 0);
        ASSERT_EQ(REG_VETO_SET(~(3u << (2 * kDetector)), &m_board), 0);
        ASSERT_EQ(REG_EXT_T0_SET(1, &m_board), 0);
        ASSERT_EQ(KelvraSimTest_SetT0Signal(&m_board, 1), 0);
        ASSERT_EQ(Utility_ALLOCATE_DOWNLOAD_BUFFER(&m_buffer, kChunkWords), 0);
    }

    void TearDown() override
    {
        REG_RUN_SET(0, &m_board);
        CPACK_CP_0_STOP(&m_board);
        R_CloseConnection(&m_board);
    }

    // Runs the board for `ns` and feeds every event to `rig`, one packet per download as
    // the time-sorted stream groups them; returns the events fed.
    size_t Acquire(Rig<PairSpectrum>& rig, quint64 ns)
    {
        EXPECT_EQ(CPACK_CP_0_START(&m_board), 0);
        EXPECT_EQ(REG_RUN_SET(1, &m_board), 0);
        EXPECT_EQ(KelvraSimTest_AdvanceClock(&m_board, ns), 0);
        std::vector<uint32_t> words(kChunkWords);
        size_t events = 0;
        for (;;) {
            uint32_t status = 0, read = 0;
            EXPECT_EQ(CPACK_CP_0_DOWNLOAD(words.data(), kChunkWords, 0, &m_board, &status, &read), 0);
            if (read == 0)
                break;
            uint32_t taken = 0;
            EXPECT_EQ(Utility_ENQUEUE_DATA_IN_DOWNLOAD_BUFFER(m_buffer, words.data(), read, &taken), 0);
            PluginDataBlock block{};
            EXPECT_EQ(CPACK_CP_0_RECONSTRUCT_DATA(m_buffer, &block), 0);
            std::vector<PayloadPtr> payloads;
            for (int32_t i = 0; i < block.count; ++i) {
                const auto* e = static_cast<const EnergyPairEvent*>(block.records[i].payload);
                for (int side = 0; side < 2; ++side) {
                    orvane_test::EnergyFields f;
                    f.timestamp = e->time;
                    f.channel = 2 * e->channel + quint32(side);
                    f.energy_raw = side == 0 ? e->energy_a : e->energy_b;
                    f.energy = f.energy_raw / KELVRA_SIM_RAW_PER_KEV;
                    payloads.push_back(orvane_test::MakeEnergy(f));
                }
                std::free(block.records[i].payload);
            }
            std::free(block.records);
            events += size_t(block.count);
            if (!rig.Feed(orvane_test::MakeEntry(std::move(payloads), QStringLiteral("energy"))))
                return 0;
        }
        return events;
    }

    static constexpr uint32_t kChunkWords = 3 * 4096;
    KELVRA_CONNECTION m_board{};
    KELVRA_DOWNLOAD_BUFFER* m_buffer = nullptr;
};

QString FitMessage(double from, double to)
{
    return Message(QJsonArray{QJsonObject{{"cmd", "fit"}, {"channel", int(kDetector)}, {"from", from}, {"to", to}}});
}

} // namespace

TEST_F(SimulatedLines, SumSpectrumFitsRecoverTheDocumentedLinesAndResolution)
{
    Rig<PairSpectrum> rig(Config(QJsonArray{Param("bin_number", 2048), Param("ch_number", 16), Param("gain", 1.0)}));
    ASSERT_EQ(rig.Ask(RunControl("freerun")), kAck);
    ASSERT_GT(Acquire(rig, 1000000000ull), 100000u);

    struct LineCase
    {
        const char* name;
        double kev;
        double below; // fit range around the line, in FWHM: clear of the neighbouring lines
        double above;
    };
    const LineCase lines[] = {
        {"137Cs", KELVRA_SIM_CS137_KEV, 1.5, 1.5},
        {"60Co upper line", KELVRA_SIM_CO60_HIGH_KEV, 1.2, 1.2},
    };
    for (const LineCase& line : lines) {
        SCOPED_TRACE(line.name);
        const double fwhm = DocumentedFwhm(line.kev);
        const QString reply = rig.Ask(FitMessage(line.kev - line.below * fwhm, line.kev + line.above * fwhm));
        const QJsonObject fit = QJsonDocument::fromJson(reply.toUtf8()).object();
        ASSERT_FALSE(fit.contains("error")) << reply.toStdString();
        EXPECT_NEAR(fit.value("centroid").toDouble(), line.kev, 0.01 * line.kev) << reply.toStdString();
        // Within twice its statistical error: a wrong width in the board or the fit is many errors off.
        EXPECT_NEAR(fit.value("fwhm").toDouble(), fwhm, 2.0 * fit.value("fwhm_error").toDouble())
            << "documented " << fwhm << ": " << reply.toStdString();
        EXPECT_GT(fit.value("area").toDouble(), 1000.0);
    }
}
