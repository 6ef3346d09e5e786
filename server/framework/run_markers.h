#pragma once

// A block that marks the runs in what it sends out (the NATS publisher): the run control
// arms it before the drain that is a run's boundary, and the first drain marker its
// worker takes after `after` (OrvaneWorker::NextMarkerSequence, as for the histograms)
// IS that boundary. Several boundaries may be armed before the worker reaches the first
// (a worker still connecting); they are taken in order.
//
// Threads: ArmRunBoundary from any thread (the run control calls it from its own).

#include <QString>
#include <QtGlobal>

class RunMarkers
{
public:
    virtual ~RunMarkers() = default;

    // start: the run `run_id` begins at the boundary; else it ends there.
    virtual void ArmRunBoundary(bool start, const QString& run_id, quint64 after) = 0;
};
