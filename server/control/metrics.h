#pragma once

// The server's state as Prometheus scrapes it (GET /metrics, text format 0.0.4): event
// counters per block and in total, board losses, the run, high-voltage channels, input
// rates, storage space and WebSocket clients. Only what the reads (get_counters,
// get_state, get_all_ch_values, the rate sink's latest snapshot) already show: no path
// outside the storage folder, no token, no credential.
//
// Main thread: the block list is start-up's and the hv blocks read their boards live.

#include "framework/orvane_block.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

namespace metrics {

struct Sample
{
    QVector<QPair<QByteArray, QString>> labels; // name, value (escaped when written)
    double value = 0.0;
    // Counters are written as exact integers: a double would round them above 2^53.
    bool integral = false;
    quint64 count = 0;
};

struct Family
{
    QByteArray name;
    QByteArray type; // "counter" or "gauge"
    QByteArray help;
    QVector<Sample> samples;
};

// A label value as the text format wants it: backslash, double quote and newline escaped.
QByteArray EscapeLabelValue(const QString& value);

// The exposition text of `families`, in order; a family without samples still has its
// # HELP and # TYPE lines.
QByteArray Text(const QVector<Family>& families);

// Every family from the blocks as they stand. `blocks` holds the chains' blocks and the
// commands block (found by type: the run, the storage folder of its configuration).
QVector<Family> Gather(const QList<OrvaneBlock*>& blocks, int clients);

// Text(Gather(...)): the body of GET /metrics.
QByteArray Render(const QList<OrvaneBlock*>& blocks, int clients);

} // namespace metrics
