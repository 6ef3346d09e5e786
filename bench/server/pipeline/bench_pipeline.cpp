// Pipeline benchmark: the simulated QDC board at increasing rates through
//   source -> time_sorting -> tee -> spectrum + position
// built in-process from the block factory. For each rate it reports the pairs delivered
// per second, drops anywhere (pin overflow, "Order buffer full!"), the highest FIFO
// level seen and the entries per queued wake-up of each link. It also measures the
// plugin-only read rate and, with --reply, the reply time of "get_data" for the live
// 32 x 4096 spectrum against a prebuilt text of the same size over loopback.
//
//   bench_server_pipeline [--seconds 10] [--rates 100000,200000,250000,300000]
//                         [--interval <source download_interval, ms; default 10>] [--reply]

#include "block_factory.h"
#include "blocks/process_tee.h"
#include "blocks/process_time_sorting.h"
#include "blocks/source.h"
#include "devices/board.h"
#include "network/main_websocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

QJsonObject Param(const char* name, const QJsonValue& value, const char* type = nullptr)
{
    QJsonObject p{{QStringLiteral("param_name"), QLatin1String(name)}, {QStringLiteral("param_value"), value}};
    if (type != nullptr)
        p.insert(QStringLiteral("param_type"), QLatin1String(type));
    return p;
}

void RunEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QLibrary* g_library = nullptr;
double g_interval = 10.0; // the source's download_interval, ms
bool g_reply = false;      // measure reply times during each run
int g_boardCount = 0;

// Opens a fresh simulated board at `rate` pairs/s, configured and running.
Board* OpenBoard(double rate)
{
    qputenv("KELVRA_SIM_RATE", QByteArray::number(rate, 'f', 0));
    qputenv("KELVRA_SIM_SEED", "77");
    auto* board = new Board(g_boardCount, QStringLiteral("M4410"), QStringLiteral("M4410"),
                            QStringLiteral("Varkos2_M4410_POS_QDC"), QStringLiteral("qdc%1").arg(g_boardCount));
    ++g_boardCount;
    board->SetLibrary(g_library, QStringLiteral("varkos2_m4410_pos_qdc"));
    if (board->Open(QStringLiteral("M4410:sim:0")) != 0) {
        std::fprintf(stderr, "cannot open the simulated board\n");
        return nullptr;
    }
    board->LoadEndpoints(QJsonDocument::fromJson(R"({"endpoints": [
        {"name": "energy_pair", "path": "endpoints\\energy_pair", "enable": true}]})").object());
    for (int i = 0; i < 16; ++i) {
        board->SetValue(QStringLiteral("general_config\\int_gain_a_%1").arg(i), QStringLiteral("1.0"));
        board->SetValue(QStringLiteral("general_config\\int_gain_b_%1").arg(i), QStringLiteral("1.0"));
    }
    for (int i = 0; i < 16; ++i)
        board->SetValue(QStringLiteral("general_config\\trigger_threshold_%1").arg(i), QStringLiteral("100"));
    // Every input enabled: the veto register gets the complement of the mask.
    board->SetValue(QStringLiteral("general_config\\trigger_mask"), QStringLiteral("-1"));
    board->SetValue(QStringLiteral("general_config\\gate_width"), QStringLiteral("200"));
    board->SendCommand(QStringLiteral("commands\\send_configuration"));
    board->SendCommand(QStringLiteral("commands\\fifo_flush"));
    board->SendCommand(QStringLiteral("commands\\run_acquisition"));
    return board;
}

void CloseBoard(Board* board)
{
    board->SendCommand(QStringLiteral("commands\\stop_acquisition"));
    using CloseFn = int32_t (*)(uint32_t);
    if (auto close = reinterpret_cast<CloseFn>(g_library->resolve("Varkos2_Close")))
        close(board->Handle());
    // The board object stays: the plugin's node tree lives with the library.
}

// Reads the energy_pair endpoint as fast as possible, without the chain.
double PluginOnlyRate(double offered, int seconds)
{
    Board* board = OpenBoard(offered);
    if (board == nullptr)
        return 0.0;
    std::atomic<bool> stop{false};
    quint64 pairs = 0;
    QElapsedTimer t;
    t.start();
    std::thread reader([&] {
        while (!stop.load()) {
            PluginDataBlock block;
            std::memset(&block, 0, sizeof block);
            if (board->ReadData(QStringLiteral("endpoints\\energy_pair"), &block) == 0)
                pairs += quint64(block.count > 0 ? block.count : 0);
            if (block.records != nullptr)
                board->FreePointer(QStringLiteral("endpoints\\energy_pair"), &block);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    reader.join();
    const double rate = double(pairs) / (double(t.nsecsElapsed()) / 1e9);
    CloseBoard(board);
    return rate;
}

struct LinkStats
{
    const char* name;
    PinOutput* pin;
    int highest = 0;
};

struct RunResult
{
    double offered = 0;
    double delivered = 0; // pairs/s counted out of the source
    quint64 pin_drops = 0;
    quint64 order_full = 0;
    int highest_fifo = 0;
    int highest_order_buffer = 0;
    double source_per_wake = 0;
    double sorter_per_wake = 0;
    double tee_per_wake = 0;
};

// Reply time of "get_data" for the live 32 x 4096 spectrum over a loopback WebSocket,
// against a block that answers with a prebuilt text of the same size, through the real
// MainWebSocket, while the pipeline keeps running (its tee shares the main thread).
void ReplyTimes(OrvaneBlock* spectrum, int samples)
{
    QList<OrvaneBlock*> blocks{spectrum};
    QString channels;
    for (int c = 0; c < 32; ++c)
        channels += (c ? QStringLiteral(",") : QString()) + QString::number(c);
    const QString request = QStringLiteral("{\"path\": \"%1\", \"args\": [{\"cmd\": \"get_data\", \"channels\": [%2]}]}")
                                .arg(spectrum->FullPath(), channels);
    QString sample;
    spectrum->InterpretMessage(request, &sample);
    class Fixed : public OrvaneBlock
    {
    public:
        explicit Fixed(const QString& text) : m_text(text)
        {
            SetBlockType(QStringLiteral("commands"));
            SetName(QStringLiteral("fixed"));
        }
        void InterpretMessage(QString, QString* out) override { out->append(m_text); }

    private:
        QString m_text;
    };
    Fixed fixed(sample);
    blocks.append(&fixed);
    MainWebSocket server(0, false, &blocks);

    auto measure = [&](const QString& path, const QString& message) {
        QWebSocket client;
        QEventLoop loop;
        QObject::connect(&client, &QWebSocket::connected, &loop, &QEventLoop::quit);
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server.Port()).arg(path)));
        loop.exec();
        std::vector<double> us;
        QElapsedTimer t;
        QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString&) {
            us.push_back(double(t.nsecsElapsed()) / 1000.0);
            loop.quit();
        });
        for (int i = 0; i < samples; ++i) {
            t.start();
            client.sendTextMessage(message);
            loop.exec();
        }
        std::sort(us.begin(), us.end());
        return std::make_pair(us[us.size() / 2], us[us.size() * 99 / 100]);
    };
    const auto prebuilt = measure(QStringLiteral("/fixed"), QStringLiteral("x"));
    const auto getData = measure(QStringLiteral("/query_by_json"), request);
    std::printf("    reply of %d characters: get_data median %.0f us p99 %.0f us; prebuilt median %.0f us "
                "p99 %.0f us; ratio of medians %.2f\n",
                int(sample.size()), getData.first, getData.second, prebuilt.first, prebuilt.second,
                getData.first / prebuilt.first);
}

RunResult RunChain(double rate, int seconds)
{
    RunResult r;
    r.offered = rate;
    Board* board = OpenBoard(rate);
    if (board == nullptr)
        return r;
    QList<Board*> boards{board};
    QList<OrvaneBlock*> blocks;
    BlockContext ctx;
    ctx.boards = &boards;
    ctx.blocks = &blocks;
    const BlockFactory& factory = BlockFactory::Default();
    auto make = [&](const char* type, QJsonObject cfg) -> OrvaneBlock* {
        cfg.insert(QStringLiteral("name"), QLatin1String(type));
        ctx.full_path = QStringLiteral("processing/0/filter_chain/bench/chain/") + QLatin1String(type);
        OrvaneBlock* b = factory.Create(QLatin1String(type), ctx, cfg);
        if (b != nullptr)
            blocks.append(b);
        return b;
    };
    QJsonObject srcCfg{{QStringLiteral("data_type"), QStringLiteral("energy_pair")},
                       {QStringLiteral("sources"),
                        QJsonArray{QJsonObject{{QStringLiteral("source"), board->Name()},
                                               {QStringLiteral("pin"), QStringLiteral("endpoints\\energy_pair")}}}},
                       {QStringLiteral("parameters"),
                        QJsonArray{Param("download_interval", g_interval),
                                   Param("energy_calibration_expression", QStringLiteral("x/10"))}}};
    auto* source = static_cast<Source*>(make("source", srcCfg));
    auto* sorter = static_cast<Process_Time_Sorting*>(make("time_sorting", {{QStringLiteral("data_type"), QStringLiteral("energy")}}));
    auto* tee = static_cast<Process_Tee*>(make("tee", {{QStringLiteral("data_type"), QStringLiteral("energy")},
                                                       {QStringLiteral("output_count"), 2}}));
    QJsonArray positions;
    for (int i = 0; i < 16; ++i)
        positions.append(i);
    OrvaneBlock* spectrum = make("spectrum", {{QStringLiteral("parameters"),
                                               QJsonArray{Param("bin_number", 4096), Param("ch_number", 32),
                                                          Param("gain", 0.0625)}}});
    OrvaneBlock* position = make("position", {{QStringLiteral("parameters"),
                                               QJsonArray{Param("positions", positions, "array"),
                                                          Param("y_positions", 16)}}});
    sorter->InputPins()[0]->ConnectTo(source->OutputPins()[0]);
    tee->InputPins()[0]->ConnectTo(sorter->OutputPins()[0]);
    if (spectrum)
        spectrum->InputPins()[0]->ConnectTo(tee->OutputPins()[0]);
    if (position)
        position->InputPins()[0]->ConnectTo(tee->OutputPins()[1]);
    QString ack;
    for (OrvaneBlock* b : {spectrum, position}) {
        if (b)
            b->InterpretMessage(QStringLiteral("{\"args\": [{\"cmd\": \"run_control\", \"status\": \"freerun\"}]}"), &ack);
    }

    std::vector<LinkStats> links = {{"source", source->OutputPins()[0]},
                                    {"time_sorting", sorter->OutputPins()[0]},
                                    {"tee0", tee->OutputPins()[0]},
                                    {"tee1", tee->OutputPins()[1]}};
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        for (LinkStats& l : links)
            l.highest = std::max(l.highest, l.pin->Size());
    });
    sampler.start(2);

    source->Run();
    RunEventLoop(1000); // warm-up: the first reads carry the start-up backlog
    const quint64 pushed0 = source->OutputPins()[0]->PushedCount() + source->OutputPins()[0]->DroppedCount();
    QElapsedTimer t;
    t.start();
    if (g_reply && spectrum != nullptr)
        ReplyTimes(spectrum, 300);
    const qint64 left = qint64(seconds) * 1000 - t.elapsed();
    if (left > 0)
        RunEventLoop(int(left));
    const quint64 pushed1 = source->OutputPins()[0]->PushedCount() + source->OutputPins()[0]->DroppedCount();
    r.delivered = double(pushed1 - pushed0) / (double(t.nsecsElapsed()) / 1e9);
    sampler.stop();

    for (LinkStats& l : links) {
        r.pin_drops += l.pin->DroppedCount();
        r.highest_fifo = std::max(r.highest_fifo, l.highest);
    }
    r.order_full = sorter->SortingWorker()->RefusedEntries();
    for (const LinkStats& l : links)
        std::printf("    link %-12s pushed %10llu dropped %9llu highest %5d\n", l.name,
                    static_cast<unsigned long long>(l.pin->PushedCount()),
                    static_cast<unsigned long long>(l.pin->DroppedCount()), l.highest);
    r.highest_order_buffer = sorter->SortingWorker()->HighestBufferLevel();
    auto perWake = [](PinOutput* p) {
        return p->SignalCount() ? double(p->PushedCount()) / double(p->SignalCount()) : 0.0;
    };
    r.source_per_wake = perWake(source->OutputPins()[0]);
    r.sorter_per_wake = perWake(sorter->OutputPins()[0]);
    r.tee_per_wake = perWake(tee->OutputPins()[0]);

    // Tear down: stop the producer first, then delete downstream blocks first.
    if (source->SourceWorker())
        source->SourceWorker()->Stop();
    CloseBoard(board);
    for (int i = blocks.size() - 1; i >= 0; --i)
        delete blocks[i];
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    std::vector<double> rates = {100000, 200000, 250000, 300000, 400000};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--interval") && i + 1 < args.size())
            g_interval = args[++i].toDouble();
        else if (args[i] == QLatin1String("--rates") && i + 1 < args.size()) {
            rates.clear();
            for (const QString& r : args[++i].split(QLatin1Char(',')))
                rates.push_back(r.toDouble());
        } else if (args[i] == QLatin1String("--reply"))
            g_reply = true;
    }
    // Keep the output to the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type >= QtWarningMsg || msg.contains(QLatin1String("Order buffer full!")))
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });

    g_library = new QLibrary(QStringLiteral(ORVANE_BENCH_BOARDS_DIR "/Varkos2_M4410_POS_QDC.so"));
    if (!g_library->load()) {
        std::fprintf(stderr, "cannot load the QDC plugin: %s\n", qPrintable(g_library->errorString()));
        return 1;
    }
    const double pluginOnly = PluginOnlyRate(2000000, std::max(2, seconds / 2));
    std::printf("plugin-only read rate (board offering 2,000,000 pairs/s): %.0f pairs/s\n", pluginOnly);
    std::printf("source download_interval %.1f ms, %d s per rate\n", g_interval, seconds);
    std::printf("%10s %12s %8s %10s %10s %12s %10s %10s %10s\n", "offered", "delivered", "drops",
                "orderfull", "max_fifo", "max_order_buf", "src/wake", "sort/wake", "tee/wake");
    double best = 0;
    for (double rate : rates) {
        const RunResult r = RunChain(rate, seconds);
        std::printf("%10.0f %12.0f %8llu %10llu %10d %12d %10.1f %10.1f %10.1f\n", r.offered, r.delivered,
                    static_cast<unsigned long long>(r.pin_drops), static_cast<unsigned long long>(r.order_full),
                    r.highest_fifo, r.highest_order_buffer, r.source_per_wake, r.sorter_per_wake, r.tee_per_wake);
        std::fflush(stdout);
        const bool clean = r.pin_drops == 0 && r.order_full == 0 && r.delivered >= 0.98 * rate;
        if (clean)
            best = std::max(best, rate);
    }
    std::printf("highest rate sustained without drops: %.0f pairs/s\n", best);
    return 0;
}
