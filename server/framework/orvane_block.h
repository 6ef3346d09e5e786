#pragma once

// Base of every processing block.
//
// How a block is put together (main thread, in its constructor):
//
//   Histogram::Histogram(QObject* parent, const BlockContext& ctx, const QJsonObject& cfg)
//       : OrvaneBlock(parent)
//   {
//       SetBlockType("spectrum");
//       SetFullPath(ctx.full_path);
//       SetName(cfg.value("name").toString());
//       m_dataType = cfg.value("data_type").toString();
//       const bool ok = LoadParameters(cfg);
//       AddInputPin(m_dataType);              // DataReady -> NewDataInTheInputPin
//       if (ok) {
//           auto* w = new Histogram_Thread(InputPins(), ...);
//           SetWorker(w);                     // the block now owns and wakes it
//           w->start();
//       }
//   }
//   Histogram::~Histogram() { StopWorker(); } // before members the worker reads die
//
// The road of a wake-up: producer Push -> PinOutput::NewDataPushedInPin (queued to the
// main thread, coalesced per pin) -> PinInput::NewDataInTheOutputPin -> DataReady ->
// OrvaneBlock::NewDataInTheInputPin -> OrvaneWorker::Wake. The worker's run() uses
// OrvaneWorker::RunInputLoop (or WaitForData + Drain) and so never sleeps while an
// entry is waiting for it. A block without a worker (the tee) overrides
// NewDataInTheInputPin and drains its pin there, on the main thread.
//
// Create every pin before the worker starts: the worker reads the pin lists without a
// lock. Binding (ConnectTo) may happen later, while the worker runs.
//
// A block's worker is woken straight from the threads that push into its input pins
// (SetWorker makes it their wake target); the main thread is not on the data path.
//
// Ownership: a block owns its pins and its worker. Destruction order: the block
// destructor stops and deletes the worker, then deletes the pins. Destroy downstream
// blocks before the upstream blocks whose output pins they are bound to.

#include "block_context.h"
#include "orvane_worker.h"
#include "pin_input.h"
#include "pin_output.h"

#include "../protocol/command_table.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

// Events (payloads) through a block since the server started, for loss accounting.
struct BlockCounters
{
    quint64 received = 0;  // taken from the input pins (a source: read from its board)
    quint64 delivered = 0; // pushed into the output pins (a sink: handled)
    quint64 lost = 0;      // destroyed without being delivered, whatever the reason
};

class OrvaneBlock : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name WRITE SetName)
    Q_PROPERTY(QString FullPath READ FullPath WRITE SetFullPath)

public:
    explicit OrvaneBlock(QObject* parent = nullptr);
    ~OrvaneBlock() override;

    // Main thread only (the worker gets what it needs when it is created).
    const QString& Name() const { return m_name; }
    void SetName(const QString& name);
    const QString& FullPath() const { return m_fullPath; }
    void SetFullPath(const QString& path);
    const QString& BlockType() const { return m_blockType; }

    // True for a block that records with the runs (rate counters sink, event dumper,
    // oscilloscope).
    bool Records() const { return m_records; }

    // Pins in creation order. Start-up wires InputPins()[i]->ConnectTo(upstream
    // OutputPins()[pin]). Workers keep a reference to these lists, never a copy.
    QList<PinInput*>& InputPins() { return m_inputPins; }
    QList<PinOutput*>& OutputPins() { return m_outputPins; }

    // Reads the block's "parameters" array. The base reads nothing and returns true.
    virtual bool LoadParameters(QJsonObject configuration);

    // Walks configuration["parameters"] (missing or not an array: nothing) in order and
    // calls visit(param_name, param_value) for each element; a later element with the
    // same name is visited later and so overwrites an earlier one.
    static void ForEachParameter(const QJsonObject& configuration,
                                 const std::function<void(const QString&, const QJsonValue&)>& visit);
    // The same, also handing over the element's "param_type" text ("" when missing).
    static void ForEachTypedParameter(
        const QJsonObject& configuration,
        const std::function<void(const QString& name, const QJsonValue& value, const QString& type)>& visit);

    OrvaneWorker* Worker() const { return m_worker; }

    // Any thread. The base counts at the pins: received = payloads taken from the
    // inputs; delivered = payloads pushed into the outputs, or for a block without
    // outputs (a sink) what it received less what it lost; lost = payloads its output
    // pins refused plus what the block reported through AddLost.
    virtual BlockCounters Counters() const;

    // Delivers the reply to one client message: called exactly once, on the main thread.
    using Reply = protocol::Reply;

    // The commands this block answers, declared in its constructor; empty for a block
    // that answers through InterpretMessage alone.
    const protocol::CommandTable& Commands() const { return m_commands; }

    // Main thread. A message parsed once by the router: runs the command's handler from
    // the table, or InterpretMessageLater with the text for a block without a table.
    virtual void Dispatch(const protocol::Message& message, const QString& data_in, Reply reply);

    // Main thread. Client message entry point for a reply that may come after this
    // returns: an operation that waits (drains, boards, recorders) runs elsewhere and
    // calls `reply` when it has finished, so the event loop serves other clients
    // meanwhile. The base runs the block's table, or answers at once through
    // InterpretMessage when it has none.
    virtual void InterpretMessageLater(const QString& data_in, Reply reply);

public slots:
    // Main thread. Client message entry point: a block that answers clients appends
    // its reply to *data_out. The base runs the block's table, with handlers told to
    // answer before they return; without a table it answers nothing.
    virtual void InterpretMessage(QString data_in, QString* data_out);

    // Main thread, via the input pins' DataReady. The argument is ignored. The base
    // wakes the worker when the block has an input pin and a worker.
    virtual void NewDataInTheInputPin(int FifoLevel);

protected:
    void SetBlockType(const QString& type) { m_blockType = type; }
    void SetRecords(bool records) { m_records = records; }
    protocol::CommandTable& DeclaredCommands() { return m_commands; }
    // Any thread: events this block destroyed for a reason of its own.
    void AddLost(quint64 events) { m_lost.fetch_add(events, std::memory_order_relaxed); }

    // Create a pin owned by the block and append it to its list. An input pin's
    // DataReady is connected to NewDataInTheInputPin.
    PinInput* AddInputPin(const QString& name);
    PinOutput* AddOutputPin(const QString& name);

    // Takes ownership of the worker (not yet started or already running).
    void SetWorker(OrvaneWorker* worker);
    // Stops, joins and deletes the worker; safe to call twice. Call it first in a
    // subclass destructor when the worker reads members of the subclass.
    void StopWorker();

    QList<PinInput*> m_inputPins;
    QList<PinOutput*> m_outputPins;

private:
    QString m_name;
    QString m_fullPath;
    QString m_blockType;
    bool m_records = false;
    OrvaneWorker* m_worker = nullptr;
    std::atomic<quint64> m_lost{0};
    protocol::CommandTable m_commands;
};
