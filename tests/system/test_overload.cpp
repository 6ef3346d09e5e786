// A board that offers more than the server can read: what the board itself loses is
// counted where the operator looks (get_counters, the log, the run's summary, an alarm).
#include "system_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

using systest::ToolResult;
using systest::WaitFor;

namespace {

const QByteArray kOk = "[{\"response\": true}]";

quint64 BoardLostWords(const systest::DemoServer& server)
{
    const QJsonObject counters = server.Query(QStringLiteral("/commands"), R"({"cmd":"get_counters"})").object();
    quint64 words = 0;
    for (const QJsonValue& b : counters.value("boards").toArray())
        words += quint64(b.toObject().value("lost_words").toDouble());
    return words;
}

} // namespace

TEST(Overload, WhatTheBoardLosesIsCountedInTheCountersTheLogAndTheSummary)
{
    systest::DemoServer server;
    // The energy source reads once a second, while the board offers far more than its
    // download buffer holds in a second: the board must lose, on any machine.
    server.SetBoardRate(2000000.0);
    server.EditConfig([](QJsonObject& root) {
        QJsonArray processing = root.value("processing").toArray();
        QJsonObject first = processing.at(0).toObject();
        QJsonArray chains = first.value("filter_chain").toArray();
        for (int c = 0; c < chains.size(); ++c) {
            QJsonObject chain = chains.at(c).toObject();
            QJsonArray blocks = chain.value("chain").toArray();
            for (int b = 0; b < blocks.size(); ++b) {
                QJsonObject block = blocks.at(b).toObject();
                if (block.value("name").toString() != QLatin1String("qdc_energy"))
                    continue;
                block.insert("parameters", QJsonArray{QJsonObject{{"param_name", "download_interval"},
                                                                  {"param_value", 1000.0}}});
                blocks.replace(b, block);
            }
            chain.insert("chain", blocks);
            chains.replace(c, chain);
        }
        first.insert("filter_chain", chains);
        processing.replace(0, first);
        root.insert("processing", processing);
    });
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();

    ASSERT_EQ(server.Send(QStringLiteral("/commands"), R"({"cmd":"start_dump","run_id":"hot"})").out.trimmed(), kOk);
    const quint64 at_start = BoardLostWords(server);
    ASSERT_TRUE(WaitFor([&] { return BoardLostWords(server) > at_start; }, 60000)) << server.LogTail().toStdString();
    // The operator sees it without looking for it: an alarm.
    EXPECT_TRUE(WaitFor(
        [&] {
            const QJsonObject state = server.Query(QStringLiteral("/commands"), R"({"cmd":"get_state"})").object();
            for (const QJsonValue& a : state.value("alarms").toArray()) {
                if (a.toObject().value("id").toString() == QLatin1String("board_lost") && a.toObject().value("active").toBool())
                    return true;
            }
            return false;
        },
        60000));
    ASSERT_EQ(server.Send(QStringLiteral("/commands"), R"({"cmd":"stop_dump"})", 60000).out.trimmed(), kOk);

    const QJsonObject counters = server.Query(QStringLiteral("/commands"), R"({"cmd":"get_counters"})").object();
    const QJsonArray boards = counters.value("boards").toArray();
    ASSERT_FALSE(boards.isEmpty());
    const QJsonObject board = boards.first().toObject();
    EXPECT_EQ(board.value("board").toString(), "M4410_0");
    EXPECT_GT(board.value("lost_words").toDouble(), 0.0);
    EXPECT_EQ(board.value("lost_events").toDouble(), std::floor(board.value("lost_words").toDouble() / 3));
    // The top-level count tells the operator that data was lost, the board's included.
    EXPECT_GE(counters.value("lost").toDouble(), board.value("lost_events").toDouble());

    const QString summaryPath = server.StorageFolder() + "/hot/run_summary.json";
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(summaryPath); }, 60000));
    QFile file(summaryPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
    const double words = summary.value("board_lost_words").toDouble();
    EXPECT_GT(words, 0.0);
    EXPECT_GE(summary.value("events_lost").toDouble(), std::floor(words / 3));

    EXPECT_TRUE(server.Log().contains("words in its download buffers since it was opened"))
        << server.LogTail().toStdString();
    server.Stop();
}
