// The built server program, run from a temporary copy with its own boards/ folder.

#include "startup_fixture.h"
#include "ws_client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Logged once the server reaches its event loop. Run and the killed-run test watch the merged
// output for this line.
const char* const kReady = "ORVANE IS STARTED AND READY";

struct RunResult
{
    bool started = false;     // reached the event loop (then killed by the test)
    int status = -1;          // exit status when it ended by itself
    // The merged standard output and error, split into lines with empty ones dropped.
    QStringList lines;
};

class ServerProcess : public ::testing::Test
{
protected:
    // Gives each test its own copy of the server in bin/, with a boards/ folder beside it holding
    // the recorder plugin as Varkos2_Rec.so. Plugin selection therefore sees only the files a test
    // puts there. Owner execute permission is added so the copy can run.
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(Bin() + QStringLiteral("/boards")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ORVANE_SERVER_PROGRAM), Program()));
        QFile::setPermissions(Program(), QFile::permissions(Program()) | QFile::ExeOwner);
        AddPlugin(QStringLiteral("Varkos2_Rec.so"));
    }

    QString Bin() const { return m_folder.Path() + QStringLiteral("/bin"); }
    QString Program() const { return Bin() + QStringLiteral("/orvane-boards-server"); }
    // The recorder inside the server writes its calls here; Start passes this path in
    // VARKOS2_RECORDER_LOG.
    QString CallLog() const { return m_folder.Path() + QStringLiteral("/calls.log"); }

    // Installs the same recorder library under another file name, for tests of how plugin names
    // are matched.
    void AddPlugin(const QString& name)
    {
        ASSERT_TRUE(QFile::copy(QStringLiteral(RECORDER_PLUGIN), Bin() + QStringLiteral("/boards/") + name));
    }
    // Writes bytes that need not be a library, to see how an unloadable file in boards/ is
    // handled.
    void AddFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(Bin() + QStringLiteral("/boards/") + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QString Write(const QByteArray& text) const { return m_folder.Write(QStringLiteral("config.json"), text); }

    // listen() with no arguments binds any address on a port the system picks. The probe is
    // destroyed on return, which releases the port for the server to bind.
    static QString FreePort()
    {
        QTcpServer probe;
        EXPECT_TRUE(probe.listen());
        return QString::number(probe.serverPort());
    }

    void Start(QProcess& process, const QStringList& arguments, const QString& working_dir = QString())
    {
        // QT_MESSAGE_PATTERN cuts each line down to the bare message, and QT_FORCE_STDERR_LOGGING
        // sends it to standard error, so tests can compare whole lines. QT_LOGGING_RULES is
        // removed so settings in the surrounding environment cannot hide categories. The working
        // directory defaults to the temporary folder, not bin/.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.insert(QStringLiteral("VARKOS2_RECORDER_LOG"), CallLog());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(working_dir.isEmpty() ? m_folder.Path() : working_dir);
        process.start(Program(), arguments);
    }

    // What the test does once the program is ready: end it at once, or ask it to end
    // (SIGTERM) and see it through its teardown.
    enum class AtReady { Kill, Terminate };

    // Runs the program until it ends or logs that it is ready (then ends it as told).
    RunResult Run(const QStringList& arguments, const QString& working_dir = QString(),
                  AtReady at_ready = AtReady::Kill)
    {
        QProcess process;
        Start(process, arguments, working_dir);
        RunResult result;
        // Allows 10 s to start; if that fails, the result comes back with started false and status
        // -1.
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << "program did not start";
            return result;
        }
        QByteArray output;
        // Room for a teardown cut short by its own limit, in a sanitizer build.
        const QDeadlineTimer deadline(120000);
        // Polls in 100 ms steps, so a process that ends without writing anything is still noticed.
        while (!deadline.hasExpired()) {
            process.waitForReadyRead(100);
            output += process.readAll();
            // This is the first sight of the ready line. With Kill, the program is ended at once
            // and status stays -1. With Terminate, it gets SIGTERM and the loop keeps reading
            // until it ends, so the teardown's lines and exit code are captured.
            if (!result.started && output.contains(kReady)) {
                result.started = true;
                if (at_ready == AtReady::Terminate) {
                    process.terminate();
                    continue;
                }
                process.kill();
                process.waitForFinished(10000);
                break;
            }
            // Reads whatever was written before the end. A crash gives status -2; a normal exit
            // gives its exit code.
            if (process.state() == QProcess::NotRunning) {
                output += process.readAll();
                if (output.contains(kReady))
                    result.started = true;
                result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
                break;
            }
        }
        // Reached only when the deadline passed with the program still running.
        if (process.state() != QProcess::NotRunning) {
            ADD_FAILURE() << "program neither ended nor became ready";
            process.kill();
            process.waitForFinished(10000);
        }
        result.lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return result;
    }

    // Writes the configuration, runs it on a fresh port, and kills the program once it is ready.
    RunResult RunConfig(const QByteArray& text)
    {
        return Run({QStringLiteral("-c"), Write(text), QStringLiteral("-p"), FreePort()});
    }

    // Unlike the in-process test, handle numbers stay in, as in "Cmd 1 c\stop". An absent log file
    // gives an empty list.
    QStringList Calls() const
    {
        QFile f(CallLog());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The server prints paths in double quotes, so expected lines are built with this.
    QString Quoted(const QString& text) const { return QLatin1Char('"') + text + QLatin1Char('"'); }

    ConfigFolder m_folder;
};

// One board entry with endpoint ep and stop and start commands. In these tests the connection
// string picks the recorder's behaviour: "fail:0:1" makes the open report -5, "hang:0:1" makes the
// close hang, and strings like "usb:0:1" open normally.
QByteArray Board(const char* plugin, const char* connection = "usb:0:1", bool enable = true)
{
    return QByteArray(R"({"enable":)") + (enable ? "true" : "false") +
           R"(,"id":"b7","board_name":"board0","board_type":"M4410","board_family":"fam",
              "board_plugin":")" + plugin + R"(","board_connection_string":")" + connection + R"(",
              "endpoints":[{"name":"ep","path":"endpoints\\ep","enable":true}],
              "commands":[{"path":"c\\stop","command_type":"stop","endpoint_type":"ep"},
                          {"path":"c\\start","command_type":"start","endpoint_type":"ep"}]})";
}

// The Hardware entries are joined inside the array, so an empty argument gives "Hardware":[].
QByteArray Config(const QByteArray& hardware, const QByteArray& processing = "[]")
{
    return R"({"storage":{"file_path":"%STORAGE%"},"Hardware":[)" + hardware + R"(],"processing":)" +
           processing + "}";
}

// Start-up refuses a configuration in which nothing produces data.
const char* const kNothingProduces = "Nothing in configuration file  \"%PATH%\"  produces data: it needs a board in \"Hardware\" or an enabled \"nats_subscribe\" block";

// Rows of the exit table that end the program by themselves.
struct ExitRow
{
    const char* name;
    QByteArray config;                 // null: no file at the path
    // The expected exit code; none of these rows reaches the ready line.
    int status;
    QStringList last_lines;            // "%PATH%" is the configuration path, "%STORAGE%" the folder
};

void PrintTo(const ExitRow& row, std::ostream* os)
{
    *os << row.name;
}


class ExitTable : public ServerProcess, public ::testing::WithParamInterface<ExitRow>
{
};

TEST_P(ExitTable, EndsWithTheLoggedStatus)
{
    const ExitRow& row = GetParam();
    // A row with a null config points at absent.json, which is never written; every other row is
    // written to config.json.
    const QString path = row.config.isNull() ? m_folder.Path() + QStringLiteral("/absent.json") : Write(row.config);
    // A port of its own: the server binds it before the boards, and 51234 may be taken.
    const RunResult r = Run({QStringLiteral("--config"), path, QStringLiteral("-p"), FreePort()});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, row.status) << qPrintable(r.lines.join('\n'));
    ASSERT_GE(r.lines.size(), row.last_lines.size()) << qPrintable(r.lines.join('\n'));
    // Only the last lines are compared. With 10 lines logged and 3 expected, tail holds the lines
    // at index 7 to 9.
    const QStringList tail = r.lines.mid(r.lines.size() - row.last_lines.size());
    for (int i = 0; i < row.last_lines.size(); ++i) {
        QString expected = row.last_lines[i];
        // The placeholders are filled in here because the path and the storage folder belong to
        // this test's temporary folder.
        expected.replace(QStringLiteral("%PATH%"), path).replace(QStringLiteral("%STORAGE%"), m_folder.Storage());
        EXPECT_EQ(tail[i], expected);
    }
}

// A root that is not an object reads as an empty storage path. A missing plugin ends with status
// 0, unlike the other refusals. A source block alone, or a subscriber in a disabled chain, does
// not count as producing data.
INSTANTIATE_TEST_SUITE_P(
    StartUp, ExitTable,
    ::testing::Values(
        ExitRow{"config_not_found", QByteArray(), 1,
                {"Unable to locate configuration file  \"%PATH%\"", "BOARD SERVER IS CLOSING...",
                 "BOARD SERVER IS KILLED"}},
        ExitRow{"zero_bytes", QByteArray(""), 1, {"Configuration file  \"%PATH%\" is invalid"}},
        ExitRow{"syntax_error", QByteArray("{\"Hardware\": ["), 1, {"Configuration file  \"%PATH%\" is invalid"}},
        ExitRow{"root_not_an_object", QByteArray("[1, 2]"), 1,
                {"Storage folder does not exist on this server. Create:  \"\"  and check write permission"}},
        ExitRow{"storage_missing", QByteArray(R"({"storage":{"file_path":"%STORAGE%/none"},"Hardware":[{}]})"), 1,
                {"Storage folder does not exist on this server. Create:  \"%STORAGE%/none\"  and check write "
                 "permission"}},
        ExitRow{"storage_is_a_file", QByteArray(R"({"storage":{"file_path":"%STORAGE%/../config.json"},"Hardware":[{}]})"), 1,
                {"Storage folder does not exist on this server. Create:  \"%STORAGE%/../config.json\"  and check "
                 "write permission"}},
        ExitRow{"hardware_empty", Config(""), 1,
                {"Storage folder is:  \"%STORAGE%\"", "No HARDWARE devices is configuration file  \"%PATH%\"",
                 kNothingProduces}},
        ExitRow{"hardware_missing", QByteArray(R"({"storage":{"file_path":"%STORAGE%"}})"), 1,
                {"No HARDWARE devices is configuration file  \"%PATH%\"", kNothingProduces}},
        // A board source reads a board; without one it brings nothing.
        ExitRow{"board_source_without_a_board",
                Config("", R"([{"filter_chain":[{"enable":true,"name":"main",
                           "chain":[{"block_type":"source","name":"s","data_type":"energy"}]}]}])"),
                1, {kNothingProduces}},
        ExitRow{"subscriber_in_a_disabled_chain",
                Config("", R"([{"filter_chain":[{"enable":false,"name":"main",
                           "chain":[{"block_type":"nats_subscribe","name":"in","data_type":"energy"}]}]}])"),
                1, {kNothingProduces}},
        ExitRow{"plugin_not_found", Config(Board("Varkos2_None")), 0,
                {"\tConnection address: \"usb:0:1\"", "Unable to locate a board plugin library for  \"fam\""}},
        ExitRow{"open_refused", Config(Board("Varkos2_Rec", "fail:0:1")), 1,
                {"Using  \"varkos2_rec\"  for board  \"board0\"", "Connection status:  -5",
                 "HARDWARE device:  \"fail:0:1\"  is reporting isssues in connection procedure",
                 "ORVANE Server can not start without all board correctly loaded",
                 "Check connection or disable it from configuration file"}},
        ExitRow{"unknown_block_type",
                Config(Board("Varkos2_Rec"), R"([{"filter_chain":[{"enable":true,"name":"main",
                           "chain":[{"block_type":"no_such_block","name":"b1"}]}]}])"),
                1,
                {"Storage folder is:  \"%STORAGE%\"", "Invalid processing block "
                 "\"processing/0/filter_chain/main/chain/b1\" : unknown block_type \"no_such_block\""}}),
    [](const ::testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

TEST_F(ServerProcess, StartsConfiguresTheBoardAndLogsEveryStep)
{
    // The second board is disabled and names a plugin that does not exist, yet it is neither
    // looked up nor logged. "VARKOS2_REC" still selects Varkos2_Rec.so and is logged in lower
    // case.
    const QString path = Write(Config(Board("VARKOS2_REC") + "," + Board("Varkos2_None", "x", false)));
    const QString port = FreePort();
    const RunResult r = Run({QStringLiteral("-c"), path, QStringLiteral("--port"), port});
    ASSERT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    // With no token and the default address, the warning line comes just before the ready line.
    const QStringList expected{
        "Halvenor - Orvane is starting",
        "Board server configuration is:  " + Quoted(path),
        "Storage folder is:  " + Quoted(m_folder.Storage()),
        "Connecting to board:  \"b7\"",
        "\tName: \"board0\"",
        "\tBoard Type: \"M4410\"",
        "\tConnection address: \"usb:0:1\"",
        "Using  \"varkos2_rec\"  for board  \"board0\"",
        "Connection status:  0",
        "Listening on \"every address\" port " + port + " with no control token: anyone who reaches this "
        "port can switch the high voltage and start or stop runs. Set network/control_token or --token-file, "
        "or --listen localhost",
        kReady,
    };
    EXPECT_EQ(r.lines, expected);
    QStringList calls = Calls();
    ASSERT_FALSE(calls.isEmpty());
    // The recorder returned handle 1; after the open, stop and start are each sent twice.
    EXPECT_EQ(calls.takeFirst(), QStringLiteral("Open usb:0:1 -> 1"));
    EXPECT_EQ(calls, (QStringList{"Cmd 1 c\\stop", "Cmd 1 c\\start", "Cmd 1 c\\stop", "Cmd 1 c\\start"}));
}

TEST_F(ServerProcess, EveryBoardDisabledStillStarts)
{
    // With no enabled board the server still starts, and the recorder is never called, so its log
    // stays absent.
    const RunResult r = RunConfig(Config(Board("Varkos2_None", "x", false)));
    EXPECT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    EXPECT_TRUE(Calls().isEmpty());
}

#ifdef ORVANE_HAVE_NATS
// An aggregator's subscriber produces data: no "Hardware" entry is needed (no broker
// either: the subscriber keeps trying while the server serves).
TEST_F(ServerProcess, ASubscriberWithoutHardwareStarts)
{
    // There is no Hardware key at all, and no broker serves the url's port. The server starts
    // anyway, without the refusal that nothing produces data.
    const RunResult r = RunConfig(R"({"storage":{"file_path":"%STORAGE%"},
        "nats":{"url":"nats://127.0.0.1:1"},
        "processing":[{"filter_chain":[{"enable":true,"name":"energy","chain":[
            {"block_type":"nats_subscribe","name":"in","data_type":"energy","output_count":1,
             "parameters":[{"param_name":"subject","param_value":"orvane.*.energy"},
                           {"param_name":"durable","param_value":"agg"}]}]}]}]})");
    EXPECT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    EXPECT_FALSE(r.lines.join('\n').contains(QStringLiteral("produces data"))) << qPrintable(r.lines.join('\n'));
}
#endif

TEST_F(ServerProcess, DefaultConfigurationPathIsOneFolderUp)
{
    // Runs from bin/ with no -c. The server looks for ../orvane_config_qdcpos.json relative to its
    // working directory, which here is bin/ inside the temporary folder.
    const RunResult absent = Run({}, Bin());
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.lines, (QStringList{"Unable to locate configuration file  \"../orvane_config_qdcpos.json\"",
                                         "BOARD SERVER IS CLOSING...", "BOARD SERVER IS KILLED"}));

    // Written one folder above bin/, the file is found and logged with the same relative path.
    m_folder.Write(QStringLiteral("orvane_config_qdcpos.json"), Config(Board("Varkos2_Rec", "x", false)));
    const RunResult present = Run({QStringLiteral("--port"), FreePort()}, Bin());
    EXPECT_TRUE(present.started) << qPrintable(present.lines.join('\n'));
    EXPECT_TRUE(present.lines.contains("Board server configuration is:  \"../orvane_config_qdcpos.json\""));
}

TEST_F(ServerProcess, PluginSelectionRulesInTheProgramsBoardsFolder)
{
    AddPlugin(QStringLiteral("libVarkos2_Rec.so"));
    AddPlugin(QStringLiteral("varkos2_lower.so"));
    AddFile(QStringLiteral("Varkos2_Broken.so"), "not a library");

    // The unloadable file is reported and start-up goes on; the lib-prefixed copy does not
    // compete with Varkos2_Rec.
    RunResult r = RunConfig(Config(Board("varkos2_REC")));
    ASSERT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    const int at = r.lines.indexOf(QStringLiteral("Unable to load plugin:  \"Varkos2_Broken.so\""));
    ASSERT_GE(at, 0) << qPrintable(r.lines.join('\n'));
    ASSERT_LT(at + 2, r.lines.size());
    EXPECT_TRUE(r.lines[at + 1].startsWith(QStringLiteral("Error:   \""))) << qPrintable(r.lines[at + 1]);
    EXPECT_EQ(r.lines[at + 2], QStringLiteral("Execution terminated"));
    EXPECT_TRUE(r.lines.contains(QStringLiteral("Using  \"varkos2_rec\"  for board  \"board0\"")));

    // Naming the lib-prefixed file selects it, and the chosen name is logged in lower case.
    r = RunConfig(Config(Board("libVarkos2_Rec")));
    EXPECT_TRUE(r.lines.contains(QStringLiteral("Using  \"libvarkos2_rec\"  for board  \"board0\"")))
        << qPrintable(r.lines.join('\n'));

    // varkos2_lower.so is present but not selected; the program ends with status 0 and the
    // not-found line.
    r = RunConfig(Config(Board("varkos2_lower")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.last(), QStringLiteral("Unable to locate a board plugin library for  \"fam\""));

    // Varkos2_Rec.old.so also matches Varkos2_Rec, which makes two candidates; this refusal too
    // ends with status 0.
    AddPlugin(QStringLiteral("Varkos2_Rec.old.so"));
    r = RunConfig(Config(Board("Varkos2_Rec")));
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.lines.size(), 2);
    EXPECT_EQ(r.lines.mid(r.lines.size() - 2),
              (QStringList{"Multiple pulgin detected for  \"fam\"", "Remove ambiguty files from boards folder"}));
}

TEST_F(ServerProcess, StorageFolderNotWritable)
{
    QFile::setPermissions(m_folder.Storage(), QFile::ReadOwner | QFile::ExeOwner);
    QString folder = m_folder.Storage();
    // access() still grants write when running as root. In that case /proc/sys is used, and the
    // test is skipped if that is writable too.
    if (access(QFile::encodeName(folder).constData(), W_OK) == 0) {
        // root writes into any folder of its own; a read-only mount still refuses it.
        folder = QStringLiteral("/proc/sys");
        if (!QFileInfo(folder).isDir() || access("/proc/sys", W_OK) == 0)
            GTEST_SKIP() << "no folder this user cannot write to";
    }
    const QByteArray text = R"({"storage":{"file_path":")" + folder.toUtf8() + R"("},"Hardware":[)" +
                            Board("Varkos2_Rec") + "]}";
    const RunResult r = RunConfig(text);
    // Write permission is given back right after the run, before the checks.
    QFile::setPermissions(m_folder.Storage(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines.last(), "Storage folder is not writable. Create:  " + Quoted(folder) +
                                  "  and check write permission for current user");
}

TEST_F(ServerProcess, CommandLine)
{
    // --help and --version end with status 0, and an unknown option ends with 1.
    RunResult r = Run({QStringLiteral("--help")});
    EXPECT_EQ(r.status, 0);
    const QString help = r.lines.join('\n');
    EXPECT_TRUE(help.contains(QStringLiteral("Halvenor - Orvane board server"))) << qPrintable(help);
    EXPECT_TRUE(help.contains(QStringLiteral("-c, --config <orvane_config.json>"))) << qPrintable(help);
    EXPECT_TRUE(help.contains(QStringLiteral("Load configuration file"))) << qPrintable(help);
    EXPECT_TRUE(help.contains(QStringLiteral("-p, --port <port>"))) << qPrintable(help);

    r = Run({QStringLiteral("--version")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, QStringList{QStringLiteral("orvane-boards-server 1.0")});

    r = Run({QStringLiteral("--no-such-option")});
    EXPECT_EQ(r.status, 1);

    // 0, 65536 and a non-number are each refused with this as the only line logged.
    for (const char* port : {"0", "65536", "http"}) {
        SCOPED_TRACE(port);
        r = Run({QStringLiteral("-p"), QString::fromLatin1(port)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.lines, QStringList{QStringLiteral("Invalid port: ") + QString::fromLatin1(port)});
    }
    // 0, 65 and a non-number are refused, while 3 is accepted further down.
    for (const char* threads : {"0", "65", "two"}) {
        SCOPED_TRACE(threads);
        r = Run({QStringLiteral("--chain-threads"), QString::fromLatin1(threads)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.lines, QStringList{QStringLiteral("Invalid chain thread count: ") + QString::fromLatin1(threads)});
    }

    // Positional arguments are accepted and ignored.
    const QString path = Write(Config(Board("Varkos2_Rec", "x", false)));
    // "extra" and "more" are positional and do not stop start-up.
    r = Run({QStringLiteral("extra"), QStringLiteral("-c"), path, QStringLiteral("more"), QStringLiteral("-p"), FreePort()});
    EXPECT_TRUE(r.started) << qPrintable(r.lines.join('\n'));

    r = Run({QStringLiteral("--chain-threads"), QStringLiteral("3"), QStringLiteral("-c"), path, QStringLiteral("-p"), FreePort()});
    EXPECT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    EXPECT_TRUE(r.lines.join('\n').contains(QStringLiteral("The chains run on 3 threads"))) << qPrintable(r.lines.join('\n'));
}

// --log-file: the same lines as on standard error, in a file, with time, level and area.
TEST_F(ServerProcess, LogFileHoldsTheLogBesidesStandardError)
{
    const QString log = m_folder.Path() + QStringLiteral("/server.log");
    const QString path = Write(Config(Board("Varkos2_Rec", "x", false)));
    RunResult r = Run({QStringLiteral("-c"), path, QStringLiteral("-p"), FreePort(), QStringLiteral("--log-file"), log});
    ASSERT_TRUE(r.started) << qPrintable(r.lines.join('\n'));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList logged = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(logged.isEmpty());
    // Each file line carries time, level and area before the message, while standard error keeps
    // the bare message set by QT_MESSAGE_PATTERN.
    EXPECT_TRUE(logged.first().endsWith(QStringLiteral(" info orvane.boards: Halvenor - Orvane is starting")))
        << qPrintable(logged.first());
    EXPECT_TRUE(logged.last().endsWith(QStringLiteral(" info orvane.boards: ") + kReady)) << qPrintable(logged.last());
    EXPECT_TRUE(r.lines.contains(QStringLiteral("Halvenor - Orvane is starting")));
    EXPECT_TRUE(r.lines.contains(QString::fromLatin1(kReady)));

    // A log file in a missing folder ends the run with status 1, and the refusal is the only line
    // logged.
    r = Run({QStringLiteral("-c"), path, QStringLiteral("--log-file"), m_folder.Path() + QStringLiteral("/none/x.log")});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 1);
    EXPECT_TRUE(r.lines.first().startsWith(QStringLiteral("Cannot write the log file: ") + m_folder.Path()))
        << qPrintable(r.lines.first());
}

// Where the server listens and who may control it: --listen, --token-file and the
// configuration's "network" object.
TEST_F(ServerProcess, ListenAddressAndControlToken)
{
    // A file holding only a line break counts as empty, so the server refuses it.
    const QString empty = m_folder.Write(QStringLiteral("empty-token"), "\n");
    const QString token = m_folder.Write(QStringLiteral("token"), "s3cret\n");
    const QString warning = QStringLiteral("Listening on");
    struct Case
    {
        const char* name;
        QStringList args;        // "%CONFIG%" becomes a working configuration
        QByteArray network;      // the configuration's "network" object, empty: none
        int status;              // -1: started
        QString line;            // a line that must be logged ("" for none)
        bool warns;              // the no-token warning is logged
    };
    // The rows also check precedence: --listen any overrides a loopback address from the
    // configuration, so the warning comes back.
    const std::vector<Case> cases = {
        {"default: every address, warned", {}, "", -1, "", true},
        {"--listen localhost: no warning", {"--listen", "localhost"}, "", -1, "", false},
        {"--listen 127.0.0.1: no warning", {"--listen", "127.0.0.1"}, "", -1, "", false},
        {"--listen ::1", {"--listen", "::1"}, "", -1, "", false},
        {"configured loopback", {}, R"({"listen":"127.0.0.1"})", -1, "", false},
        {"command line before configuration", {"--listen", "any"}, R"({"listen":"127.0.0.1"})", -1, "", true},
        {"token in the configuration: no warning", {}, R"({"control_token":"abc"})", -1, "", false},
        {"token file: no warning", {"--token-file", token}, "", -1, "", false},
        {"bad --listen", {"--listen", "nowhere"}, "", 1, "Invalid listen address: nowhere", false},
        {"absent token file", {"--token-file", "/no/such/token"}, "", 1,
         "Cannot read the token file: /no/such/token", false},
        {"empty token file", {"--token-file", empty}, "", 1,
         "The token file must hold one line with the token: " + empty, false},
        {"bad configured address", {}, R"({"listen":"nowhere"})", 1,
         "Invalid network listen address in the configuration: \"nowhere\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray text = Config(Board("Varkos2_Rec", "x", false));
        // Config yields exactly one "Hardware" key, so this inserts the network object just before
        // it.
        if (!c.network.isEmpty())
            text.replace("\"Hardware\"", "\"network\":" + c.network + ",\"Hardware\"");
        QStringList args{QStringLiteral("-c"), Write(text), QStringLiteral("-p"), FreePort()};
        args += c.args;
        const RunResult r = Run(args);
        const QString all = r.lines.join('\n');
        if (c.status < 0) {
            EXPECT_TRUE(r.started) << qPrintable(all);
        } else {
            EXPECT_EQ(r.status, c.status) << qPrintable(all);
        }
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(r.lines.contains(c.line)) << qPrintable(all);
        }
        // Every row checks the warning either way; the refused rows never log it.
        EXPECT_EQ(all.contains(warning), c.warns) << qPrintable(all);
    }
}

// Network settings and the listening socket are settled before any board is touched: a
// refusal ends the program with status 1 and the reason, and no board was opened.
struct NetworkRow
{
    const char* name;
    QByteArray network;  // the configuration's "network" object, empty: none
    QStringList args;    // besides -c and -p
    bool port_taken;     // another socket already listens on the port
    int status;          // -1: started
    QString line;        // a part of a line that must be logged ("%PORT%": the port), "" for none
};

void PrintTo(const NetworkRow& row, std::ostream* os)
{
    *os << row.name;
}

class NetworkStartTable : public ServerProcess, public ::testing::WithParamInterface<NetworkRow>
{
};

TEST_P(NetworkStartTable, RefusedBeforeAnyBoardOrStarted)
{
    const NetworkRow& row = GetParam();
    // When the row asks for a taken port, this stays listening for the whole run, so the server's
    // bind fails.
    QTcpServer holder;
    QString port = FreePort();
    if (row.port_taken) {
        ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
        port = QString::number(holder.serverPort());
    }
    QByteArray text = Config(Board("Varkos2_Rec"));
    if (!row.network.isEmpty())
        text.replace("\"Hardware\"", "\"network\":" + row.network + ",\"Hardware\"");
    const RunResult r = Run(QStringList{QStringLiteral("-c"), Write(text), QStringLiteral("-p"), port} + row.args);
    const QString all = r.lines.join('\n');
    if (row.status < 0) {
        EXPECT_TRUE(r.started) << qPrintable(all);
        // The board is enabled here, so a server that started leaves recorder calls behind.
        EXPECT_FALSE(Calls().isEmpty());
    } else {
        EXPECT_FALSE(r.started) << qPrintable(all);
        EXPECT_EQ(r.status, row.status) << qPrintable(all);
        // Not one board was touched: neither opened nor configured, its steps not logged.
        EXPECT_TRUE(Calls().isEmpty()) << qPrintable(Calls().join('\n'));
        EXPECT_FALSE(all.contains(QStringLiteral("Connecting to board"))) << qPrintable(all);
    }
    if (!row.line.isEmpty()) {
        QString part = row.line;
        part.replace(QStringLiteral("%PORT%"), port);
        bool found = false;
        // A part of a line is enough, so the system's reason text after the colon need not be
        // matched whole.
        for (const QString& line : r.lines)
            found = found || line.contains(part);
        EXPECT_TRUE(found) << qPrintable(part) << "\n" << qPrintable(all);
    }
}

const char* const kBadToken =
    "Invalid network control_token in the configuration: it must be a non-blank text (leave it out for no token)";
const char* const kBadUnsent =
    "Invalid network max_unsent_mib in the configuration: it must be a whole number of MiB, 1 or more";

// A token of any type other than non-blank text is refused, while null counts as no token. The
// unsent cap must be a whole number of 1 or more, so 0, 1.5 and "64" are refused and 64 is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    StartUp, NetworkStartTable,
    ::testing::Values(
        NetworkRow{"port_taken", "", {}, true, 1, "Cannot listen on \"every address\" port %PORT% : \""},
        NetworkRow{"port_taken_names_the_reason", "", {}, true, 1, "already in use"},
        NetworkRow{"address_not_on_this_machine", "", {"--listen", "192.0.2.1"}, false, 1,
                   "Cannot listen on \"192.0.2.1\" port %PORT% : \""},
        NetworkRow{"configured_address_not_on_this_machine", R"({"listen":"192.0.2.1"})", {}, false, 1,
                   "Cannot listen on \"192.0.2.1\" port %PORT%"},
        NetworkRow{"token_a_number", R"({"control_token":12345})", {}, false, 1, kBadToken},
        NetworkRow{"token_empty", R"({"control_token":""})", {}, false, 1, kBadToken},
        NetworkRow{"token_blank", R"({"control_token":"   "})", {}, false, 1, kBadToken},
        NetworkRow{"token_an_object", R"({"control_token":{"value":"abc"}})", {}, false, 1, kBadToken},
        NetworkRow{"token_true", R"({"control_token":true})", {}, false, 1, kBadToken},
        NetworkRow{"token_a_text", R"({"control_token":"abc"})", {}, false, -1, ""},
        NetworkRow{"token_null_is_none", R"({"control_token":null})", {}, false, -1, "with no control token"},
        NetworkRow{"unsent_cap_zero", R"({"max_unsent_mib":0})", {}, false, 1, kBadUnsent},
        NetworkRow{"unsent_cap_a_fraction", R"({"max_unsent_mib":1.5})", {}, false, 1, kBadUnsent},
        NetworkRow{"unsent_cap_a_text", R"({"max_unsent_mib":"64"})", {}, false, 1, kBadUnsent},
        NetworkRow{"unsent_cap_set", R"({"max_unsent_mib":64})", {}, false, -1, ""},
        NetworkRow{"bad_configured_address", R"({"listen":"nowhere"})", {}, false, 1,
                   "Invalid network listen address in the configuration: \"nowhere\""}),
    [](const ::testing::TestParamInfo<NetworkRow>& info) { return std::string(info.param.name); });

// The server killed during a run: at the next start the run gets a summary marked
// interrupted, and "get_state" names it.
TEST_F(ServerProcess, RunKilledMidwayIsSummarisedAsInterruptedAtTheNextStart)
{
    const QString config = Write(Config(Board("Varkos2_Rec")));
    const QString port = FreePort();
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/commands").arg(port));
    // Works like Start but binds to loopback. It returns true once the ready line appears, and
    // false if the program ends or 30 s pass first.
    auto start = [&](QProcess& process) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.insert(QStringLiteral("VARKOS2_RECORDER_LOG"), CallLog());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(m_folder.Path());
        process.start(Program(), {QStringLiteral("-c"), config, QStringLiteral("-p"), port,
                                  QStringLiteral("--listen"), QStringLiteral("localhost")});
        QByteArray output;
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && !output.contains(kReady) && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            output += process.readAll();
        }
        return output.contains(kReady);
    };
    // Gives an empty object when no reply comes, so the checks below fail instead of crashing.
    auto state = [&](WsClient& client) {
        const std::optional<QString> reply = client.Ask(QStringLiteral("{\"cmd\":\"get_state\"}"));
        return reply ? ParseJson(reply->toUtf8()) : QJsonObject();
    };

    QProcess first;
    ASSERT_TRUE(start(first));
    {
        WsClient client;
        ASSERT_TRUE(client.Open(url));
        // A fresh storage folder holds no earlier run.
        EXPECT_EQ(state(client).value(QStringLiteral("interrupted")).toArray(), QJsonArray());
        ASSERT_EQ(client.Ask(QStringLiteral("{\"cmd\":\"start_dump\",\"run_id\":\"201\"}")),
                  std::optional<QString>(QStringLiteral("[{\"response\": true}]")));
        const QJsonObject run = state(client).value(QStringLiteral("run")).toObject();
        EXPECT_EQ(run.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
        EXPECT_EQ(run.value(QStringLiteral("run_id")).toString(), QStringLiteral("201"));
    }
    // A kill skips the teardown, so the run folder is left without a summary.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    const QString folder = m_folder.Storage() + QStringLiteral("/201");
    ASSERT_TRUE(QFileInfo(folder).isDir());
    ASSERT_FALSE(QFileInfo::exists(folder + QStringLiteral("/run_summary.json")));
    // An event file cut inside its third record, as a kill leaves one.
    QByteArray events("ORVS1700000000");
    // The 14-character header is followed by 59 zero bytes. With 25-byte records that is two whole
    // records plus 9 bytes of a third, hence 2 events and 14 + 2 * 25 = 64 whole-record bytes out
    // of 73.
    events.append(QByteArray(25 * 2 + 9, '\0'));
    {
        QFile f(folder + QStringLiteral("/list_0.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(events);
    }

    QProcess second;
    ASSERT_TRUE(start(second));
    WsClient client;
    ASSERT_TRUE(client.Open(url));
    const QJsonObject now = state(client);
    // The killed run is no longer current; it is listed under interrupted instead.
    EXPECT_EQ(now.value(QStringLiteral("run")).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("none"));
    const QJsonArray interrupted = now.value(QStringLiteral("interrupted")).toArray();
    ASSERT_EQ(interrupted.size(), 1);
    EXPECT_EQ(interrupted[0].toObject().value(QStringLiteral("run_id")).toString(), QStringLiteral("201"));
    const QDateTime ended = QDateTime::fromString(interrupted[0].toObject().value(QStringLiteral("ended")).toString(),
                                                  Qt::ISODateWithMs);
    EXPECT_TRUE(ended.isValid());
    // The end time is only checked to lie within 120 s of now.
    EXPECT_LE(qAbs(ended.secsTo(QDateTime::currentDateTimeUtc())), 120);

    const QString path = folder + QStringLiteral("/run_summary.json");
    // The summary file may appear after the server is ready, so it is polled for up to 10 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(path); }, 10000));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject summary = ParseJson(file.readAll());
    EXPECT_TRUE(summary.value(QStringLiteral("interrupted")).toBool());
    EXPECT_EQ(summary.value(QStringLiteral("run_id")).toString(), QStringLiteral("201"));
    EXPECT_EQ(summary.value(QStringLiteral("events_stored")).toInt(), 2);
    EXPECT_EQ(summary.value(QStringLiteral("stopped")).toString(), interrupted[0].toObject().value(QStringLiteral("ended")).toString());
    QStringList names;
    for (const QJsonValue& v : summary.value(QStringLiteral("files")).toArray()) {
        const QJsonObject f = v.toObject();
        names << f.value(QStringLiteral("name")).toString();
        const qint64 size = qint64(f.value(QStringLiteral("size")).toDouble());
        // Only list_0.bin ends in a cut record; for every other file, whole_record_bytes equals
        // its size.
        EXPECT_EQ(qint64(f.value(QStringLiteral("whole_record_bytes")).toDouble()),
                  f.value(QStringLiteral("name")).toString() == QStringLiteral("list_0.bin") ? 14 + 2 * 25 : size);
    }
    // The files are listed by name in this order, with config.json first.
    EXPECT_EQ(names, (QStringList{QStringLiteral("config.json"), QStringLiteral("list_0.bin")}));
    second.kill();
    second.waitForFinished(10000);
}

// Asked to end (SIGTERM), the program goes through its teardown: every board is closed
// through its plugin, once, after everything else, and the status is 0. A close that
// never returns is cut short by the teardown's limit, with the same status.
struct TerminationRow
{
    const char* name;
    const char* connection;
    QString last_line;
};

void PrintTo(const TerminationRow& row, std::ostream* os)
{
    *os << row.name;
}

class TerminationTable : public ServerProcess, public ::testing::WithParamInterface<TerminationRow>
{
};

TEST_P(TerminationTable, EndsThroughTheTeardownWithStatusZero)
{
    const TerminationRow& row = GetParam();
    // Run sends SIGTERM at the ready line and keeps reading until the program ends.
    const RunResult r = Run({QStringLiteral("-c"), Write(Config(Board("Varkos2_Rec", row.connection))),
                             QStringLiteral("-p"), FreePort()},
                            QString(), AtReady::Terminate);
    const QString all = r.lines.join('\n');
    ASSERT_TRUE(r.started) << qPrintable(all);
    EXPECT_EQ(r.status, 0) << qPrintable(all);
    ASSERT_FALSE(r.lines.isEmpty());
    // After a normal teardown the last line is "ORVANE STOPPED"; with a hanging close it is the 20
    // s limit line.
    EXPECT_EQ(r.lines.last(), row.last_line) << qPrintable(all);
    EXPECT_FALSE(all.contains(QStringLiteral("Sanitizer")) || all.contains(QStringLiteral("runtime error")))
        << qPrintable(all);
    const QStringList calls = Calls();
    ASSERT_FALSE(calls.isEmpty());
    // The board is closed exactly once and nothing is recorded after it; with "hang:0:1", Close is
    // still recorded.
    EXPECT_EQ(calls.filter(QStringLiteral("Close")), QStringList{QStringLiteral("Close 1")}) << qPrintable(calls.join('\n'));
    EXPECT_EQ(calls.last(), QStringLiteral("Close 1")) << qPrintable(calls.join('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Teardown, TerminationTable,
    ::testing::Values(TerminationRow{"closes_the_board", "usb:0:1", QStringLiteral("ORVANE STOPPED")},
                      TerminationRow{"hanging_close_is_cut_short", "hang:0:1",
                                     QStringLiteral("The server did not close its blocks and boards within 20 s; "
                                                    "ending without them")}),
    [](const ::testing::TestParamInfo<TerminationRow>& info) { return std::string(info.param.name); });

// The configuration unreadable at the first look and readable at the second (a pipe
// serves the two reads here): the port is bound only after the boards are open, and a
// refusal then ends the program with status 1 through the teardown, which closes them.
TEST_F(ServerProcess, LateListenFailureClosesTheOpenBoards)
{
    // A named pipe stands in for the file, so the test can answer each read of the configuration
    // separately.
    const QString path = m_folder.Path() + QStringLiteral("/config.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QTcpServer holder;
    // Holds the port for the whole test, so the server's late bind fails.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const QString port = QString::number(holder.serverPort());

    QProcess process;
    Start(process, {QStringLiteral("-c"), path, QStringLiteral("-p"), port});
    ASSERT_TRUE(process.waitForStarted(10000));
    QByteArray output;
    // One read of the pipe: waits for the program to open it, then hands over `text`.
    auto serve = [&](const QByteArray& text) {
        int fd = -1;
        const bool opened = QTest::qWaitFor([&] {
            // Opening a pipe for writing with O_NONBLOCK fails while no reader has it open, so
            // retrying the open is how the test waits for the program to read. The wait also ends
            // if the program exits.
            fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || process.state() == QProcess::NotRunning;
        }, 30000);
        if (!opened || fd < 0)
            return false;
        // The write counts only if every byte went in; closing afterwards gives the reader end of
        // file.
        const bool whole = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
        ::close(fd);
        return whole;
    };
    // The first read gets nothing: the pipe is opened and closed with no data. The program logs
    // that it is starting only after that read, and then opens the pipe again.
    ASSERT_TRUE(serve(QByteArray())) << output.constData();
    // The first reader is gone once start-up has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        output += process.readAll();
        return output.contains("Halvenor - Orvane is starting") || process.state() == QProcess::NotRunning;
    }, 30000));
    QByteArray text = Config(Board("Varkos2_Rec"));
    // This text reaches the program through the pipe rather than m_folder.Write, so the storage
    // placeholder is filled in here.
    text.replace("%STORAGE%", m_folder.Storage().toUtf8());
    ASSERT_TRUE(serve(text)) << output.constData();
    // The program ends by itself, because holder keeps the port taken.
    ASSERT_TRUE(process.waitForFinished(60000)) << output.constData();
    output += process.readAll();
    const QString all = QString::fromUtf8(output);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << qPrintable(all);
    EXPECT_EQ(process.exitCode(), 1) << qPrintable(all);
    EXPECT_TRUE(all.contains(QStringLiteral("Cannot listen on \"every address\" port ") + port)) << qPrintable(all);
    EXPECT_FALSE(all.contains(QString::fromLatin1(kReady))) << qPrintable(all);
    EXPECT_FALSE(all.contains(QStringLiteral("Sanitizer")) || all.contains(QStringLiteral("runtime error")))
        << qPrintable(all);
    const QStringList calls = Calls();
    ASSERT_FALSE(calls.isEmpty());
    // The board was opened before the bind failed, and the teardown closed it last.
    EXPECT_EQ(calls.first(), QStringLiteral("Open usb:0:1 -> 1"));
    EXPECT_EQ(calls.last(), QStringLiteral("Close 1")) << qPrintable(calls.join('\n'));
}

}  // namespace
