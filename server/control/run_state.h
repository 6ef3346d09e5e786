#pragma once

// The run's state as the commands block last published it, for the recorders' own
// routes: a recorder's start, pause or stop on its own route is a view of the run and
// never leaves it recording while the run is paused or stopped (recorder.h). Without a
// commands block (or before its first run) the state is NoRun and the routes act alone.
//
// Threads: any. The state is an atomic; the run id sits under a short lock.

#include <QString>

class QObject;

namespace run_state {

enum class State { NoRun, Running, Paused, Stopped };

// The commands block, at each change of its run. Publishing ends with `owner`: once it is
// destroyed the state reads NoRun again.
void Publish(QObject* owner, State state, const QString& run_id);

State Current();
QString RunId();

// The run change the commands block is carrying out ("stop_dump", ...), empty when none.
// While one is under way the recorders it drives are not the routes' to change.
void PublishOperation(const QString& name);
QString Operation();

// "running", "paused", ... as replies name them ("none" for NoRun).
const char* Name(State state);
// Why a change does not fit the run: "no run", "run <id> is paused", ...
QString Why(State state, const QString& run_id);

} // namespace run_state
