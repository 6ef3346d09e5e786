// Alarms on the demo server, each raised by its cause and seen where the page reads it
// ("alarms" of get_state): a source stopped during a run leaves the energy rate at 0,
// and a channel switched on without a current limit trips on the simulated supply.
#include "system_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using systest::WaitFor;

namespace {

// The reply to an accepted command, compared with each step's trimmed output.
const QByteArray kOk = "[{\"response\": true}]";
const QString kCommands = QStringLiteral("/commands");
// Route of the hardware requests built by Hv.
const QString kQuery = QStringLiteral("query_by_json");

struct Step
{
    QString route;
    QByteArray message;
};

// One cause: its steps are sent in order, then the alarm with this id must turn active at this
// level.
struct CauseRow
{
    const char* name;
    std::vector<Step> steps;
    const char* alarm; // id
    const char* level;
};

// Names the parameter in gtest's failure messages.
void PrintTo(const CauseRow& row, std::ostream* os)
{
    *os << row.name;
}

QByteArray Hv(const char* args)
{
    // Wraps the arguments in a request for the supply path, for example Hv("{}") gives
    // {"path":"Hardware/M2270H_0","args":[{}]}.
    return QByteArray(R"({"path":"Hardware/M2270H_0","args":[)") + args + "]}";
}

QJsonObject Alarm(const systest::DemoServer& server, const QString& id)
{
    // State is fetched anew on each call; an empty object means no alarm had the id or the query
    // failed.
    const QJsonObject state = server.Query(kCommands, R"({"cmd":"get_state"})").object();
    for (const QJsonValue& a : state.value("alarms").toArray()) {
        if (a.toObject().value("id").toString() == id)
            return a.toObject();
    }
    return QJsonObject();
}

struct AlarmCauses : ::testing::TestWithParam<CauseRow>
{
};

TEST_P(AlarmCauses, RaiseTheirAlarm)
{
    const CauseRow& row = GetParam();
    // Each row starts its own server, so an alarm raised by one row is not seen by another and the
    // session server keeps its state.
    systest::DemoServer server;
    ASSERT_TRUE(server.Start(60000)) << server.Error().toStdString();
    const QJsonObject before = server.Query(kCommands, R"({"cmd":"get_state"})").object();
    ASSERT_TRUE(before.value("alarms").isArray()) << "get_state lists alarms";
    EXPECT_TRUE(Alarm(server, QLatin1String(row.alarm)).isEmpty()) << "not before its cause";

    for (const Step& step : row.steps)
        ASSERT_EQ(server.Send(step.route, step.message, 60000).out.trimmed(), kOk) << step.message.toStdString();

    // Polls every 200 ms for up to 60 s, since the alarm follows its cause with some delay.
    ASSERT_TRUE(WaitFor([&] { return Alarm(server, QLatin1String(row.alarm)).value("active").toBool(); }, 60000))
        << server.LogTail().toStdString();
    const QJsonObject alarm = Alarm(server, QLatin1String(row.alarm));
    EXPECT_EQ(alarm.value("level").toString(), QLatin1String(row.level));
    // A count of 1 means the cause raised the alarm only once.
    EXPECT_EQ(alarm.value("count").toInt(), 1);
    EXPECT_FALSE(alarm.value("acknowledged").toBool());
    // Only the text before the first colon is searched, so a text "X: detail" must appear as
    // "Alarm raised: X".
    EXPECT_TRUE(server.Log().contains(QStringLiteral("Alarm raised: ") + alarm.value("text").toString().section(':', 0, 0)))
        << "logged when raised";

    // The message is built as JSON so that an id with colons, such as the trip's, is quoted
    // correctly.
    ASSERT_EQ(server.Send(kCommands, QJsonDocument(QJsonObject{{"cmd", "ack_alarm"}, {"id", QLatin1String(row.alarm)}})
                                         .toJson(QJsonDocument::Compact))
                  .out.trimmed(),
              kOk);
    // Read back at once, without waiting, as the acknowledgement must already show in get_state.
    EXPECT_TRUE(Alarm(server, QLatin1String(row.alarm)).value("acknowledged").toBool());
}

INSTANTIATE_TEST_SUITE_P(
    DemoServer, AlarmCauses,
    ::testing::Values(
        CauseRow{"SourceStoppedDuringARun",
                 {{kCommands, R"({"cmd":"start_dump","run_id":"a1"})"},
                  {kCommands, R"({"cmd":"stop","endpoint":"qdc_energy"})"}},
                 "energy_rate_zero",
                 "error"},
        CauseRow{"HvTripOnTheSimulatedSupply",
                 {{kQuery, Hv(R"({"cmd":"hv_channel_set","channel":3,"param":"i_set","value":0})")},
                  {kQuery, Hv(R"({"cmd":"hv_channel_on","channel":3})")}},
                 "hv_trip:M2270H_0:3",
                 "error"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
