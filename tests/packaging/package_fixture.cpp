/*
 * Builds the server and simulator Debian packages once per process by running cpack on the build
 * folder, unpacks both into one private temporary root, and extracts the server package's control
 * files beside it. RunProgram runs every external tool (cpack, dpkg, dpkg-deb) and captures its
 * exit status and output in a RunResult. The Packages constructor stops at the first failing step
 * and records why in error_, so the paths it has not reached yet stay empty. Contents and Fields
 * are static: they parse dpkg-deb's text output for any package file and need no built instance.
 */
#include "package_fixture.h"

#include <QDir>
#include <QProcess>

namespace pkgtest {

QString RunResult::Describe() const
{
    // Only the last 2000 bytes of each stream are shown, so a long tool log keeps its tail and the
    // message stays short.
    return QStringLiteral("finished=%1 exit=%2 out=[%3] err=[%4]")
        .arg(finished)
        .arg(exit_code)
        .arg(QString::fromUtf8(out.right(2000)), QString::fromUtf8(err.right(2000)));
}

RunResult RunProgram(const QString& program, const QStringList& args, int timeout_ms,
              const QProcessEnvironment& env)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    // A program that never starts returns with finished false and exit_code -1, so Ok() fails and
    // err names the program.
    if (!process.waitForStarted(10000)) {
        result.err = "cannot start " + program.toUtf8();
        return result;
    }
    // Closing stdin gives a tool that reads input an end of file at once, rather than leaving it
    // waiting until the time-out.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeout_ms);
    // On a time-out the process is killed and briefly waited for; finished stays false, so Ok()
    // fails whatever exit code follows.
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A crash or the kill is not a NormalExit and maps to -1, so only a clean exit with status 0
    // makes Ok() true.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

const Packages& Packages::Get()
{
    // A function-local static is built on the first call and lives until the process ends, so
    // every test shares one cpack run and one temporary folder.
    static const Packages packages;
    return packages;
}

// QTemporaryDir deletes its folder when destroyed, so the unpacked root lasts exactly as long as
// the static Packages.
Packages::Packages() : dir_(std::make_unique<QTemporaryDir>())
{
    if (!dir_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    const QString out = dir_->filePath(QStringLiteral("out"));
    // cpack gets up to 240000 ms (four minutes) to build the DEB packages into out.
    const RunResult cpack =
        RunProgram(QStringLiteral(ORVANE_CPACK_PROGRAM),
            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out,
             QStringLiteral("--config"), QStringLiteral(ORVANE_BUILD_DIR "/CPackConfig.cmake")},
            240000);
    if (!cpack.Ok()) {
        error_ = QStringLiteral("cpack failed: ") + cpack.Describe();
        return;
    }
    const RunResult arch = RunProgram(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    // dpkg's architecture completes the name cpack gives: on amd64 the simulator package is
    // out/orvane-sim_ followed by the package version and _amd64.deb.
    const QString suffix = QStringLiteral("_" ORVANE_PACKAGE_VERSION "_") +
                           QString::fromUtf8(arch.out.trimmed()) + QStringLiteral(".deb");
    server_deb_ = out + QStringLiteral("/orvane-boards-server") + suffix;
    sim_deb_ = out + QStringLiteral("/orvane-sim") + suffix;
    // Both packages are extracted into the same Root(), so it holds their files as they would lie
    // together below / after installation.
    for (const QString& deb : {server_deb_, sim_deb_}) {
        if (!QFileInfo::exists(deb)) {
            // The message lists what cpack did put in out, so a name that differs from the
            // expected one shows at once.
            error_ = QStringLiteral("no %1 among %2")
                         .arg(deb, QDir(out).entryList(QDir::Files).join(QLatin1Char(' ')));
            return;
        }
        const RunResult unpack = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, Root()});
        if (!unpack.Ok()) {
            error_ = QStringLiteral("dpkg-deb -x failed: ") + unpack.Describe();
            return;
        }
    }
    // Only the server package's control files are extracted; the tests read conffiles, postinst
    // and postrm from ControlDir().
    const RunResult control = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), server_deb_, ControlDir()});
    if (!control.Ok())
        error_ = QStringLiteral("dpkg-deb -e failed: ") + control.Describe();
}

QString Packages::Root() const
{
    return dir_->filePath(QStringLiteral("root"));
}

QString Packages::ControlDir() const
{
    return dir_->filePath(QStringLiteral("control"));
}

QString Packages::Scratch(const QString& name) const
{
    const QString path = dir_->filePath(QStringLiteral("scratch/") + name);
    // mkpath creates scratch/name with any missing parents; asking for the same name again returns
    // the same folder, not emptied.
    QDir().mkpath(path);
    return path;
}

QList<DebEntry> Packages::Contents(const QString& deb)
{
    QList<DebEntry> entries;
    // A failing dpkg-deb leaves the output empty, which yields an empty list with no error
    // reported.
    const RunResult list = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
    // drwxr-xr-x root/root 0 2024-06-11 10:00 ./usr/bin/x -> ../lib/orvane/x
    for (const QString& line : QString::fromUtf8(list.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The fields are mode, owner, size, date, time, path and, for a link, "->" and its target,
        // so indexes 5 to 7 hold the path part.
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 6)
            continue;
        DebEntry entry;
        entry.mode = fields.at(0);
        entry.type = entry.mode.at(0);
        // mid(1) drops the leading ".": "./usr/bin/x" becomes "/usr/bin/x" and "./" becomes "/".
        entry.path = fields.at(5).mid(1);
        // Directories are listed with a trailing "/": "/usr/lib/" becomes "/usr/lib", while the
        // size check keeps the root "/" intact.
        if (entry.path.size() > 1 && entry.path.endsWith(QLatin1Char('/')))
            entry.path.chop(1);
        // The target is stored as written, relative to the link's folder, such as
        // "../lib/orvane/x".
        if (fields.size() >= 8 && fields.at(6) == QLatin1String("->"))
            entry.link_target = fields.at(7);
        entries.append(entry);
    }
    return entries;
}

QMap<QString, QString> Packages::Fields(const QString& deb)
{
    QMap<QString, QString> fields;
    const RunResult control = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb});
    // Each "Key: value" line gives a trimmed value; a line starting with a space continues the
    // field above and is skipped, and colon <= 0 also skips lines with no key, while a repeated
    // key keeps its last value.
    for (const QString& line : QString::fromUtf8(control.out).split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (line.startsWith(QLatin1Char(' ')) || colon <= 0)
            continue;
        fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    return fields;
}

} // namespace pkgtest
