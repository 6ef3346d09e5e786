// Reply build time of the histogramming sinks, measured in-process.
//
//   bench_server_replies [iterations]      (default 200)
//
// Prints median and 99th percentile in microseconds and the reply size for each case.
// The QJsonDocument line builds the same spectrum text through Qt's JSON classes, as
// a yardstick for the appending builder.

#include "blocks/histogram.h"
#include "blocks/image.h"
#include "blocks/position.h"
#include "framework/block_context.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

QJsonObject Param(const char* name, const QJsonValue& value, bool array = false)
{
    QJsonObject p{{"param_name", name}, {"param_value", value}};
    if (array)
        p["param_type"] = "array";
    return p;
}

// Wraps one argument object as {"args":[arg]} in compact JSON, the message text that
// InterpretMessage takes; each case builds its request once, outside the timed part.
QString Message(const QJsonObject& arg)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"args", QJsonArray{arg}}}).toJson(QJsonDocument::Compact));
}

// Times each call of `build` with steady_clock and sorts the times. The median is element n/2. The
// 99th percentile is element min(n-1, floor(n*0.99)): for 200 runs that is index 198, and for 20
// runs it is index 19, the slowest. The printed size comes from the last call.
void Measure(const char* name, int iterations, const std::function<int()>& build)
{
    std::vector<double> us;
    us.reserve(size_t(iterations));
    int size = 0;
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        size = build();
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
    std::printf("%-44s median %9.1f us   p99 %9.1f us   %8d chars\n", name, median, p99, size);
}

// A packet of `n` energy events spread over `channels` with a peaked distribution.
PinEntry Events(int n, quint32 channels, quint32 bins, std::mt19937& rng)
{
    // The peak sits at 0.6 of the bins with a spread of 0.05 of them: for 4096 bins, mean 2457.6
    // and sigma 204.8. Each draw is clamped to 0..bins-1 and then truncated to a whole bin.
    std::normal_distribution<double> peak(bins * 0.6, bins * 0.05);
    std::uniform_int_distribution<quint32> channel(0, channels - 1);
    PinEntry entry;
    entry.packet = std::make_unique<DataPacket>();
    for (int i = 0; i < n; ++i) {
        auto e = std::make_unique<OrvanePayload_Energy>();
        e->channel = channel(rng);
        e->energy_raw = quint32(std::clamp(peak(rng), 0.0, double(bins - 1)));
        entry.packet.Mutable()->payloads.push_back(std::move(e));
    }
    return entry;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A non-numeric or zero argument makes atoi give 0, which the max raises to one iteration.
    const int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    // The fixed seed fills the same counts on every run, so timings compare across runs.
    std::mt19937 rng(7);
    QString out;

    // Spectrum 32 x 4096 with about 20 million events (counts of several digits).
    Histogram spectrum(nullptr, BlockContext{},
                       QJsonObject{{"name", "spectrum"},
                                   {"parameters", QJsonArray{Param("bin_number", 4096),
                                                             Param("ch_number", 32)}}});
    // The block is switched to freerun through the same message path a client uses before any
    // packet is counted.
    spectrum.InterpretMessage(Message({{"cmd", "run_control"}, {"status", "freerun"}}), &out);
    // 200 packets of 100000 events give 20,000,000 events over 32 x 4096 bins. Count is called
    // directly on the block's thread object in this thread.
    for (int i = 0; i < 200; ++i)
        spectrum.Thread()->Count(Events(100000, 32, 4096, rng));
    QJsonArray all;
    for (int ch = 0; ch < 32; ++ch)
        all.append(ch);
    const QString getAll = Message({{"cmd", "get_data"}, {"channels", all}});
    Measure("spectrum 32x4096 get_data (InterpretMessage)", iterations, [&] {
        QString reply;
        spectrum.InterpretMessage(getAll, &reply);
        return reply.size();
    });
    // This case runs a tenth of the iterations, at least one: 200 gives 20. It reads all 131072
    // counts through Counts().Value and builds an array of {"data": [...]} objects.
    Measure("same text through QJsonDocument", std::max(1, iterations / 10), [&] {
        QJsonArray channels;
        for (int ch = 0; ch < 32; ++ch) {
            QJsonArray data;
            for (int b = 0; b < 4096; ++b)
                data.append(spectrum.Thread()->Counts().Value(ch, b));
            channels.append(QJsonObject{{"data", data}});
        }
        const QString reply = QString::fromUtf8(QJsonDocument(channels).toJson(QJsonDocument::Compact));
        return reply.size();
    });
    // `prebuilt` is filled once, inside the first timed call, so that call also carries one full
    // reply build.
    Measure("copy of a pre-built text of that size", iterations, [&] {
        static QString prebuilt;
        if (prebuilt.isEmpty())
            spectrum.InterpretMessage(getAll, &prebuilt);
        QString reply;
        reply.append(prebuilt);
        // Appending to an empty QString can share the buffer, so detach() forces a real copy of
        // every character.
        reply.detach();
        return reply.size();
    });

    // Position heatmap 256 rows x 16 detectors.
    QJsonArray positions, correlated;
    // Each of the 16 detectors appears twice in `positions`, with the correlated pair (2d+1, 2d)
    // beside it: for d = 3, positions 3, 3 and channels 7, 6. That gives 32 entries in each list.
    for (int d = 0; d < 16; ++d) {
        positions.append(d);
        positions.append(d);
        correlated.append(2 * d + 1);
        correlated.append(2 * d);
    }
    Position position(nullptr, BlockContext{},
                      QJsonObject{{"name", "pos"},
                                  {"parameters", QJsonArray{Param("positions", positions, true),
                                                            Param("correlated_channels", correlated, true),
                                                            Param("y_positions", 256)}}});
    const QString heatmap = Message({{"cmd", "get_data"}, {"source", "heatmap"}});
    Measure("position heatmap 256x16 get_data", iterations, [&] {
        QString reply;
        position.InterpretMessage(heatmap, &reply);
        return reply.size();
    });

    // Image 64 x 64.
    QJsonArray xs, ys;
    // The image axes are given as texts "0" to "63", 64 on each side.
    for (int i = 0; i < 64; ++i) {
        xs.append(QString::number(i));
        ys.append(QString::number(i));
    }
    Image image(nullptr, BlockContext{},
                QJsonObject{{"name", "img"},
                            {"parameters", QJsonArray{Param("x_positions", xs, true),
                                                      Param("y_positions", ys, true)}}});
    const QString cumulative = Message({{"cmd", "get_data"}, {"source", "cumulative"}});
    Measure("image 64x64 get_data cumulative", iterations, [&] {
        QString reply;
        image.InterpretMessage(cumulative, &reply);
        return reply.size();
    });
    return 0;
}
