#pragma once

// Runs a built tool while the test's event loop keeps serving (the in-test server lives
// on this thread, so a blocking wait would starve it).

#include <QByteArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>

struct ToolRun
{
    bool finished = false;
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolRun RunTool(const QString& program, const QStringList& args, int timeout_ms = 20000,
                       const QByteArray& input = QByteArray())
{
    ToolRun run;
    qRegisterMetaType<QProcess::ExitStatus>(); // lets the spy keep the signal's arguments
    QProcess process;
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(program, args);
    if (!process.waitForStarted(5000))
        return run;
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (finished.count() == 0 && !finished.wait(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.finished = process.exitStatus() == QProcess::NormalExit;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}
