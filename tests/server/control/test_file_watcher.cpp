// Configuration reload: edits of the watched file reach the boards.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include "control/file_watcher.h"
#include "devices/board.h"

namespace {

// Collects every Qt log message while a test runs. The checks count matching lines here.
QStringList g_log;

void Capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_log.append(message);
}

// One board entry with two parameters. Only gain is marked direct_apply, which the tests use to
// tell applied parameters from stored ones.
QByteArray Config(const QString& board, const QString& gain)
{
    return QStringLiteral(R"({"Hardware": [{"board_name": "%1", "configs": [{"elements": [
        {"name": "gain", "path": "general_config\\gain", "value_type": "u32", "value": "%2", "direct_apply": true},
        {"name": "mode", "path": "general_config\\mode", "value_type": "u32", "value": "3"}]}]}]})")
        .arg(board, gain)
        .toUtf8();
}

// Truncates, so each write replaces the whole file and the watcher sees a change.
void Write(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Counts lines containing the text, not occurrences, so one line that mentions it twice counts
// once.
int Count(const QString& needle)
{
    int n = 0;
    for (const QString& line : qAsConst(g_log))
        n += line.contains(needle) ? 1 : 0;
    return n;
}

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("orvane_config.json");
        // The file exists before the watch starts, so the first change a test sees is its own
        // write.
        Write(path, Config("B0", "1"));
        // Starts the board with no parameters, which the checks on Parameters().isEmpty() rely on.
        board.ApplyConfiguration(QJsonObject());
        g_log.clear();
        // Installed after the log is cleared and before the watch begins, so every message from
        // the watcher is captured.
        previous = qInstallMessageHandler(Capture);
        watcher.WatchPath(path);
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    // Waits until the watcher has handled `changes` more changes.
    bool AwaitChanges(QSignalSpy& spy, int changes)
    {
        // One write can be handled as several changes, which is why the checks compare counts with
        // spy.count() rather than with 1.
        while (spy.count() < changes) {
            if (!spy.wait(5000))
                return false;
        }
        return true;
    }

    QTemporaryDir dir;
    QString path;
    Board board{0, "M4410", "QDC", "board_plugin", "B0"};
    Board other{1, "M4410", "QDC", "board_plugin", "B1"};
    // Both boards are given to the watcher, but the files name only B0, except in the duplicate
    // test.
    FileWatcher watcher{{&board, &other}};
    QtMessageHandler previous = nullptr;
};

TEST_F(FileWatcherTest, ChangedDirectApplyValueIsSetAndApplied)
{
    QSignalSpy spy(&watcher, &FileWatcher::ChangeHandled);
    Write(path, Config("B0", "7"));
    ASSERT_TRUE(AwaitChanges(spy, 1));
    EXPECT_EQ(Count("RECONFIG BOARD"), spy.count());
    EXPECT_TRUE(g_log.filter("RECONFIG BOARD").first().contains("\"B0\""));
    // One Set and one Apply per handled change, for the direct_apply parameter only.
    EXPECT_EQ(Count("Set \"general_config\\\\gain\""), spy.count());
    EXPECT_EQ(Count("Apply  \"gain\""), spy.count());
    // 7 appears once in the Set line and once in the Apply line of each handled change.
    EXPECT_EQ(Count("\"7\""), 2 * spy.count());
    EXPECT_EQ(Count("mode"), 0);
    // Both parameters are stored, but only gain reaches the board.
    ASSERT_EQ(board.Parameters().size(), 2);
    EXPECT_EQ(board.Parameters().at(0).value, "7");
    EXPECT_TRUE(other.Parameters().isEmpty());
}

TEST_F(FileWatcherTest, SyntaxErrorChangesNothingUntilFixed)
{
    QSignalSpy spy(&watcher, &FileWatcher::ChangeHandled);
    // The JSON is cut off mid-object, so parsing fails.
    Write(path, "{\"Hardware\": [ {\"board_name\": ");
    ASSERT_TRUE(AwaitChanges(spy, 1));
    EXPECT_EQ(watcher.Reconfigurations(), 0);
    EXPECT_TRUE(board.Parameters().isEmpty());
    // The operator learns why the edit did nothing: one line per change, naming the place.
    EXPECT_EQ(Count("Configuration change ignored:"), spy.count());
    // The ignored-change line includes the byte offset where parsing failed.
    EXPECT_TRUE(g_log.filter("Configuration change ignored:").first().contains("at byte"));

    const int before = spy.count();
    Write(path, Config("B0", "9"));
    ASSERT_TRUE(AwaitChanges(spy, before + 1));
    EXPECT_GE(watcher.Reconfigurations(), 1);
    ASSERT_FALSE(board.Parameters().isEmpty());
    EXPECT_EQ(board.Parameters().at(0).value, "9");
}

TEST_F(FileWatcherTest, SaveByRenameOverTheFileIsStillNoticed)
{
    QSignalSpy spy(&watcher, &FileWatcher::ChangeHandled);
    for (const char* gain : {"11", "12"}) {
        const QString temp = dir.filePath("orvane_config.json.tmp");
        Write(temp, Config("B0", gain));
        // The target is removed first so the rename lands where the watched file was, as a save by
        // rename does.
        QFile::remove(path);
        ASSERT_TRUE(QFile::rename(temp, path));
        // Rename-saves keep arriving until the value shows, proving the watch survived.
        QElapsedTimer timer;
        timer.start();
        // Waits up to 5 s in 200 ms steps. A rename can arrive as several events, and only the
        // final value counts.
        while ((board.Parameters().isEmpty() || board.Parameters().at(0).value != gain) && timer.elapsed() < 5000)
            spy.wait(200);
        ASSERT_FALSE(board.Parameters().isEmpty());
        EXPECT_EQ(board.Parameters().at(0).value, gain);
    }
    // The watcher still lists the path after two renames, so its watch was restored.
    EXPECT_TRUE(watcher.files().contains(path));
}

TEST_F(FileWatcherTest, DuplicateEntriesReconfigureTwiceInFileOrder)
{
    QSignalSpy spy(&watcher, &FileWatcher::ChangeHandled);
    // B0 appears twice and one entry names no board, which gives three reconfigurations per
    // change.
    Write(path, QStringLiteral(R"({"Hardware": [
        {"board_name": "B1", "configs": []},
        {"board_name": "B0", "configs": []},
        {"board_name": "B0", "configs": []},
        {"board_name": "nobody", "configs": []}]})")
                    .toUtf8());
    ASSERT_TRUE(AwaitChanges(spy, 1));
    const QStringList lines = g_log.filter("RECONFIG BOARD");
    // The entry for nobody logs nothing, and each B0 entry logs its own line.
    ASSERT_EQ(lines.size(), 3 * spy.count());
    EXPECT_TRUE(lines.at(0).contains("\"B1\""));
    EXPECT_TRUE(lines.at(1).contains("\"B0\""));
    EXPECT_TRUE(lines.at(2).contains("\"B0\""));
}

// A set-point written through the file passes the same checks as the HV block's
// command: what a client would be refused never reaches the supply from the file either.
struct SetPointCase
{
    const char* name;
    const char* param;
    const char* value;
    bool applied;
};

class ConfiguredSetPoint : public FileWatcherTest, public ::testing::WithParamInterface<SetPointCase>
{
};

TEST_P(ConfiguredSetPoint, IsCheckedLikeAClientCommand)
{
    const SetPointCase& c = GetParam();
    QSignalSpy spy(&watcher, &FileWatcher::ChangeHandled);
    // A per-channel array value with direct_apply, written for Channel0.
    Write(path, QStringLiteral(R"({"Hardware": [{"board_name": "B0", "configs": [{"elements": [
        {"name": "%1", "path": "channels_config\\%1", "value_type": "u32_array", "values": ["%2"],
         "direct_apply": true}]}]}]})")
                    .arg(QLatin1String(c.param), QLatin1String(c.value))
                    .toUtf8());
    ASSERT_TRUE(AwaitChanges(spy, 1));
    const QString node = QStringLiteral("channels_config\\\\Channel0\\\\") + QLatin1String(c.param);
    EXPECT_EQ(Count(QStringLiteral("Set \"") + node), c.applied ? spy.count() : 0);
    // A refused value gets one Not applied line per change instead of a Set.
    EXPECT_EQ(Count(QStringLiteral("Not applied")), c.applied ? 0 : spy.count());
}

// Set-points are v_set, ramp_up and power_down. A negative voltage, text containing letters, a
// zero ramp and a power_down other than 0 or 1 are refused. name is no set-point and passes
// untouched.
INSTANTIATE_TEST_SUITE_P(
    FileWatcher, ConfiguredSetPoint,
    ::testing::Values(SetPointCase{"voltage", "v_set", "900", true},
                      SetPointCase{"negative_voltage", "v_set", "-5", false},
                      SetPointCase{"voltage_not_a_number", "v_set", "9OO", false},
                      SetPointCase{"zero_ramp", "ramp_up", "0", false},
                      SetPointCase{"ramp", "ramp_up", "50", true},
                      SetPointCase{"power_down_not_binary", "power_down", "2", false},
                      SetPointCase{"not_a_set_point", "name", "DET_A", true}),
    [](const ::testing::TestParamInfo<SetPointCase>& info) { return std::string(info.param.name); });

}  // namespace
