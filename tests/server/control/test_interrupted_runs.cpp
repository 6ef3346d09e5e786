// Runs the server did not stop: found at start-up, each gets a summary marked
// interrupted, with the length of whole records of every file it can read.

#include "../blocks/captured_log.h"
#include "../blocks/small_disk.h"

#include "control/interrupted_runs.h"
#include "control/run_summary.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Appends the value's bytes in little-endian order, whatever the host's byte order.
template <typename T>
void Put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

// An event file: a 14-byte header, then `records` records of 8 + 4 + 4 + 4 + 4 + 1 = 25 bytes
// each.
QByteArray EventFile(int records)
{
    QByteArray f("ORVS1700000000");
    for (int i = 0; i < records; ++i) {
        Put<quint64>(f, quint64(i));
        Put<quint32>(f, 1);
        Put<quint32>(f, 7);
        Put<quint32>(f, 7);
        Put<quint32>(f, 0);
        f.append(char(0));
    }
    return f;
}

QByteArray RateHeader()
{
    QByteArray f("ORVR");
    Put<quint32>(f, 0);
    Put<qint64>(f, 1700000000);
    return f;
}

// A rate record: 8 + 4 bytes, then 24 bytes per channel. With 3 channels that is 12 + 72 = 84
// bytes. The header is 4 + 4 + 8 = 16 bytes.
QByteArray RateRecord(qint32 channels)
{
    QByteArray r;
    Put<qint64>(r, 1000);
    Put<qint32>(r, channels);
    r.append(QByteArray(24 * channels, '\1'));
    return r;
}

QByteArray WaveHeader()
{
    QByteArray f("ORVO");
    f.append(QByteArray(4, '\0'));
    Put<qint64>(f, 1700000000);
    return f;
}

// A wave record: a 32-byte head of six 32-bit fields and one 64-bit field, then 12 bytes per
// channel per sample. WaveRecord(2, 4) is 32 + 96 bytes. `zero` fills the fifth field.
QByteArray WaveRecord(quint32 channels, quint32 samples, quint32 zero = 0)
{
    QByteArray r;
    for (quint32 v : {channels, samples, 1u, 2u, zero, 1u})
        Put<quint32>(r, v);
    Put<quint64>(r, 99);
    r.append(QByteArray(int(channels * samples * 12), '\2'));
    return r;
}

TEST(WholeRecordBytes, FollowsEachBinaryLayout)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char* name;
        QByteArray bytes;
        qint64 whole;
        quint64 events;
    };
    const QByteArray rates = RateHeader() + RateRecord(3) + RateRecord(2);
    const QByteArray waves = WaveHeader() + WaveRecord(2, 4) + WaveRecord(1, 3);
    // Only complete records count. Cutting into a record keeps the records before it, and so does
    // a negative channel count or a non-zero fifth wave field. A header cut short gives 0. Text is
    // counted in full. Events are counted only for event files.
    const std::vector<Case> cases = {
        {"events whole", EventFile(4), 14 + 4 * 25, 4},
        {"events cut in a record", EventFile(4).left(14 + 3 * 25 + 11), 14 + 3 * 25, 3},
        {"events cut in the header", EventFile(0).left(9), 0, 0},
        {"events header only", EventFile(0), 14, 0},
        {"rates whole", rates, rates.size(), 0},
        {"rates cut in a record", rates.left(rates.size() - 5), 16 + 12 + 72, 0},
        {"rates cut in a record header", RateHeader() + RateRecord(3) + RateRecord(1).left(7), 16 + 12 + 72, 0},
        {"rates with a negative count", RateHeader() + RateRecord(1) + RateRecord(-1), 16 + 12 + 24, 0},
        {"waves whole", waves, waves.size(), 0},
        {"waves cut in the samples", waves.left(waves.size() - 1), 16 + 32 + 96, 0},
        {"waves out of step", WaveHeader() + WaveRecord(1, 1) + WaveRecord(1, 1, 5), 16 + 32 + 12, 0},
        {"waves claiming more than the file", WaveHeader() + WaveRecord(1, 1) + WaveRecord(0xffffffffu, 0xffffffffu).left(32),
         16 + 32 + 12, 0},
        {"text", QByteArray("1,2,3,\n4,5"), 10, 0},
        {"empty", QByteArray(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file, so every result comes from that case's bytes alone.
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        quint64 events = 0;
        EXPECT_EQ(run_summary::WholeRecordBytes(path, &events), c.whole);
        EXPECT_EQ(events, c.events);
    }
}

void WriteFile(const QString& path, const QByteArray& bytes, const QDateTime& time)
{
    // Creates the run folder when it is missing, so the tests can build a run tree from file paths
    // alone.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    ASSERT_TRUE(f.flush()); // a later flush would move the time again
    ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
}

TEST(InterruptedRuns, FolderWithoutSummaryGetsOneMarkedInterrupted)
{
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const QDateTime t0 = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00.000Z"), Qt::ISODateWithMs);
    const QString run = storage.filePath(QStringLiteral("201"));
    // Five whole records plus 3 bytes of a sixth, which count as 5 events and 14 + 125 bytes.
    const QByteArray events = EventFile(6).left(14 + 5 * 25 + 3);
    WriteFile(run + QStringLiteral("/orvane_config.json"), "{}", t0);
    WriteFile(run + QStringLiteral("/list_0.bin"), EventFile(10), t0.addSecs(60));
    WriteFile(run + QStringLiteral("/list_1.bin"), events, t0.addSecs(90));
    // The rates file ends in two stray bytes that fall outside its whole-record length of 16 + 12
    // + 48.
    WriteFile(run + QStringLiteral("/rates_0.bin"), RateHeader() + RateRecord(2) + "xx", t0.addSecs(30));
    // A run with its summary is left as it is; an empty folder dates from itself.
    const QString closed = storage.filePath(QStringLiteral("200"));
    WriteFile(closed + QStringLiteral("/list_0.bin"), EventFile(1), t0);
    WriteFile(closed + QStringLiteral("/run_summary.json"), "{\"kept\": true}", t0);
    const QString empty = storage.filePath(QStringLiteral("202"));
    ASSERT_TRUE(QDir().mkpath(empty));

    const QVector<interrupted_runs::Run> found = interrupted_runs::Recover(storage.path());
    run_summary::WaitForWrites();
    // 200 already has a summary and is skipped. 201 and 202 are found, in order of their end time.
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].run_id, QStringLiteral("201")); // ended first
    // The end time is the latest modification time, list_1.bin's t0 plus 90 s. The start time is
    // the earliest, orvane_config.json's t0.
    EXPECT_EQ(found[0].ended, t0.addSecs(90));
    EXPECT_EQ(found[1].run_id, QStringLiteral("202"));

    QFile closedSummary(closed + QStringLiteral("/run_summary.json"));
    ASSERT_TRUE(closedSummary.open(QIODevice::ReadOnly));
    EXPECT_EQ(closedSummary.readAll(), QByteArray("{\"kept\": true}"));

    QFile file(run + QStringLiteral("/run_summary.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(summary.value(QStringLiteral("run_id")).toString(), QStringLiteral("201"));
    EXPECT_TRUE(summary.value(QStringLiteral("interrupted")).toBool());
    EXPECT_EQ(summary.value(QStringLiteral("started")).toString(), QStringLiteral("2026-03-01T10:00:00.000Z"));
    EXPECT_EQ(summary.value(QStringLiteral("stopped")).toString(), QStringLiteral("2026-03-01T10:01:30.000Z"));
    // 10 events from list_0.bin plus 5 whole ones from list_1.bin.
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toInt(), 15);

    struct Expected
    {
        const char* name;
        QByteArray bytes;
        qint64 whole;
    };
    // Files are listed by name. Each entry has its size, its whole-record bytes and a SHA-256 of
    // the full bytes, including any cut tail.
    const std::vector<Expected> files = {
        {"list_0.bin", EventFile(10), 14 + 10 * 25},
        {"list_1.bin", events, 14 + 5 * 25},
        {"orvane_config.json", "{}", 2},
        {"rates_0.bin", RateHeader() + RateRecord(2) + "xx", 16 + 12 + 48},
    };
    const QJsonArray listed = summary.value(QStringLiteral("files")).toArray();
    ASSERT_EQ(listed.size(), int(files.size()));
    for (int i = 0; i < listed.size(); ++i) {
        const Expected& e = files[std::size_t(i)];
        SCOPED_TRACE(e.name);
        const QJsonObject f = listed[i].toObject();
        EXPECT_EQ(f.value(QStringLiteral("name")).toString(), QLatin1String(e.name));
        EXPECT_EQ(f.value(QStringLiteral("size")).toInt(), e.bytes.size());
        EXPECT_EQ(f.value(QStringLiteral("whole_record_bytes")).toInt(), e.whole);
        EXPECT_EQ(f.value(QStringLiteral("sha256")).toString(),
                  QString::fromLatin1(QCryptographicHash::hash(e.bytes, QCryptographicHash::Sha256).toHex()));
    }

    // The next start-up finds nothing more to do.
    EXPECT_TRUE(interrupted_runs::Recover(storage.path()).isEmpty());
}

// A summary that says nothing (empty, cut short by a full disk, not an object) is
// written again at start-up like a missing one; a room reserve left behind goes.
struct BrokenSummary
{
    const char* name;
    QByteArray bytes;
};

class BrokenSummaryTest : public ::testing::TestWithParam<BrokenSummary>
{
};

TEST_P(BrokenSummaryTest, IsRepairedLikeAnInterruptedRun)
{
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const QDateTime t0 = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00.000Z"), Qt::ISODateWithMs);
    const QString run = storage.filePath(QStringLiteral("300"));
    WriteFile(run + QStringLiteral("/list_0.bin"), EventFile(4), t0);
    // A reserve file is left in the folder. A successful recovery removes it.
    WriteFile(run + QLatin1Char('/') + QLatin1String(run_summary::kReserveName), QByteArray(4096, '\0'), t0);
    // The broken summary is written last, and it alone decides whether the run counts as
    // interrupted.
    WriteFile(run + QStringLiteral("/run_summary.json"), GetParam().bytes, t0.addSecs(10));

    const QVector<interrupted_runs::Run> found = interrupted_runs::Recover(storage.path());
    // Waits until the summaries written during recovery are on disk before they are read.
    run_summary::WaitForWrites();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].run_id, QStringLiteral("300"));

    QFile file(run + QStringLiteral("/run_summary.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    const QJsonObject summary = doc.object();
    EXPECT_TRUE(summary.value(QStringLiteral("interrupted")).toBool());
    // The repaired summary counts the 4 events of list_0.bin and lists only that file, not the
    // reserve.
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toInt(), 4);
    const QJsonArray files = summary.value(QStringLiteral("files")).toArray();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("list_0.bin"));
    EXPECT_FALSE(QFileInfo::exists(run + QLatin1Char('/') + QLatin1String(run_summary::kReserveName)));
    EXPECT_TRUE(interrupted_runs::Recover(storage.path()).isEmpty());
}

// Empty, cut mid-value, an array rather than an object, and all-zero bytes are each treated as no
// summary.
INSTANTIATE_TEST_SUITE_P(
    Summaries, BrokenSummaryTest,
    ::testing::Values(BrokenSummary{"Empty", QByteArray()},
                      BrokenSummary{"CutShort", QByteArray("{\"run_id\": \"300\", \"started\": \"2026")},
                      BrokenSummary{"NotAnObject", QByteArray("[]")},
                      BrokenSummary{"Zeros", QByteArray(64, '\0')}),
    [](const ::testing::TestParamInfo<BrokenSummary>& info) { return std::string(info.param.name); });

// On a full disk the summary goes into the room reserved at the start of the run; without
// that room it cannot be written, and one log line gives the system's reason. Either way
// no empty or partial summary is left.
struct FullDiskSummary
{
    const char* name;
    bool reserved;
};

class FullDiskSummaryTest : public ::testing::TestWithParam<FullDiskSummary>
{
};

TEST_P(FullDiskSummaryTest, IsWholeOrAbsentWithTheReason)
{
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const QString run = storage.filePath(QStringLiteral("400"));
    ASSERT_TRUE(QDir().mkpath(run));
    // Mounts a small file system on the run folder. When that cannot be done here, the test is
    // skipped with the reason.
    orvane_test::SmallDisk disk(run, 2);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Error().toStdString();
    // The room must be reserved before the disk is filled, because afterwards nothing more could
    // be written.
    if (GetParam().reserved) {
        QString why;
        ASSERT_TRUE(run_summary::ReserveRoom(run, &why)) << why.toStdString();
    }
    WriteFile(run + QStringLiteral("/list_0.bin"), EventFile(40), QDateTime::currentDateTimeUtc());
    // Fills the rest of the disk, so the summary can only use the room reserved earlier.
    ASSERT_TRUE(orvane_test::SmallDisk::Fill(run + QStringLiteral("/list_1.bin")));

    RunSummary summary;
    summary.folder = run;
    summary.run_id = QStringLiteral("400");
    summary.started = summary.stopped = QDateTime::currentDateTimeUtc();
    summary.events_stored = 40;
    CapturedLog log;
    // Log lines are captured around this write, so only its own failure lines are checked.
    const bool written = run_summary::Write(summary);
    QStringList reasons;
    for (const QString& line : log.Lines())
        if (line.contains(QLatin1String("Cannot write the run summary")))
            reasons << line;

    const QString path = run + QStringLiteral("/run_summary.json");
    EXPECT_EQ(written, GetParam().reserved);
    if (GetParam().reserved) {
        EXPECT_TRUE(reasons.isEmpty());
        EXPECT_TRUE(run_summary::HasValidSummary(run));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("events_stored")).toInt(), 40);
    } else {
        ASSERT_EQ(reasons.size(), 1);
        // The reason is the system's message for a full device.
        EXPECT_TRUE(reasons[0].contains(QLatin1String("No space left on device"))) << reasons[0].toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    // No temporary file is left either.
    EXPECT_EQ(QDir(run).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"list_0.bin", "list_1.bin"} + (GetParam().reserved ? QStringList{"run_summary.json"}
                                                                                 : QStringList())));
}

// Each variant is named after its case, so the report shows whether room was reserved.
INSTANTIATE_TEST_SUITE_P(Disk, FullDiskSummaryTest,
                         ::testing::Values(FullDiskSummary{"RoomReserved", true},
                                           FullDiskSummary{"NoRoomReserved", false}),
                         [](const ::testing::TestParamInfo<FullDiskSummary>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
