/*
 * Answers the "fit" command. AnswerFit parses the raw text and handles only a message whose
 * args-shaped command is "fit". FitAnswer reads channel, from and to, and Fit checks them in turn,
 * turns the energy range into bin indices of one grid row, copies those counts and hands them to
 * FitPeak. Every outcome, refusal or fit, is a JSON object built as text.
 */
#include "fit_request.h"

#include "blocks/histogram_toolkit.h"
#include "protocol/command_table.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {

// Shared by every refusal in Fit and by FitReply when a fit fails, so all of them have the same
// one-key shape.
QString Refusal(const char* reason)
{
    // The reasons are fixed ASCII texts without quotes or backslashes.
    return QStringLiteral("{\"error\": \"") + QLatin1String(reason) + QStringLiteral("\"}");
}

// NaN and infinities are written as 0, since JSON has no literal for them and the reply must stay
// parseable.
QString Number(double v)
{
    // QString::number ignores the process locale; ten digits keep a 0.01 keV error legible
    // on a centroid of a million.
    return QString::number(std::isfinite(v) ? v : 0.0, 'g', 10);
}

struct FitArgs
{
    // Kept apart from value so that a missing key gets the "fit needs" refusal and a key of the
    // wrong type gets the "must be numbers" one.
    bool present[3] = {false, false, false}; // channel, from, to
    QJsonValue value[3];
};

FitArgs ReadFitArgs(const protocol::Message& message)
{
    FitArgs args;
    static const char* const keys[3] = {"channel", "from", "to"};
    // As with the other keys, a later element overrides an earlier one.
    for (int k = 0; k < 3; ++k) {
        args.value[k] = message.Arg(QLatin1String(keys[k]));
        args.present[k] = !args.value[k].isUndefined();
    }
    return args;
}

// Checks run in order and the first failure is the reply. Example with gain 2 (bin b spans [b/2,
// (b+1)/2)) and 100 columns: from 10 and to 20 give first = max(1, ceil(19.5)) = 20 and last =
// min(98, floor(39.5)) = 39. That is twenty bins, whose centres run from 10.25 to 19.75.
QString Fit(const FitArgs& args, const CounterGrid& counts, double gain)
{
    if (!args.present[0] || !args.present[1] || !args.present[2])
        return Refusal("fit needs channel, from and to");
    for (const QJsonValue& v : args.value) {
        if (!v.isDouble() || !std::isfinite(v.toDouble()))
            return Refusal("channel, from and to must be numbers");
    }
    const double channel = args.value[0].toDouble();
    // The channel must be a whole row index of the grid, so 1.5, -1 or Rows() itself are refused.
    if (std::trunc(channel) != channel || channel < 0.0 || channel >= double(counts.Rows()))
        return Refusal("unknown channel");
    const double from = args.value[1].toDouble();
    const double to = args.value[2].toDouble();
    if (!(from < to))
        return Refusal("the range is reversed or empty");
    // This also keeps 1 / gain below finite and positive.
    if (!(gain > 0.0) || !std::isfinite(gain))
        return Refusal("the block has no energy axis to fit on");
    // Bins whose centres lie in [from, to]. The first and the last bin collect what the
    // block clamps into them, so a fit never uses them.
    const double lastUsable = double(counts.Columns()) - 2.0;
    const double first = std::max(1.0, std::ceil(from * gain - 0.5));
    const double last = std::min(lastUsable, std::floor(to * gain - 0.5));
    // The negated test also refuses a range lying wholly outside the usable bins, where last falls
    // below first and the bin count is zero or negative.
    if (!(last - first + 1.0 >= double(kMinFitBins)))
        return Refusal("the range holds fewer than 6 bins");
    if (last - first + 1.0 > double(kMaxFitBins))
        return Refusal("the range is wider than 65536 bins");

    FitRange range;
    // In the example above, width is 0.5 and first_edge is 10, the low edge of bin 20.
    range.width = 1.0 / gain;
    range.first_edge = first / gain;
    // All three were checked above to lie inside the grid's rows and usable columns, so truncating
    // them gives in-range indices.
    const qint32 row = qint32(channel);
    const qint32 b0 = qint32(first);
    const qint32 b1 = qint32(last);
    range.counts.reserve(std::size_t(b1 - b0 + 1));
    for (qint32 b = b0; b <= b1; ++b)
        range.counts.push_back(double(counts.Value(row, b)));
    return FitReply(FitPeak(range));
}

} // namespace

// sigma, sigma_error and ndf are not sent. A failed fit becomes the same error object that the
// checks in Fit produce.
QString FitReply(const PeakFitResult& fit)
{
    if (!fit.ok)
        return Refusal(fit.error.c_str());
    return QStringLiteral("{\"centroid\": ") + Number(fit.centroid) +
           QStringLiteral(", \"centroid_error\": ") + Number(fit.centroid_error) +
           QStringLiteral(", \"fwhm\": ") + Number(fit.fwhm) +
           QStringLiteral(", \"fwhm_error\": ") + Number(fit.fwhm_error) +
           QStringLiteral(", \"area\": ") + Number(fit.area) +
           QStringLiteral(", \"area_error\": ") + Number(fit.area_error) +
           QStringLiteral(", \"background\": [") + Number(fit.background_a) + QStringLiteral(", ") +
           Number(fit.background_b) + QStringLiteral("], \"chi2_ndf\": ") + Number(fit.chi2_ndf) +
           QLatin1Char('}');
}

// data_out is appended to, not cleared, and must not be null when the command is "fit".
bool AnswerFit(const QString& data_in, const CounterGrid& counts, double gain, QString* data_out)
{
    const protocol::Message message = protocol::Message::Parse(data_in);
    if (!message.Valid() || !message.HasArgs() || message.Cmd(protocol::Shape::Args) != QLatin1String("fit"))
        return false;
    data_out->append(FitAnswer(message, counts, gain));
    return true;
}

// Does not look at the command name itself; AnswerFit has already checked it.
QString FitAnswer(const protocol::Message& message, const CounterGrid& counts, double gain)
{
    return Fit(ReadFitArgs(message), counts, gain);
}

} // namespace analysis
