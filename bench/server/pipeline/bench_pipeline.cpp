// Pipeline benchmark: the simulated QDC board at increasing rates through the demo's
// energy chain
//   source -> time_sorting -> tee -> spectrum, tof_histogram, position, image, dumper
// built in-process from the block factory with the demo configuration's block settings,
// the dumper recording "BIN" files. For each rate it reports the pairs read from the
// board, the pairs stored, the events lost anywhere in the chain (block counters), the
// words the board itself lost (full download buffer), the sorter's early releases and
// out-of-order events, the highest FIFO level, and the cores the process used. It
// also measures the plugin-only read rate and, with --reply, the reply time of
// "get_data" for the live 32 x 4096 spectrum against a prebuilt text over loopback.
//
//   bench_server_pipeline [--seconds 10] [--rates 250000,500000,1000000]
//                         [--interval <source download_interval, ms; default 10>] [--reply]
//                         [--storage <folder for the recorded files; default a temporary one>]

#include "block_factory.h"
#include "blocks/data_dumper.h"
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
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

// Builds one parameter object for a block's "parameters" array; "param_type" is added only when a
// type is given, so Param("download_interval", 10.0) carries just a name and a value.
QJsonObject Param(const char* name, const QJsonValue& value, const char* type = nullptr)
{
    QJsonObject p{{QStringLiteral("param_name"), QLatin1String(name)}, {QStringLiteral("param_value"), value}};
    if (type != nullptr)
        p.insert(QStringLiteral("param_type"), QLatin1String(type));
    return p;
}

// Waits by running a local event loop that a single-shot timer quits, so Qt events and timers on
// the main thread keep being served during the wait, which a plain sleep would block.
void RunEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Loaded once in main and never unloaded; every board gets it through SetLibrary, and CloseBoard
// resolves the close function from it.
QLibrary* g_library = nullptr;
double g_interval = 10.0; // the source's download_interval, ms
bool g_reply = false;      // measure reply times during each run
// Each opened board takes the next index and the name qdc0, qdc1, and so on, because board objects
// are never deleted between runs.
int g_boardCount = 0;

// Opens a fresh simulated board at `rate` pairs/s, configured and running.
Board* OpenBoard(double rate)
{
    // The rate is written with no decimals (250000.0 becomes "250000") and set in the environment
    // before the board is created and opened.
    qputenv("KELVRA_SIM_RATE", QByteArray::number(rate, 'f', 0));
    qputenv("KELVRA_SIM_SEED", "77");
    auto* board = new Board(g_boardCount, QStringLiteral("M4410"), QStringLiteral("M4410"),
                            QStringLiteral("Varkos2_M4410_POS_QDC"), QStringLiteral("qdc%1").arg(g_boardCount));
    ++g_boardCount;
    board->SetLibrary(g_library, QStringLiteral("varkos2_m4410_pos_qdc"));
    // Open returns 0 on success; any other value gives nullptr, which both callers check before
    // using the board.
    if (board->Open(QStringLiteral("M4410:sim:0")) != 0) {
        std::fprintf(stderr, "cannot open the simulated board\n");
        return nullptr;
    }
    // Only the energy_pair endpoint is enabled; rate_counters is still read later by
    // BoardLostWords.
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
    // The values set above are sent first, then the FIFO is flushed and acquisition started, so
    // the run starts with these settings in place.
    board->SendCommand(QStringLiteral("commands\\send_configuration"));
    board->SendCommand(QStringLiteral("commands\\fifo_flush"));
    board->SendCommand(QStringLiteral("commands\\run_acquisition"));
    return board;
}

void CloseBoard(Board* board)
{
    // Acquisition is stopped before the handle is closed; the close function is resolved by name
    // on each call, and the close is skipped if the symbol is not found.
    board->SendCommand(QStringLiteral("commands\\stop_acquisition"));
    using CloseFn = int32_t (*)(uint32_t);
    if (auto close = reinterpret_cast<CloseFn>(g_library->resolve("Varkos2_Close")))
        close(board->Handle());
    // The board object stays: the plugin's node tree lives with the library.
}

// Words the board lost since it was opened, as its rate record carries them.
quint64 BoardLostWords(Board* board)
{
    // Zeroed first, so records stays null when ReadData hands nothing out and the free below runs
    // only for a block that was filled.
    PluginDataBlock block;
    std::memset(&block, 0, sizeof block);
    quint64 words = 0;
    if (board->ReadData(QStringLiteral("endpoints\\rate_counters"), &block) == 0 && block.count > 0)
        words = block.records[0].reserved;
    if (block.records != nullptr)
        board->FreePointer(QStringLiteral("endpoints\\rate_counters"), &block);
    return words;
}

// Reads the energy_pair endpoint as fast as possible, without the chain.
double PluginOnlyRate(double offered, int seconds)
{
    // Measures the plugin alone: a reader thread polls energy_pair about every millisecond while
    // the main thread sleeps for the given seconds.
    Board* board = OpenBoard(offered);
    if (board == nullptr)
        return 0.0;
    std::atomic<bool> stop{false};
    // Written only by the reader thread and read after join, so a plain integer is enough here.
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
    // Pairs over elapsed time, join included: 4,000,000 pairs in 2.0 s gives 2,000,000 pairs/s.
    const double rate = double(pairs) / (double(t.nsecsElapsed()) / 1e9);
    CloseBoard(board);
    return rate;
}

struct RunResult
{
    double offered = 0;
    double read = 0;      // pairs/s read from the board
    double stored = 0;    // pairs/s written by the dumper
    quint64 lost = 0;     // events lost in the chain, all blocks
    quint64 early = 0;    // groups the sorter released before their window closed
    quint64 out_of_order = 0; // events the sorter released behind later ones
    quint64 board_lost_words = 0; // words the board's download buffer refused
    // The highest level reached by any of the source, sorter and tee output links of the run.
    int highest_fifo = 0;
    // The sorter worker's highest buffer level during the run.
    int highest_order_buffer = 0;
    double cores = 0;     // process CPU time / wall time
};

// User plus system time of the whole process, all threads included, so 3.0 s of CPU over 2.0 s of
// wall time reads as 1.5 cores.
double CpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The demo configuration's energy chain: the settings of every block after the tee.
QJsonArray DemoSinks()
{
    // The file path is fixed at build time; an unreadable file or no chain named "energy" gives an
    // empty array, and the tee then gets no outputs and no sinks.
    QFile file(QStringLiteral(ORVANE_BENCH_DEMO_CONFIG));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray processing = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("processing")).toArray();
    for (const QJsonValue& group : processing) {
        for (const QJsonValue& chain : group.toObject().value(QStringLiteral("filter_chain")).toArray()) {
            QJsonArray sinks;
            for (const QJsonValue& block : chain.toObject().value(QStringLiteral("chain")).toArray()) {
                const QString type = block.toObject().value(QStringLiteral("block_type")).toString();
                // Source, time_sorting and tee are left out because RunChain makes those three
                // itself.
                if (type != QLatin1String("source") && type != QLatin1String("time_sorting") && type != QLatin1String("tee"))
                    sinks.append(block);
            }
            if (chain.toObject().value(QStringLiteral("name")).toString() == QLatin1String("energy"))
                return sinks;
        }
    }
    return {};
}

QString g_storage;

void ReplyTimes(OrvaneBlock* spectrum, int samples)
{
    // Reply timing: the spectrum's real get_data reply is compared with a block that returns the
    // same text already built, so the ratio of medians shows the cost of building the reply over
    // transport alone.
    QList<OrvaneBlock*> blocks{spectrum};
    QString channels;
    // Gives "0,1,...,31", one entry per channel of the spectrum.
    for (int c = 0; c < 32; ++c)
        channels += (c ? QStringLiteral(",") : QString()) + QString::number(c);
    const QString request = QStringLiteral("{\"path\": \"%1\", \"args\": [{\"cmd\": \"get_data\", \"channels\": [%2]}]}")
                                .arg(spectrum->FullPath(), channels);
    QString sample;
    // One call up front captures the text a real reply has, and that text becomes the prebuilt
    // reply.
    spectrum->InterpretMessage(request, &sample);
    // Returns the captured text for any message, with no computation, and is listed beside the
    // spectrum so the same server serves both.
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
    // Asked for port 0; the client later reads the port actually used back through Port().
    MainWebSocket server(0, false, &blocks);

    // Opens a client and waits until it is connected, then sends the samples one at a time, timing
    // each from send to reply; with 300 samples the median is element 150 and the 99th percentile
    // element 297 of the sorted times.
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
    // The prebuilt case sends a one-character message because Fixed ignores what it receives.
    const auto prebuilt = measure(QStringLiteral("/fixed"), QStringLiteral("x"));
    const auto getData = measure(QStringLiteral("/query_by_json"), request);
    std::printf("    reply of %d characters: get_data median %.0f us p99 %.0f us; prebuilt median %.0f us "
                "p99 %.0f us; ratio of medians %.2f\n",
                int(sample.size()), getData.first, getData.second, prebuilt.first, prebuilt.second,
                getData.first / prebuilt.first);
}

// One rate: opens a board, builds source, sorter, tee and the demo sinks, measures after a
// one-second warm-up, then stops, drains, counts and tears down. If the board fails to open, only
// offered is set.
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
    // A block without a name takes its type as name; each created block is appended to blocks,
    // which is also ctx.blocks, so that list keeps creation order for the sums and the teardown.
    auto make = [&](QJsonObject cfg) -> OrvaneBlock* {
        const QString type = cfg.value(QStringLiteral("block_type")).toString();
        if (!cfg.contains(QStringLiteral("name")))
            cfg.insert(QStringLiteral("name"), type);
        ctx.full_path = QStringLiteral("processing/0/filter_chain/energy/chain/") + cfg.value(QStringLiteral("name")).toString();
        OrvaneBlock* b = factory.Create(type, ctx, cfg);
        if (b != nullptr)
            blocks.append(b);
        else
            std::fprintf(stderr, "cannot make a %s block\n", qPrintable(type));
        return b;
    };
    QJsonObject srcCfg{{QStringLiteral("block_type"), QStringLiteral("source")},
                       {QStringLiteral("data_type"), QStringLiteral("energy_pair")},
                       {QStringLiteral("sources"),
                        QJsonArray{QJsonObject{{QStringLiteral("source"), board->Name()},
                                               {QStringLiteral("pin"), QStringLiteral("endpoints\\energy_pair")}}}},
                       {QStringLiteral("parameters"),
                        QJsonArray{Param("download_interval", g_interval),
                                   Param("energy_calibration_expression", QStringLiteral("x/10"))}}};
    auto* source = static_cast<Source*>(make(srcCfg));
    auto* sorter = static_cast<Process_Time_Sorting*>(
        make({{QStringLiteral("block_type"), QStringLiteral("time_sorting")}, {QStringLiteral("data_type"), QStringLiteral("energy")}}));
    const QJsonArray sinkConfigs = DemoSinks();
    // One tee output per sink config, so tee output i feeds sink i.
    auto* tee = static_cast<Process_Tee*>(make({{QStringLiteral("block_type"), QStringLiteral("tee")},
                                                {QStringLiteral("data_type"), QStringLiteral("energy")},
                                                {QStringLiteral("output_count"), sinkConfigs.size()}}));
    sorter->InputPins()[0]->ConnectTo(source->OutputPins()[0]);
    tee->InputPins()[0]->ConnectTo(sorter->OutputPins()[0]);
    OrvaneBlock* spectrum = nullptr;
    DataDumper* dumper = nullptr;
    for (int i = 0; i < sinkConfigs.size(); ++i) {
        OrvaneBlock* b = make(sinkConfigs[i].toObject());
        // A sink that could not be made or has no input is skipped, and its tee output is then
        // left unconnected.
        if (b == nullptr || b->InputPins().isEmpty())
            continue;
        b->InputPins()[0]->ConnectTo(tee->OutputPins()[i]);
        QString ack;
        // Each sink is put in freerun; the spectrum and the dumper are kept for the reply timing
        // and the stored count.
        b->InterpretMessage(QStringLiteral("{\"args\": [{\"cmd\": \"run_control\", \"status\": \"freerun\"}]}"), &ack);
        if (b->BlockType() == QLatin1String("spectrum"))
            spectrum = b;
        if (auto* d = qobject_cast<DataDumper*>(b))
            dumper = d;
    }
    // A rate of 250000 gives "bench_250000"; that folder is made under the storage folder and
    // removed after the run.
    const QString runId = QStringLiteral("bench_%1").arg(qint64(rate));
    if (dumper != nullptr) {
        RecordingSettings settings;
        settings.file_path = g_storage;
        settings.events_per_file = 1000000;
        settings.format = QStringLiteral("BIN");
        QDir(g_storage).mkpath(runId);
        dumper->Configure(settings);
        dumper->Start(runId);
    }

    // The FIFOs whose highest levels are compared after the run: the source output, the sorter
    // output and every tee output.
    std::vector<PinOutput*> links{source->OutputPins()[0], sorter->OutputPins()[0]};
    for (PinOutput* p : tee->OutputPins())
        links.push_back(p);

    source->Run();
    // Baselines are taken only after this, so the start-up backlog counts in neither rate.
    RunEventLoop(1000); // warm-up: the first reads carry the start-up backlog
    // The counters count events, two per pair, so 1,000,000 events received give 500,000 pairs;
    // the stored count is halved the same way and is 0 without a dumper.
    auto pairsRead = [&] { return source->Counters().received / 2; };
    auto pairsStored = [&] { return dumper ? quint64(dumper->Thread()->Stats().stored_events) / 2 : 0; };
    const quint64 read0 = pairsRead();
    const quint64 stored0 = pairsStored();
    const double cpu0 = CpuSeconds();
    QElapsedTimer t;
    t.start();
    // The reply timing runs inside the measured window, so the load it adds shows in the rates and
    // the cores.
    if (g_reply && spectrum != nullptr)
        ReplyTimes(spectrum, 300);
    // Only what is left of the window is waited; if the reply timing took longer, wall is still
    // the real elapsed time, so the rates stay per second.
    const qint64 left = qint64(seconds) * 1000 - t.elapsed();
    if (left > 0)
        RunEventLoop(int(left));
    const double wall = double(t.nsecsElapsed()) / 1e9;
    r.read = double(pairsRead() - read0) / wall;
    r.stored = double(pairsStored() - stored0) / wall;
    r.cores = (CpuSeconds() - cpu0) / wall;

    // Before the source stops: the board goes on acquiring, and what it loses unread
    // from then on is no loss of the chain's.
    r.board_lost_words = BoardLostWords(board);
    // Stop the board, let the chain drain, then count.
    source->Stop();
    if (dumper != nullptr) {
        // Waits up to 20000 ms for the most recently numbered marker to reach the dumper before
        // stopping it, so what was in the chain can be stored first.
        dumper->Worker()->AwaitMarker(OrvaneWorker::NextMarkerSequence() - 1, 1, 20000);
        dumper->Stop();
    }
    // Chain loss is the sum of every block's lost counter.
    for (OrvaneBlock* b : blocks)
        r.lost += b->Counters().lost;
    for (PinOutput* p : links)
        r.highest_fifo = std::max(r.highest_fifo, p->HighestLevel());
    // The sorter's early releases, out-of-order count and highest buffer level are read only after
    // the chain has drained.
    r.early = sorter->SortingWorker()->EarlyReleases();
    r.out_of_order = sorter->SortingWorker()->OutOfOrder();
    r.highest_order_buffer = sorter->SortingWorker()->HighestBufferLevel();
    std::printf("    chain counters (received / delivered / lost):\n");
    for (OrvaneBlock* b : blocks) {
        const BlockCounters c = b->Counters();
        std::printf("      %-14s %12llu %12llu %8llu\n", qPrintable(b->Name()),
                    static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.delivered),
                    static_cast<unsigned long long>(c.lost));
    }

    // Tear down: stop the producer first, then delete downstream blocks first.
    if (source->SourceWorker())
        source->SourceWorker()->Stop();
    CloseBoard(board);
    // Reverse creation order deletes the sinks first, then the tee, the sorter and the source.
    for (int i = blocks.size() - 1; i >= 0; --i)
        delete blocks[i];
    // The recorded files are removed after every rate, even when --storage names a folder of the
    // user's.
    QDir(g_storage + QLatin1Char('/') + runId).removeRecursively();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    // Default rates; --rates replaces this list rather than adding to it.
    std::vector<double> rates = {100000, 200000, 250000, 300000, 400000};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // An option given last without its value is ignored, and any other argument is skipped
        // silently.
        if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--interval") && i + 1 < args.size())
            g_interval = args[++i].toDouble();
        else if (args[i] == QLatin1String("--rates") && i + 1 < args.size()) {
            rates.clear();
            // Comma-separated values: "250000,500000" gives two rates; text that is not a number
            // gives 0.
            for (const QString& r : args[++i].split(QLatin1Char(',')))
                rates.push_back(r.toDouble());
        } else if (args[i] == QLatin1String("--reply")) {
            g_reply = true;
        } else if (args[i] == QLatin1String("--storage") && i + 1 < args.size()) {
            g_storage = args[++i];
        }
    }
    // Lives until main returns, so the default storage folder stays through all runs.
    QTemporaryDir temporary;
    if (g_storage.isEmpty())
        g_storage = temporary.path();
    // Keep the output to the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        // Only warnings and more severe messages are printed, to stderr, so debug and info output
        // stays out of the table.
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });

    // The plugin path is built from a directory fixed at build time.
    g_library = new QLibrary(QStringLiteral(ORVANE_BENCH_BOARDS_DIR "/Varkos2_M4410_POS_QDC.so"));
    if (!g_library->load()) {
        std::fprintf(stderr, "cannot load the QDC plugin: %s\n", qPrintable(g_library->errorString()));
        return 1;
    }
    // Runs for half the seconds per rate but at least 2 s: with --seconds 10 that is 5 s.
    const double pluginOnly = PluginOnlyRate(2000000, std::max(2, seconds / 2));
    std::printf("plugin-only read rate (board offering 2,000,000 pairs/s): %.0f pairs/s\n", pluginOnly);
    std::printf("source download_interval %.1f ms, %d s per rate\n", g_interval, seconds);
    std::printf("%10s %10s %10s %8s %10s %8s %10s %9s %9s %6s\n", "offered", "read/s", "stored/s", "lost",
                "early", "ooo", "board_lost", "max_fifo", "max_sort", "cores");
    double best = 0;
    double bestCores = 0;
    for (double rate : rates) {
        const RunResult r = RunChain(rate, seconds);
        std::printf("%10.0f %10.0f %10.0f %8llu %10llu %8llu %10llu %9d %9d %6.2f\n", r.offered, r.read, r.stored,
                    static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.early),
                    static_cast<unsigned long long>(r.out_of_order),
                    static_cast<unsigned long long>(r.board_lost_words), r.highest_fifo, r.highest_order_buffer,
                    r.cores);
        // Flushed so that each row appears as soon as its run ends.
        std::fflush(stdout);
        // A rate counts only with no chain loss, no board loss and at least 98% stored (250000
        // needs 245000 pairs/s); rate > best keeps the highest one whatever the order of the list.
        if (r.lost == 0 && r.board_lost_words == 0 && r.stored >= 0.98 * rate && rate > best) {
            best = rate;
            bestCores = r.cores;
        }
    }
    std::printf("highest rate stored with zero loss: %.0f pairs/s (%.2f cores); plugin-only %.0f pairs/s\n", best,
                bestCores, pluginOnly);
    return 0;
}
