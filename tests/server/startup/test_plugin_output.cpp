// What plugins print on standard output reaches the log, as lines of its own.
#include "logging.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <iostream>

namespace {

QMutex g_mutex;
QStringList g_lines; // "category|message"

void Capture(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&g_mutex);
    g_lines.append(QLatin1String(context.category) + QLatin1Char('|') + message);
}

QStringList Lines()
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

} // namespace

TEST(PluginOutput, EveryLineIsLoggedUnderThePluginsArea)
{
    g_lines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(Capture);
    ASSERT_TRUE(logging::CaptureStandardOutput());
    // The ways plugins write: C stdio with and without a flush, C++ streams, a line in
    // pieces, a carriage return, and one with no end of line at all.
    std::printf("Circular Buffer 0 Full\n");
    std::fputs("Lost words: ", stdout);
    std::fputs("1200\r\n", stdout);
    std::cout << "Global enable" << std::endl;
    std::printf("%s\n", std::string(5000, 'x').c_str());
    std::printf("no end of line");
    logging::StopCapturingStandardOutput();
    qInstallMessageHandler(previous);

    const QStringList lines = Lines();
    const QStringList expected{QStringLiteral("orvane.plugins|Circular Buffer 0 Full"),
                               QStringLiteral("orvane.plugins|Lost words: 1200"),
                               QStringLiteral("orvane.plugins|Global enable"),
                               QStringLiteral("orvane.plugins|") + QString(4096, QLatin1Char('x')),
                               QStringLiteral("orvane.plugins|") + QString(5000 - 4096, QLatin1Char('x')),
                               QStringLiteral("orvane.plugins|no end of line")};
    EXPECT_EQ(lines, expected);
}
