// The packages as a lab installs them: where every file lies, what they depend on, the
// service's configuration and unit, and the server run from the unpacked packages on
// the simulated boards.

#include "package_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMultiMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

// Readable failure messages (found by argument-dependent lookup, so in Qt's namespace).
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
// Same for byte arrays, so failed comparisons of file contents and tool output print as quoted
// text.
inline void PrintTo(const QByteArray& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace pkgtest;

namespace {

// Both paths are as installed below /; the tests prefix them with P().Root() to reach the unpacked
// copies.
const QString kUnit = QStringLiteral("/usr/lib/systemd/system/orvane-boards-server.service");
const QString kConfig = QStringLiteral("/etc/orvane/orvane_config.json");

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file yields an empty array, which callers test with isEmpty rather
    // than handling an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject ReadJson(const QString& path)
{
    // A missing file, invalid JSON or a top-level array all yield an empty object, so one isEmpty
    // check covers each case.
    return QJsonDocument::fromJson(ReadFile(path)).object();
}

// Package names of a Depends-like field: "libc6 (>= 2.34), adduser" -> {libc6, adduser}.
QSet<QString> PackageNames(const QString& field)
{
    QSet<QString> names;
    // Each item is trimmed and cut at its first space, which drops a version constraint: " libc6
    // (>= 2.34)" becomes "libc6".
    for (const QString& item : field.split(QLatin1Char(','), Qt::SkipEmptyParts))
        names.insert(item.trimmed().section(QLatin1Char(' '), 0, 0));
    return names;
}

// key -> values of one section of a unit file.
QMultiMap<QString, QString> UnitSection(const QByteArray& text, const QString& section)
{
    QMultiMap<QString, QString> keys;
    QString current;
    // A header line switches the current section, and a key counts only while that section is the
    // one asked for; lines before any header fall under an empty name.
    for (QString line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Dropping the first and last characters turns "[Service]" into "Service".
            current = line.mid(1, line.size() - 2);
            continue;
        }
        const int equal = line.indexOf(QLatin1Char('='));
        // equal > 0 skips lines without "=" or starting with it; a repeated key is kept once per
        // occurrence, so values(key) shows a key set twice.
        if (current == section && equal > 0)
            keys.insert(line.left(equal).trimmed(), line.mid(equal + 1).trimmed());
    }
    return keys;
}

QSet<QString> FilePaths(const QList<DebEntry>& entries)
{
    // Directories are left out, so the comparisons ignore the folder entries dpkg-deb lists for
    // each parent path.
    QSet<QString> paths;
    for (const DebEntry& entry : entries) {
        if (entry.type != QLatin1Char('d'))
            paths.insert(entry.path);
    }
    return paths;
}

class DebPackage : public ::testing::Test
{
protected:
    // Each test stops here when building or unpacking failed, and the fixture's recorded error
    // becomes the failure message.
    void SetUp() override { ASSERT_TRUE(P().Error().isEmpty()) << qPrintable(P().Error()); }
    static const Packages& P() { return Packages::Get(); }
};

struct FileRow
{
    const char* name;
    const char* path;
    char type;               // '-' file, 'l' link
    bool executable;
    const char* link_target; // for a link
};

// Every file of the server package. The plugin folder is the server's real folder +
// "/boards/", so the program itself lies in /usr/lib/orvane and /usr/bin has links.
const FileRow kServerFiles[] = {
    {"server", "/usr/lib/orvane/orvane-boards-server", '-', true, ""},
    {"client", "/usr/lib/orvane/orvane-client", '-', true, ""},
    {"inspector", "/usr/lib/orvane/orvane-inspect", '-', true, ""},
    {"QDC plugin", "/usr/lib/orvane/boards/Varkos2_M4410_POS_QDC.so", '-', false, ""},
    {"HV plugin", "/usr/lib/orvane/boards/Varkos2_HV.so", '-', false, ""},
    {"replay plugin", "/usr/lib/orvane/boards/Varkos2_Replay.so", '-', false, ""},
    {"server link", "/usr/bin/orvane-boards-server", 'l', false, "../lib/orvane/orvane-boards-server"},
    {"client link", "/usr/bin/orvane-client", 'l', false, "../lib/orvane/orvane-client"},
    {"inspector link", "/usr/bin/orvane-inspect", 'l', false, "../lib/orvane/orvane-inspect"},
    {"service configuration", "/etc/orvane/orvane_config.json", '-', false, ""},
    {"service unit", "/usr/lib/systemd/system/orvane-boards-server.service", '-', false, ""},
    {"demo configuration", "/usr/share/doc/orvane-boards-server/examples/orvane_config_qdcpos.json", '-', false,
     ""},
    {"server man page", "/usr/share/man/man1/orvane-boards-server.1.gz", '-', false, ""},
    {"client man page", "/usr/share/man/man1/orvane-client.1.gz", '-', false, ""},
    {"inspector man page", "/usr/share/man/man1/orvane-inspect.1.gz", '-', false, ""},
};

// Each row must be present with its type and link target, and executables need owner rwx; the set
// difference afterwards catches extras, since a missing row already fails the ASSERT_NE.
TEST_F(DebPackage, ServerPackageHoldsExactlyItsFilesWhereTheServerLooks)
{
    const QList<DebEntry> entries = Packages::Contents(P().ServerDeb());
    QSet<QString> expected;
    for (const FileRow& row : kServerFiles) {
        SCOPED_TRACE(row.name);
        expected.insert(QString::fromLatin1(row.path));
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const DebEntry& e) { return e.path == QLatin1String(row.path); });
        ASSERT_NE(it, entries.end()) << row.path;
        EXPECT_EQ(it->type, QLatin1Char(row.type)) << qPrintable(it->mode);
        // A regular file's row has target "" and Contents leaves link_target empty for it, so both
        // sides match.
        EXPECT_EQ(it->link_target, QLatin1String(row.link_target));
        if (row.executable) {
            // In a mode such as "-rwxr-xr-x", characters 1 to 3 are the owner's read, write and
            // execute bits.
            EXPECT_EQ(it->mode.mid(1, 3), QStringLiteral("rwx"));
        }
    }
    // Nothing else: no bin/boards/, no simulated vendor library, no file at the prefix's root.
    const QSet<QString> actual = FilePaths(entries);
    EXPECT_EQ(actual - expected, QSet<QString>()) << "files nobody expects";
}

TEST_F(DebPackage, SimPackageHoldsOnlyTheSimulatedVendorLibraries)
{
    const QSet<QString> expected{QStringLiteral("/usr/lib/orvane/sim/libKelvra_LIB.so"),
                                 QStringLiteral("/usr/lib/orvane/sim/libVarkosHVWrapper.so")};
    // Exact equality of the sets, so an extra file and a missing one both fail.
    EXPECT_EQ(FilePaths(Packages::Contents(P().SimDeb())), expected);
}

TEST_F(DebPackage, DependenciesComeFromTheSharedLibrariesAndLeaveTheSimulatorsOut)
{
    const QMap<QString, QString> server = Packages::Fields(P().ServerDeb());
    EXPECT_EQ(server.value("Package"), QStringLiteral("orvane-boards-server"));
    EXPECT_EQ(server.value("Version"), QStringLiteral(ORVANE_PACKAGE_VERSION));
    // PackageNames keeps only names, so version constraints in Depends never affect these checks.
    const QSet<QString> depends = PackageNames(server.value("Depends"));
    // Found by dpkg-shlibdeps in the programs and plugins; adduser for the install script.
    // orvane-inspect: libcrypto (libssl3), simdjson and HDF5.
    for (const char* name : {"libc6", "libstdc++6", "libqt5core5a", "libqt5network5", "libqt5websockets5", "adduser",
                             "libssl3", "libsimdjson14", "libhdf5-103-1"})
        EXPECT_TRUE(depends.contains(QLatin1String(name))) << name << " in " << qPrintable(server.value("Depends"));
    // The boards' real vendor libraries come from no Debian package: the plugins' need for
    // them is no dependency, nor is the simulator package.
    for (const QString& name : depends) {
        // Such a name would make installing the server require the simulator package or a vendor
        // library that no Debian package provides.
        EXPECT_FALSE(name.startsWith(QLatin1String("orvane")) || name.contains(QLatin1String("Kelvra")) ||
                     name.contains(QLatin1String("Varkos")))
            << qPrintable(name);
    }
    // Suggests, unlike Depends, lets the server install without the simulator.
    EXPECT_TRUE(PackageNames(server.value("Suggests")).contains(QStringLiteral("orvane-sim")));

    const QMap<QString, QString> sim = Packages::Fields(P().SimDeb());
    EXPECT_EQ(sim.value("Package"), QStringLiteral("orvane-sim"));
    // The simulator package must pin the server to exactly the same version, checked as a
    // substring of its Depends field.
    EXPECT_TRUE(sim.value("Depends").contains(QStringLiteral("orvane-boards-server (= " ORVANE_PACKAGE_VERSION ")")))
        << qPrintable(sim.value("Depends"));
    EXPECT_TRUE(PackageNames(sim.value("Depends")).contains(QStringLiteral("libc6")));
}

TEST_F(DebPackage, ServiceConfigurationIsTheDemoStoringInVarLibOnLoopback)
{
    const QJsonObject config = ReadJson(P().Root() + kConfig);
    ASSERT_FALSE(config.isEmpty()) << "not JSON: " << qPrintable(kConfig);
    EXPECT_EQ(config.value("storage").toObject().value("file_path").toString(), QStringLiteral("/var/lib/orvane/data"));
    EXPECT_EQ(config.value("network").toObject().value("listen").toString(), QStringLiteral("localhost"));

    // Apart from those two, the demo's boards and chains as they are.
    QJsonObject service = config;
    service.remove(QStringLiteral("network"));
    QJsonObject storage = service.value("storage").toObject();
    storage.remove(QStringLiteral("file_path"));
    // toObject returns a copy, so the edited storage object must be inserted back to replace the
    // original.
    service.insert(QStringLiteral("storage"), storage);
    QJsonObject demo = ReadJson(QStringLiteral(ORVANE_DEMO_CONFIG));
    storage = demo.value("storage").toObject();
    storage.remove(QStringLiteral("file_path"));
    demo.insert(QStringLiteral("storage"), storage);
    EXPECT_EQ(service, demo);
}

TEST_F(DebPackage, ConffileAndInstallScriptsAgreeWithTheServiceAndItsConfiguration)
{
    // conffiles must list exactly the configuration path, which makes dpkg keep a lab's edits of
    // it on upgrade.
    EXPECT_EQ(ReadFile(P().ControlDir() + "/conffiles").trimmed(), kConfig.toUtf8());

    const QString storage =
        ReadJson(P().Root() + kConfig).value("storage").toObject().value("file_path").toString();
    // The user is taken from the unit, so postinst must create the same user the service runs as.
    const QString user = UnitSection(ReadFile(P().Root() + kUnit), "Service").value("User");
    ASSERT_FALSE(user.isEmpty());
    const QByteArray postinst = ReadFile(P().ControlDir() + "/postinst");
    // The user the service runs as, and the storage folder it writes to.
    EXPECT_TRUE(postinst.contains("adduser --system --group --home /var/lib/orvane --no-create-home " + user.toUtf8()))
        << postinst.constData();
    // postinst must name the configured storage folder.
    EXPECT_TRUE(postinst.contains(storage.toUtf8())) << qPrintable(storage);

    for (const char* script : {"postinst", "postrm"}) {
        SCOPED_TRACE(script);
        const QString path = P().ControlDir() + "/" + script;
        EXPECT_TRUE(QFileInfo(path).isExecutable());
        // sh -n only parses the script, so a syntax error fails without any command running.
        const RunResult syntax = RunProgram(QStringLiteral("sh"), {QStringLiteral("-n"), path});
        EXPECT_TRUE(syntax.Ok()) << qPrintable(syntax.Describe());
    }
}

TEST_F(DebPackage, ServiceRunsUnprivilegedHardenedAndRestartsAfterAFailure)
{
    const QMultiMap<QString, QString> service = UnitSection(ReadFile(P().Root() + kUnit), "Service");
    struct Row
    {
        const char* key;
        const char* value;
    };
    const Row rows[] = {
        {"User", "orvane"},
        {"ExecStart", "/usr/bin/orvane-boards-server --config /etc/orvane/orvane_config.json"},
        {"Restart", "on-failure"},
        {"StandardOutput", "journal"},
        {"StandardError", "journal"},
        {"ProtectSystem", "strict"},
        {"ReadWritePaths", "/var/lib/orvane"},
        {"NoNewPrivileges", "yes"},
        {"PrivateTmp", "yes"},
        {"ProtectHome", "yes"},
        // Empty: no capability at all, in the bounding set nor given to the process.
        {"CapabilityBoundingSet", ""},
        {"AmbientCapabilities", ""},
    };
    // values() must be a one-element list, so a key that is missing, set twice or set to a
    // different value fails.
    for (const Row& row : rows)
        EXPECT_EQ(service.values(row.key), QStringList{QString::fromLatin1(row.value)}) << row.key;
    // The server applies edits of its configuration itself and stops on SIGHUP.
    EXPECT_FALSE(service.contains("ExecReload"));
}

quint16 FreePort()
{
    // Port 0 lets the system pick a free port; the probe closes when the function returns, leaving
    // the port for the server, and 0 signals failure.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Paths of the board plugins and vendor libraries the process has mapped.
QSet<QString> MappedBoardLibraries(qint64 pid)
{
    QSet<QString> paths;
    const QString maps = QString::fromUtf8(ReadFile(QStringLiteral("/proc/%1/maps").arg(pid)));
    // A line of /proc/PID/maps ends with the mapped file's path, which starts at the first "/";
    // anonymous mappings have none and are skipped.
    for (const QString& line : maps.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int slash = line.indexOf(QLatin1Char('/'));
        if (slash < 0)
            continue;
        const QString path = line.mid(slash);
        const QString name = QFileInfo(path).fileName();
        // A library mapped in several segments appears once, since the result is a set.
        if (name.startsWith(QLatin1String("Varkos2")) || name.startsWith(QLatin1String("libKelvra")) ||
            name.startsWith(QLatin1String("libVarkosHV")))
            paths.insert(path);
    }
    return paths;
}

TEST_F(DebPackage, ServerFromTheUnpackedPackagesLoadsItsPluginsThereAndAnswers)
{
    // The kernel reports resolved paths in maps, so the root is canonicalised to compare with
    // them.
    const QString root = QDir(P().Root()).canonicalPath();
    const QString work = P().Scratch(QStringLiteral("run"));
    QJsonObject config = ReadJson(root + kConfig);
    QJsonObject storage = config.value("storage").toObject();
    // The storage is moved into the scratch folder so the server writes nothing outside the test's
    // folders.
    storage.insert(QStringLiteral("file_path"), work + QStringLiteral("/data"));
    config.insert(QStringLiteral("storage"), storage);
    QDir().mkpath(work + QStringLiteral("/data"));
    const QString config_path = work + QStringLiteral("/orvane_config.json");
    {
        QFile file(config_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    }
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);

    // Nothing may lead the loader to the build tree.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    QProcess server;
    server.setProcessEnvironment(env);
    server.setWorkingDirectory(work);
    // Both streams go to server.log, which log() reads again on each call, keeping its last 3000
    // bytes.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(work + QStringLiteral("/server.log"));
    // Started through its link in /usr/bin, as the service does.
    server.start(root + QStringLiteral("/usr/bin/orvane-boards-server"),
                 {QStringLiteral("--config"), config_path, QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(server.waitForStarted(10000));
    auto log = [&] { return QString::fromUtf8(ReadFile(work + QStringLiteral("/server.log")).right(3000)); };

    const QString client = root + QStringLiteral("/usr/bin/orvane-client");
    const QStringList ask{QStringLiteral("--port"), QString::number(port), QStringLiteral("--timeout"),
                          QStringLiteral("2000"), QStringLiteral("/commands"),
                          QStringLiteral(R"({"cmd":"get_counters"})")};
    RunResult reply;
    QDeadlineTimer deadline(60000);
    // The client is retried until it gets a reply, the server exits or 60 s pass; each try has its
    // own 2 s timeout and a 10 s kill limit, then a 250 ms pause.
    while (server.state() == QProcess::Running && !deadline.hasExpired()) {
        reply = RunProgram(client, ask, 10000, env);
        if (reply.Ok())
            break;
        QThread::msleep(250);
    }
    // If the server died or the deadline passed, reply is the last failed attempt, or the default
    // with finished false if none was made.
    ASSERT_TRUE(reply.Ok()) << qPrintable(reply.Describe()) << "\nserver log:\n" << qPrintable(log());
    const QJsonArray blocks = QJsonDocument::fromJson(reply.out).object().value("blocks").toArray();
    EXPECT_FALSE(blocks.isEmpty()) << reply.out.constData();

    const QSet<QString> expected{
        root + QStringLiteral("/usr/lib/orvane/boards/Varkos2_M4410_POS_QDC.so"),
        root + QStringLiteral("/usr/lib/orvane/boards/Varkos2_HV.so"),
        root + QStringLiteral("/usr/lib/orvane/boards/Varkos2_Replay.so"),
        root + QStringLiteral("/usr/lib/orvane/sim/libKelvra_LIB.so"),
        root + QStringLiteral("/usr/lib/orvane/sim/libVarkosHVWrapper.so"),
    };
    // Checked while the server still runs: the three plugins and two simulated vendor libraries
    // must be exactly these copies below the root.
    EXPECT_EQ(MappedBoardLibraries(server.processId()), expected);

    // terminate sends SIGTERM; the log line checked below shows the server shut down by itself
    // rather than through the kill.
    server.terminate();
    if (!server.waitForFinished(20000)) {
        server.kill();
        server.waitForFinished(5000);
    }
    EXPECT_TRUE(log().contains(QStringLiteral("ORVANE STOPPED"))) << qPrintable(log());
}

// systemd-analyze checks the unit as systemd would load it, without a running systemd:
// the program the unit starts must exist and its man page be found, so both are taken
// from the unpacked package.
TEST(Service, SystemdAnalyzeVerifyIsClean)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    const Packages& packages = Packages::Get();
    ASSERT_TRUE(packages.Error().isEmpty()) << qPrintable(packages.Error());

    const QString root = packages.Root();
    QByteArray unit = ReadFile(root + kUnit);
    ASSERT_FALSE(unit.isEmpty());
    // ExecStart is pointed at the unpacked binary, since verify requires the started program to
    // exist.
    unit.replace("/usr/bin/orvane-boards-server", (root + "/usr/bin/orvane-boards-server").toUtf8());
    const QString copy = packages.Scratch(QStringLiteral("unit")) + QStringLiteral("/orvane-boards-server.service");
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(unit);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // MANPATH leads verify to the unpacked man pages.
    env.insert(QStringLiteral("MANPATH"), root + QStringLiteral("/usr/share/man"));
    const RunResult verify = RunProgram(analyze, {QStringLiteral("verify"), copy}, 60000, env);
    // Unknown keys and bad values are only warned about: clean means no output at all.
    EXPECT_TRUE(verify.Ok()) << qPrintable(verify.Describe());
    // A zero exit status alone is not enough, since warnings leave it at 0, so the output must be
    // empty too.
    EXPECT_EQ(verify.out + verify.err, QByteArray()) << qPrintable(verify.Describe());
}

} // namespace
