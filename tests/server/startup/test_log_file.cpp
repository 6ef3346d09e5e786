// --log-file: every log line also goes to a file, which rotates at a size limit and
// keeps a fixed number of files.

#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace {

QStringList Lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Stands in for standard error while a test runs, so the lines can be checked there too.
QStringList* g_passedOn = nullptr;
void PassedOn(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (g_passedOn != nullptr)
        g_passedOn->append(message);
}

class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        g_passedOn = &m_passedOn;
        m_before = qInstallMessageHandler(&PassedOn);
    }
    void TearDown() override
    {
        logging::StopLogFile();
        qInstallMessageHandler(m_before);
        g_passedOn = nullptr;
    }
    QString Path(const char* name = "server.log") const { return m_dir.path() + QLatin1Char('/') + name; }

    QTemporaryDir m_dir;
    QStringList m_passedOn;
    QtMessageHandler m_before = nullptr;
};

TEST_F(LogFileTest, LinesGoToTheFileWithTimeLevelAndAreaAndStillToTheHandlerBefore)
{
    ASSERT_TRUE(logging::StartLogFile(Path()));
    qCInfo(lcBoards) << "Connecting to board:" << 3;
    qCWarning(lcRecording) << "Cannot open file:";
    const QStringList lines = Lines(Path());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).endsWith(QStringLiteral(" info orvane.boards: Connecting to board: 3"))) << qPrintable(lines.at(0));
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral(" warning orvane.recording: Cannot open file:")));
    // A UTC time first, to the millisecond.
    EXPECT_TRUE(lines.at(0).contains(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "))));
    EXPECT_EQ(m_passedOn, (QStringList{"Connecting to board: 3", "Cannot open file:"}));

    // Once stopped, lines reach only the handler that was there before.
    logging::StopLogFile();
    qCInfo(lcBoards) << "after";
    EXPECT_EQ(Lines(Path()).size(), 2);
    EXPECT_EQ(m_passedOn.last(), QStringLiteral("after"));
}

TEST_F(LogFileTest, RotatesAtTheLimitAndKeepsTheNewestFiles)
{
    const qint64 limit = 200;
    const int kept = 3;
    ASSERT_TRUE(logging::StartLogFile(Path(), limit, kept));
    const int total = 60;
    for (int i = 0; i < total; ++i)
        qCInfo(lcChain) << "line" << i;

    EXPECT_TRUE(QFileInfo::exists(Path()));
    EXPECT_TRUE(QFileInfo::exists(Path("server.log.1")));
    EXPECT_TRUE(QFileInfo::exists(Path("server.log.2")));
    EXPECT_FALSE(QFileInfo::exists(Path("server.log.3")));
    for (const char* name : {"server.log.1", "server.log.2"}) {
        SCOPED_TRACE(name);
        const qint64 size = QFileInfo(Path(name)).size();
        // A file rotates with the line that reaches the limit: at most one line over.
        EXPECT_GE(size, limit);
        EXPECT_LT(size, limit + 80);
    }
    EXPECT_LT(QFileInfo(Path()).size(), limit);

    // Oldest to newest, the kept files hold consecutive lines ending with the last one.
    QStringList all = Lines(Path("server.log.2")) + Lines(Path("server.log.1")) + Lines(Path());
    ASSERT_FALSE(all.isEmpty());
    EXPECT_TRUE(all.last().endsWith(QStringLiteral(": line %1").arg(total - 1)));
    const int first = total - all.size();
    EXPECT_GT(first, 0); // older lines went with the dropped files
    for (int i = 0; i < all.size(); ++i)
        EXPECT_TRUE(all.at(i).endsWith(QStringLiteral(": line %1").arg(first + i))) << qPrintable(all.at(i));
    // Every line still reached the handler before.
    EXPECT_EQ(m_passedOn.size(), total);
}

TEST_F(LogFileTest, AFileThatCannotBeWrittenIsRefused)
{
    QString why;
    EXPECT_FALSE(logging::StartLogFile(m_dir.path() + QStringLiteral("/no/such/folder/server.log"),
                                       logging::kLogFileBytes, logging::kLogFilesKept, &why));
    EXPECT_FALSE(why.isEmpty());
    qCInfo(lcBoards) << "still here";
    EXPECT_EQ(m_passedOn, QStringList{QStringLiteral("still here")});
}

} // namespace
