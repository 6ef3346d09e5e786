#pragma once

// A block that brings data into the server: a board source, or a subscriber that takes
// what other servers publish. The commands block starts and stops it by endpoint (its
// block name), resets it, and at run boundaries stops it and drains the chains behind
// its markers; get_state lists it. roles::AcquisitionSource (block_roles.h) finds it.
//
// Threads: main thread, except where a function says otherwise.

#include <QString>
#include <QtGlobal>

class Board;

class Acquisition
{
public:
    virtual ~Acquisition() = default;

    // "start" by endpoint: acquisition runs (its worker starts when it is not running).
    virtual void Run() = 0;
    // "stop" by endpoint, and the start of a run: nothing new comes in, and what came in
    // before leaves the chain behind a drain marker. Nothing is lost that the device or
    // the stream still holds unless Flush() follows.
    virtual void Stop() = 0;
    // "reset" and the start of a run, between Stop() and Start(): what the device holds
    // and has not delivered is dropped (a stream keeps what it holds).
    virtual void Flush() = 0;
    // After Stop() and Flush(): acquisition goes on, its run timer from zero.
    virtual void Start() = 0;

    // Any thread: what is waiting to be taken in now is delivered, then drain marker
    // `sequence` is pushed behind it. False when no worker runs, so no marker will come.
    virtual bool RequestMarker(quint64 sequence) = 0;
    // Any thread: a worker runs that answers RequestMarker.
    virtual bool WorkerRunning() const = 0;

    // The data type of its output ("energy", "waveform", ...).
    virtual const QString& DataType() const = 0;
    // The board it reads; null when it reads none.
    virtual Board* BoundBoard() const { return nullptr; }
};
