/*
 * Builds the Prometheus text exposition in two steps. Gather walks the block list once, filling
 * sixteen fixed families from block counters, hv channel snapshots and rate-sink snapshots. It
 * then adds board losses, the run state, storage space and the client count. Text writes each
 * family's HELP and TYPE lines followed by one line per sample. A family whose source is absent
 * stays empty but is still written. Counter samples carry an exact unsigned integer, and gauge
 * samples a double formatted by Number.
 */
#include "control/metrics.h"

#include "block_roles.h"
#include "blocks/hv.h"
#include "blocks/sink_rate_counter.h"
#include "control/chain_accounting.h"
#include "control/orvane_commands.h"
#include "devices/board.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStorageInfo>
#include <QtNumeric>

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

QByteArray Number(double value)
{
    // NaN and the infinities get the text format's own spellings instead of going through
    // to_chars.
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("+Inf") : QByteArrayLiteral("-Inf");
    // Shortest text that reads back as the same double.
    char digits[64];
    // With no precision given, to_chars writes the shortest round-trip form, for example 2.5 as
    // 2.5 and 1e21 as 1e+21; 64 bytes holds any double.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return QByteArray(digits, int(result.ptr - digits));
}

// Backslash and newline escaped, and the double quote too in a label value (HELP text
// leaves it as it is).
QByteArray Escaped(const QByteArray& text, bool quote)
{
    QByteArray out;
    out.reserve(text.size());
    // Bytes are checked one by one; UTF-8 sequences pass through unchanged, since none of their
    // bytes equals these ASCII characters.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

QByteArray EscapeHelp(const QByteArray& help)
{
    return Escaped(help, false);
}

Sample Count(quint64 count, QVector<QPair<QByteArray, QString>> labels = {})
{
    Sample s;
    s.labels = std::move(labels);
    s.integral = true;
    s.count = count;
    return s;
}

Sample Gauge(double value, QVector<QPair<QByteArray, QString>> labels = {})
{
    Sample s;
    s.labels = std::move(labels);
    s.value = value;
    return s;
}

Family Make(const char* name, const char* type, const char* help)
{
    Family f;
    f.name = name;
    f.type = type;
    f.help = help;
    return f;
}

// The storage folder of the configuration the commands block uses: read at each scrape,
// as start_dump does, so an edited configuration shows at once.
QString StorageFolder(const orvane_commands& commands)
{
    // An unreadable configuration file gives an empty folder, and then no storage samples are
    // written.
    QFile file(commands.ConfigFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // A parse failure gives an empty object, and so also an empty folder.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    return root.value(QLatin1String("storage")).toObject().value(QLatin1String("file_path")).toString();
}

} // namespace

QByteArray EscapeLabelValue(const QString& value)
{
    return Escaped(value.toUtf8(), true);
}

QByteArray Text(const QVector<Family>& families)
{
    QByteArray out;
    for (const Family& f : families) {
        // For a gauge family x with one sample labelled path=a and value 1.5, this writes "# HELP
        // x ...", "# TYPE x gauge", then x{path="a"} 1.5.
        out += "# HELP " + f.name + ' ' + EscapeHelp(f.help) + '\n';
        out += "# TYPE " + f.name + ' ' + f.type + '\n';
        for (const Sample& s : f.samples) {
            out += f.name;
            if (!s.labels.isEmpty()) {
                out += '{';
                for (int i = 0; i < s.labels.size(); ++i) {
                    // Labels keep the order they were added in, separated by commas with no
                    // spaces.
                    if (i > 0)
                        out += ',';
                    out += s.labels.at(i).first + "=\"" + EscapeLabelValue(s.labels.at(i).second) + '"';
                }
                out += '}';
            }
            out += ' ';
            // A gauge's double goes through Number, so 1.0 is written as 1; a counter's integer
            // goes through QByteArray::number.
            out += s.integral ? QByteArray::number(s.count) : Number(s.value);
            out += '\n';
        }
    }
    return out;
}

QVector<Family> Gather(const QList<OrvaneBlock*>& blocks, int clients)
{
    Family received = Make("orvane_block_received_total", "counter", "Events a block took in since the server started.");
    Family delivered =
        Make("orvane_block_delivered_total", "counter", "Events a block passed on to its outputs (a sink: handled).");
    Family lost = Make("orvane_block_lost_total", "counter", "Events a block could not pass on.");
    Family lostAll = Make("orvane_events_lost_total", "counter",
                          "Events lost in the chains and on the boards, as get_counters reports on top.");
    Family boardWords =
        Make("orvane_board_lost_words_total", "counter", "Words a board lost in its full download buffers.");
    Family running = Make("orvane_run_running", "gauge", "1 while a run is recording, 0 otherwise (paused too).");
    Family stored = Make("orvane_run_events_stored", "gauge", "Events stored by the last run's event dumpers.");
    Family live = Make("orvane_run_live_seconds", "gauge", "Seconds the last run has been running, pauses not counted.");
    Family volts = Make("orvane_hv_voltage_volts", "gauge", "High-voltage channel: monitored voltage.");
    Family amps = Make("orvane_hv_current_microamps", "gauge", "High-voltage channel: monitored current.");
    Family on = Make("orvane_hv_channel_on", "gauge", "High-voltage channel: 1 when switched on.");
    Family tripped = Make("orvane_hv_tripped", "gauge", "High-voltage channel: 1 when tripped.");
    Family rates = Make("orvane_input_rate_hertz", "gauge", "Input rate per channel in the rate sink's latest snapshot.");
    Family freeBytes =
        Make("orvane_storage_free_bytes", "gauge", "Bytes free to the server on the file system of the storage folder.");
    Family sizeBytes = Make("orvane_storage_size_bytes", "gauge", "Size of the file system of the storage folder.");
    Family clientCount = Make("orvane_clients", "gauge", "Connected WebSocket clients.");

    quint64 totalLost = 0;
    // The first block that casts to orvane_commands supplies the run and storage series; later
    // ones are ignored.
    const orvane_commands* commands = nullptr;
    QSet<const Board*> hvBoards;
    for (OrvaneBlock* block : blocks) {
        if (block == nullptr)
            continue;
        const BlockCounters c = block->Counters();
        // Every non-null block's losses go into the total, including blocks without pins that get
        // no series of their own.
        totalLost += c.lost;
        if (commands == nullptr)
            commands = qobject_cast<const orvane_commands*>(block);
        // Per-block series appear only for blocks with at least one input or output pin, labelled
        // path and type.
        if (!block->InputPins().isEmpty() || !block->OutputPins().isEmpty()) {
            const QVector<QPair<QByteArray, QString>> labels{{"path", block->FullPath()}, {"type", block->BlockType()}};
            received.samples.append(Count(c.received, labels));
            delivered.samples.append(Count(c.delivered, labels));
            lost.samples.append(Count(c.lost, labels));
        }
        // Two hv blocks on one board would give the same series twice.
        if (const auto* hv = roles::HvSupply(block); hv != nullptr && !hvBoards.contains(hv->BoundBoard())) {
            hvBoards.insert(hv->BoundBoard());
            const QString board = hv->BoundBoard() != nullptr ? hv->BoundBoard()->Name() : QString();
            for (const HV::ChannelReading& r : hv->SnapshotChannels()) {
                const QVector<QPair<QByteArray, QString>> labels{
                    {"board", board}, {"channel", QString::number(r.channel)}, {"name", r.name}};
                volts.samples.append(Gauge(r.volts, labels));
                amps.samples.append(Gauge(r.microamps, labels));
                on.samples.append(Gauge(r.on, labels));
                tripped.samples.append(Gauge(r.tripped, labels));
            }
        }
        // Rates appear only when the sink has a thread and that thread's latest snapshot is set.
        if (const auto* sink = qobject_cast<const SinkRateCounter*>(block); sink != nullptr && sink->Thread()) {
            const RateSnapshot latest = sink->Thread()->Latest();
            if (latest) {
                // nchannels is clamped to at least 0 and at most the size of rates_in: a snapshot
                // claiming 8 channels with 4 rates yields channels 0 to 3.
                const int n = int(std::min<std::size_t>(std::size_t(std::max(latest->nchannels, 0)),
                                                        latest->rates_in.size()));
                for (int i = 0; i < n; ++i)
                    rates.samples.append(Gauge(latest->rates_in[std::size_t(i)],
                                               {{"path", block->FullPath()}, {"channel", QString::number(i)}}));
            }
        }
    }
    for (const Board* board : chain::SourceBoards(blocks)) {
        const quint64 words = board->LostWords();
        // The total adds the events Board::LostEventsAtLeast derives from the lost words, while
        // the per-board series shows the raw word count.
        totalLost += Board::LostEventsAtLeast(words);
        boardWords.samples.append(Count(words, {{"board", board->Name()}}));
    }
    lostAll.samples.append(Count(totalLost));

    if (commands != nullptr) {
        // Every state other than Running, a paused run included, is written as 0.
        running.samples.append(Gauge(commands->State() == orvane_commands::RunState::Running ? 1.0 : 0.0));
        // Events stored is a gauge family, yet its value goes through Count and is written as an
        // exact integer.
        stored.samples.append(Count(commands->RunEventsStored()));
        live.samples.append(Gauge(commands->LiveSeconds()));
        const QString folder = StorageFolder(*commands);
        if (!folder.isEmpty()) {
            const QStorageInfo storage(folder);
            // Both storage families stay empty unless the file system is valid and ready.
            if (storage.isValid() && storage.isReady()) {
                freeBytes.samples.append(Gauge(double(storage.bytesAvailable())));
                sizeBytes.samples.append(Gauge(double(storage.bytesTotal())));
            }
        }
    }
    clientCount.samples.append(Gauge(clients));

    // The families appear in the exposition text in this order.
    return {received, delivered, lost,  lostAll, boardWords, running,   stored,    live,
            volts,    amps,      on,    tripped, rates,      freeBytes, sizeBytes, clientCount};
}

QByteArray Render(const QList<OrvaneBlock*>& blocks, int clients)
{
    return Text(Gather(blocks, clients));
}

} // namespace metrics
