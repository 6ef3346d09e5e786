// The operator settings kept in the storage folder: saved with time and client, read back
// at the next start, written to the boards (switches never), compared with the
// configuration, and a state file that cannot be read set aside.

#include "control/settings_store.h"

#include "../blocks/captured_log.h"

#include "devices/board.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Channel 0 of the configured array element "channels_config\\v_set". The tests expect it to
// resolve to name "v_set", channel 0 and the configured first value "900".
const char* const kVset0 = "channels_config\\Channel0\\v_set";

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, and parsing empty text gives an empty object,
    // so a missing state file counts as no saved settings.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct SettingsStore : ::testing::Test
{
    QTemporaryDir dir;
    QString Storage() const { return dir.path() + QStringLiteral("/storage"); }
    // The name comes from the store itself. The corrupt-file test matches set-aside copies by the
    // pattern "operator_settings.json.unreadable-*", so the two must agree.
    QString StateFile() const { return Storage() + QLatin1Char('/') + QLatin1String(settings_store::kFileName); }
    QString ConfigPath() const { return dir.path() + QStringLiteral("/config.json"); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(Storage()));
        // Two boards cover both element shapes. M2270H_0 holds per-channel arrays, with v_set at
        // 900, 900, 1000, plus a read-only v_mon. M4410_0 holds scalars, with gate_width 200 and
        // int_gain_a_0 written as "1.0". The control_token is there to prove the configuration
        // copy leaves it out.
        WriteConfig(R"({"storage": {"file_path": "x"},
          "network": {"control_token": "secret-token"},
          "Hardware": [
            {"board_name": "M2270H_0", "configs": [{"elements": [
              {"name": "v_set", "path": "channels_config\\v_set", "access": "read_write",
               "value_type": "u32_array", "values": ["900", "900", "1000"]},
              {"name": "enable", "path": "channels_config\\enable", "access": "read_write",
               "value_type": "list_array", "values": ["0", "0", "0"]},
              {"name": "v_mon", "path": "channels_config\\v_mon", "access": "read_only", "value_type": "u32_array"}]}]},
            {"board_name": "M4410_0", "configs": [{"elements": [
              {"name": "gate_width", "path": "general_config\\gate_width", "access": "read_write",
               "value_type": "u32", "value": "200"},
              {"name": "int_gain_a_0", "path": "general_config\\int_gain_a_0", "access": "read_write",
               "value_type": "u32", "value": "1.0"}]}]}]})");
    }

    // Closing after each test keeps one test's opened store from carrying into the next.
    void TearDown() override { settings_store::CloseForTests(); }

    void WriteConfig(const QByteArray& text) const
    {
        QFile f(ConfigPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QJsonObject Changes(bool with_configuration = false) const
    {
        // The reply is JSON text. It carries a "changes" list and, only when with_configuration is
        // set, a "configuration" copy.
        return QJsonDocument::fromJson(settings_store::ChangesReply(ConfigPath(), with_configuration).toUtf8())
            .object();
    }
};

TEST_F(SettingsStore, AChangeIsSavedWithTimeAndClientAndOutlivesARestart)
{
    settings_store::Open(Storage());
    {
        // While this scope lives, each Note is tagged with this client text, which the saved entry
        // and the reply both report.
        const settings_store::ClientScope client(QStringLiteral("10.0.0.7"));
        ASSERT_TRUE(settings_store::Note(QStringLiteral("M2270H_0"), QLatin1String(kVset0), QStringLiteral("940")));
        // The latest change of a setting is the one kept.
        ASSERT_TRUE(settings_store::Note(QStringLiteral("M2270H_0"), QLatin1String(kVset0), QStringLiteral("950")));
    }
    // The file is read straight from disk, so the second Note must already have replaced the first
    // entry rather than adding a second one.
    const QJsonArray saved = QJsonDocument::fromJson(ReadAll(StateFile())).object().value("settings").toArray();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.at(0).toObject().value("value").toString(), QStringLiteral("950"));
    EXPECT_EQ(saved.at(0).toObject().value("client").toString(), QStringLiteral("10.0.0.7"));
    EXPECT_FALSE(saved.at(0).toObject().value("time").toString().isEmpty());

    // A new server reads the same folder.
    settings_store::CloseForTests();
    // Once closed, the store reports nothing even though the file is still on disk. Only reopening
    // reads it back.
    EXPECT_EQ(Changes().value("changes").toArray().size(), 0);
    settings_store::Open(Storage());
    const QJsonArray changes = Changes().value("changes").toArray();
    ASSERT_EQ(changes.size(), 1);
    const QJsonObject change = changes.at(0).toObject();
    EXPECT_EQ(change.value("board").toString(), QStringLiteral("M2270H_0"));
    EXPECT_EQ(change.value("path").toString(), QLatin1String(kVset0));
    EXPECT_EQ(change.value("name").toString(), QStringLiteral("v_set"));
    // A default of -1 keeps a missing channel from passing as channel 0.
    EXPECT_EQ(change.value("channel").toInt(-1), 0);
    EXPECT_EQ(change.value("configured").toString(), QStringLiteral("900"));
    EXPECT_EQ(change.value("value").toString(), QStringLiteral("950"));
    EXPECT_EQ(change.value("client").toString(), QStringLiteral("10.0.0.7"));
}

TEST_F(SettingsStore, OnlyWhatDiffersFromTheConfigurationIsAChange)
{
    settings_store::Open(Storage());
    // int_gain_a_0 "1" equals the configured "1.0" as a number, so it is no change. gate_width 300
    // differs from 200. A path with no configured element always counts as a change.
    settings_store::Note(QStringLiteral("M4410_0"), QStringLiteral("general_config\\int_gain_a_0"), QStringLiteral("1"));
    settings_store::Note(QStringLiteral("M4410_0"), QStringLiteral("general_config\\gate_width"), QStringLiteral("300"));
    settings_store::Note(QStringLiteral("M4410_0"), QStringLiteral("general_config\\not_configured"), QStringLiteral("5"));
    const QJsonArray changes = Changes().value("changes").toArray();
    QStringList paths;
    for (const QJsonValue& c : changes)
        paths << c.toObject().value("path").toString();
    // "1" is the configuration's "1.0".
    EXPECT_EQ(paths, QStringList({"general_config\\gate_width", "general_config\\not_configured"}));
    // The unconfigured path has no configured value, so the reply gives null rather than an empty
    // string.
    EXPECT_TRUE(changes.at(1).toObject().value("configured").isNull());
    // gate_width is a scalar element, so it has no channel.
    EXPECT_TRUE(changes.at(0).toObject().value("channel").isNull());
}

TEST_F(SettingsStore, TheConfigurationCopyHasTheChangesWrittenBackAndNoSecret)
{
    settings_store::Open(Storage());
    // Channel2 targets the third value, so the copy should show 1000 replaced by 1100 while the
    // other two stay 900.
    settings_store::Note(QStringLiteral("M2270H_0"), QStringLiteral("channels_config\\Channel2\\v_set"), QStringLiteral("1100"));
    settings_store::Note(QStringLiteral("M4410_0"), QStringLiteral("general_config\\gate_width"), QStringLiteral("300"));
    const QJsonObject copy = Changes(true).value("configuration").toObject();
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_FALSE(copy.value("network").toObject().contains("control_token"));
    const QJsonArray hardware = copy.value("Hardware").toArray();
    const QJsonArray hv = hardware.at(0).toObject().value("configs").toArray().at(0).toObject().value("elements").toArray();
    EXPECT_EQ(hv.at(0).toObject().value("values").toArray(), QJsonArray({"900", "900", "1100"}));
    // enable has no note, so its values stay as configured.
    EXPECT_EQ(hv.at(1).toObject().value("values").toArray(), QJsonArray({"0", "0", "0"}));
    const QJsonArray qdc = hardware.at(1).toObject().value("configs").toArray().at(0).toObject().value("elements").toArray();
    EXPECT_EQ(qdc.at(0).toObject().value("value").toString(), QStringLiteral("300"));
    // int_gain_a_0 has no note here, so the original text "1.0" is kept unchanged.
    EXPECT_EQ(qdc.at(1).toObject().value("value").toString(), QStringLiteral("1.0"));
    // Without the flag the reply is the list alone.
    EXPECT_FALSE(Changes(false).contains("configuration"));
}

// The board plugin that records every call; built beside the device tests.
QString RecorderPath()
{
    // The path is relative to the test binary's folder, so the test must run from the build tree.
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../tests/server/devices/boards/Varkos2_Recorder.so");
}

TEST_F(SettingsStore, AtStartSetPointsAreWrittenAndSwitchesAreNot)
{
    QLibrary library(RecorderPath());
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    using CallsFn = const char* (*)();
    using ResetFn = void (*)();
    const auto calls = reinterpret_cast<CallsFn>(library.resolve("RecorderCalls"));
    const auto reset = reinterpret_cast<ResetFn>(library.resolve("RecorderReset"));
    ASSERT_TRUE(calls != nullptr && reset != nullptr);

    settings_store::Open(Storage());
    // Four notes for "hv" cover each case. v_set and gate_width are set points to write, enable is
    // a switch, and ramp_up 0 is a refused value. The "other" board's note must not reach hv.
    settings_store::Note(QStringLiteral("hv"), QLatin1String(kVset0), QStringLiteral("950"));
    settings_store::Note(QStringLiteral("hv"), QStringLiteral("channels_config\\Channel0\\enable"), QStringLiteral("1"));
    settings_store::Note(QStringLiteral("hv"), QStringLiteral("channels_config\\Channel1\\ramp_up"), QStringLiteral("0"));
    settings_store::Note(QStringLiteral("hv"), QStringLiteral("general_config\\gate_width"), QStringLiteral("300"));
    settings_store::Note(QStringLiteral("other"), QStringLiteral("general_config\\gate_width"), QStringLiteral("400"));
    // Closing and reopening makes ApplySaved work from what was read back from the file, as at a
    // fresh start.
    settings_store::CloseForTests();

    Board board(0, QStringLiteral("M2270H"), QStringLiteral("hv"), QStringLiteral("x"), QStringLiteral("hv"));
    board.SetLibrary(&library, QStringLiteral("varkos2_recorder"));
    // Clearing the recorder here leaves only the calls made by ApplySaved in the record.
    reset();
    // The capture starts before Open so the lines logged while restoring are caught.
    CapturedLog log;
    settings_store::Open(Storage());
    // The count is the settings actually written: 950 and 300, not the switch, the refused ramp or
    // the other board's note.
    EXPECT_EQ(settings_store::ApplySaved(board), 2);

    QStringList sets;
    // Recorder lines look like "Set 1 general_config\\gate_width = 300". Taking section 2 onward
    // drops "Set" and the handle, leaving "general_config\\gate_width = 300".
    for (const QString& line : QString::fromLatin1(calls()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Set ")))
            sets << line.section(QLatin1Char(' '), 2);
    EXPECT_EQ(sets, QStringList({"channels_config\\Channel0\\v_set = 950", "general_config\\gate_width = 300"}));
    int restored = 0;
    for (const QString& line : log.Lines())
        restored += line.startsWith(QLatin1String("Restored \"hv\"")) ? 1 : 0;
    EXPECT_EQ(restored, 2) << log.Lines().join('\n').toStdString();
    // A ramp of 0 is refused from a client and so at start-up.
    bool refused = false;
    for (const QString& line : log.Lines())
        refused = refused || (line.startsWith(QLatin1String("Not restored")) && line.contains(QLatin1String("ramp_up")));
    EXPECT_TRUE(refused);
}

// One bad state-file content. The name labels the test instance and its printout.
struct CorruptRow
{
    const char* name;
    QByteArray content;
};

// Prints only the row's name, so a failure shows "cut" and not the raw bytes.
void PrintTo(const CorruptRow& row, std::ostream* os)
{
    *os << row.name;
}

struct CorruptStateFile : SettingsStore, ::testing::WithParamInterface<CorruptRow>
{
};

// Each row is unreadable in a different way: empty, cut off mid-object, not JSON, a top-level
// array, or "settings" that is not a list.
TEST_P(CorruptStateFile, IsSetAsideWithALogLineAndIgnored)
{
    {
        QFile f(StateFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(GetParam().content);
    }
    CapturedLog log;
    settings_store::Open(Storage());
    int lines = 0;
    for (const QString& line : log.Lines())
        lines += line.startsWith(QStringLiteral("Operator settings file")) && line.contains(QLatin1String("ignored, kept as"));
    EXPECT_EQ(lines, 1) << log.Lines().join('\n').toStdString();
    // The bad file must be moved, not left under the state name where the next Open would meet it
    // again.
    EXPECT_FALSE(QFile::exists(StateFile()));
    const QStringList aside = QDir(Storage()).entryList({QStringLiteral("operator_settings.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The set-aside copy must hold the original bytes unchanged.
    EXPECT_EQ(ReadAll(Storage() + QLatin1Char('/') + aside.first()), GetParam().content);
    EXPECT_EQ(Changes().value("changes").toArray().size(), 0);
    // The store works on: the next change makes a new file.
    EXPECT_TRUE(settings_store::Note(QStringLiteral("M4410_0"), QStringLiteral("general_config\\gate_width"), QStringLiteral("300")));
    EXPECT_TRUE(QFile::exists(StateFile()));
}

// Instances are named by row, such as
// Contents/CorruptStateFile.IsSetAsideWithALogLineAndIgnored/empty.
INSTANTIATE_TEST_SUITE_P(
    Contents, CorruptStateFile,
    ::testing::Values(CorruptRow{"empty", QByteArray()}, CorruptRow{"cut", QByteArray(R"({"version": 1, "settings": [{"bo)")},
                      CorruptRow{"not_json", QByteArray("v_set=950\n")}, CorruptRow{"an_array", QByteArray("[]")},
                      CorruptRow{"no_settings_list", QByteArray(R"({"version": 1, "settings": {}})")}),
    [](const ::testing::TestParamInfo<CorruptRow>& info) { return std::string(info.param.name); });

} // namespace
