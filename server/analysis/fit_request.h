#pragma once

// The "fit" command of the spectrum blocks:
//   {"cmd": "fit", "channel": C, "from": E1, "to": E2}
// fits one peak (peak_fit.h) to a copy of channel C's counts between E1 and E2 on the
// block's energy axis, where bin b spans [b / gain, (b + 1) / gain). Main thread; the
// block's worker goes on counting meanwhile.

#include "peak_fit.h"

#include <QString>
#include <QtGlobal>

namespace protocol {
class Message;
}

namespace analysis {

class CounterGrid;

// Widest range a fit takes, so one request cannot hold the message thread for long.
constexpr qint32 kMaxFitBins = 65536;

// Reply to a successful fit:
//   {"centroid": .., "centroid_error": .., "fwhm": .., "fwhm_error": .., "area": ..,
//    "area_error": .., "background": [a, b], "chi2_ndf": ..}
// and to a refused one {"error": "<why>"}.
QString FitReply(const PeakFitResult& fit);

// Answers data_in when its "cmd" is "fit" and returns true; returns false, touching
// nothing, for any other message.
bool AnswerFit(const QString& data_in, const CounterGrid& counts, double gain, QString* data_out);
// The reply to a "fit" message parsed already.
QString FitAnswer(const protocol::Message& message, const CounterGrid& counts, double gain);

} // namespace analysis
