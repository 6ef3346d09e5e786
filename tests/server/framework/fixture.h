#pragma once

// In-process helpers for block tests: feed a block's input pin from a stand-in
// upstream pin, collect what a block pushes into its output pin, and wait for
// conditions while the main thread's queued wake-ups are delivered.
//
//   orvane_test::FixtureSource src;                 // stands in for the upstream block
//   block->InputPins()[0]->ConnectTo(src.Output());
//   orvane_test::FixtureSink sink(block->OutputPins()[0]);
//   src.Push(orvane_test::EnergyEntry({{100, 3, 1000}, {120, 4, 2000}}));
//   ASSERT_TRUE(sink.WaitForPayloads(2));           // runs the event loop meanwhile
//   auto* e = sink.Payload<OrvanePayload_Energy>(0);
//
// Include with the framework headers on the include path (link orvane_framework or
// orvane_server_lib, plus Qt5::Test). A QCoreApplication must exist.

#include "orvane_payload.h"
#include "pin_input.h"
#include "pin_output.h"

#include <QCoreApplication>
#include <QTest>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace orvane_test {

// Runs the main thread's event loop until pred() holds or timeout_ms passes.
inline bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 5000)
{
    return QTest::qWaitFor(pred, timeout_ms);
}

struct EnergyFields
{
    quint64 timestamp = 0;
    quint32 channel = 0;
    quint32 energy_raw = 0;
    double energy = 0.0;
};

inline std::unique_ptr<OrvanePayload_Energy> MakeEnergy(const EnergyFields& f)
{
    auto p = std::make_unique<OrvanePayload_Energy>();
    p->timestamp = f.timestamp;
    p->channel = f.channel;
    p->energy_raw = f.energy_raw;
    p->energy = f.energy;
    return p;
}

// An entry whose packet holds the given payloads; packet timestamp is the last one's.
inline PinEntry MakeEntry(std::vector<PayloadPtr> payloads, const QString& type,
                          quint64 tag1 = 0)
{
    PinEntry e;
    e.data_type = type;
    e.tag1 = tag1;
    e.packet = std::make_unique<DataPacket>();
    e.packet.Mutable()->data_type = type;
    if (!payloads.empty() && payloads.back())
        e.packet.Mutable()->timestamp = payloads.back()->timestamp;
    e.packet.Mutable()->payloads = std::move(payloads);
    return e;
}

inline PinEntry EnergyEntry(std::initializer_list<EnergyFields> events, quint64 tag1 = 0)
{
    std::vector<PayloadPtr> payloads;
    for (const EnergyFields& f : events)
        payloads.push_back(MakeEnergy(f));
    return MakeEntry(std::move(payloads), QStringLiteral("energy"), tag1);
}

// A stand-in upstream block: one output pin that tests push into.
class FixtureSource
{
public:
    explicit FixtureSource(const QString& name = QStringLiteral("energy")) : m_out(name) {}
    PinOutput* Output() { return &m_out; }
    bool Push(PinEntry entry) { return m_out.Push(std::move(entry)); }

private:
    PinOutput m_out;
};

// A stand-in downstream block: an input pin bound to `output`; collects by polling.
class FixtureSink
{
public:
    explicit FixtureSink(PinOutput* output) : m_in(output ? output->Name() : QString())
    {
        if (output)
            m_in.ConnectTo(output);
    }
    PinInput* Input() { return &m_in; }

    // Takes everything queued now; returns how many entries were taken.
    int Collect()
    {
        int n = 0;
        PinEntry e;
        while (m_in.Pop(e) == 0) {
            m_entries.push_back(std::move(e));
            ++n;
        }
        return n;
    }

    size_t PayloadCount() const
    {
        size_t n = 0;
        for (const PinEntry& e : m_entries)
            n += e.packet ? e.packet->payloads.size() : 0;
        return n;
    }

    bool WaitForEntries(size_t n, int timeout_ms = 5000)
    {
        return WaitUntil([&] { Collect(); return m_entries.size() >= n; }, timeout_ms);
    }
    bool WaitForPayloads(size_t n, int timeout_ms = 5000)
    {
        return WaitUntil([&] { Collect(); return PayloadCount() >= n; }, timeout_ms);
    }

    // i-th payload over all collected packets, in order; null if absent or of another class.
    template <typename T>
    T* Payload(size_t i)
    {
        for (PinEntry& e : m_entries) {
            if (!e.packet)
                continue;
            if (i < e.packet->payloads.size())
                return dynamic_cast<T*>(e.packet->payloads[i].get());
            i -= e.packet->payloads.size();
        }
        return nullptr;
    }

    std::vector<PinEntry>& Entries() { return m_entries; }

private:
    PinInput m_in;
    std::vector<PinEntry> m_entries;
};

} // namespace orvane_test
