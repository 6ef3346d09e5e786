// Runs the server did not stop: found at start-up, each gets a summary marked
// interrupted, with the length of whole records of every file it can read.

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
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

namespace {

template <typename T>
void Put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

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
    const QByteArray events = EventFile(6).left(14 + 5 * 25 + 3);
    WriteFile(run + QStringLiteral("/orvane_config.json"), "{}", t0);
    WriteFile(run + QStringLiteral("/list_0.bin"), EventFile(10), t0.addSecs(60));
    WriteFile(run + QStringLiteral("/list_1.bin"), events, t0.addSecs(90));
    WriteFile(run + QStringLiteral("/rates_0.bin"), RateHeader() + RateRecord(2) + "xx", t0.addSecs(30));
    // A run with its summary is left as it is; an empty folder dates from itself.
    const QString closed = storage.filePath(QStringLiteral("200"));
    WriteFile(closed + QStringLiteral("/list_0.bin"), EventFile(1), t0);
    WriteFile(closed + QStringLiteral("/run_summary.json"), "{\"kept\": true}", t0);
    const QString empty = storage.filePath(QStringLiteral("202"));
    ASSERT_TRUE(QDir().mkpath(empty));

    const QVector<interrupted_runs::Run> found = interrupted_runs::Recover(storage.path());
    run_summary::WaitForWrites();
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].run_id, QStringLiteral("201")); // ended first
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
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toInt(), 15);

    struct Expected
    {
        const char* name;
        QByteArray bytes;
        qint64 whole;
    };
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

} // namespace
