// End to end: the built server program on a temporary configuration with the simulated
// QDC board, driven by a WebSocket client over loopback.

#include "ws_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <ostream>
#include <vector>

#include <sys/types.h>
#include <signal.h>

namespace {

// The prefix of every chain block's full path under the configuration below: processing entry 0,
// filter chain "main". Query appends a block name to it.
const char* const kChainPath = "processing/0/filter_chain/main/chain/";

QString ServerProgram()
{
    // ORVANE_TEST_BIN_DIR comes from the build. SetUp skips the test when this file or the plugin
    // is absent.
    return QStringLiteral(ORVANE_TEST_BIN_DIR "/orvane-boards-server");
}

QString QdcPlugin()
{
    return QStringLiteral(ORVANE_TEST_BIN_DIR "/boards/Varkos2_M4410_POS_QDC.so");
}

// Port 0 lets the system choose a free port. The probe releases it when it goes out of scope, so
// the port is only likely to be free; Launch retries when the server finds it taken. The function
// returns 0 when even the probe cannot listen.
quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QJsonObject Param(const char* name, const QJsonValue& value, const char* type = nullptr)
{
    QJsonObject p{{QStringLiteral("param_name"), QLatin1String(name)}, {QStringLiteral("param_value"), value}};
    // param_type is written only when given, as with the "array" parameters of position and image.
    if (type != nullptr)
        p.insert(QStringLiteral("param_type"), QLatin1String(type));
    return p;
}

QJsonObject Block(const char* type, const char* name, const char* upstream, const char* pin,
                  const QJsonArray& parameters, const QJsonObject& extra = {})
{
    // Starting from extra lets the fields set below overwrite any of the same name in it.
    QJsonObject b = extra;
    b.insert(QStringLiteral("block_type"), QLatin1String(type));
    b.insert(QStringLiteral("name"), QLatin1String(name));
    b.insert(QStringLiteral("data_type"), QStringLiteral("energy"));
    // A block with an upstream gets one input, fed from that block's named pin. The source block
    // is given none and sets its own sources afterwards.
    if (upstream != nullptr) {
        b.insert(QStringLiteral("input_count"), 1);
        b.insert(QStringLiteral("sources"),
                 QJsonArray{QJsonObject{{QStringLiteral("source"), QLatin1String(upstream)},
                                        {QStringLiteral("pin"), QLatin1String(pin)}}});
    }
    b.insert(QStringLiteral("parameters"), parameters);
    return b;
}

// Writes the whole server configuration as JSON. One simulated board, "qdc0", has 32 gain
// elements, a trigger mask, a gate width, one endpoint and four commands. It feeds the chain src →
// ts → tee, whose five outputs go to spect, tof, pos, img and dump on pins 0 to 4. Recording goes
// to `storage` as JSON list files.
QByteArray Configuration(const QString& storage)
{
    QJsonArray elements;
    for (int i = 0; i < 16; ++i) {
        for (const char* side : {"a", "b"}) {
            // For i = 0 this gives "int_gain_a_0" and "int_gain_b_0"; 16 indices times two sides
            // make 32 elements.
            const QString name = QStringLiteral("int_gain_%1_%2").arg(QLatin1String(side)).arg(i);
            elements.append(QJsonObject{{QStringLiteral("name"), name},
                                        {QStringLiteral("path"), QStringLiteral("general_config\\") + name},
                                        {QStringLiteral("value_type"), QStringLiteral("list")},
                                        {QStringLiteral("value"), QStringLiteral("1.0")},
                                        {QStringLiteral("direct_apply"), true}});
        }
    }
    // Every input enabled: the veto register gets the complement of the mask.
    elements.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("trigger_mask")},
                                {QStringLiteral("path"), QStringLiteral("general_config\\trigger_mask")},
                                {QStringLiteral("value_type"), QStringLiteral("list")},
                                {QStringLiteral("value"), QStringLiteral("-1")},
                                {QStringLiteral("direct_apply"), true}});
    elements.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("gate_width")},
                                {QStringLiteral("path"), QStringLiteral("general_config\\gate_width")},
                                {QStringLiteral("value_type"), QStringLiteral("list")},
                                {QStringLiteral("value"), QStringLiteral("200")},
                                {QStringLiteral("direct_apply"), true}});
    // endpoint_type is written only when given, so "cfg" has none and the three others name the
    // energy_pair endpoint.
    auto command = [](const char* name, const char* path, const char* type, const char* endpoint) {
        QJsonObject c{{QStringLiteral("name"), QLatin1String(name)},
                      {QStringLiteral("path"), QLatin1String(path)},
                      {QStringLiteral("command_type"), QLatin1String(type)}};
        if (endpoint != nullptr)
            c.insert(QStringLiteral("endpoint_type"), QLatin1String(endpoint));
        return c;
    };
    QJsonObject board{
        {QStringLiteral("enable"), true},
        {QStringLiteral("id"), 0},
        {QStringLiteral("board_name"), QStringLiteral("qdc0")},
        {QStringLiteral("board_type"), QStringLiteral("M4410")},
        {QStringLiteral("board_family"), QStringLiteral("M4410")},
        {QStringLiteral("board_plugin"), QStringLiteral("Varkos2_M4410_POS_QDC")},
        {QStringLiteral("board_connection_string"), QStringLiteral("M4410:sim:0")},
        {QStringLiteral("configs"), QJsonArray{QJsonObject{{QStringLiteral("elements"), elements}}}},
        {QStringLiteral("endpoints"),
         QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("energy_pair")},
                                {QStringLiteral("path"), QStringLiteral("endpoints\\energy_pair")},
                                {QStringLiteral("enable"), true}}}},
        {QStringLiteral("commands"),
         QJsonArray{command("cfg", "commands\\send_configuration", "config_all", nullptr),
                    command("stop", "commands\\stop_acquisition", "stop", "energy_pair"),
                    command("flush", "commands\\fifo_flush", "reset", "energy_pair"),
                    command("run", "commands\\run_acquisition", "start", "energy_pair")}},
    };

    // pos gets positions 0 to 15 as numbers, while img gets its 8 x and 4 y positions as strings
    // "0".."7" and "0".."3".
    QJsonArray positions;
    for (int i = 0; i < 16; ++i)
        positions.append(i);
    QJsonArray xs, ys;
    for (int i = 0; i < 8; ++i)
        xs.append(QString::number(i));
    for (int i = 0; i < 4; ++i)
        ys.append(QString::number(i));
    QJsonObject source = Block("source", "src", nullptr, nullptr,
                               {Param("download_interval", 2.0),
                                Param("energy_calibration_expression", QStringLiteral("x/10"))});
    // Block always writes data_type "energy", so the source's type and its board input are
    // overwritten here.
    source.insert(QStringLiteral("data_type"), QStringLiteral("energy_pair"));
    source.insert(QStringLiteral("sources"),
                  QJsonArray{QJsonObject{{QStringLiteral("source"), QStringLiteral("qdc0")},
                                         {QStringLiteral("pin"), QStringLiteral("endpoints\\energy_pair")}}});
    const QJsonArray chain{
        source,
        Block("time_sorting", "ts", "src", "0", {}),
        Block("tee", "tee", "ts", "0", {}, QJsonObject{{QStringLiteral("output_count"), 5}}),
        Block("spectrum", "spect", "tee", "0",
              {Param("bin_number", 4096), Param("ch_number", 32), Param("gain", 0.0625)}),
        Block("tof_histogram", "tof", "tee", "1", {Param("bin_number", 100), Param("ch_number", 32), Param("binning", 10.0)}),
        Block("position", "pos", "tee", "2",
              {Param("positions", positions, "array"), Param("y_positions", 16)}),
        Block("image", "img", "tee", "3", {Param("x_positions", xs, "array"), Param("y_positions", ys, "array")}),
        Block("dumper", "dump", "tee", "4", {}),
    };
    const QJsonObject root{
        {QStringLiteral("storage"), QJsonObject{{QStringLiteral("file_path"), storage},
                                                {QStringLiteral("format"), QStringLiteral("JSON")},
                                                {QStringLiteral("events_per_file"), 100000000},
                                                {QStringLiteral("enable_list"), true}}},
        {QStringLiteral("Hardware"), QJsonArray{board}},
        {QStringLiteral("processing"),
         QJsonArray{QJsonObject{{QStringLiteral("filter_chain"),
                                 QJsonArray{QJsonObject{{QStringLiteral("enable"), true},
                                                        {QStringLiteral("name"), QStringLiteral("main")},
                                                        {QStringLiteral("chain"), chain}}}}}}},
    };
    return QJsonDocument(root).toJson();
}

// For example, Query("spect", args) yields {"path": "processing/0/filter_chain/main/chain/spect",
// "args": <args>}.
QString Query(const char* block, const QString& args)
{
    return QStringLiteral("{\"path\": \"%1%2\", \"args\": %3}").arg(QLatin1String(kChainPath), QLatin1String(block), args);
}

// Sum of every counter in a spectrum "get_data" reply; -1 when it is not well formed.
qint64 SpectrumTotal(const QString& reply, int expected_channels, int expected_bins)
{
    const QJsonDocument doc = QJsonDocument::fromJson(reply.toUtf8());
    // The reply must be an array with one object per requested channel. Each object's "data" must
    // hold exactly expected_bins values, or the function returns -1.
    if (!doc.isArray() || doc.array().size() != expected_channels)
        return -1;
    qint64 total = 0;
    for (const QJsonValue& ch : doc.array()) {
        const QJsonArray data = ch.toObject().value(QStringLiteral("data")).toArray();
        if (data.size() != expected_bins)
            return -1;
        for (const QJsonValue& v : data)
            total += v.toInt();
    }
    return total;
}

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The check for both files comes before anything else, so an unbuilt tree skips instead of
        // failing. GTEST_SKIP also returns from SetUp.
        if (!QFileInfo::exists(ServerProgram()) || !QFileInfo::exists(QdcPlugin()))
            GTEST_SKIP() << "server program or QDC plugin not built";
        ASSERT_TRUE(dir.isValid());
        const QString storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        const QString config = dir.filePath(QStringLiteral("orvane_config.json"));
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Configuration(storage));
        f.close();

        // Launch runs last, so a fatal failure inside it leaves nothing of SetUp unrun.
        Launch({});
    }

    // Starts the server program on `config` with `extra` arguments.
    void Launch(const QStringList& extra)
    {
        const QString config = dir.filePath(QStringLiteral("orvane_config.json"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // simRate is read here, so a subclass that sets it before calling EndToEnd::SetUp starts
        // the board at its own rate.
        env.insert(QStringLiteral("KELVRA_SIM_RATE"), QString::number(simRate));
        env.insert(QStringLiteral("KELVRA_SIM_SEED"), QStringLiteral("11"));
        server.setProcessEnvironment(env);
        // Standard output and standard error both end up in log, which is where the readiness
        // line, the port conflict and sanitizer reports are looked for.
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.setWorkingDirectory(dir.path());
        bool ready = false;
        // A port found free may be taken as a client's ephemeral port before the server
        // binds it; then the server ends at once and another port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = FreePort();
            ASSERT_NE(port, 0);
            server.start(ServerProgram(),
                         QStringList{QStringLiteral("-c"), config, QStringLiteral("-p"), QString::number(port)} + extra);
            ASSERT_TRUE(server.waitForStarted(10000));
            // readAll is appended on every poll, so log keeps all output. The wait also ends early
            // when the process dies, so a crash does not cost the full 30 s.
            ready = QTest::qWaitFor([&] {
                log += server.readAll();
                return log.contains("ORVANE IS STARTED AND READY") || server.state() == QProcess::NotRunning;
            }, 30000);
            // A retry happens only when the process has ended and its output mentions a port
            // already in use; any other outcome is judged by the assertion below.
            if (server.state() != QProcess::NotRunning || !log.contains("already in use"))
                break;
            server.waitForFinished(5000);
        }
        ASSERT_TRUE(ready && server.state() == QProcess::Running) << log.constData();
    }

    void TearDown() override
    {
        // The server gets 5 s to end on terminate before it is killed. A skipped test never
        // started it, so this part is passed over.
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished(5000);
            }
        }
        // In sanitizer builds the server reports its own faults on its output.
        log += server.readAll();
        // The output is read once more after the process has ended, because a sanitizer report is
        // printed at exit.
        EXPECT_FALSE(log.contains("runtime error") || log.contains("Sanitizer")) << log.constData();
    }

    // Ends the running server and starts it again with a control token in its
    // configuration, and with --token-file naming another token when `token_file`.
    void Restart(bool token_file, const char* config_token)
    {
        // The running server is killed rather than terminated, since only a fresh start with the
        // new configuration matters here.
        server.kill();
        server.waitForFinished(5000);
        // Without clearing, the killed server's readiness line already in log would end Launch's
        // wait before the new server is up.
        log.clear();
        const QString config = dir.filePath(QStringLiteral("orvane_config.json"));
        // The configuration is regenerated in full, with only the network object added. The file
        // is truncated so nothing of the old content remains.
        QJsonObject root = QJsonDocument::fromJson(Configuration(dir.filePath(QStringLiteral("storage")))).object();
        root.insert(QStringLiteral("network"), QJsonObject{{QStringLiteral("control_token"), QLatin1String(config_token)}});
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(root).toJson());
        f.close();
        QStringList extra;
        if (token_file) {
            const QString path = dir.filePath(QStringLiteral("token"));
            QFile t(path);
            ASSERT_TRUE(t.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The file holds the token followed by a newline. The test authenticates with
            // "file-token" alone, so the server has to accept the token without the line end.
            t.write("file-token\n");
            t.close();
            extra << QStringLiteral("--token-file") << path;
        }
        Launch(extra);
    }

    void RecordThenSignal(int signal, const char* run_id);

    QUrl Url(const char* path) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    }

    // The temporary directory holds the configuration, the token file and the storage, and is
    // removed when the fixture is destroyed.
    QTemporaryDir dir;
    QProcess server;
    QByteArray log;
    quint16 port = 0;
    int simRate = 20000; // events a second of the simulated board
};

TEST_F(EndToEnd, RoutingEchoAndSizeCap)
{
    WsClient query;
    ASSERT_TRUE(query.Open(Url("/query_by_json")));
    struct Case
    {
        const char* name;
        QString message;
        QString reply;
    };
    // value_or("timeout") separates a missing reply from an empty one: every case below expects a
    // reply, and for blocks not served that reply is empty.
    const QString idle = QStringLiteral("[{\"response\": true, \"status\":\"idle\"}]");
    const QString status = QStringLiteral("[{\"cmd\": \"data_get_status\"}]");
    const std::vector<Case> cases = {
        {"spectrum", Query("spect", status), idle},
        {"time distribution", Query("tof", status), idle},
        {"position", Query("pos", status), idle},
        {"image", Query("img", status), idle},
        {"source is not served", Query("src", status), QString()},
        {"tee is not served", Query("tee", status), QString()},
        {"unknown path", Query("nothing", status), QString()},
        {"not JSON", QStringLiteral("hello"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query.Ask(c.message).value_or(QStringLiteral("timeout")), c.reply);
    }

    WsClient named;
    // Any path opens a connection; an unrouted one answers with an empty message instead of
    // closing.
    ASSERT_TRUE(named.Open(Url("/a/b/c")));
    EXPECT_EQ(named.Ask(QStringLiteral("{}")).value_or(QStringLiteral("timeout")), QString());
    WsClient byName;
    ASSERT_TRUE(byName.Open(Url("/spect"))); // a spectrum is not on the named route
    EXPECT_EQ(byName.Ask(status).value_or(QStringLiteral("timeout")), QString());

    // 70000 bytes must come back unchanged on the named connection.
    const QByteArray bytes(70000, '\x5a');
    EXPECT_EQ(named.Echo(bytes).value_or(QByteArray()), bytes);

    WsClient big;
    ASSERT_TRUE(big.Open(Url("/query_by_json")));
    // A 2 MiB text message must end the connection within 10 s.
    big.Socket().sendTextMessage(QString(2 * 1024 * 1024, QLatin1Char('x')));
    ASSERT_TRUE(big.WaitDisconnected(10000));
    // The server closes while the client is still sending; when the reset overtakes the
    // close frame the client never learns the code and keeps its default (1000). The
    // in-process test checks the code itself.
    EXPECT_TRUE(big.Socket().closeCode() == QWebSocketProtocol::CloseCodeTooMuchData ||
                big.Socket().closeCode() == QWebSocketProtocol::CloseCodeNormal)
        << big.Socket().closeCode();
    // The server is still there for everyone else.
    EXPECT_EQ(query.Ask(Query("spect", status)).value_or(QStringLiteral("timeout")), idle);
    EXPECT_EQ(server.state(), QProcess::Running);
}

TEST_F(EndToEnd, CountsAppearAfterFreerun)
{
    WsClient client;
    ASSERT_TRUE(client.Open(Url("/query_by_json")));
    // Requests channels 0 to 3, so SpectrumTotal expects 4 channels of 4096 bins, as spect is
    // configured.
    const QString getData = Query("spect", QStringLiteral("[{\"cmd\": \"get_data\", \"channels\": [0, 1, 2, 3]}]"));
    const auto before = client.Ask(getData);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(SpectrumTotal(*before, 4, 4096), 0); // idle: nothing counted

    const QString freerun = QStringLiteral("[{\"cmd\": \"run_control\", \"status\": \"freerun\"}]");
    // freerun is sent to all four histogramming blocks, each answering with a plain true response.
    for (const char* block : {"spect", "tof", "pos", "img"})
        EXPECT_EQ(client.Ask(Query(block, freerun)).value_or(QStringLiteral("timeout")),
                  QStringLiteral("[{\"response\": true}]")) << block;

    qint64 total = 0;
    // Polls get_data until more than 100 counts have accumulated. An unanswered or malformed reply
    // counts as -1 and keeps waiting, for up to 20 s at the simulated rate.
    const bool counted = QTest::qWaitFor([&] {
        const auto reply = client.Ask(getData);
        total = reply ? SpectrumTotal(*reply, 4, 4096) : -1;
        return total > 100;
    }, 20000);
    EXPECT_TRUE(counted) << "total " << total << "\n" << server.readAll().constData();
    EXPECT_EQ(client.Ask(Query("spect", QStringLiteral("[{\"cmd\": \"data_get_status\"}]"))).value_or(QString()),
              QStringLiteral("[{\"response\": true, \"status\":\"freerun\"}]"));
}

// Asked to end by `signal` while recording JSON (SIGTERM as systemd or Ctrl-C would send,
// SIGHUP as a closed terminal or SSH session would): the file gets its closing "]", the
// run its summary, and the server ends through its whole teardown with status 0 (in a
// sanitizer build also with nothing leaked).
void EndToEnd::RecordThenSignal(int signal, const char* run_id)
{
    WsClient commands;
    ASSERT_TRUE(commands.Open(Url("/commands")));
    // The run directory under storage is named after the run id, so each signal writes its own
    // storage/<run_id>/dump_0.json.
    ASSERT_EQ(commands.Ask(QStringLiteral("{\"cmd\": \"start_dump\", \"run_id\": \"%1\"}").arg(QLatin1String(run_id)))
                  .value_or(QString()),
              QStringLiteral("[{\"response\": true}]"));
    const QString file = dir.filePath(QStringLiteral("storage/%1/dump_0.json").arg(QLatin1String(run_id)));
    // The dumper hands its buffer to the file at least once a second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(file).size() > 1000; }, 20000))
        << server.readAll().constData();

    // The signal goes to the process id directly, because QProcess::terminate only sends SIGTERM.
    ASSERT_EQ(::kill(pid_t(server.processId()), signal), 0);
    ASSERT_TRUE(server.waitForFinished(15000));
    log += server.readAll();
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_TRUE(log.contains("ORVANE STOPPED")) << log.right(2000).constData();

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A parse error shows the closing "]" was not written. The array must also be non-empty.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_TRUE(doc.isArray());
    EXPECT_GT(doc.array().size(), 0);

    QFile summary_file(dir.filePath(QStringLiteral("storage/%1/run_summary.json").arg(QLatin1String(run_id))));
    ASSERT_TRUE(summary_file.open(QIODevice::ReadOnly)) << log.right(2000).constData();
    const QJsonObject summary = QJsonDocument::fromJson(summary_file.readAll()).object();
    EXPECT_EQ(summary.value(QStringLiteral("run_id")).toString(), QLatin1String(run_id));
    EXPECT_FALSE(summary.value(QStringLiteral("interrupted")).toBool(true));
    EXPECT_GT(summary.value(QStringLiteral("events_stored")).toDouble(), 0);
    EXPECT_EQ(summary.value(QStringLiteral("events_lost")).toDouble(-1), 0);
    EXPECT_EQ(summary.value(QStringLiteral("errors")).toArray(), QJsonArray());
    bool listed = false;
    for (const QJsonValue& v : summary.value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = v.toObject();
        if (entry.value(QStringLiteral("name")).toString() != QStringLiteral("dump_0.json"))
            continue;
        listed = true;
        // The size listed in the summary must equal the file's final size, so the summary was
        // written after the file was closed.
        EXPECT_EQ(qint64(entry.value(QStringLiteral("size")).toDouble()), f.size());
    }
    EXPECT_TRUE(listed) << QJsonDocument(summary).toJson().constData();
}

struct SignalRow
{
    // Using the name as the run id gives each signal its own directory, for example storage/term.
    const char* name; // also the run id
    int signal;
};

void PrintTo(const SignalRow& row, std::ostream* os)
{
    *os << row.name;
}

// Each parameter runs the whole EndToEnd SetUp and TearDown, so every signal gets a freshly
// started server.
class SignalDuringRecording : public EndToEnd, public ::testing::WithParamInterface<SignalRow>
{
};

TEST_P(SignalDuringRecording, CompletesTheRecordingFilesAndEndsThroughTheTeardown)
{
    RecordThenSignal(GetParam().signal, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SignalDuringRecording,
                         ::testing::Values(SignalRow{"term", SIGTERM}, SignalRow{"int", SIGINT},
                                           SignalRow{"hup", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalRow>& info) { return std::string(info.param.name); });

// A server with a control token: reads are open, commands need the token, which the
// configuration or --token-file sets (the file wins).
TEST_F(EndToEnd, ControlTokenFromTheConfigurationAndFromAFile)
{
    // Each pass restarts the server. The configuration token is "conf-token" in both passes, and
    // in the second the file adds "file-token", which takes its place.
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "--token-file" : "network/control_token");
        Restart(from_file, "conf-token");
        const QString token = from_file ? QStringLiteral("file-token") : QStringLiteral("conf-token");
        const QString refused = QStringLiteral("[{\"response\": false, \"reason\": \"not authorized\"}]");
        // hv_off stands for any command that needs the token, while get_run_info is a read that is
        // answered without it.
        const QString start = QStringLiteral("{\"cmd\": \"hv_off\"}");
        WsClient anyone;
        ASSERT_TRUE(anyone.Open(Url("/commands")));
        EXPECT_EQ(anyone.Ask(start).value_or(QString()), refused);
        EXPECT_TRUE(anyone.Ask(QStringLiteral("{\"cmd\": \"get_run_info\"}")).value_or(QString()).startsWith(
            QLatin1String("[{\"status\"")));
        WsClient holder;
        // The token goes in the URL's token query parameter.
        ASSERT_TRUE(holder.Open(QUrl(Url("/commands").toString() + QStringLiteral("?token=") + token)));
        EXPECT_EQ(holder.Ask(start).value_or(QString()), QStringLiteral("[{\"response\": true}]"));
        if (from_file) {
            WsClient stale; // the configuration's token no longer counts
            ASSERT_TRUE(stale.Open(QUrl(Url("/commands").toString() + QStringLiteral("?token=conf-token"))));
            EXPECT_EQ(stale.Ask(start).value_or(QString()), refused);
        }
    }
}

// A crowd without the token takes every slot it may (all but the operator's), from ten
// addresses; the operator still gets in and switches the high voltage off.
TEST_F(EndToEnd, OperatorGetsInPastThreeHundredClientsWithoutTheToken)
{
    Restart(false, "conf-token");
    // A raw WebSocket upgrade request, written by hand so that each socket can be bound to a
    // chosen source address.
    const QByteArray head = "GET /commands HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    QMap<int, int> statuses; // status → how many
    for (int from = 0; from < 10; ++from) {
        const QHostAddress address(QStringLiteral("127.0.0.%1").arg(2 + from));
        std::vector<QTcpSocket*> batch;
        for (int i = 0; i < 30; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket* socket = crowd.back().get();
            ASSERT_TRUE(socket->bind(address)) << qPrintable(socket->errorString());
            socket->connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(socket->waitForConnected(5000));
            socket->write(head);
            batch.push_back(socket);
        }
        std::vector<QByteArray> answers(batch.size());
        // Each socket is read until the blank line that ends the response headers. Sockets already
        // complete are not read again.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            bool all = true;
            for (size_t i = 0; i < batch.size(); ++i) {
                if (!answers[i].contains("\r\n\r\n"))
                    answers[i] += batch[i]->read(4096);
                all = all && answers[i].contains("\r\n\r\n");
            }
            return all;
        }, 20000));
        for (const QByteArray& answer : answers)
            ++statuses[answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : -1];
    }
    // Of the 300 requests, 256 - 16 = 240 are expected to upgrade and the other 60 to be refused
    // with 503.
    EXPECT_EQ(statuses.value(101), 256 - 16);
    EXPECT_EQ(statuses.value(503), 300 - (256 - 16));

    // The crowd's sockets are still open here, so the operator connects while the other slots are
    // taken. The token goes in an Authorization Bearer header instead of the URL.
    QNetworkRequest request(Url("/commands"));
    request.setRawHeader("Authorization", "Bearer conf-token");
    WsClient holder;
    QSignalSpy connected(&holder.Socket(), &QWebSocket::connected);
    holder.Socket().open(request);
    ASSERT_TRUE(connected.wait(10000));
    EXPECT_EQ(holder.Ask(QStringLiteral("{\"cmd\": \"hv_off\"}")).value_or(QString()),
              QStringLiteral("[{\"response\": true}]"));
}

// Run changes do not hold up the other clients: one polls get_state every 20 ms while
// another starts and stops runs that record.
class EndToEndUnderLoad : public EndToEnd
{
protected:
    void SetUp() override
    {
        // Set before the base SetUp because Launch reads simRate when it starts the server.
        simRate = 50000;
        EndToEnd::SetUp();
    }
};

TEST_F(EndToEndUnderLoad, GetStateIsAnsweredWhileRunsStartAndStop)
{
    const QString ok = QStringLiteral("[{\"response\": true}]");
    WsClient poller;
    WsClient control;
    ASSERT_TRUE(poller.Open(Url("/commands")));
    ASSERT_TRUE(control.Open(Url("/commands")));
    // Each entry is the time, in microseconds, from sending a get_state to receiving its answer.
    std::vector<qint64> waits; // microseconds
    QElapsedTimer asked;
    int sent = 0;
    QObject::connect(&poller.Socket(), &QWebSocket::textMessageReceived,
                     [&](const QString&) { waits.push_back(asked.nsecsElapsed() / 1000); });
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // While an answer is still due, the tick sends nothing; the wait being measured keeps
        // growing instead of a second request hiding it.
        if (sent > int(waits.size()))
            return; // the last one is not answered yet: its wait grows
        ++sent;
        asked.start();
        poller.Socket().sendTextMessage(QStringLiteral("{\"cmd\": \"get_state\"}"));
    });
    poll.start();
    for (int run = 1; run <= 4; ++run) {
        const QString id = QStringLiteral("load%1").arg(run);
        // Run ids load1 to load4 each record into their own directory.
        ASSERT_EQ(control.Ask(QStringLiteral("{\"cmd\": \"start_dump\", \"run_id\": \"%1\"}").arg(id), 30000)
                      .value_or(QStringLiteral("timeout")),
                  ok);
        // Recording for a while (ten polls at least): the run's file fills.
        const QString file = dir.filePath(QStringLiteral("storage/%1/dump_0.json").arg(id));
        const size_t polled = waits.size();
        // A run stops only once its file holds data and at least ten more polls have been answered
        // during it.
        ASSERT_TRUE(WaitInLoop([&] { return QFileInfo(file).size() > 1000 && waits.size() >= polled + 10; },
                                    20000));
        ASSERT_EQ(control.Ask(QStringLiteral("{\"cmd\": \"stop_dump\"}"), 30000).value_or(QStringLiteral("timeout")),
                  ok);
    }
    poll.stop();
    // After the timer stops, the test waits for the last request's answer, so sent equals the
    // number of waits measured.
    ASSERT_TRUE(WaitInLoop([&] { return int(waits.size()) == sent; }, 5000));
    ASSERT_GT(waits.size(), 20u);
    std::vector<qint64> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    // For 41 waits the median is sorted[20].
    const qint64 median = sorted[sorted.size() / 2];
    const qint64 worst = sorted.back();
    std::cout << "get_state while runs start and stop: " << waits.size() << " polls, median "
              << double(median) / 1000.0 << " ms, worst " << double(worst) / 1000.0 << " ms" << std::endl;
    // No get_state may have waited a whole second or more (1000000 µs), whatever run change was in
    // progress.
    EXPECT_LT(worst, 1000000);
}

// A client that goes before its run change has answered costs the server nothing: the
// change completes, the reply is dropped, and the others are served.
TEST_F(EndToEnd, AClientGoneBeforeItsRunChangeAnswersLeavesTheServerServing)
{
    const QString ok = QStringLiteral("[{\"response\": true}]");
    // Reads the "run" object of a get_state answer; an unanswered request gives an empty object.
    auto state = [&](WsClient& client) {
        return QJsonDocument::fromJson(
                   client.Ask(QStringLiteral("{\"cmd\": \"get_state\"}")).value_or(QString()).toUtf8())
            .object()
            .value(QStringLiteral("run"))
            .toObject();
    };
    WsClient watcher;
    ASSERT_TRUE(watcher.Open(Url("/commands")));
    for (const char* cmd : {"{\"cmd\": \"start_dump\", \"run_id\": \"gone\"}", "{\"cmd\": \"stop_dump\"}"}) {
        SCOPED_TRACE(cmd);
        {
            WsClient leaving;
            ASSERT_TRUE(leaving.Open(Url("/commands")));
            // The command is flushed and the socket aborted at once, so the client is gone before
            // any reply. The scope then destroys the client.
            leaving.Socket().sendTextMessage(QLatin1String(cmd));
            leaving.Socket().flush();
            leaving.Socket().abort();
        }
        // The run must reach "running" after start_dump and "stopped" after stop_dump, even though
        // nobody is left to hear the reply.
        const QString expected = QString::fromLatin1(cmd).contains(QLatin1String("start")) ? QStringLiteral("running")
                                                                                             : QStringLiteral("stopped");
        ASSERT_TRUE(QTest::qWaitFor([&] { return state(watcher).value(QStringLiteral("state")).toString() == expected; },
                                    20000));
    }
    // A new run can still be started and stopped by the remaining client, with normal replies.
    EXPECT_EQ(watcher.Ask(QStringLiteral("{\"cmd\": \"start_dump\", \"run_id\": \"after\"}"), 30000)
                  .value_or(QStringLiteral("timeout")),
              ok);
    EXPECT_EQ(watcher.Ask(QStringLiteral("{\"cmd\": \"stop_dump\"}"), 30000).value_or(QStringLiteral("timeout")), ok);
    EXPECT_EQ(server.state(), QProcess::Running);
}

// Acquisition stopped by endpoint inside a run: the run goes on, get_state says so, and
// the summary keeps those seconds out of the live time.
TEST_F(EndToEnd, AcquisitionStoppedInsideARunIsPartOfTheRun)
{
    const QString ok = QStringLiteral("[{\"response\": true}]");
    WsClient client;
    ASSERT_TRUE(client.Open(Url("/commands")));
    auto run = [&] {
        return QJsonDocument::fromJson(
                   client.Ask(QStringLiteral("{\"cmd\": \"get_state\"}")).value_or(QString()).toUtf8())
            .object()
            .value(QStringLiteral("run"))
            .toObject();
    };
    ASSERT_EQ(client.Ask(QStringLiteral("{\"cmd\": \"start_dump\", \"run_id\": \"acq\"}"), 30000)
                  .value_or(QStringLiteral("timeout")),
              ok);
    // Stops acquisition at the endpoint "src" while the run "acq" is recording.
    ASSERT_EQ(client.Ask(QStringLiteral("{\"cmd\": \"stop\", \"endpoint\": \"src\"}"), 30000)
                  .value_or(QStringLiteral("timeout")),
              ok);
    EXPECT_EQ(run().value(QStringLiteral("state")).toString(), QStringLiteral("running"));
    EXPECT_EQ(run().value(QStringLiteral("acquisition")).toString(), QStringLiteral("stopped"));
    // Waits until the run reports at least 1 s of stopped acquisition.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run().value(QStringLiteral("acquisition_stopped_s")).toDouble() >= 1.0; },
                                10000));
    // live_s is taken after more than a second of stopped acquisition, to be compared with the
    // summary.
    const double liveWhileStopped = run().value(QStringLiteral("live_s")).toDouble();
    ASSERT_EQ(client.Ask(QStringLiteral("{\"cmd\": \"stop_dump\"}"), 30000).value_or(QStringLiteral("timeout")), ok);
    QJsonObject summary;
    // The summary is read again until it parses as a non-empty object, so a missing or partly
    // written file only keeps the wait going.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QFile f(dir.filePath(QStringLiteral("storage/acq/run_summary.json")));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        summary = QJsonDocument::fromJson(f.readAll()).object();
        return !summary.isEmpty();
    }, 10000));
    const double stopped = summary.value(QStringLiteral("acquisition_stopped_s")).toDouble(-1);
    EXPECT_GE(stopped, 1.0);
    // The live time did not grow while acquisition was stopped.
    EXPECT_LT(summary.value(QStringLiteral("live_s")).toDouble(-1), liveWhileStopped + 0.5);
    // The run had been live for less than a second before acquisition stopped, so if stopped time
    // were counted the snapshot would exceed this bound.
    EXPECT_LT(liveWhileStopped, 1.0);
}

} // namespace
